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
// "Tuesday 2023-11-14 22:13:20 UTC", in `arena`. The formatters return
// fixed-length views into `arena`; the record gives the other fields.
static string describeTime(Arena* arena, UnixTimestamp time) {
    Timestamp calendar = timestampFromUnixTime(&time);
    string date = formatTimeYmd(arena, &calendar);
    string clock = formatTimeHmsUnix(arena, time);
    return strPrintf(arena, "%s %S %S UTC", WEEKDAYS[calendar.tm_wday % 7], date, clock);
}

int orvek_entry(Arena* arena, StringList args) {
    if (args.length == 0) {
        println("now: %S", describeTime(arena, getSystemUnixTime()));
        return 0;
    }
    for (size_t i = 0; i < args.length; i++) {
        Int64Result seconds = parseDecimalInt64(args.data[i], MAX_SECONDS);
        if (!seconds.valid) {
            printlnTo(StdStream_stderr, "dates: '%S' is not a number of seconds (0 to %lld)", args.data[i],
                      (long long)MAX_SECONDS);
            return 2;
        }
        println("%S: %S", args.data[i], describeTime(arena, (UnixTimestamp)seconds.result));
    }
    return 0;
}
// [/guide:time]
