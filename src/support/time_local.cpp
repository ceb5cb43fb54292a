#include "support/time_local.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/time.hpp"

namespace tracklume::support {

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto secs = floor<seconds>(t);
    std::time_t tt = system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    const long offset = tm.tm_gmtoff;
    // The local wall time is the UTC form of the instant moved by the offset; only the
    // offset at the end differs.
    std::string text = rfc3339_utc(t + seconds(offset));
    text.resize(text.size() - 6);  // "+00:00"
    char buf[32];
    const long abs_min = std::labs(offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_min / 60,
                  abs_min % 60);
    return text + buf;
}

}  // namespace tracklume::support
