// orveklib core: arenas, program arguments, strings, formatting and printing,
// number parsing, time and dates.
#include "orveklib/core.h"

#include <string.h>

#include "orveklib/os.h"

// The build generates this from the system's stb_sprintf.h, adding %S for
// `string` beside %s; it carries the implementation with the stb_ prefix.
#define STB_SPRINTF_IMPLEMENTATION
#include "orvek_stb_sprintf.h"

// ---------------------------------------------------------------------------
// Arenas

Arena* scratchArenas[2];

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
    os_free(arena, arena->capacity + sizeof(Arena));
}

void* pushSize(Arena* arena, size_t bytes) {
    if (arena->capacity - arena->head < bytes) return nullptr;
    void* result = arena->memory + arena->head;
    arena->head += bytes;
    return result;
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
    arena->head = (size_t)((byte*)position - arena->memory);
}

void arenaFreeFrom(Arena* arena, size_t position) {
    arena->head = position;
}

bool initialiseOrvekCore() {
    for (size_t i = 0; i < 2; i++) scratchArenas[i] = arenaAlloc(SCRATCH_ARENA_SIZE);
    return scratchArenas[0] && scratchArenas[1];
}

Scratch scratchStart(Arena** conflicts, size_t conflictCount) {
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

StringList strSplit(Arena* arena, string splitStr, string inputStr) {
    StringList list = {};
    if (inputStr.length == 0) return list;

    // The element array begins at the arena's top, aligned for `string`.
    size_t top = arena->head;
    list.data = pushArray(arena, string, 0);
    if (!list.data) return list;
    size_t start = 0;
    size_t count = 0;
    char* input = inputStr.str;
    size_t sepLength = splitStr.length;

#define ORVEK_PUSH_PIECE(from, to)                                   \
    do {                                                             \
        string* piece = pushArray(arena, string, 1);                 \
        if (!piece) {                                                \
            arenaFreeFrom(arena, top);                               \
            return StringList{};                                     \
        }                                                            \
        *piece = string{input + (from), (size_t)((to) - (from))};    \
        count++;                                                     \
    } while (0)

    if (sepLength == 1) {
        // One-byte separator: memchr finds the same matches as the byte scan.
        char sep = splitStr.str[0];
        const char* end = input + inputStr.length;
        const char* at = input;
        while (at < end) {
            const char* hit = (const char*)memchr(at, sep, (size_t)(end - at));
            if (!hit) break;
            size_t c = (size_t)(hit - input);
            ORVEK_PUSH_PIECE(start, c);
            start = c + 1;
            at = hit + 1;
        }
    } else {
        for (size_t c = 0; c < inputStr.length; c++) {
            if (c < start) continue;
            // strSlice(inputStr, c, c + sepLength), compared with the separator.
            string candidate = strSlice(inputStr, c, c + sepLength);
            if (!strEql(candidate, splitStr)) continue;
            ORVEK_PUSH_PIECE(start, c);
            start = c + sepLength;
        }
    }
    ORVEK_PUSH_PIECE(start, inputStr.length);
#undef ORVEK_PUSH_PIECE

    list.length = count;
    list.capacity = count;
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
// Formatted strings

// The library's counts are ints, and its running total gains up to
// STB_SPRINTF_MIN bytes between two calls of the callback: measuring stops
// while that total still fits, and such a text counts as too long.
static const int64 FORMAT_LIMIT = (int64)INT32_MAX - 1 - STB_SPRINTF_MIN;

struct FormatMeasure {
    int64 length;
    char buffer[STB_SPRINTF_MIN];
};

static char* measureCallback(const char* buf, void* user, int len) {
    (void)buf;
    FormatMeasure* measure = (FormatMeasure*)user;
    measure->length += len;
    return measure->length >= FORMAT_LIMIT ? nullptr : measure->buffer;
}

string strPrintfv(Arena* arena, const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);

    // Measuring pass: the same walk as stb_vsnprintf(NULL, 0, ...), counted
    // in 64 bits so that a text too long for an int is caught, not wrapped.
    FormatMeasure measure;
    measure.length = 0;
    stb_vsprintfcb(measureCallback, &measure, measure.buffer, fmt, args);
    int64 n = measure.length;

    string result = {nullptr, 0};
    char* buffer = n < FORMAT_LIMIT ? (char*)pushSize(arena, (size_t)n + 1) : nullptr;
    if (buffer) {
        stb_vsnprintf(buffer, (int)n + 1, fmt, copy);
        result = string{buffer, (size_t)n};
    }
    va_end(copy);
    return result;
}

string strPrintf(Arena* arena, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    string result = strPrintfv(arena, fmt, list);
    va_end(list);
    return result;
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

PrintFunction* print = printStdout;
PrintFunction* println = printlnStdout;

void setStdout() {
    print = printStdout;
    println = printlnStdout;
}

void setStderr() {
    print = printStderr;
    println = printlnStderr;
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

// ---------------------------------------------------------------------------
// Time and dates
