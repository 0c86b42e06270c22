// Clock, UTC conversion and the fixed-length time and date formatters, all run
// with the process's time zone set far from UTC so that any use of local time
// shows up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "civil_time.h"
#include "support.h"

namespace {

typedef string FormatUnix(Arena*, UnixTimestamp);
typedef string FormatRecord(Arena*, Timestamp*);

// Kiritimati is UTC+14 (UTC-10:40 and -10 before 1995); the POSIX fallback is
// UTC+14 throughout. Either way local time is far from UTC.
class FarFromUtc : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = getenv("TZ");
        hadTz = old != nullptr;
        if (hadTz) savedTz = old;
        const char* zone = access("/usr/share/zoneinfo/Pacific/Kiritimati", R_OK) == 0 ? "Pacific/Kiritimati" : "XYZ-14";
        setenv("TZ", zone, 1);
        tzset();
        time_t recent = 1700000000;
        struct tm local;
        ASSERT_NE(localtime_r(&recent, &local), nullptr);
        ASSERT_EQ(local.tm_gmtoff, 14 * 3600) << "the zone " << zone << " did not take effect";
    }
    void TearDown() override {
        if (hadTz) setenv("TZ", savedTz.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

    bool hadTz = false;
    std::string savedTz;
};

Timestamp record(int year, int mon, int mday, int hour, int min, int sec) {
    Timestamp t = {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

struct UnixCase {
    UnixTimestamp time;
    const char* hms;
    const char* ymd;
};

TEST_F(FarFromUtc, UnixFormattersGiveUtcText) {
    const UnixCase cases[] = {
        {0, "00:00:00", "1970-01-01"},
        {86399, "23:59:59", "1970-01-01"},
        {86400, "00:00:00", "1970-01-02"},
        {1700000000, "22:13:20", "2023-11-14"},
        {951782400, "00:00:00", "2000-02-29"},
        {253402300799, "23:59:59", "9999-12-31"},
        {UINT64_MAX, "23:59:59", "1969-12-31"},  // read as -1
        {(UnixTimestamp)-2208988800LL, "00:00:00", "1900-01-01"},
        {(UnixTimestamp)-30610224000LL, "00:00:00", "1000-01-01"},
        // The date no longer fits in 10 characters; the time of day still does.
        {253402300800, "00:00:00", "??????????"},
        {(UnixTimestamp)-30610224001LL, "23:59:59", "??????????"},
        // Years -999 to -100: a minus sign and three digits fit as well.
        {(UnixTimestamp)-93692592000LL, "00:00:00", "-999-01-01"},
        {(UnixTimestamp)-93692592001LL, "23:59:59", "??????????"},
        {(UnixTimestamp)-65291356801LL, "23:59:59", "-100-12-31"},
        {(UnixTimestamp)-65291356800LL, "00:00:00", "??????????"},
        // Beyond the record's year field: nothing to show.
        {(UnixTimestamp)INT64_MAX, "????????", "??????????"},
        {(UnixTimestamp)INT64_MIN, "????????", "??????????"},
    };
    TestArena t(4096);
    for (const UnixCase& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(str(formatTimeHmsUnix(t.arena, c.time)), c.hms);
        EXPECT_EQ(str(formatTimeYmdUnix(t.arena, c.time)), c.ymd);
    }
}

TEST_F(FarFromUtc, EpochRecordAndItsFormatting) {
    UnixTimestamp zero = 0;
    Timestamp epoch = timestampFromUnixTime(&zero);
    EXPECT_EQ(epoch.tm_year, 70);
    EXPECT_EQ(epoch.tm_mon, 0);
    EXPECT_EQ(epoch.tm_mday, 1);
    EXPECT_EQ(epoch.tm_hour, 0);
    EXPECT_EQ(epoch.tm_min, 0);
    EXPECT_EQ(epoch.tm_sec, 0);
    EXPECT_EQ(epoch.tm_wday, 4);
    EXPECT_EQ(epoch.tm_yday, 0);
    EXPECT_EQ(epoch.tm_isdst, 0);
    EXPECT_EQ(epoch.tm_gmtoff, 0);

    TestArena t(64);
    EXPECT_EQ(str(formatTimeYmd(t.arena, &epoch)), str(formatTimeYmdUnix(t.arena, 0)));
    EXPECT_EQ(str(formatTimeHms(t.arena, &epoch)), str(formatTimeHmsUnix(t.arena, 0)));
}

TEST_F(FarFromUtc, UnrepresentableTimeGivesAllZeroRecord) {
    const UnixTimestamp times[] = {(UnixTimestamp)INT64_MAX, (UnixTimestamp)INT64_MIN, 1ull << 62};
    Timestamp zero;
    memset(&zero, 0, sizeof zero);
    for (UnixTimestamp time : times) {
        Timestamp got;
        memset(&got, 0x5A, sizeof got);
        got = timestampFromUnixTime(&time);
        EXPECT_EQ(memcmp(&got, &zero, sizeof got), 0) << time;
    }
}

struct RecordCase {
    Timestamp time;
    const char* hms;
    const char* ymd;
};

// Caller's records are formatted as they are: no normalising, no checks, but
// text that is not exactly 8 or 10 characters never comes back.
TEST_F(FarFromUtc, RecordFormatters) {
    const RecordCase cases[] = {
        {record(2023, 11, 14, 22, 13, 20), "22:13:20", "2023-11-14"},
        {record(1000, 1, 1, 7, 5, 9), "07:05:09", "1000-01-01"},
        {record(1970, 1, 0, 24, 60, 61), "24:60:61", "1970-01-00"},  // out of range, still 8 and 10 characters
        {record(999, 12, 31, 100, 0, 0), "????????", "??????????"},
        {record(10000, 1, 1, 0, 0, 123), "????????", "??????????"},
        {record(-1, 1, 1, 9, 9, 9), "09:09:09", "??????????"},
        {record(-100, 1, -1, -5, 0, 0), "-5:00:00", "-100-01--1"},  // negative fields that still fit
    };
    TestArena t(4096);
    for (const RecordCase& c : cases) {
        Timestamp time = c.time;
        SCOPED_TRACE(std::string(c.hms) + " " + c.ymd);
        EXPECT_EQ(str(formatTimeHms(t.arena, &time)), c.hms);
        EXPECT_EQ(str(formatTimeYmd(t.arena, &time)), c.ymd);
    }
}

// The bytes a formatter returns never include leftovers of the arena: fill it
// with marks (and NULs) first, then format texts that do not fit.
TEST_F(FarFromUtc, TextOfTheWrongLengthOverwritesEveryByte) {
    TestArena t(64);
    char* memory = (char*)pushSizeFill(t.arena, 64, 'X');
    for (size_t i = 0; i < 64; i += 3) memory[i] = 0;
    arenaFreeFrom(t.arena, 0);

    Timestamp shortYear = record(999, 1, 1, 0, 0, 0);
    Timestamp longHour = record(2000, 1, 1, 100, 0, 0);
    string results[] = {
        formatTimeYmd(t.arena, &shortYear),
        formatTimeHms(t.arena, &longHour),
        formatTimeYmdUnix(t.arena, 253402300800),
        formatTimeHmsUnix(t.arena, (UnixTimestamp)INT64_MAX),
    };
    for (const string& s : results) {
        ASSERT_NE(s.str, nullptr);
        EXPECT_EQ(std::string(s.str, s.length), std::string(s.length, '?'));
        EXPECT_EQ(s.str[s.length], '\0');
    }
    EXPECT_EQ(t.arena->head, 11u + 9u + 11u + 9u);
}

struct FormatterCase {
    const char* name;
    FormatUnix* unixFormatter;
    FormatRecord* recordFormatter;
    size_t length;
};

const FormatterCase FORMATTERS[] = {
    {"formatTimeHmsUnix", formatTimeHmsUnix, nullptr, 8},
    {"formatTimeHms", nullptr, formatTimeHms, 8},
    {"formatTimeYmdUnix", formatTimeYmdUnix, nullptr, 10},
    {"formatTimeYmd", nullptr, formatTimeYmd, 10},
};

string callFormatter(const FormatterCase& f, Arena* arena) {
    Timestamp time = record(2023, 11, 14, 22, 13, 20);
    return f.unixFormatter ? f.unixFormatter(arena, 1700000000) : f.recordFormatter(arena, &time);
}

// Each formatter takes exactly L + 1 bytes: the text and its NUL.
TEST_F(FarFromUtc, ArenaUseIsExactlyTheTextAndItsNul) {
    for (const FormatterCase& f : FORMATTERS) {
        SCOPED_TRACE(f.name);
        {
            TestArena t(100);
            pushSize(t.arena, 7);
            string s = callFormatter(f, t.arena);
            ASSERT_EQ(s.length, f.length);
            EXPECT_EQ(s.str, (char*)t.arena->memory + 7);
            EXPECT_EQ(t.arena->head, 7 + f.length + 1);
            EXPECT_EQ(s.str[f.length], '\0');
            EXPECT_EQ(strlen(s.str), f.length);
        }
        {
            // Exactly L + 1 bytes left: the call fills the arena.
            TestArena t(f.length + 1 + 5);
            pushSize(t.arena, 5);
            string s = callFormatter(f, t.arena);
            EXPECT_EQ(s.length, f.length);
            EXPECT_EQ(t.arena->head, t.arena->capacity);
            EXPECT_EQ(s.str[f.length], '\0');
        }
        {
            // One byte short: the null string, arena unchanged.
            TestArena t(f.length + 5);
            pushSize(t.arena, 5);
            string s = callFormatter(f, t.arena);
            EXPECT_EQ(s.str, nullptr);
            EXPECT_EQ(s.length, 0u);
            EXPECT_EQ(t.arena->head, 5u);
        }
    }
}

// A few thousand moments from 1900 to 9999 against the calendar model, which
// shares nothing with the C library conversion the formatters use.
TEST_F(FarFromUtc, SweepMatchesTheCalendarModel) {
    const int64 first = -2208988800LL;   // 1900-01-01 00:00:00
    const int64 last = 253402300799LL;   // 9999-12-31 23:59:59
    std::vector<int64> times = {first, last, -1, 0, 1, 951782399, 951782400, 951868800, 4107542400LL, 4102444799LL};
    std::mt19937_64 random(20231114);
    std::uniform_int_distribution<int64> anywhere(first, last);
    for (int i = 0; i < 4000; i++) times.push_back(anywhere(random));
    // Every year's first and last second across the range, in steps of 7 years.
    for (int year = 1900; year <= 9999; year += 7) {
        Timestamp start = record(year, 1, 1, 0, 0, 0);
        time_t t = timegm(&start);
        times.push_back(t);
        times.push_back(t - 1 >= first ? t - 1 : t);
    }

    TestArena t(64);
    for (int64 value : times) {
        SCOPED_TRACE(value);
        civil::Moment expected = civil::fromUnixTime(value);
        std::string hms = civil::hmsText(expected.hour, expected.minute, expected.second);
        std::string ymd = civil::ymdText(expected.year, expected.month + 1, expected.day);

        arenaFreeFrom(t.arena, 0);
        UnixTimestamp unixTime = (UnixTimestamp)value;
        EXPECT_EQ(str(formatTimeHmsUnix(t.arena, unixTime)), hms);
        EXPECT_EQ(str(formatTimeYmdUnix(t.arena, unixTime)), ymd);

        Timestamp got = timestampFromUnixTime(&unixTime);
        EXPECT_EQ(got.tm_year, expected.year - 1900);
        EXPECT_EQ(got.tm_mon, expected.month);
        EXPECT_EQ(got.tm_mday, expected.day);
        EXPECT_EQ(got.tm_hour, expected.hour);
        EXPECT_EQ(got.tm_min, expected.minute);
        EXPECT_EQ(got.tm_sec, expected.second);
        EXPECT_EQ(got.tm_wday, expected.weekDay);
        EXPECT_EQ(got.tm_yday, expected.yearDay);
        EXPECT_EQ(got.tm_isdst, 0);
        EXPECT_EQ(str(formatTimeHms(t.arena, &got)), hms);
        EXPECT_EQ(str(formatTimeYmd(t.arena, &got)), ymd);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST_F(FarFromUtc, SystemTimeIsTheCurrentTime) {
    time_t before = time(nullptr);
    UnixTimestamp now = getSystemUnixTime();
    time_t after = time(nullptr);
    EXPECT_GE((int64)now, (int64)before);
    EXPECT_LE((int64)now, (int64)after);
}

}  // namespace
