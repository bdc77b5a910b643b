// Day, week and month starts of the site clock, with the week beginning on Sunday or,
// with -e, on Monday.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/session.hpp"
#include "userdb/userrec.hpp"

namespace brivex::test {
namespace {

class UserDatesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) saved_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        saved_euro_ = euro;
    }
    void TearDown() override {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        euro = saved_euro_;
    }
    static time_t at(int year, int month, int day, int hour = 0, int min = 0, int sec = 0) {
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = min;
        tm.tm_sec = sec;
        return timegm(&tm);
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
    int saved_euro_ = 0;
};

TEST_F(UserDatesTest, WeekStartsOnSundayOrWithEuroOnMonday) {
    struct Case {
        time_t now;
        time_t sunday_week;
        time_t monday_week;
    } cases[] = {
        // Wednesday 16 December 2026.
        {at(2026, 12, 16, 15, 30, 7), at(2026, 12, 13), at(2026, 12, 14)},
        // A Sunday: its own day, or the Monday six days before.
        {at(2026, 12, 13, 23, 59, 59), at(2026, 12, 13), at(2026, 12, 7)},
        // A Monday at midnight.
        {at(2026, 12, 14), at(2026, 12, 13), at(2026, 12, 14)},
        // Across a month and a year.
        {at(2027, 1, 1, 12), at(2026, 12, 27), at(2026, 12, 28)},
    };
    for (const Case& c : cases) {
        euro = 0;
        EXPECT_EQ(weekstart_of(c.now), c.sunday_week) << c.now;
        euro = 1;
        EXPECT_EQ(weekstart_of(c.now), c.monday_week) << c.now;
    }
}

TEST_F(UserDatesTest, DayAndMonthStarts) {
    EXPECT_EQ(daystart_of(at(2026, 12, 16, 15, 30, 7)), at(2026, 12, 16));
    EXPECT_EQ(daystart_of(at(2026, 12, 16)), at(2026, 12, 16));
    EXPECT_EQ(monthstart_of(at(2026, 12, 16, 15, 30, 7)), at(2026, 12, 1));
    EXPECT_EQ(monthstart_of(at(2024, 2, 29, 23, 59, 59)), at(2024, 2, 1));
}

TEST_F(UserDatesTest, CurrentStartsFollowTheTimeCorrection) {
    long saved = zonecorr;
    zonecorr = 0;
    time_t now = std::time(nullptr);
    time_t today = daystart();
    EXPECT_LE(today, now);
    EXPECT_GT(today, now - 86400);
    EXPECT_LE(weekstart(), today);
    EXPECT_LE(monthstart(), today);
    // A correction of a whole day moves the day start by a day.
    zonecorr = 86400;
    time_t tomorrow = daystart();
    zonecorr = saved;
    EXPECT_EQ(tomorrow - today, 86400);
}

} // namespace
} // namespace brivex::test
