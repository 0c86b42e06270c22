// dates: calendar dates and times of moments, in UTC or local time.
//
//   dates [--rfc3339 | --local] [TIME...]
//
// Each TIME is a number of seconds since 1970-01-01 00:00:00 UTC or an RFC
// 3339 time ("2026-12-25T11:30:00.25+01:30"); none: now. Each line is
// "TIME: Tuesday 2023-11-14 22:13:20 UTC"; --rfc3339 writes the moment as
// RFC 3339 text in UTC instead, fraction included, and --local writes it in
// the local time zone (TZ, or the system's) with its offset from UTC.
#include "orveklib/core.h"

// Seconds up to 99999999999, in the year 5138.
static const orvek::int64 MAX_SECONDS = 99999999999;

static const char* const WEEKDAYS[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

enum Style { Style_utc, Style_rfc3339, Style_local };

// [guide:time]
// "Tuesday 2023-11-14 22:13:20", the calendar time in `calendar`, in `arena`;
// the null string when `arena` has no room for it. The formatters return
// fixed-length views into `arena` (the null string when they do not fit);
// the record gives the other fields.
static orvek::string describeCalendar(orvek::Arena* arena, orvek::Timestamp* calendar) {
    orvek::string date = orvek::formatTimeYmd(arena, calendar);
    orvek::string clock = orvek::formatTimeHms(arena, calendar);
    if (!date.str || !clock.str) return orvek::string{nullptr, 0};
    return orvek::strPrintf(arena, "%s %S %S", WEEKDAYS[calendar->tm_wday % 7], date, clock);
}
// [/guide:time]

// [guide:moments]
// The moment an argument names: decimal seconds since 1970, or RFC 3339
// text, which may carry a fraction and an offset from UTC.
static orvek::UnixTimeResult parseMoment(orvek::string text) {
    orvek::Int64Result seconds = orvek::parseDecimalInt64(text, MAX_SECONDS);
    if (seconds.valid) return orvek::UnixTimeResult{(orvek::UnixTimestamp)seconds.result, 0, true};
    return orvek::parseRfc3339(text);
}

// The line for one moment in `style`, in `arena`; the null string when
// there is no room for it.
static orvek::string describeMoment(orvek::Arena* arena, orvek::UnixTimeResult moment, Style style) {
    if (style == Style_rfc3339) return orvek::strRfc3339(arena, moment.seconds, moment.nanoseconds);
    if (style == Style_utc) {
        orvek::Timestamp utc = orvek::timestampFromUnixTime(&moment.seconds);
        orvek::string text = describeCalendar(arena, &utc);
        return text.str ? orvek::strPrintf(arena, "%S UTC", text) : text;
    }
    // Local time: the record's fields read back as if they were UTC give
    // the zone's offset, with no need for the C library's tm_gmtoff.
    orvek::Timestamp local = orvek::timestampLocalFromUnixTime(moment.seconds);
    orvek::int64 offset = orvek::unixTimeFromTimestamp(local).result - (orvek::int64)moment.seconds;
    orvek::int64 minutes = offset < 0 ? -offset / 60 : offset / 60;
    orvek::string text = describeCalendar(arena, &local);
    if (!text.str) return text;
    return orvek::strPrintf(arena, "%S %c%02d:%02d", text, offset < 0 ? '-' : '+', (int)(minutes / 60),
                            (int)(minutes % 60));
}
// [/guide:moments]

// Prints the line for one moment; false, with one line on standard error,
// when there was no room to make it or RFC 3339 cannot write its year. Each
// line's text is given back once printed.
static bool printMoment(orvek::Arena* arena, orvek::string label, orvek::UnixTimeResult moment, Style style) {
    void* mark = orvek::pushSize(arena, 0);
    orvek::string text = describeMoment(arena, moment, style);
    if (text.str) orvek::println("%S: %S", label, text);
    orvek::arenaPopTo(arena, mark);
    if (!text.str && style == Style_rfc3339)
        orvek::printlnTo(orvek::StdStream_stderr, "dates: '%S' is outside years 0000 to 9999", label);
    else if (!text.str) orvek::printlnTo(orvek::StdStream_stderr, "dates: out of memory");
    return text.str != nullptr;
}

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    Style style = Style_utc;
    size_t first = 0;
    if (args.length && orvek::strEql(args.data[0], orvek::STR("--rfc3339"))) style = Style_rfc3339;
    if (args.length && orvek::strEql(args.data[0], orvek::STR("--local"))) style = Style_local;
    if (style != Style_utc) first = 1;
    if (first == args.length) {
        orvek::UnixTimeResult now = {orvek::getSystemUnixTime(), 0, true};
        return printMoment(arena, orvek::STR("now"), now, style) ? 0 : 1;
    }
    for (size_t i = first; i < args.length; i++) {
        orvek::UnixTimeResult moment = parseMoment(args.data[i]);
        if (!moment.valid) {
            orvek::printlnTo(orvek::StdStream_stderr,
                             "dates: '%S' is neither a number of seconds (0 to %lld) nor an RFC 3339 time",
                             args.data[i], (long long)MAX_SECONDS);
            return 2;
        }
        if (!printMoment(arena, args.data[i], moment, style)) return 1;
    }
    return 0;
}
