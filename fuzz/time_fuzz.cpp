// Differential fuzzing of the time formatters on arbitrary 64-bit timestamps
// and on caller records with arbitrary fields. Every result is exactly 8
// (time) or 10 (date) bytes with no NUL among them, NUL-terminated in a fresh
// reservation at the arena's old top (head + 9 or + 11); it equals the C
// library's own UTC text (gmtime_r + strftime "%T" / "%Y-%m-%d") whenever
// that text has the expected length, and is all '?' otherwise. With too
// little room: the null string and the arena untouched.
// timestampFromUnixTime must equal gmtime_r, or be all zero where the C
// library cannot represent the time.
//
// Input: a mode byte, the 64-bit timestamp, then optional field overrides for
// the caller's record (a mask byte and one 32-bit value per field).
#include <stdint.h>
#include <time.h>

#include <string>

#include "fuzz_support.h"
#include "orveklib/core.h"

namespace {

// The C library's text, or "" when the conversion fails.
std::string libraryText(const struct tm* tm, const char* conversion) {
    if (!tm) return "";
    char buffer[128];
    size_t n = strftime(buffer, sizeof buffer, conversion, tm);
    return std::string(buffer, n);
}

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
    if (want.size() == length) {
        FUZZ_CHECK(memcmp(got.str, want.data(), length) == 0);
    } else {
        for (size_t i = 0; i < length; i++) FUZZ_CHECK(got.str[i] == '?');
    }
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

    time_t value = (time_t)timestamp;
    struct tm utc;
    bool converted = gmtime_r(&value, &utc) != nullptr;

    Timestamp record = timestampFromUnixTime(&timestamp);
    if (converted) {
        FUZZ_CHECK(sameRecord(record, utc));
    } else {
        static const struct tm zero = {};
        FUZZ_CHECK(sameRecord(record, zero));
    }

    const struct tm* known = converted ? &utc : nullptr;
    Arena* arena = fuzzArena(head, capacity);
    checkFormatted(arena, arena->head, formatTimeHmsUnix(arena, timestamp), libraryText(known, "%T"), 8);
    arena = fuzzArena(head, capacity);
    checkFormatted(arena, arena->head, formatTimeYmdUnix(arena, timestamp), libraryText(known, "%Y-%m-%d"), 10);

    // A caller's record: the converted one with any fields replaced.
    struct tm caller = converted ? utc : tm{};
    uint8_t mask = in.u8();
    int* fields[] = {&caller.tm_sec, &caller.tm_min, &caller.tm_hour, &caller.tm_mday,
                     &caller.tm_mon, &caller.tm_year, &caller.tm_wday, &caller.tm_yday};
    for (size_t i = 0; i < 8; i++) {
        if (mask & (1u << i)) *fields[i] = (int)in.u32();
    }
    struct tm copy = caller;
    arena = fuzzArena(head, capacity);
    checkFormatted(arena, arena->head, formatTimeHms(arena, &copy), libraryText(&caller, "%T"), 8);
    arena = fuzzArena(head, capacity);
    checkFormatted(arena, arena->head, formatTimeYmd(arena, &copy), libraryText(&caller, "%Y-%m-%d"), 10);
    FUZZ_CHECK(sameRecord(copy, caller));
    return 0;
}
