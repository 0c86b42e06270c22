// Entity tags, HTTP dates and conditional requests (see conditional.h).
#include "conditional.h"

#include <string.h>

namespace {

// Makes entity tags from a file's identity, parses HTTP dates and decides whether a client's copy
// is still current. The date parser moves a cursor over the text with small readers that record
// failure in a shared flag, then checks the result once before converting it to seconds.
// httpEvaluateConditions uses the parser and the tag matching to choose between 304 and a normal
// answer, while httpIfRangeHolds applies stricter rules before a partial body is allowed.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Digits come out lowest first and are then written in reverse, without leading zeros: 0x1A3
// becomes "1a3". The do loop makes zero come out as "0".
void putHex(orvek::byte* out, size_t* at, orvek::uint64 value) {
    char digits[16];
    size_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    while (n) out[(*at)++] = digits[--n];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
orvek::int64 daysFromCivil(orvek::int64 year, orvek::int64 month, orvek::int64 day) {
    // Counts years from March, so that the leap day is the last day of a year and needs no special
    // case. 1970-01-01 becomes day 306 of year 1969: 4 * 146097 + 135080 - 719468 = 0.
    year -= month <= 2;
    orvek::int64 era = (year >= 0 ? year : year - 399) / 400;
    orvek::int64 yearOfEra = year - era * 400;
    orvek::int64 dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    orvek::int64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool isLeap(orvek::int64 year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Reads a fixed pattern: 'd' a digit, 'a' a letter, ' ' or other bytes themselves.
struct Cursor {
    orvek::string s;
    size_t at;
    // Once false it stays false. The readers check bounds themselves and may go on being called
    // after a failure, so the flag has to be tested before their values are used.
    bool ok;
};

orvek::int64 digits(Cursor* c, size_t count) {
    orvek::int64 value = 0;
    for (size_t i = 0; i < count; i++) {
        if (c->at >= c->s.length || !isDigit(c->s.str[c->at])) {
            c->ok = false;
            return 0;
        }
        value = value * 10 + (c->s.str[c->at++] - '0');
    }
    return value;
}

void literal(Cursor* c, const char* text) {
    size_t n = strlen(text);
    if (c->at + n > c->s.length || memcmp(c->s.str + c->at, text, n) != 0) {
        c->ok = false;
        return;
    }
    c->at += n;
}

orvek::int64 month(Cursor* c) {
    static const char names[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (c->at + 3 <= c->s.length) {
        for (int m = 0; m < 12; m++) {
            // Compares exact case: "nov" is refused.
            if (memcmp(c->s.str + c->at, names + 3 * m, 3) == 0) {
                c->at += 3;
                return m + 1;
            }
        }
    }
    c->ok = false;
    return 0;
}

// Skips the weekday name: letters up to the next byte that is not one.
void weekday(Cursor* c) {
    size_t start = c->at;
    while (c->at < c->s.length && ((c->s.str[c->at] | 0x20) >= 'a' && (c->s.str[c->at] | 0x20) <= 'z')) c->at++;
    // Only the shape is checked; the name is neither compared with real weekdays nor with the
    // date.
    if (c->at - start < 3) c->ok = false;
}

void timeOfDay(Cursor* c, orvek::int64* h, orvek::int64* m, orvek::int64* s) {
    *h = digits(c, 2);
    literal(c, ":");
    *m = digits(c, 2);
    literal(c, ":");
    *s = digits(c, 2);
}

// The opaque part of an entity tag, without a W/ prefix: from its opening to
// its closing quote. Null when `tag` is not one.
orvek::string opaque(orvek::string tag) {
    // Dropping the prefix gives the weak comparison, in which W/"a" and "a" are equal.
    if (tag.length >= 2 && tag.str[0] == 'W' && tag.str[1] == '/') tag = orvek::strChopStart(tag, 2);
    if (tag.length < 2 || tag.str[0] != '"' || tag.str[tag.length - 1] != '"') return orvek::string{nullptr, 0};
    for (size_t i = 1; i + 1 < tag.length; i++) {
        if (tag.str[i] == '"') return orvek::string{nullptr, 0};
    }
    return tag;
}

bool isOws(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

size_t httpFormatEtag(orvek::byte* out, size_t capacity, HttpFileIdentity id, orvek::string encoding) {
    // Four numbers of up to 16 hex digits with a dash each take 68 bytes, and the other 4 cover
    // the quotes. Checking the worst case here lets the writes below go unchecked.
    if (capacity < HTTP_ETAG_MAX || encoding.length > HTTP_ETAG_MAX - 4 * 17 - 4) return 0;
    size_t at = 0;
    out[at++] = '"';
    putHex(out, &at, id.device);
    out[at++] = '-';
    putHex(out, &at, id.inode);
    out[at++] = '-';
    putHex(out, &at, id.size);
    out[at++] = '-';
    putHex(out, &at, id.modifiedNanoseconds);
    if (encoding.length) {
        out[at++] = '-';
        memcpy(out + at, encoding.str, encoding.length);
        at += encoding.length;
    }
    out[at++] = '"';
    return at;
}

HttpDateResult httpParseDate(orvek::string text) {
    HttpDateResult none = {0, false};
    Cursor c = {text, 0, true};
    weekday(&c);
    if (!c.ok || c.at >= text.length) return none;
    orvek::int64 year = 0, mon = 0, day = 0, h = 0, m = 0, s = 0;
    // The weekday's length and the byte after it pick the format: three letters and a comma, a
    // longer name and a comma, or three letters without one.
    if (text.str[c.at] == ',' && c.at == 3) {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
        literal(&c, ", ");
        day = digits(&c, 2);
        literal(&c, " ");
        mon = month(&c);
        literal(&c, " ");
        year = digits(&c, 4);
        literal(&c, " ");
        timeOfDay(&c, &h, &m, &s);
        literal(&c, " GMT");
    } else if (text.str[c.at] == ',') {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
        literal(&c, ", ");
        day = digits(&c, 2);
        literal(&c, "-");
        mon = month(&c);
        literal(&c, "-");
        year = digits(&c, 2);
        // Two-digit years below 70 belong to this century: 94 is 1994 and 37 is 2037.
        year += year < 70 ? 2000 : 1900;
        literal(&c, " ");
        timeOfDay(&c, &h, &m, &s);
        literal(&c, " GMT");
    } else if (c.at == 3) {
        // asctime: "Sun Nov  6 08:49:37 1994"
        literal(&c, " ");
        mon = month(&c);
        literal(&c, " ");
        // asctime pads a one-digit day with a second space, so just one digit follows it.
        if (c.at < text.length && text.str[c.at] == ' ') {
            c.at++;
            day = digits(&c, 1);
        } else {
            day = digits(&c, 2);
        }
        literal(&c, " ");
        timeOfDay(&c, &h, &m, &s);
        literal(&c, " ");
        year = digits(&c, 4);
    } else {
        return none;
    }
    // Must come before the table lookup: a failed month is 0 and would index monthDays at -1.
    // Trailing text is refused as well.
    if (!c.ok || c.at != text.length) return none;
    static const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    orvek::int64 lastDay = monthDays[mon - 1] + (mon == 2 && isLeap(year));
    if (year < 1970 || day < 1 || day > lastDay || h > 23 || m > 59 || s > 60) return none;
    // A leap second counts as second 59, so it does not run into the next minute. 06 Nov 1994
    // 08:49:37 is day 9075 and gives 784111777.
    orvek::int64 seconds = daysFromCivil(year, mon, day) * 86400 + h * 3600 + m * 60 + (s == 60 ? 59 : s);
    return HttpDateResult{(orvek::UnixTimestamp)seconds, true};
}

bool httpNoneMatchHits(orvek::string value, orvek::string etag) {
    orvek::string mine = opaque(etag);
    size_t at = 0;
    while (at < value.length && isOws(value.str[at])) at++;
    // The star matches whatever the file's tag is, but only when it stands alone.
    if (value.length - at >= 1 && value.str[at] == '*') {
        size_t end = at + 1;
        while (end < value.length && isOws(value.str[end])) end++;
        return end == value.length;
    }
    while (at < value.length) {
        while (at < value.length && (isOws(value.str[at]) || value.str[at] == ',')) at++;
        if (at == value.length) break;
        size_t start = at;
        if (at + 1 < value.length && value.str[at] == 'W' && value.str[at + 1] == '/') at += 2;
        if (at >= value.length || value.str[at] != '"') return false;
        // Looks for the closing quote instead of splitting at commas, since a tag such as "a,b"
        // may contain one. A malformed list counts as no match, so the client gets the full
        // answer.
        const void* close = memchr(value.str + at + 1, '"', value.length - at - 1);
        if (!close) return false;
        at = (size_t)((const char*)close - value.str) + 1;
        orvek::string theirs = opaque(orvek::string{value.str + start, at - start});
        if (mine.str && theirs.str && orvek::strEql(mine, theirs)) return true;
        while (at < value.length && isOws(value.str[at])) at++;
        if (at < value.length && value.str[at] != ',') return false;
    }
    return false;
}

orvek::int32 httpEvaluateConditions(orvek::string ifNoneMatch, orvek::string ifModifiedSince, orvek::string etag,
                                    orvek::UnixTimestamp modified) {
    // When If-None-Match is present, the date is not consulted even if no tag matches. 0 means to
    // answer normally.
    if (ifNoneMatch.str) return httpNoneMatchHits(ifNoneMatch, etag) ? 304 : 0;
    if (!ifModifiedSince.str) return 0;
    HttpDateResult since = httpParseDate(ifModifiedSince);
    // An unreadable date is ignored. Equal times count as unmodified, because the client sends
    // back the Last-Modified it was given.
    return since.valid && modified <= since.time ? 304 : 0;
}

bool httpIfRangeHolds(orvek::string ifRange, orvek::string etag, orvek::UnixTimestamp modified) {
    if (ifRange.length == 0) return true;
    // Joining parts needs identical bytes, so the whole tag must be equal and a weak one is
    // refused below.
    if (ifRange.str[0] == '"') return orvek::strEql(ifRange, etag) && opaque(ifRange).str != nullptr;
    if (ifRange.length >= 2 && ifRange.str[0] == 'W' && ifRange.str[1] == '/') return false;
    HttpDateResult date = httpParseDate(ifRange);
    // The date must match exactly, unlike If-Modified-Since: an older file put in place of the
    // current one is different content too.
    return date.valid && date.time == modified;
}
