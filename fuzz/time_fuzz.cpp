// Fuzzing of the time formatters on arbitrary 64-bit timestamps and on
// caller records with arbitrary fields, against an independent calendar model
// (tests/civil_time.h: days to years and months in 400-year cycles, no C
// library conversion). Every result is exactly 8 (time) or 10 (date) bytes
// with no NUL among them, NUL-terminated in a fresh reservation at the arena's
// old top (head + 9 or + 11); it equals the model's text: the fields in
// decimal, at least two digits for all but the year, and all '?' when that
// text has another length or the year does not fit the record. With too
// little room: the null string and the arena untouched.
// timestampFromUnixTime must equal the model's fields, or be all zero where
// the record cannot hold the year. unixTimeFromTimestamp gives back the
// timestamp from the model's fields, and on the caller's record agrees with
// the C library's timegm (but where timegm refuses a representable time
// because the time without its seconds field is not). strRfc3339 writes the
// model's fields and parseRfc3339 reads them back; any text that
// parseRfc3339 takes holds, at its fixed places, the fields of the moment it
// returns (shifted by its offset), and writing that moment again and parsing
// it gives the same moment.
//
// Input: a mode byte, the 64-bit timestamp, then optional field overrides for
// the caller's record (a mask byte and one 32-bit value per field), then a
// 32-bit nanosecond count and the rest as text for the parser.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <string>

#include "fuzz_support.h"
#include "orveklib/core.h"
#include "tests/civil_time.h"

namespace {

void checkFormatted(Arena* arena, size_t head, string got, const std::string& want, size_t length) {
    if (arena->capacity - head < length + 1) {
        FUZZ_CHECK(got.str == nullptr && got.length == 0);
        FUZZ_CHECK(arena->head == head);
        FUZZ_CHECK(untouchedFrom(arena, head));
        return;
    }
    FUZZ_CHECK(got.str == arena->memory + head && got.length == length);
    FUZZ_CHECK(arena->head == head + length + 1);
    FUZZ_CHECK(memchr(got.str, 0, length) == nullptr);
    FUZZ_CHECK(got.str[length] == 0);
    FUZZ_CHECK(want.size() == length && memcmp(got.str, want.data(), length) == 0);
    FUZZ_CHECK(untouchedFrom(arena, arena->head));
}

bool sameRecord(const struct tm& a, const struct tm& b) {
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
           a.tm_mon == b.tm_mon && a.tm_year == b.tm_year && a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday &&
           a.tm_isdst == b.tm_isdst && a.tm_gmtoff == b.tm_gmtoff;
}

// timegm on a copy: the time, or invalid where it reports EOVERFLOW.
Int64Result timegmResult(struct tm time) {
    errno = 0;
    time_t t = timegm(&time);
    if (t == -1 && errno == EOVERFLOW) return Int64Result{0, false};
    return Int64Result{(int64_t)t, true};
}

void checkCalendar(const struct tm& caller) {
    Int64Result got = unixTimeFromTimestamp(caller), oracle = timegmResult(caller);
    if (got.valid && !oracle.valid) {
        struct tm clamped = caller;
        clamped.tm_sec = clamped.tm_sec < 0 ? 0 : clamped.tm_sec > 59 ? 59 : clamped.tm_sec;
        FUZZ_CHECK(!unixTimeFromTimestamp(clamped).valid);
        return;
    }
    FUZZ_CHECK(got.valid == oracle.valid && got.result == oracle.result);
}

int64_t digitsAt(const std::string& s, size_t at, size_t count) {
    int64_t value = 0;
    for (size_t i = at; i < at + count; i++) value = value * 10 + (s[i] - '0');
    return value;
}

// A text the parser took: its fields against the model's moment.
void checkParsed(const std::string& s, UnixTimeResult parsed) {
    FUZZ_CHECK(s.size() >= 20 && parsed.nanoseconds < 1000000000u);
    size_t at = 19;
    uint32_t nanoseconds = 0, scale = 1000000000u;
    if (s[at] == '.') {
        for (at++; at < s.size() && s[at] >= '0' && s[at] <= '9'; at++) {
            if (scale > 1) nanoseconds += (uint32_t)(s[at] - '0') * (scale /= 10);
        }
    }
    FUZZ_CHECK(nanoseconds == parsed.nanoseconds);
    int64_t offset = 0;
    if (s[at] == '+' || s[at] == '-') {
        offset = (digitsAt(s, at + 1, 2) * 60 + digitsAt(s, at + 4, 2)) * 60 * (s[at] == '-' ? -1 : 1);
        FUZZ_CHECK(at + 6 == s.size());
    } else {
        FUZZ_CHECK((s[at] == 'Z' || s[at] == 'z') && at + 1 == s.size());
    }
    civil::Moment m = civil::fromUnixTime((int64_t)parsed.seconds + offset);
    FUZZ_CHECK(m.year == digitsAt(s, 0, 4) && m.month + 1 == digitsAt(s, 5, 2) && m.day == digitsAt(s, 8, 2));
    FUZZ_CHECK(m.hour == digitsAt(s, 11, 2) && m.minute == digitsAt(s, 14, 2) && m.second == digitsAt(s, 17, 2));
}

void checkRfc3339(UnixTimestamp timestamp, uint32_t nanoseconds, const std::string& input) {
    Arena* arena = fuzzArena(0, FUZZ_ARENA_BYTES);
    int64_t time = (int64_t)timestamp;
    string written = strRfc3339(arena, timestamp, nanoseconds);
    bool writable = nanoseconds < 1000000000u && time >= -62167219200ll && time <= 253402300799ll;
    FUZZ_CHECK((written.str != nullptr) == writable);
    if (writable) {
        std::string t = text(written);
        FUZZ_CHECK(written.str[written.length] == 0 && arena->head == written.length + 1);
        UnixTimeResult back = parseRfc3339(written);
        FUZZ_CHECK(back.valid && back.seconds == timestamp && back.nanoseconds == nanoseconds);
        checkParsed(t, back);
        // The fraction has no trailing zero; it is there only for a non-zero count.
        FUZZ_CHECK((t.size() > 20) == (nanoseconds != 0));
        if (nanoseconds) FUZZ_CHECK(t[t.size() - 2] != '0');
    }

    HeapString copy(input, true);
    UnixTimeResult parsed = parseRfc3339(copy.view());
    if (!parsed.valid) {
        FUZZ_CHECK(parsed.seconds == 0 && parsed.nanoseconds == 0);
        return;
    }
    checkParsed(input, parsed);
    arena = fuzzArena(0, FUZZ_ARENA_BYTES);
    string again = strRfc3339(arena, parsed.seconds, parsed.nanoseconds);
    if (again.str) {
        UnixTimeResult reparsed = parseRfc3339(again);
        FUZZ_CHECK(reparsed.valid && reparsed.seconds == parsed.seconds && reparsed.nanoseconds == parsed.nanoseconds);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in = {data, size, 0};
    uint8_t mode = in.u8();
    uint64_t raw = in.u64();
    UnixTimestamp timestamp;
    switch (mode & 3) {
        case 0: timestamp = raw; break;
        case 1: timestamp = raw % 253402300800ull; break;                         // years 1970 to 9999
        case 2: timestamp = (uint64_t)(-(int64_t)(raw % 62135596801ull)); break;  // back to year 1
        default: {
            // Near the edges: the epoch, 2^31, the last 4-digit year, the
            // largest times the C library's record can hold.
            static const uint64_t edges[] = {0,
                                             1ull << 31,
                                             253402300799ull,
                                             67768036191676799ull,
                                             (uint64_t)-62167219200ll,
                                             (uint64_t)-67768040609740800ll};
            timestamp = edges[raw % 6] + (uint64_t)((int64_t)(int8_t)(raw >> 8));
        }
    }
    size_t head = (mode >> 2) & 0x0f;
    size_t capacity = (mode & 0x40) ? head + (raw >> 16) % 24 : FUZZ_ARENA_BYTES;

    civil::Moment moment = civil::fromUnixTime((int64_t)timestamp);
    bool converted = civil::fitsRecord(moment);
    struct tm utc = {};
    if (converted) {
        utc.tm_sec = moment.second;
        utc.tm_min = moment.minute;
        utc.tm_hour = moment.hour;
        utc.tm_mday = moment.day;
        utc.tm_mon = moment.month;
        utc.tm_year = (int)(moment.year - 1900);
        utc.tm_wday = moment.weekDay;
        utc.tm_yday = moment.yearDay;
    }
    Timestamp record = timestampFromUnixTime(&timestamp);
    FUZZ_CHECK(sameRecord(record, utc));

    const std::string unknownTime(8, '?'), unknownDate(10, '?');
    Arena* arena = fuzzArena(head, capacity);
    checkFormatted(arena, arena->head, formatTimeHmsUnix(arena, timestamp),
                   converted ? civil::hmsText(moment.hour, moment.minute, moment.second) : unknownTime, 8);
    arena = fuzzArena(head, capacity);
    checkFormatted(arena, arena->head, formatTimeYmdUnix(arena, timestamp),
                   converted ? civil::ymdText(moment.year, moment.month + 1, moment.day) : unknownDate, 10);

    // A caller's record: the converted one with any fields replaced.
    struct tm caller = utc;
    uint8_t mask = in.u8();
    int* fields[] = {&caller.tm_sec, &caller.tm_min,  &caller.tm_hour, &caller.tm_mday,
                     &caller.tm_mon, &caller.tm_year, &caller.tm_wday, &caller.tm_yday};
    for (size_t i = 0; i < 8; i++) {
        if (mask & (1u << i)) *fields[i] = (int)in.u32();
    }
    struct tm copy = caller;
    arena = fuzzArena(head, capacity);
    checkFormatted(arena, arena->head, formatTimeHms(arena, &copy),
                   civil::hmsText(caller.tm_hour, caller.tm_min, caller.tm_sec), 8);
    arena = fuzzArena(head, capacity);
    checkFormatted(arena, arena->head, formatTimeYmd(arena, &copy),
                   civil::ymdText((int64_t)caller.tm_year + 1900, (int64_t)caller.tm_mon + 1, caller.tm_mday), 10);
    FUZZ_CHECK(sameRecord(copy, caller));

    if (converted) {
        Int64Result back = unixTimeFromTimestamp(utc);
        FUZZ_CHECK(back.valid && back.result == (int64_t)timestamp);
    }
    checkCalendar(caller);

    // A text for the parser: mostly the written form of the timestamp with a
    // few bytes changed, so that the parser sees near misses; else raw bytes.
    uint32_t nanoseconds = in.u32();
    if (!(nanoseconds >> 31)) nanoseconds %= 1000000000u;  // half in range, half refused
    std::string input = in.rest();
    if ((mode & 0x80) == 0) {
        Arena* scratch = fuzzArena(0, FUZZ_ARENA_BYTES);
        string base = strRfc3339(scratch, timestamp % 253402300800ull, nanoseconds % 1000000000u);
        std::string mutated = text(base);
        for (size_t i = 0; i + 1 < input.size(); i += 2) {
            size_t place = (uint8_t)input[i] % (mutated.size() + 6);
            if (place < mutated.size()) mutated[place] = input[i + 1];
            else mutated += input[i + 1];
        }
        input = mutated;
    }
    checkRfc3339(timestamp, nanoseconds, input);
    return 0;
}
