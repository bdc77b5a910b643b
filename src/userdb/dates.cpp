// Starts of the current day, week and month on the site clock, the boundaries the
// day, week and month counters are kept against.
#include <cstring>
#include <ctime>

#include "core/session.hpp"
#include "userdb/userrec.hpp"

namespace brivex {

namespace {

time_t midnight_of(time_t t, bool first_of_month) {
    struct tm tm {};
    if (::localtime_r(&t, &tm) == nullptr) return t;
    tm.tm_sec = 0;
    tm.tm_min = 0;
    tm.tm_hour = 0;
    if (first_of_month) tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return ::mktime(&tm);
}

} // namespace

time_t daystart_of(time_t site_time) { return midnight_of(site_time, false); }

time_t monthstart_of(time_t site_time) { return midnight_of(site_time, true); }

time_t weekstart_of(time_t site_time) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    time_t day = daystart_of(site_time);
    char text[32];
    if (::ctime_r(&day, text) == nullptr) return day;
    int wday = 0;
    for (int i = 0; i < 7; ++i)
        if (std::strncmp(text, kDays[i], 3) == 0) wday = i;
    int back = euro ? (wday + 6) % 7 : wday;
    return day - static_cast<time_t>(back) * 86400;
}

time_t daystart() { return daystart_of(std::time(nullptr) + zonecorr); }
time_t weekstart() { return weekstart_of(std::time(nullptr) + zonecorr); }
time_t monthstart() { return monthstart_of(std::time(nullptr) + zonecorr); }

} // namespace brivex
