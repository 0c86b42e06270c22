// A model of UTC calendar time for the time tests and the time fuzz target,
// independent of the C library conversion the formatters use: the proleptic
// Gregorian calendar walked in 400-year cycles, years and months from a count
// of days, and the texts the formatters are to give.
#pragma once

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace civil {

inline int64_t floorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

inline bool isLeap(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

inline int64_t daysInYear(int64_t year) {
    return isLeap(year) ? 366 : 365;
}

inline int64_t daysInMonth(int64_t year, int month) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && isLeap(year) ? 29 : DAYS[month];
}

// The broken-down UTC time of a moment, fields numbered as in `struct tm`
// except the year, which is the calendar year itself.
struct Moment {
    int64_t year;
    int month;    // 0 = January
    int day;      // 1..31
    int yearDay;  // 0 = January 1st
    int weekDay;  // 0 = Sunday
    int hour, minute, second;
};

inline Moment fromUnixTime(int64_t time) {
    const int64_t DAYS_PER_CYCLE = 146097;  // 400 Gregorian years
    const int64_t EPOCH_TO_2000 = 10957;    // days from 1970-01-01 to 2000-01-01, a cycle's start
    int64_t days = time / 86400;            // toward zero; moved down below for times before 1970
    int64_t seconds = time % 86400;
    if (seconds < 0) {
        seconds += 86400;
        days -= 1;
    }
    Moment m = {};
    m.hour = (int)(seconds / 3600);
    m.minute = (int)(seconds / 60 % 60);
    m.second = (int)(seconds % 60);
    m.weekDay = (int)(days + 4 - floorDiv(days + 4, 7) * 7);  // 1970-01-01 was a Thursday
    int64_t sinceCycle = days - EPOCH_TO_2000;
    int64_t cycles = floorDiv(sinceCycle, DAYS_PER_CYCLE);
    int64_t left = sinceCycle - cycles * DAYS_PER_CYCLE;
    m.year = 2000 + 400 * cycles;
    while (left >= daysInYear(m.year)) left -= daysInYear(m.year++);
    m.yearDay = (int)left;
    while (left >= daysInMonth(m.year, m.month)) left -= daysInMonth(m.year, m.month++);
    m.day = (int)left + 1;
    return m;
}

// Whether `struct tm` can hold the moment's year (tm_year = year - 1900 is an int).
inline bool fitsRecord(const Moment& m) {
    return m.year - 1900 >= INT_MIN && m.year - 1900 <= INT_MAX;
}

// A number as the C library's %H, %M, %S, %m and %d print it: at least two
// digits, a minus sign counting as one.
inline std::string twoDigits(int64_t value) {
    char buffer[32];
    snprintf(buffer, sizeof buffer, "%02lld", (long long)value);
    return buffer;
}

// The formatters' texts: "HH:MM:SS" and "YYYY-mm-dd" from field values, the
// year in plain decimal; any text of another length becomes that many '?'s.
inline std::string fixedLength(const std::string& text, size_t length) {
    return text.size() == length ? text : std::string(length, '?');
}

inline std::string hmsText(int64_t hour, int64_t minute, int64_t second) {
    return fixedLength(twoDigits(hour) + ":" + twoDigits(minute) + ":" + twoDigits(second), 8);
}

inline std::string ymdText(int64_t year, int64_t month, int64_t day) {
    return fixedLength(std::to_string(year) + "-" + twoDigits(month) + "-" + twoDigits(day), 10);
}

}  // namespace civil
