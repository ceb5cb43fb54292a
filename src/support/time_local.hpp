#pragma once

#include <chrono>
#include <string>

namespace tracklume::support {

// RFC 3339 in the machine's time zone with its UTC offset ("2027-01-15T21:05:09.5+01:00"),
// the fraction written as rfc3339_utc writes it.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace tracklume::support
