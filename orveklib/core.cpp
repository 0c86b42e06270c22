// orveklib core: arenas, program arguments, strings, printing, number
// parsing, time and dates. Formatting is in format.cpp.
#include "orveklib/core.h"

#include <math.h>
#include <string.h>

#include "orveklib/os.h"
#include "orveklib/thread_scratch.h"

// ---------------------------------------------------------------------------
// Arenas

__thread Arena* scratchArenas[2];

// Whether the calling thread's scratch arenas were settled: made, refused or
// released. A thread whose pair is unsettled makes it at its first borrowing;
// a settled thread never tries again (no mapping attempt per print after a
// refusal, no new pair while the thread is ending).
static __thread bool scratchSettled;

static const size_t SCRATCH_ARENA_SIZE = 64ull * 1024 * 1024;

Arena* arenaAlloc(size_t capacity) {
    if (capacity > SIZE_MAX - sizeof(Arena)) return nullptr;
    Arena* arena = (Arena*)os_alloc(capacity + sizeof(Arena));
    if (!arena) return nullptr;
    arena->memory = (byte*)(arena + 1);
    arena->capacity = capacity;
    arena->head = 0;
    return arena;
}

void arenaFree(Arena* arena) {
#ifdef ORVEK_ARENA_POISONING
    // The sanitizer keeps a region's poisoning after it is unmapped, and a
    // later mapping at the same address would inherit it.
    ASAN_UNPOISON_MEMORY_REGION(arena->memory, arena->capacity);
#endif
    os_free(arena, arena->capacity + sizeof(Arena));
}

void* pushSizeFill(Arena* arena, size_t bytes, byte fill) {
    void* result = pushSize(arena, bytes);
    if (result) memset(result, fill, bytes);
    return result;
}

void* pushAligned(Arena* arena, size_t bytes, size_t alignment) {
    size_t padding = (size_t)(-(uintptr_t)(arena->memory + arena->head)) & (alignment - 1);
    size_t free = arena->capacity - arena->head;
    if (padding > free || free - padding < bytes) return nullptr;
    arena->head += padding;
    return pushSize(arena, bytes);
}

void* pushAlignedZero(Arena* arena, size_t bytes, size_t alignment) {
    void* result = pushAligned(arena, bytes, alignment);
    if (result) memset(result, 0, bytes);
    return result;
}

void arenaPopTo(Arena* arena, void* position) {
    arenaFreeFrom(arena, (size_t)((byte*)position - arena->memory));
}

void arenaFreeFrom(Arena* arena, size_t position) {
#ifdef ORVEK_ARENA_POISONING
    // What lies between the two heads is given back (poisoned) or, for a
    // move up, allocated again (usable).
    if (position < arena->head) ASAN_POISON_MEMORY_REGION(arena->memory + position, arena->head - position);
    else ASAN_UNPOISON_MEMORY_REGION(arena->memory + arena->head, position - arena->head);
#endif
    arena->head = position;
}

bool initialiseOrvekCore() {
    for (size_t i = 0; i < 2; i++) scratchArenas[i] = arenaAlloc(SCRATCH_ARENA_SIZE);
    scratchSettled = true;
    return scratchArenas[0] && scratchArenas[1];
}

// Maps a pair of scratch arenas into pair[0] and pair[1]; false, both null and
// nothing kept, when either mapping is refused.
static bool makeScratchPair(Arena* pair[2]) {
    pair[0] = arenaAlloc(SCRATCH_ARENA_SIZE);
    pair[1] = pair[0] ? arenaAlloc(SCRATCH_ARENA_SIZE) : nullptr;
    if (pair[1]) return true;
    if (pair[0]) arenaFree(pair[0]);
    pair[0] = nullptr;
    return false;
}

// Makes `pair` (both null: none) the calling thread's scratch arenas, released
// when the thread ends. A pair whose release cannot be arranged is released at
// once and the thread has none.
static void adoptThreadScratch(Arena* pair[2]) {
    scratchSettled = true;
    if (pair[0] && !os_releaseScratchAtThreadEnd()) {
        arenaFree(pair[0]);
        arenaFree(pair[1]);
        return;
    }
    scratchArenas[0] = pair[0];
    scratchArenas[1] = pair[1];
}

void releaseThreadScratch() {
    scratchSettled = true;
    for (size_t i = 0; i < 2; i++) {
        if (scratchArenas[i]) arenaFree(scratchArenas[i]);
        scratchArenas[i] = nullptr;
    }
}

// The first borrowing on a thread that has no pair yet: make and adopt one.
static void settleThreadScratch() {
    Arena* pair[2];
    makeScratchPair(pair);
    adoptThreadScratch(pair);
}

Scratch scratchStart(Arena** conflicts, size_t conflictCount) {
    if (__builtin_expect(!scratchSettled, 0)) settleThreadScratch();
    for (size_t index = 0; index < 2; index++) {
        Arena* candidate = scratchArenas[index];
        bool conflicting = false;
        for (size_t c = 0; c < conflictCount; c++) {
            if (conflicts[c] == candidate) conflicting = true;
        }
        if (!conflicting) return Scratch{candidate, candidate ? candidate->head : 0};
    }
    return Scratch{nullptr, 0};
}

void scratchEnd(Scratch scratch) {
    if (scratch.arena) arenaFreeFrom(scratch.arena, scratch.start);
}

// ---------------------------------------------------------------------------
// C-string copies

const char* cstring(Arena* arena, string str) {
    char* copy = (char*)pushSize(arena, str.length + 1);
    if (!copy) return nullptr;
    if (str.length) memmove(copy, str.str, str.length);
    copy[str.length] = 0;
    return copy;
}

const char* cstringFromCharList(Arena* arena, CharList buf) {
    return cstring(arena, string{buf.data, buf.length});
}

size_t calcStringLen(const char* str) {
    return str ? strlen(str) : 0;
}

string strFromCString(Arena* arena, const char* str) {
    size_t length = calcStringLen(str);
    char* copy = (char*)pushSize(arena, length);
    if (!copy) return string{nullptr, 0};
    if (length) memcpy(copy, str, length);
    return string{copy, length};
}

// ---------------------------------------------------------------------------
// Program arguments

StringList getArgs(Arena* arena, int argc, char** argv) {
    StringList list = {};
    if (argc <= 1) return list;
    size_t count = (size_t)argc - 1;
    list.data = pushArray(arena, string, count);
    if (!list.data) return StringList{};
    list.capacity = count;
    for (int index = 1; index < argc; index++) {
        if (list.length < list.capacity) list.data[list.length++] = strFromCString(arena, argv[index]);
    }
    return list;
}

// ---------------------------------------------------------------------------
// Strings: comparison and search

bool strEql(string s1, string s2) {
    return s1.length == s2.length && (s1.length == 0 || memcmp(s1.str, s2.str, s1.length) == 0);
}

bool strStartsWith(string str, string testStr) {
    if (str.length < testStr.length) return false;
    return testStr.length == 0 || memcmp(str.str, testStr.str, testStr.length) == 0;
}

bool strContainsChar(string str, char c) {
    return str.length && memchr(str.str, c, str.length) != nullptr;
}

bool strContains(string str, string search) {
    if (search.length == 0) return true;
    if (search.length > str.length) return false;
    for (size_t start = 0; start <= str.length - search.length; start++) {
        if (memcmp(str.str + start, search.str, search.length) == 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Strings: views

string strSlice(string str, size_t start, size_t stop) {
    if (stop == 0) stop = str.length;
    if (stop > str.length || start > stop) return string{nullptr, 0};
    return string{str.str + start, stop - start};
}

string strChopStart(string str, size_t start) {
    return strSlice(str, start, str.length);
}

string strSliceCStr(char* data, size_t start, size_t stop) {
    return string{data + start, stop - start};
}

// The first place at or after `at` (and before `end`) where `separator`
// begins, or null. A match never runs past `end`. The empty separator stands
// between every two bytes: its next place is one byte on, while a byte
// remains there.
static const char* findSeparator(const char* at, const char* end, string separator) {
    size_t room = (size_t)(end - at);
    if (separator.length == 0) return room > 1 ? at + 1 : nullptr;
    if (separator.length == 1) return (const char*)memchr(at, separator.str[0], room);
    while (room >= separator.length) {
        const char* hit = (const char*)memchr(at, separator.str[0], room - separator.length + 1);
        if (!hit) return nullptr;
        if (memcmp(hit + 1, separator.str + 1, separator.length - 1) == 0) return hit;
        at = hit + 1;
        room = (size_t)(end - at);
    }
    return nullptr;
}

StringList strSplit(Arena* arena, string splitStr, string inputStr) {
    StringList list = {};
    if (inputStr.length == 0) return list;

    // The element array begins at the arena's top, aligned for `string`; one
    // element is pushed per piece, so the array is contiguous.
    size_t top = arena->head;
    list.data = pushArray(arena, string, 0);
    if (!list.data) return list;
    char* input = inputStr.str;
    const char* end = input + inputStr.length;
    size_t start = 0;
    for (;;) {
        const char* hit = findSeparator(input + start, end, splitStr);
        size_t stop = hit ? (size_t)(hit - input) : inputStr.length;
        string* piece = pushArray(arena, string, 1);
        if (!piece) {
            arenaFreeFrom(arena, top);
            return StringList{};
        }
        *piece = string{input + start, stop - start};
        list.length++;
        if (!hit) break;
        start = stop + splitStr.length;
    }
    list.capacity = list.length;
    return list;
}

// ---------------------------------------------------------------------------
// Strings: new bytes

string strReverse(Arena* arena, string str) {
    char* out = (char*)pushSize(arena, str.length);
    if (!out) return string{nullptr, 0};
    for (size_t i = 0; i < str.length; i++) out[i] = str.str[str.length - 1 - i];
    return string{out, str.length};
}

string strListJoin(Arena* arena, StringList list) {
    size_t total = 0;
    for (size_t i = 0; i < list.length; i++) {
        if (list.data[i].length > SIZE_MAX - total) return string{nullptr, 0};
        total += list.data[i].length;
    }
    char* out = (char*)pushSize(arena, total);
    if (!out) return string{nullptr, 0};
    size_t at = 0;
    for (size_t i = 0; i < list.length; i++) {
        if (list.data[i].length) memcpy(out + at, list.data[i].str, list.data[i].length);
        at += list.data[i].length;
    }
    return string{out, total};
}

// ---------------------------------------------------------------------------
// Printing

static void printStdout(const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    os_print(StdStream_stdout, fmt, list);
    va_end(list);
}

static void printlnStdout(const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    os_println(StdStream_stdout, fmt, list);
    va_end(list);
}

static void printStderr(const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    os_print(StdStream_stderr, fmt, list);
    va_end(list);
}

static void printlnStderr(const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    os_println(StdStream_stderr, fmt, list);
    va_end(list);
}

__thread PrintFunction* orvekPrinters[2] = {printStdout, printlnStdout};

void setStdout() {
    print = printStdout;
    println = printlnStdout;
}

void setStderr() {
    print = printStderr;
    println = printlnStderr;
}

void orvek_unchecked::printTo(StdStream target, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    os_print(target, fmt, list);
    va_end(list);
}

void orvek_unchecked::printlnTo(StdStream target, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    os_println(target, fmt, list);
    va_end(list);
}

void printStr(string str) {
    print("%S\n", str);
}

void printIntList(IntList l) {
    print("{ ");
    for (size_t i = 0; i < l.length; i++) {
        if (i != 0) print(", ");
        print("%i", l.data[i]);
    }
    print(" } length: %zu, capacity: %zu\n", l.length, l.capacity);
}

void printStrList(StringList l) {
    print("{ ");
    for (size_t i = 0; i < l.length; i++) {
        if (i != 0) print(", ");
        print("\"%S\"", l.data[i]);
    }
    print(" } length: %zu, capacity: %zu\n", l.length, l.capacity);
}

int intCompare(const void* a, const void* b) {
    int x = *(const int*)a;
    int y = *(const int*)b;
    return (x > y) - (x < y);
}

// ---------------------------------------------------------------------------
// Number parsing

constinit const string NUMERIC_CHARS = {(char*)"0123456789", 10};

// strContainsChar(NUMERIC_CHARS, c), as one compare: c - '0' is below 10
// exactly for the ten digit bytes, every other byte wraps far above it.
static inline bool isNumeric(char c) {
    return (unsigned)(c - '0') < 10u;
}

// The quiet NaN 0x7FC00000 of an invalid Real32Result.
static inline real32 invalidReal32() {
    uint32 bits = 0x7FC00000u;
    real32 value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Whether the 8 bytes at `p` are all digits (exactly isNumeric of each), and if
// so their value into *value: every byte's high nibble is 3 and stays 3 when 6
// is added (no byte above '9'); the digits are then combined in pairs, fours
// and all eight. Little-endian (x86-64 and aarch64 Linux): the first digit is
// the low byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "eightDigits reads the first digit as the low byte");
static inline bool eightDigits(const char* p, uint64* value) {
    uint64 chunk;
    memcpy(&chunk, p, sizeof chunk);
    const uint64 highNibbles = 0xF0F0F0F0F0F0F0F0ull;
    uint64 check = (chunk & highNibbles) | (((chunk + 0x0606060606060606ull) & highNibbles) >> 4);
    if (check != 0x3333333333333333ull) return false;
    chunk -= 0x3030303030303030ull;
    chunk = chunk * 10 + (chunk >> 8);
    const uint64 pairs = 0x000000FF000000FFull;
    chunk = ((chunk & pairs) * (100 + (1000000ull << 32)) + ((chunk >> 16) & pairs) * (1 + (10000ull << 32))) >> 32;
    *value = chunk & 0xFFFFFFFFull;
    return true;
}

// The digits at the start of `str` accumulated modulo 2^64, their count in
// *count: eight at a time while eight bytes remain, then one at a time
// (a * 10^8 + b wraps to what eight steps of a * 10 + d would). Unsigned, so
// wrapping is defined; the 32-bit parser keeps the low 32 bits, which are
// exactly the sum taken modulo 2^32. Short strings are laid out as the
// straight path: they are the common case and pay nothing for the eight-byte
// steps.
static inline uint64 accumulateDigits(string str, size_t* count) {
    uint64 accumulator = 0;
    size_t index = 0;
    uint64 chunk;
    if (__builtin_expect(str.length >= 8, 0)) {
        while (str.length - index >= 8 && eightDigits(str.str + index, &chunk)) {
            accumulator = accumulator * 100000000u + chunk;
            index += 8;
        }
    }
    while (index < str.length && isNumeric(str.str[index])) {
        accumulator = accumulator * 10u + (uint64)(str.str[index] - '0');
        index++;
    }
    *count = index;
    return accumulator;
}

Int32Result parsePositiveInt32(string str) {
    size_t count;
    uint64 value = accumulateDigits(str, &count);
    if (count == 0) return Int32Result{0, false};
    return Int32Result{(int32)(uint32)value, true};
}

Int64Result parsePositiveInt64(string str) {
    size_t count;
    uint64 value = accumulateDigits(str, &count);
    if (count == 0) return Int64Result{0, false};
    return Int64Result{(int64)value, true};
}

Int64Result parseDecimalInt64(string str, int64 max) {
    if (str.length == 0 || max < 0) return Int64Result{0, false};
    const uint64 limit = (uint64)max;
    uint64 value = 0;
    for (size_t i = 0; i < str.length; i++) {
        if (!isNumeric(str.str[i])) return Int64Result{0, false};
        uint64 digit = (uint64)(str.str[i] - '0');
        // value * 10 + digit <= limit, asked without computing it (it could wrap).
        if (digit > limit || value > (limit - digit) / 10) return Int64Result{0, false};
        value = value * 10 + digit;
    }
    return Int64Result{(int64)value, true};
}

Int32Result parseDecimalInt32(string str, int32 max) {
    Int64Result wide = parseDecimalInt64(str, max);
    return Int32Result{(int32)wide.result, wide.valid};
}

Real32Result parsePositiveReal32(string str) {
    Real32Result result = {invalidReal32(), false};
    if (str.length == 0) return result;

    const char* point = (const char*)memchr(str.str, '.', str.length);
    if (!point) {
        Int32Result whole = parsePositiveInt32(str);
        if (whole.valid) result = Real32Result{(real32)whole.result, true};
        return result;
    }

    // Everything after the first point is the fraction, and all of its bytes
    // count towards the scale, digits or not.
    size_t p = (size_t)(point - str.str);
    string wholeText = {str.str, p};
    string fractionText = {str.str + p + 1, str.length - p - 1};
    Int32Result whole = parsePositiveInt32(wholeText);
    Int32Result fraction = parsePositiveInt32(fractionText);
    if (whole.valid && fraction.valid) {
        // Single precision throughout, multiply rounded before the add (the
        // library is built without contraction into fused multiply-adds).
        real32 multiplier = 1.0f / powf(10.0f, (real32)fractionText.length);
        real32 scaled = (real32)fraction.result * multiplier;
        result = Real32Result{scaled + (real32)whole.result, true};
    }
    return result;
}

// ---------------------------------------------------------------------------
// Time and dates

// Only the templates' lengths are used: they fix the length of the text.
static const string TIME_TEMPLATE = STR("HH-MM-SS");
static const string DATE_TEMPLATE = STR("YYYY-mm-dd");

UnixTimestamp getSystemUnixTime() {
    time_t now = 0;
    time(&now);
    return (UnixTimestamp)now;
}

// The UTC calendar time of `unixTime`, its bits read as a signed time_t, into
// *out; false when the year does not fit the record. gmtime_r rather than
// gmtime: the record lands in the caller's storage, not in the C library's
// process-wide one.
static bool utcFromUnixTime(UnixTimestamp unixTime, Timestamp* out) {
    time_t value = (time_t)unixTime;
    return gmtime_r(&value, out) != nullptr;
}

Timestamp timestampFromUnixTime(UnixTimestamp* unixTimestamp) {
    Timestamp result;
    if (!utcFromUnixTime(*unixTimestamp, &result)) memset(&result, 0, sizeof result);
    return result;
}

// `conversion` of *time (null: nothing to show) in `length` + 1 new bytes: the
// text and a NUL. Text of any other length, or none, becomes `length` '?'s, so
// no byte of the result is left over from the arena.
static string formatTimestamp(Arena* arena, const Timestamp* time, const char* conversion, size_t length) {
    char* text = (char*)pushSize(arena, length + 1);
    if (!text) return string{nullptr, 0};
    size_t written = time ? strftime(text, length + 1, conversion, time) : 0;
    if (written != length) {
        memset(text, '?', length);
        text[length] = 0;
    }
    return string{text, length};
}

// formatTimestamp of the UTC calendar time of `time`; '?'s when the C library
// cannot represent it.
static string formatUnixTime(Arena* arena, UnixTimestamp time, const char* conversion, size_t length) {
    Timestamp utc;
    bool converted = utcFromUnixTime(time, &utc);
    return formatTimestamp(arena, converted ? &utc : nullptr, conversion, length);
}

string formatTimeHmsUnix(Arena* arena, UnixTimestamp time) {
    return formatUnixTime(arena, time, "%T", TIME_TEMPLATE.length);
}

string formatTimeHms(Arena* arena, Timestamp* time) {
    return formatTimestamp(arena, time, "%T", TIME_TEMPLATE.length);
}

string formatTimeYmdUnix(Arena* arena, UnixTimestamp time) {
    return formatUnixTime(arena, time, "%Y-%m-%d", DATE_TEMPLATE.length);
}

string formatTimeYmd(Arena* arena, Timestamp* time) {
    return formatTimestamp(arena, time, "%Y-%m-%d", DATE_TEMPLATE.length);
}
