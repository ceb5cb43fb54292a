/*
 * Turns clock times into text, in UTC with a fraction or in local time with a caller's format. The
 * two functions for the current time only pass the clock's reading to the other two. Each call
 * fills its own tm through the _r functions, so no static buffer is shared between callers.
 */
#include "support/time.hpp"

#include <ctime>

namespace tracklume::support {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    auto secs = ns_total / 1'000'000'000;
    auto nanos = ns_total % 1'000'000'000;
    // Division rounds towards zero, so times before 1970 leave a negative remainder. A quarter
    // second before the epoch gives 0 and -250000000, which becomes -1 and 750000000, printed as
    // 23:59:59.750.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        // The coarsest unit is tried first: 120000000 gives ".120", while 1500000 is no whole
        // number of milliseconds and gives ".001500".
        if (nanos % 1'000'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
        } else if (nanos % 1'000 == 0) {
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
        } else {
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        }
        out += frac;
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339_utc() {
    return rfc3339_utc(std::chrono::system_clock::now());
}

std::string local_time_format(std::chrono::system_clock::time_point t, const char* fmt) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
    // strftime returns 0 and leaves the buffer unspecified when the text does not fit, so the
    // length is taken from n and the result is then empty.
    return std::string(buf, n);
}

std::string now_local_format(const char* fmt) {
    return local_time_format(std::chrono::system_clock::now(), fmt);
}

}  // namespace tracklume::support
