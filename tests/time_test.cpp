// Clock, UTC conversion and the fixed-length time and date formatters, all run
// with the process's time zone set far from UTC so that any use of local time
// shows up.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>
#include <limits.h>

#include <random>
#include <string>
#include <vector>

#include "civil_time.h"
#include "orveklib/core.h"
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
        const char* zone =
            access("/usr/share/zoneinfo/Pacific/Kiritimati", R_OK) == 0 ? "Pacific/Kiritimati" : "XYZ-14";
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
    const int64 first = -2208988800LL;  // 1900-01-01 00:00:00
    const int64 last = 253402300799LL;  // 9999-12-31 23:59:59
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

// ---------------------------------------------------------------------------
// Calendar to Unix time

// timegm as the oracle: its result and whether it failed (-1 with EOVERFLOW;
// -1 is also one second before 1970).
Int64Result timegmResult(Timestamp time) {
    errno = 0;
    time_t t = timegm(&time);
    if (t == -1 && errno == EOVERFLOW) return Int64Result{0, false};
    return Int64Result{(int64)t, true};
}

// Every year from -9999 to 9999: its first second, the step to the next year,
// February 29th (the 29th in a leap year, March 1st otherwise) and its last
// second, all against the calendar model.
TEST_F(FarFromUtc, UnixTimeOfEveryYearMatchesTheCalendarModel) {
    for (int year = -9999; year <= 9999; year++) {
        SCOPED_TRACE(year);
        Int64Result start = unixTimeFromTimestamp(record(year, 1, 1, 0, 0, 0));
        Int64Result next = unixTimeFromTimestamp(record(year + 1, 1, 1, 0, 0, 0));
        ASSERT_TRUE(start.valid && next.valid);
        civil::Moment m = civil::fromUnixTime(start.result);
        ASSERT_EQ(m.year, year);
        ASSERT_EQ(m.month, 0);
        ASSERT_EQ(m.day, 1);
        ASSERT_EQ(m.hour + m.minute + m.second, 0);
        ASSERT_EQ(next.result - start.result, civil::daysInYear(year) * 86400);

        Int64Result leapDay = unixTimeFromTimestamp(record(year, 2, 29, 12, 0, 0));
        civil::Moment l = civil::fromUnixTime(leapDay.result);
        ASSERT_EQ(l.month, civil::isLeap(year) ? 1 : 2);
        ASSERT_EQ(l.day, civil::isLeap(year) ? 29 : 1);
        ASSERT_EQ(l.hour, 12);

        Int64Result last = unixTimeFromTimestamp(record(year, 12, 31, 23, 59, 59));
        ASSERT_EQ(last.result, next.result - 1);
    }
}

// Random moments across years -9999 to 9999: the model's fields give back the moment.
TEST_F(FarFromUtc, UnixTimeInvertsTheCalendarModel) {
    const int64 first = -377705116800LL;  // -9999-01-01
    const int64 last = 253402300799LL;    // 9999-12-31 23:59:59
    std::mt19937_64 random(1970);
    std::uniform_int_distribution<int64> anywhere(first, last);
    for (int i = 0; i < 100000; i++) {
        int64 time = anywhere(random);
        civil::Moment m = civil::fromUnixTime(time);
        Timestamp t = record((int)m.year, m.month + 1, m.day, m.hour, m.minute, m.second);
        Int64Result got = unixTimeFromTimestamp(t);
        ASSERT_TRUE(got.valid) << time;
        ASSERT_EQ(got.result, time);
        // And it is what timestampFromUnixTime's record converts back from.
        UnixTimestamp unixTime = (UnixTimestamp)time;
        ASSERT_EQ(unixTimeFromTimestamp(timestampFromUnixTime(&unixTime)).result, time);
    }
}

struct NormaliseRow {
    const char* name;
    Timestamp time;
    int64 expected;  // ignored when not valid
    bool valid;
};

Timestamp withFields(int year, int mon, int mday, int hour, int min, int sec, int wday, int yday, int isdst) {
    Timestamp t = record(year, mon, mday, hour, min, sec);
    t.tm_wday = wday;
    t.tm_yday = yday;
    t.tm_isdst = isdst;
    return t;
}

// Out-of-range fields carry as timegm carries them, and fail where it fails.
TEST_F(FarFromUtc, NormalisesAsTimegmDoes) {
    Timestamp extremes = {};
    extremes.tm_year = INT_MAX;
    extremes.tm_mon = 11;
    extremes.tm_mday = 31;
    extremes.tm_hour = 23;
    extremes.tm_min = 59;
    extremes.tm_sec = 59;
    Timestamp pastMax = extremes;
    pastMax.tm_sec = 60;
    Timestamp lowest = {};
    lowest.tm_year = INT_MIN;
    lowest.tm_mday = 1;
    Timestamp belowLowest = lowest;
    belowLowest.tm_sec = -1;
    Timestamp allMax = {INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0, 0, 0, 0, 0, nullptr};
    Timestamp allMin = {INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, 0, 0, 0, 0, 0, nullptr};
    Timestamp hugeCarriesBack = {INT_MAX, INT_MIN, INT_MAX, INT_MIN, 0, INT_MAX, 0, 0, 0, 0, nullptr};
    const NormaliseRow rows[] = {
        {"second 60 is the next minute", record(2016, 12, 31, 23, 59, 60), 1483228800, true},
        {"second -1", record(1970, 1, 1, 0, 0, -1), -1, true},
        {"minute -1", record(2000, 3, 1, 0, -1, 0), 951868740, true},
        {"hour 24", record(2000, 2, 28, 24, 0, 0), 951782400, true},
        {"day 0 is the last of the month before", record(2000, 3, 0, 0, 0, 0), 951782400, true},
        {"day 0 of January", record(1970, 1, 0, 0, 0, 0), -86400, true},
        {"day 400", record(1970, 1, 400, 0, 0, 0), 399 * 86400, true},
        {"day -400", record(1970, 1, -400, 0, 0, 0), -401 * 86400, true},
        {"month 12 is next January", record(1969, 13, 1, 0, 0, 0), 0, true},
        {"month index -1", record(1970, 0, 1, 0, 0, 0), -31 * 86400, true},
        {"month index -13", record(1971, -12, 1, 0, 0, 0), -31 * 86400, true},
        {"weekday, year day and DST are ignored", withFields(1970, 1, 1, 0, 0, 0, 6, 200, 1), 0, true},
        {"negative DST flag too", withFields(1970, 1, 2, 0, 0, 0, -1, -1, -1), 86400, true},
        {"the last second a record can hold", extremes, 0, true},
        {"one past it", pastMax, 0, false},
        {"the first second a record can hold", lowest, 0, true},
        {"one before it", belowLowest, 0, false},
        {"second to month index at INT_MAX", allMax, 0, true},
        {"second to month index at INT_MIN", allMin, 0, true},
        {"large fields that carry back into range", hugeCarriesBack, 0, true},
        {"year 1 BC", record(0, 1, 1, 0, 0, 0), -62167219200, true},
    };
    for (const NormaliseRow& row : rows) {
        SCOPED_TRACE(row.name);
        Int64Result got = unixTimeFromTimestamp(row.time);
        Int64Result oracle = timegmResult(row.time);
        EXPECT_EQ(got.valid, row.valid);
        EXPECT_EQ(got.valid, oracle.valid);
        EXPECT_EQ(got.result, oracle.result);
        if (row.valid && row.expected) {
            EXPECT_EQ(got.result, row.expected);
        }
        if (!row.valid) {
            EXPECT_EQ(got.result, 0);
        }
    }
}

// The record with its seconds moved into 0..59, the way the C library's
// timegm first probes for the time before it adds the seconds back.
Timestamp withSecondsClamped(Timestamp t) {
    t.tm_sec = t.tm_sec < 0 ? 0 : t.tm_sec > 59 ? 59 : t.tm_sec;
    return t;
}

// Random records, fields small, large or anywhere in an int, against timegm.
// The one difference allowed: timegm refuses a time whose year fits the
// record when the time without its seconds field would not (it adds the
// seconds after its search); the time is given then.
TEST_F(FarFromUtc, RandomRecordsMatchTimegm) {
    int timegmRefusals = 0;
    std::mt19937 random(1582);
    auto field = [&](int usual) -> int {
        switch (random() % 4) {
            case 0: return (int)(random() % (unsigned)usual);
            case 1: return (int)(random() % 2001) - 1000;
            case 2: return (int)random();
            default: return (int)(random() % 2 ? INT_MAX - random() % 4 : INT_MIN + random() % 4);
        }
    };
    for (int i = 0; i < 200000; i++) {
        Timestamp t = {};
        t.tm_sec = field(60);
        t.tm_min = field(60);
        t.tm_hour = field(24);
        t.tm_mday = field(31);
        if (t.tm_mday >= 0 && t.tm_mday < 31) t.tm_mday++;  // the usual range is 1..31
        t.tm_mon = field(12);
        t.tm_year = field(300);
        Int64Result got = unixTimeFromTimestamp(t), oracle = timegmResult(t);
        if (got.valid && !oracle.valid && !unixTimeFromTimestamp(withSecondsClamped(t)).valid) {
            timegmRefusals++;
            continue;
        }
        ASSERT_EQ(got.valid, oracle.valid) << t.tm_year << " " << t.tm_mon << " " << t.tm_mday << " " << t.tm_hour
                                           << " " << t.tm_min << " " << t.tm_sec;
        ASSERT_EQ(got.result, oracle.result);
    }
    RecordProperty("timegm_refusals_of_representable_times", timegmRefusals);
}

// ---------------------------------------------------------------------------
// RFC 3339 text

struct Rfc3339Row {
    int64 time;
    uint32 nanoseconds;
    const char* text;  // null: refused
};

TEST_F(FarFromUtc, Rfc3339Text) {
    const Rfc3339Row rows[] = {
        {0, 0, "1970-01-01T00:00:00Z"},
        {1798192800, 0, "2026-12-25T10:00:00Z"},
        {1798192800, 500000000, "2026-12-25T10:00:00.5Z"},
        {1798192800, 1, "2026-12-25T10:00:00.000000001Z"},
        {1798192800, 123000000, "2026-12-25T10:00:00.123Z"},
        {1798192800, 999999999, "2026-12-25T10:00:00.999999999Z"},
        {1798192800, 120, "2026-12-25T10:00:00.00000012Z"},
        {951782400, 0, "2000-02-29T00:00:00Z"},
        {-1, 0, "1969-12-31T23:59:59Z"},
        {-62167219200, 0, "0000-01-01T00:00:00Z"},
        {253402300799, 999999999, "9999-12-31T23:59:59.999999999Z"},
        {-62167219201, 0, nullptr},  // year -1
        {253402300800, 0, nullptr},  // year 10000
        {0, 1000000000, nullptr},
        {0, UINT32_MAX, nullptr},
        {INT64_MIN, 0, nullptr},
    };
    TestArena t(4096);
    for (const Rfc3339Row& row : rows) {
        SCOPED_TRACE(row.time);
        size_t head = t.arena->head;
        string text = strRfc3339(t.arena, (UnixTimestamp)row.time, row.nanoseconds);
        if (!row.text) {
            EXPECT_EQ(text.str, nullptr);
            EXPECT_EQ(t.arena->head, head);
            continue;
        }
        EXPECT_EQ(str(text), row.text);
        EXPECT_EQ(text.str, (char*)t.arena->memory + head);
        EXPECT_EQ(t.arena->head, head + text.length + 1);
        EXPECT_EQ(text.str[text.length], '\0');
        UnixTimeResult back = parseRfc3339(text);
        EXPECT_TRUE(back.valid);
        EXPECT_EQ((int64)back.seconds, row.time);
        EXPECT_EQ(back.nanoseconds, row.nanoseconds);
    }
}

TEST_F(FarFromUtc, Rfc3339TextNeedsItsRoom) {
    TestArena t(21 + 3);  // "1970-01-01T00:00:00Z" and its NUL, after 3 bytes
    pushSize(t.arena, 4);
    EXPECT_EQ(strRfc3339(t.arena, 0, 0).str, nullptr);
    EXPECT_EQ(t.arena->head, 4u);
    arenaFreeFrom(t.arena, 3);
    EXPECT_EQ(str(strRfc3339(t.arena, 0, 0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(t.arena->head, t.arena->capacity);
}

// A heap copy of exactly the text's bytes, so that a read past its end is reported.
struct HeapCopy {
    std::vector<char> bytes;
    explicit HeapCopy(const std::string& text) : bytes(text.begin(), text.end()) {}
    string view() { return string{bytes.data(), bytes.size()}; }
};

struct ParseRow {
    const char* text;
    bool valid;
    int64 seconds;
    uint32 nanoseconds;
};

TEST_F(FarFromUtc, ParseRfc3339) {
    const ParseRow rows[] = {
        {"2026-12-25T10:00:00Z", true, 1798192800, 0},
        {"2026-12-25t10:00:00z", true, 1798192800, 0},
        {"2026-12-25T10:00:00+00:00", true, 1798192800, 0},
        {"2026-12-25T10:00:00-00:00", true, 1798192800, 0},
        {"2026-12-25T11:30:00+01:30", true, 1798192800, 0},
        {"2026-12-25T00:00:00-10:00", true, 1798192800, 0},
        {"2026-12-26T09:59:00+23:59", true, 1798192800, 0},
        {"2000-02-29T23:59:59.5+05:30", true, 951848999, 500000000},
        {"1970-01-01T00:00:00.000000001Z", true, 0, 1},
        {"1970-01-01T00:00:00.1234567891234Z", true, 0, 123456789},  // digits past the ninth dropped
        {"1970-01-01T00:00:00.9999999999Z", true, 0, 999999999},     // not rounded up
        {"1970-01-01T00:00:00.000Z", true, 0, 0},
        {"1969-12-31T23:59:59Z", true, -1, 0},
        {"0000-01-01T00:00:00Z", true, -62167219200, 0},
        {"0000-01-01T00:00:00+01:00", true, -62167222800, 0},  // before year 0: still a time
        {"9999-12-31T23:59:59-23:59", true, 253402300799 + 86340, 0},
        {"2024-02-29T00:00:00Z", true, 1709164800, 0},
        {"2000-02-29T00:00:00Z", true, 951782400, 0},
        // Refused.
        {"", false, 0, 0},
        {"2026-12-25T10:00:00", false, 0, 0},   // no offset
        {"2026-12-25 10:00:00Z", false, 0, 0},  // space for T
        {"2026-12-25T10:00:60Z", false, 0, 0},  // leap second
        {"2016-12-31T23:59:60Z", false, 0, 0},
        {"2023-02-29T00:00:00Z", false, 0, 0},  // not a leap year
        {"1900-02-29T00:00:00Z", false, 0, 0},
        {"2026-04-31T00:00:00Z", false, 0, 0},
        {"2026-00-10T00:00:00Z", false, 0, 0},
        {"2026-13-10T00:00:00Z", false, 0, 0},
        {"2026-12-00T00:00:00Z", false, 0, 0},
        {"2026-12-32T00:00:00Z", false, 0, 0},
        {"2026-12-25T24:00:00Z", false, 0, 0},
        {"2026-12-25T23:60:00Z", false, 0, 0},
        {"2026-12-25T10:00:00+24:00", false, 0, 0},
        {"2026-12-25T10:00:00+01:60", false, 0, 0},
        {"2026-12-25T10:00:00+0100", false, 0, 0},
        {"2026-12-25T10:00:00+01", false, 0, 0},
        {"2026-12-25T10:00:00.Z", false, 0, 0},  // a point needs digits
        {"2026-12-25T10:00:00,5Z", false, 0, 0},
        {"2026-12-25T10:00:00ZZ", false, 0, 0},  // bytes after the text
        {"2026-12-25T10:00:00Z ", false, 0, 0},
        {" 2026-12-25T10:00:00Z", false, 0, 0},
        {"+2026-12-25T10:00:00Z", false, 0, 0},
        {"26-12-25T10:00:00Z", false, 0, 0},
        {"2026-1-25T10:00:00Z", false, 0, 0},
        {"2026-12-25T1:00:00Z", false, 0, 0},
        {"2026-12-25T10:0a:00Z", false, 0, 0},
        {"2026-12-25T10:00:00+1a:00", false, 0, 0},
        {"2026/12/25T10:00:00Z", false, 0, 0},
        {"2026-12-25T10-00-00Z", false, 0, 0},
    };
    for (const ParseRow& row : rows) {
        SCOPED_TRACE(row.text);
        std::string text = row.text;
        HeapCopy copy(text);  // exactly its bytes, so a read past the end is reported
        UnixTimeResult got = parseRfc3339(copy.view());
        EXPECT_EQ(got.valid, row.valid);
        EXPECT_EQ((int64)got.seconds, row.valid ? row.seconds : 0);
        EXPECT_EQ(got.nanoseconds, row.valid ? row.nanoseconds : 0u);
    }
    // Every prefix of a full text is refused, and reads nothing past its length.
    std::string full = "2000-02-29T23:59:59.5+05:30";
    for (size_t length = 0; length < full.size(); length++) {
        HeapCopy copy(full.substr(0, length));
        EXPECT_FALSE(parseRfc3339(copy.view()).valid) << length;
    }
}

// A sweep of moments and fractions against the calendar model: the text holds
// the model's fields, and parses back to the moment.
TEST_F(FarFromUtc, Rfc3339SweepMatchesTheModel) {
    std::mt19937_64 random(3339);
    std::uniform_int_distribution<int64> anywhere(-62167219200LL, 253402300799LL);
    TestArena t(256);
    for (int i = 0; i < 50000; i++) {
        int64 time = anywhere(random);
        uint32 nanoseconds = i % 3 == 0 ? 0 : (uint32)(random() % 1000000000u);
        if (i % 3 == 1) nanoseconds -= nanoseconds % 1000000;
        civil::Moment m = civil::fromUnixTime(time);
        std::string fraction;
        if (nanoseconds) {
            fraction = "." + std::to_string(1000000000u + nanoseconds).substr(1);
            fraction.erase(fraction.find_last_not_of('0') + 1);
        }
        char expected[64];
        snprintf(expected, sizeof expected, "%04lld-%02d-%02dT%02d:%02d:%02d%sZ", (long long)m.year, m.month + 1, m.day,
                 m.hour, m.minute, m.second, fraction.c_str());
        arenaFreeFrom(t.arena, 0);
        string text = strRfc3339(t.arena, (UnixTimestamp)time, nanoseconds);
        ASSERT_EQ(str(text), expected);
        UnixTimeResult back = parseRfc3339(text);
        ASSERT_TRUE(back.valid) << expected;
        ASSERT_EQ((int64)back.seconds, time);
        ASSERT_EQ(back.nanoseconds, nanoseconds);
    }
}

// ---------------------------------------------------------------------------
// Local time

TEST_F(FarFromUtc, LocalTimeFollowsTz) {
    Timestamp local = timestampLocalFromUnixTime(1700000000);  // 22:13:20 UTC, in UTC+14
    EXPECT_EQ(local.tm_gmtoff, 14 * 3600);
    EXPECT_EQ(local.tm_year, 123);
    EXPECT_EQ(local.tm_mon, 10);
    EXPECT_EQ(local.tm_mday, 15);
    EXPECT_EQ(local.tm_hour, 12);
    EXPECT_EQ(local.tm_min, 13);
    EXPECT_EQ(unixTimeFromTimestamp(local).result - local.tm_gmtoff, 1700000000);

    // A change of TZ counts at the next call, without a tzset of the caller's.
    setenv("TZ", "UTC0", 1);
    Timestamp utc = timestampLocalFromUnixTime(1700000000);
    EXPECT_EQ(utc.tm_gmtoff, 0);
    EXPECT_EQ(utc.tm_hour, 22);
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    Timestamp summer = timestampLocalFromUnixTime(1690000000);  // July 2023: daylight saving time
    EXPECT_EQ(summer.tm_isdst, 1);
    EXPECT_EQ(summer.tm_gmtoff, -4 * 3600);
    Timestamp winter = timestampLocalFromUnixTime(1700000000);
    EXPECT_EQ(winter.tm_isdst, 0);
    EXPECT_EQ(winter.tm_gmtoff, -5 * 3600);
    EXPECT_EQ(winter.tm_hour, 17);

    // Without TZ: the system's zone, as the C library sees it.
    unsetenv("TZ");
    tzset();
    time_t value = 1700000000;
    struct tm system;
    ASSERT_NE(localtime_r(&value, &system), nullptr);
    Timestamp got = timestampLocalFromUnixTime(1700000000);
    EXPECT_EQ(got.tm_gmtoff, system.tm_gmtoff);
    EXPECT_EQ(got.tm_hour, system.tm_hour);

    // Unrepresentable: the all-zero record.
    Timestamp none = timestampLocalFromUnixTime((UnixTimestamp)INT64_MAX);
    Timestamp zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&none, &zero, sizeof zero), 0);
}

TEST_F(FarFromUtc, SystemTimeIsTheCurrentTime) {
    time_t before = time(nullptr);
    UnixTimestamp now = getSystemUnixTime();
    time_t after = time(nullptr);
    EXPECT_GE((int64)now, (int64)before);
    EXPECT_LE((int64)now, (int64)after);
}

}  // namespace
