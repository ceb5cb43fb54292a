#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tracklume::support {

// RFC 3339 in UTC: "2026-12-21T17:01:02+00:00", with a fraction of 3, 6 or 9 digits
// (the fewest that hold it) only when the sub-second part is not zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);
std::string now_rfc3339_utc();

// Local time (the machine's time zone) formatted with strftime.
std::string local_time_format(std::chrono::system_clock::time_point t, const char* fmt);
std::string now_local_format(const char* fmt);

}  // namespace tracklume::support
