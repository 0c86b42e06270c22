// orveklib core: arenas, program arguments, strings, printing, number
// parsing, time and dates. Formatting is in format.cpp.
#include "orveklib/core.h"

#include <math.h>
#include <string.h>

#include "orveklib/os.h"
#include "orveklib/thread_scratch.h"

namespace orvek {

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
    list.data = ORVEK_PUSH_ARRAY(arena, string, count);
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

// Elements strSplit reserves at a time.
static const size_t SPLIT_BATCH = 256;

// Moves `*limit`, the end of the elements reserved at the arena's top, on by a
// batch (by one when a batch no longer fits). False when not even one fits.
// Out of line, so that the split's loops keep their few values in registers.
__attribute__((noinline)) static bool splitReserve(Arena* arena, string** limit) {
    size_t batch = ORVEK_PUSH_ARRAY(arena, string, SPLIT_BATCH) ? SPLIT_BATCH
                   : ORVEK_PUSH_ARRAY(arena, string, 1)         ? 1
                                                                : 0;
    *limit += batch;
    return batch != 0;
}

StringList strSplit(Arena* arena, string splitStr, string inputStr) {
    if (inputStr.length == 0) return StringList{};

    // The element array begins at the arena's top, aligned for `string`, and
    // grows by a batch of elements at a time, so it is contiguous and costs
    // an arena call per batch rather than per piece; what the last batch did
    // not use is given back.
    size_t top = arena->head;
    string* data = ORVEK_PUSH_ARRAY(arena, string, 0);
    if (!data) return StringList{};
    string* out = data;
    string* limit = data;
    char* from = inputStr.str;
    const char* end = from + inputStr.length;
    bool whole = false;  // the last piece is in
    if (splitStr.length == 1) {
        // The usual newline: memchr alone, the separator held in a local
        // (the elements' stores could change it for all the compiler knows).
        const char separator = splitStr.str[0];
        for (;;) {
            char* hit = (char*)memchr(from, separator, (size_t)(end - from));
            const char* stop = hit ? hit : end;
            if (out == limit && !splitReserve(arena, &limit)) break;
            *out++ = string{from, (size_t)(stop - from)};
            if (!hit) {
                whole = true;
                break;
            }
            from = hit + 1;
        }
    } else {
        for (;;) {
            char* hit = (char*)findSeparator(from, end, splitStr);
            const char* stop = hit ? hit : end;
            if (out == limit && !splitReserve(arena, &limit)) break;
            *out++ = string{from, (size_t)(stop - from)};
            if (!hit) {
                whole = true;
                break;
            }
            from = hit + splitStr.length;
        }
    }
    if (!whole) {
        arenaFreeFrom(arena, top);  // the arena ran out
        return StringList{};
    }
    size_t count = (size_t)(out - data);
    arenaPopTo(arena, out);
    return StringList{data, count, count};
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
// Strings: search, trimming and ordering

bool strEndsWith(string str, string suffix) {
    if (str.length < suffix.length) return false;
    return suffix.length == 0 || memcmp(str.str + str.length - suffix.length, suffix.str, suffix.length) == 0;
}

int64 strFind(string haystack, string needle) {
    if (needle.length == 0) return 0;
    if (needle.length > haystack.length) return -1;
    const char* hit = (const char*)memmem(haystack.str, haystack.length, needle.str, needle.length);
    return hit ? (int64)(hit - haystack.str) : -1;
}

int64 strFindLast(string haystack, string needle) {
    if (needle.length == 0) return (int64)haystack.length;
    if (needle.length > haystack.length) return -1;
    // Candidates are the places of the needle's first byte, from the last
    // place a whole needle still fits, downwards.
    size_t room = haystack.length - needle.length + 1;
    while (room) {
        const char* hit = (const char*)memrchr(haystack.str, needle.str[0], room);
        if (!hit) return -1;
        if (memcmp(hit + 1, needle.str + 1, needle.length - 1) == 0) return (int64)(hit - haystack.str);
        room = (size_t)(hit - haystack.str);
    }
    return -1;
}

static inline bool isAsciiSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

string strTrim(string str) {
    size_t start = 0, stop = str.length;
    while (start < stop && isAsciiSpace(str.str[start])) start++;
    while (stop > start && isAsciiSpace(str.str[stop - 1])) stop--;
    return string{str.str + start, stop - start};
}

static inline unsigned char asciiLower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c + ('a' - 'A')) : c;
}

bool strEqualIgnoreCase(string s1, string s2) {
    if (s1.length != s2.length) return false;
    for (size_t i = 0; i < s1.length; i++) {
        if (asciiLower((unsigned char)s1.str[i]) != asciiLower((unsigned char)s2.str[i])) return false;
    }
    return true;
}

int32 strCompare(string s1, string s2) {
    size_t common = s1.length < s2.length ? s1.length : s2.length;
    int order = common ? memcmp(s1.str, s2.str, common) : 0;  // memcmp compares bytes as unsigned
    if (order == 0) order = (s1.length > s2.length) - (s1.length < s2.length);
    return (order > 0) - (order < 0);
}

// ---------------------------------------------------------------------------
// Strings: UTF-8

// The well-formed sequence that starts at byte `at` of `str` (below its
// length): its code point into *codePoint and its length, or 0 with the
// length of its maximal subpart (at least 1) in *subpart. The ranges are the
// standard's table of well-formed byte sequences: after E0 the second byte is
// A0..BF (no overlong), after ED 80..9F (no surrogate), after F0 90..BF (no
// overlong), after F4 80..8F (nothing above U+10FFFF); C0, C1 and F5..FF
// begin nothing, nor does a continuation byte.
static size_t utf8Sequence(string str, size_t at, uint32* codePoint, size_t* subpart) {
    const unsigned char* bytes = (const unsigned char*)str.str;
    unsigned char lead = bytes[at];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    size_t continuations;
    uint32 value;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
        value = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        value = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        value = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        *subpart = 1;
        return 0;
    }
    for (size_t k = 1; k <= continuations; k++) {
        if (at + k >= str.length || bytes[at + k] < low || bytes[at + k] > high) {
            *subpart = k;
            return 0;
        }
        value = value << 6 | (bytes[at + k] & 0x3Fu);
        low = 0x80;
        high = 0xBF;
    }
    *codePoint = value;
    return continuations + 1;
}

bool strUtf8Valid(string str) {
    size_t at = 0;
    while (at < str.length) {
        // Eight ASCII bytes at a time, the common case.
        if (str.length - at >= 8) {
            uint64 chunk;
            memcpy(&chunk, str.str + at, 8);
            if ((chunk & 0x8080808080808080ull) == 0) {
                at += 8;
                continue;
            }
        }
        uint32 codePoint;
        size_t subpart;
        size_t length = utf8Sequence(str, at, &codePoint, &subpart);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

uint32 strUtf8Next(string str, size_t* index) {
    size_t at = *index;
    if (at >= str.length) return UTF8_END;
    uint32 codePoint;
    size_t subpart;
    size_t length = utf8Sequence(str, at, &codePoint, &subpart);
    if (length == 0) {
        *index = at + subpart;
        return UTF8_REPLACEMENT;
    }
    *index = at + length;
    return codePoint;
}

string strUtf8Append(Arena* arena, uint32 codePoint) {
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) codePoint = UTF8_REPLACEMENT;
    size_t length = codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
    unsigned char* out = (unsigned char*)pushSize(arena, length);
    if (!out) return string{nullptr, 0};
    if (length == 1) {
        out[0] = (unsigned char)codePoint;
    } else {
        // The lead byte carries the length in its high bits, each continuation six bits.
        static const unsigned char LEAD[5] = {0, 0, 0xC0, 0xE0, 0xF0};
        for (size_t k = length - 1; k > 0; k--) {
            out[k] = (unsigned char)(0x80 | (codePoint & 0x3F));
            codePoint >>= 6;
        }
        out[0] = (unsigned char)(LEAD[length] | codePoint);
    }
    return string{(char*)out, length};
}

// ---------------------------------------------------------------------------
// Strings: paths

// `length` bytes at `bytes` copied into `arena`; the null string when they do not fit.
static string copyBytes(Arena* arena, const char* bytes, size_t length) {
    char* out = (char*)pushSize(arena, length);
    if (!out) return string{nullptr, 0};
    if (length) memcpy(out, bytes, length);
    return string{out, length};
}

// The length of `path` without its trailing slashes: where its last component ends.
static size_t lastComponentEnd(string path) {
    size_t end = path.length;
    while (end > 0 && path.str[end - 1] == '/') end--;
    return end;
}

// Where the last component (ending at `end`) begins.
static size_t lastComponentStart(string path, size_t end) {
    size_t start = end;
    while (start > 0 && path.str[start - 1] != '/') start--;
    return start;
}

string strPathJoin(Arena* arena, string head, string tail) {
    if (head.length == 0) return copyBytes(arena, tail.str, tail.length);
    if (tail.length == 0) return copyBytes(arena, head.str, head.length);
    size_t headLength = lastComponentEnd(head);
    size_t skip = 0;
    while (skip < tail.length && tail.str[skip] == '/') skip++;
    size_t tailLength = tail.length - skip;
    char* out = (char*)pushSize(arena, headLength + 1 + tailLength);
    if (!out) return string{nullptr, 0};
    if (headLength) memcpy(out, head.str, headLength);
    out[headLength] = '/';
    if (tailLength) memcpy(out + headLength + 1, tail.str + skip, tailLength);
    return string{out, headLength + 1 + tailLength};
}

string strPathParent(string path) {
    size_t end = lastComponentEnd(path);
    // Nothing but slashes: the root; nothing at all: the empty path.
    if (end == 0) return string{path.str, path.length ? (size_t)1 : 0};
    size_t start = lastComponentStart(path, end);
    if (start == 0) return string{path.str, 0};
    while (start > 0 && path.str[start - 1] == '/') start--;
    return string{path.str, start ? start : 1};
}

string strPathBase(string path) {
    size_t end = lastComponentEnd(path);
    size_t start = lastComponentStart(path, end);
    return string{path.str + start, end - start};
}

string strPathExtension(string path) {
    string base = strPathBase(path);
    size_t leadingDots = 0;
    while (leadingDots < base.length && base.str[leadingDots] == '.') leadingDots++;
    size_t afterDot = base.length;
    while (afterDot > leadingDots && base.str[afterDot - 1] != '.') afterDot--;
    if (afterDot <= leadingDots) return string{base.str + base.length, 0};
    return string{base.str + afterDot - 1, base.length - afterDot + 1};
}

string strPathNormalise(Arena* arena, string path) {
    // Written component by component into a reservation as long as the path
    // (the result is never longer), the unused end given back at the end.
    size_t top = arena->head;
    size_t room = path.length ? path.length : 1;
    char* out = (char*)pushSize(arena, room);
    if (!out) return string{nullptr, 0};
    bool rooted = path.length && path.str[0] == '/';
    size_t length = 0;
    if (rooted) out[length++] = '/';
    // Below `floor` lie the root and the ".."s that climb above a relative
    // path's start: a ".." never removes them.
    size_t floor = length;
    size_t at = 0;
    for (;;) {
        while (at < path.length && path.str[at] == '/') at++;
        if (at == path.length) break;
        size_t start = at;
        while (at < path.length && path.str[at] != '/') at++;
        size_t size = at - start;
        if (size == 1 && path.str[start] == '.') continue;
        bool up = size == 2 && path.str[start] == '.' && path.str[start + 1] == '.';
        if (up && length > floor) {
            while (length > floor && out[length - 1] != '/') length--;
            if (length > floor) length--;  // the slash before the removed name
            continue;
        }
        if (up && rooted) continue;  // ".." at the root is the root
        if (length && out[length - 1] != '/') out[length++] = '/';
        memcpy(out + length, path.str + start, size);
        length += size;
        if (up) floor = length;
    }
    if (length == 0) out[length++] = '.';
    arenaFreeFrom(arena, top + length);  // pushSize handed out `out` exactly at `top`
    return string{out, length};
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

}  // namespace orvek

void orvek_unchecked::printTo(orvek::StdStream target, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    orvek::os_print(target, fmt, list);
    va_end(list);
}

void orvek_unchecked::printlnTo(orvek::StdStream target, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    orvek::os_println(target, fmt, list);
    va_end(list);
}

namespace orvek {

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

// *time (null: nothing to show) as a date ("%Y-%m-%d") or else a time of day
// ("%T"), in `length` + 1 new bytes: the text and a NUL. Text of any other
// length, or none, becomes `length` '?'s, so no byte of the result is left
// over from the arena. The two formats are literals, so the compiler checks them.
static string formatTimestamp(Arena* arena, const Timestamp* time, bool date, size_t length) {
    char* text = (char*)pushSize(arena, length + 1);
    if (!text) return string{nullptr, 0};
    size_t written = time ? strftime(text, length + 1, date ? "%Y-%m-%d" : "%T", time) : 0;
    if (written != length) {
        memset(text, '?', length);
        text[length] = 0;
    }
    return string{text, length};
}

// formatTimestamp of the UTC calendar time of `time`; '?'s when the C library
// cannot represent it.
static string formatUnixTime(Arena* arena, UnixTimestamp time, bool date, size_t length) {
    Timestamp utc;
    bool converted = utcFromUnixTime(time, &utc);
    return formatTimestamp(arena, converted ? &utc : nullptr, date, length);
}

string formatTimeHmsUnix(Arena* arena, UnixTimestamp time) {
    return formatUnixTime(arena, time, false, TIME_TEMPLATE.length);
}

string formatTimeHms(Arena* arena, Timestamp* time) {
    return formatTimestamp(arena, time, false, TIME_TEMPLATE.length);
}

string formatTimeYmdUnix(Arena* arena, UnixTimestamp time) {
    return formatUnixTime(arena, time, true, DATE_TEMPLATE.length);
}

string formatTimeYmd(Arena* arena, Timestamp* time) {
    return formatTimestamp(arena, time, true, DATE_TEMPLATE.length);
}

// ---------------------------------------------------------------------------
// Calendar arithmetic and RFC 3339 text
//
// Days are counted from 1970-01-01 in the proleptic Gregorian calendar, with
// years that begin in March so that a leap day is the last day of its year;
// a 400-year era has 146097 days. All in int64: no field of a record (ints)
// can overflow it.

static constexpr int64 floorDivide(int64 a, int64 b) {
    int64 q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Eras added to a year before dividing, so that every year a record can give
// (its int year field, plus or minus what an int month index carries) is
// positive and the divisions are unsigned ones, which compile to multiplies.
static constexpr int64 ERA_SHIFT = 6000000;

// The day number of `day` (1-based, may run past its month, or below 1) of
// `month` (1..12) of `year`.
static constexpr int64 daysFromCivil(int64 year, int64 month, int64 day) {
    uint64 shifted = (uint64)(year - (month <= 2) + ERA_SHIFT * 400);
    uint64 era = shifted / 400;
    uint64 yearOfEra = shifted - era * 400;
    uint64 dayOfYear = (uint64)(153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
    uint64 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return (int64)(era * 146097 + dayOfEra) - ERA_SHIFT * 146097 - 719468 + day - 1;
}

// The year, month (1..12) and day (1..31) of a day number.
static void civilFromDays(int64 days, int64* year, int64* month, int64* day) {
    days += 719468;
    int64 era = floorDivide(days, 146097);
    int64 dayOfEra = days - era * 146097;
    int64 yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    int64 dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    int64 monthIndex = (5 * dayOfYear + 2) / 153;  // 0 = March
    *day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    *month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    *year = yearOfEra + era * 400 + (*month <= 2);
}

static constexpr int64 SECONDS_PER_DAY = 86400;

// The first and last second whose UTC year fits a record's int year field:
// the range of gmtime_r, and of timegm's results.
static constexpr int64 FIRST_RECORD_SECOND = daysFromCivil((int64)INT32_MIN + 1900, 1, 1) * SECONDS_PER_DAY;
static constexpr int64 LAST_RECORD_SECOND = daysFromCivil((int64)INT32_MAX + 1901, 1, 1) * SECONDS_PER_DAY - 1;

Int64Result unixTimeFromTimestamp(Timestamp time) {
    int64 monthIndex = time.tm_mon;
    int64 year = (int64)time.tm_year + 1900;
    if ((uint32)time.tm_mon >= 12) {
        int64 years = floorDivide(monthIndex, 12);
        year += years;
        monthIndex -= years * 12;
    }
    int64 days = daysFromCivil(year, monthIndex + 1, 1) + (int64)time.tm_mday - 1;
    int64 seconds = days * SECONDS_PER_DAY + (int64)time.tm_hour * 3600 + (int64)time.tm_min * 60 + time.tm_sec;
    if (seconds < FIRST_RECORD_SECOND || seconds > LAST_RECORD_SECOND) return Int64Result{0, false};
    return Int64Result{seconds, true};
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the years RFC 3339 can write.
static constexpr int64 FIRST_RFC3339_SECOND = daysFromCivil(0, 1, 1) * SECONDS_PER_DAY;
static constexpr int64 LAST_RFC3339_SECOND = daysFromCivil(10000, 1, 1) * SECONDS_PER_DAY - 1;

// `value` in exactly `count` decimal digits at `out`.
static void writeDigits(char* out, uint32 value, size_t count) {
    for (size_t i = count; i > 0; i--) {
        out[i - 1] = (char)('0' + value % 10);
        value /= 10;
    }
}

string strRfc3339(Arena* arena, UnixTimestamp time, uint32 nanoseconds) {
    int64 seconds = (int64)time;
    if (nanoseconds >= 1000000000u || seconds < FIRST_RFC3339_SECOND || seconds > LAST_RFC3339_SECOND) {
        return string{nullptr, 0};
    }
    int64 days = floorDivide(seconds, SECONDS_PER_DAY);
    uint32 ofDay = (uint32)(seconds - days * SECONDS_PER_DAY);
    int64 year, month, day;
    civilFromDays(days, &year, &month, &day);

    char text[32] = "0000-00-00T00:00:00";
    writeDigits(text, (uint32)year, 4);
    writeDigits(text + 5, (uint32)month, 2);
    writeDigits(text + 8, (uint32)day, 2);
    writeDigits(text + 11, ofDay / 3600, 2);
    writeDigits(text + 14, ofDay / 60 % 60, 2);
    writeDigits(text + 17, ofDay % 60, 2);
    size_t length = 19;
    if (nanoseconds) {
        text[length++] = '.';
        writeDigits(text + length, nanoseconds, 9);
        length += 9;
        while (text[length - 1] == '0') length--;
    }
    text[length++] = 'Z';

    char* out = (char*)pushSize(arena, length + 1);
    if (!out) return string{nullptr, 0};
    memcpy(out, text, length);
    out[length] = 0;
    return string{out, length};
}

// The `count` digits at `text` + `at` as a number; -1 when any is not a digit.
static int64 fixedDigits(string text, size_t at, size_t count) {
    int64 value = 0;
    for (size_t i = at; i < at + count; i++) {
        if (!isNumeric(text.str[i])) return -1;
        value = value * 10 + (text.str[i] - '0');
    }
    return value;
}

static bool isLeapYear(int64 year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

static int64 daysInMonth(int64 year, int64 month) {
    static const unsigned char DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : DAYS[month - 1];
}

UnixTimeResult parseRfc3339(string text) {
    const UnixTimeResult invalid = {0, 0, false};
    // "YYYY-MM-DDTHH:MM:SS" and at least "Z" after it.
    if (text.length < 20) return invalid;
    const char* t = text.str;
    if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') || t[13] != ':' || t[16] != ':') {
        return invalid;
    }
    int64 year = fixedDigits(text, 0, 4), month = fixedDigits(text, 5, 2), day = fixedDigits(text, 8, 2);
    int64 hour = fixedDigits(text, 11, 2), minute = fixedDigits(text, 14, 2), second = fixedDigits(text, 17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return invalid;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return invalid;

    size_t at = 19;
    uint32 nanoseconds = 0;
    if (t[at] == '.') {
        size_t first = ++at;
        uint32 scale = 1000000000u;
        while (at < text.length && isNumeric(t[at])) {
            if (scale > 1) {
                scale /= 10;
                nanoseconds += (uint32)(t[at] - '0') * scale;
            }
            at++;
        }
        if (at == first) return invalid;
    }

    int64 offset = 0;
    if (at < text.length && (t[at] == 'Z' || t[at] == 'z')) {
        at++;
    } else if (at < text.length && (t[at] == '+' || t[at] == '-') && text.length - at >= 6 && t[at + 3] == ':') {
        int64 offsetHours = fixedDigits(text, at + 1, 2), offsetMinutes = fixedDigits(text, at + 4, 2);
        if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59) return invalid;
        offset = (offsetHours * 60 + offsetMinutes) * 60;
        if (t[at] == '-') offset = -offset;
        at += 6;
    } else {
        return invalid;
    }
    if (at != text.length) return invalid;

    int64 seconds = daysFromCivil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second - offset;
    return UnixTimeResult{(UnixTimestamp)seconds, nanoseconds, true};
}

Timestamp timestampLocalFromUnixTime(UnixTimestamp time) {
    // localtime_r need not look at TZ again; tzset does (under the lock).
    tzset();
    time_t value = (time_t)time;
    Timestamp result;
    if (!localtime_r(&value, &result)) memset(&result, 0, sizeof result);
    return result;
}

}  // namespace orvek
