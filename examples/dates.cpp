// dates: UTC calendar dates and times of Unix timestamps.
//
//   dates [SECONDS...]   each SECONDS since 1970-01-01 00:00:00 UTC; none: now
//
// Every time is UTC, whatever the TZ environment variable says.
#include "orveklib/core.h"

// Seconds up to 99999999999, in the year 5138.
static const int64 MAX_SECONDS = 99999999999;

static const char* const WEEKDAYS[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// [guide:time]
// "Tuesday 2023-11-14 22:13:20 UTC", in `arena`; the null string when `arena`
// has no room for it. The formatters return fixed-length views into `arena`
// (the null string when they do not fit); the record gives the other fields.
static string describeTime(Arena* arena, UnixTimestamp time) {
    Timestamp calendar = timestampFromUnixTime(&time);
    string date = formatTimeYmd(arena, &calendar);
    string clock = formatTimeHmsUnix(arena, time);
    if (!date.str || !clock.str) return string{nullptr, 0};
    return strPrintf(arena, "%s %S %S UTC", WEEKDAYS[calendar.tm_wday % 7], date, clock);
}

// Prints the line for one time; false, with one line on standard error, when
// there was no room to make it. Each line's text is given back once printed.
static bool printTime(Arena* arena, string label, UnixTimestamp time) {
    void* mark = pushSize(arena, 0);
    string text = describeTime(arena, time);
    if (text.str) println("%S: %S", label, text);
    arenaPopTo(arena, mark);
    if (!text.str) printlnTo(StdStream_stderr, "dates: out of memory");
    return text.str != nullptr;
}

int orvek_entry(Arena* arena, StringList args) {
    if (args.length == 0) return printTime(arena, STR("now"), getSystemUnixTime()) ? 0 : 1;
    for (size_t i = 0; i < args.length; i++) {
        Int64Result seconds = parseDecimalInt64(args.data[i], MAX_SECONDS);
        if (!seconds.valid) {
            printlnTo(StdStream_stderr, "dates: '%S' is not a number of seconds (0 to %lld)", args.data[i],
                      (long long)MAX_SECONDS);
            return 2;
        }
        if (!printTime(arena, args.data[i], (UnixTimestamp)seconds.result)) return 1;
    }
    return 0;
}
// [/guide:time]
