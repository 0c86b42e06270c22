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
// the record cannot hold the year.
//
// Input: a mode byte, the 64-bit timestamp, then optional field overrides for
// the caller's record (a mask byte and one 32-bit value per field).
#include <stdint.h>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteReader in = {data, size, 0};
    uint8_t mode = in.u8();
    uint64_t raw = in.u64();
    UnixTimestamp timestamp;
    switch (mode & 3) {
        case 0: timestamp = raw; break;
        case 1: timestamp = raw % 253402300800ull; break;                        // years 1970 to 9999
        case 2: timestamp = (uint64_t)(-(int64_t)(raw % 62135596801ull)); break;  // back to year 1
        default: {
            // Near the edges: the epoch, 2^31, the last 4-digit year, the
            // largest times the C library's record can hold.
            static const uint64_t edges[] = {0, 1ull << 31, 253402300799ull, 67768036191676799ull,
                                             (uint64_t)-62167219200ll, (uint64_t)-67768040609740800ll};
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
    int* fields[] = {&caller.tm_sec, &caller.tm_min, &caller.tm_hour, &caller.tm_mday,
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
    return 0;
}
