// orveklib format: strPrintf and the piecewise form over the formatting
// library. The only translation unit that includes that library.
#include "orveklib/format.h"

#include <string.h>

// The build generates this from the system's stb_sprintf.h, adding %S for
// `string` beside %s; it carries the implementation with the stb_ prefix.
#define STB_SPRINTF_IMPLEMENTATION
#include "orvek_stb_sprintf.h"

static_assert(FORMAT_PIECE_BYTES == STB_SPRINTF_MIN, "a piece is one callback buffer of the library");

// The library's counts are ints, and its running total gains up to
// STB_SPRINTF_MIN bytes between two calls of the callback: the adapted library
// stops while that total still fits, and returns -1 for such a text, as for a
// single field of that size.
static const int64 FORMAT_LIMIT = ORVEK_STB_TEXT_LIMIT;

struct FormatPieces {
    FormatSink* sink;
    void* user;
    char* buffer;
    int64 length;   // bytes handed to the sink so far
    bool stopped;   // by the sink or by the limit
};

static char* piecesCallback(const char* buf, void* user, int len) {
    FormatPieces* pieces = (FormatPieces*)user;
    pieces->length += len;
    if (len > 0 && !pieces->sink(pieces->user, buf, len)) pieces->stopped = true;
    if (pieces->length >= FORMAT_LIMIT) pieces->stopped = true;
    return pieces->stopped ? nullptr : pieces->buffer;
}

bool formatPieces(FormatSink* sink, void* user, char* buffer, const char* fmt, va_list args) {
    FormatPieces pieces = {sink, user, buffer, 0, false};
    int length = stb_vsprintfcb(piecesCallback, &pieces, buffer, fmt, args);
    return length >= 0 && !pieces.stopped;
}

// ---------------------------------------------------------------------------
// The simple conversions, written directly

bool formatIsSimple(const char* fmt) {
    for (const char* p = fmt; (p = strchr(p, '%')) != nullptr;) {
        p++;
        switch (*p) {
            case 'd': case 'i': case 'u': case 'x': case 's': case 'S': case 'c': case '%': p += 1; break;
            case 'z':
                if (p[1] != 'u') return false;
                p += 2;
                break;
            case 'l':
                if (p[1] != 'l' || p[2] != 'd') return false;
                p += 3;
                break;
            default: return false;
        }
    }
    return true;
}

// The text so far: `length` counts all of it, the first `capacity` bytes are
// written.
struct SimpleText {
    char* dest;
    size_t capacity;
    size_t length;
};

static inline void simplePut(SimpleText* text, const char* bytes, size_t length) {
    // An empty %S may have a null pointer.
    if (length && text->length < text->capacity) {
        size_t room = text->capacity - text->length;
        memcpy(text->dest + text->length, bytes, length < room ? length : room);
    }
    text->length += length;
}

static const char DECIMAL_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `value` in decimal after a minus sign when `negative`.
static void simpleDecimal(SimpleText* text, uint64 value, bool negative) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* at = end;
    while (value >= 100) {
        uint64 pair = value % 100;
        value /= 100;
        at -= 2;
        memcpy(at, DECIMAL_PAIRS + 2 * pair, 2);
    }
    if (value >= 10) {
        at -= 2;
        memcpy(at, DECIMAL_PAIRS + 2 * value, 2);
    } else {
        *--at = (char)('0' + value);
    }
    if (negative) *--at = '-';
    simplePut(text, at, (size_t)(end - at));
}

static void simpleHex(SimpleText* text, uint32 value) {
    char digits[8];
    char* end = digits + sizeof digits;
    char* at = end;
    do {
        *--at = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value);
    simplePut(text, at, (size_t)(end - at));
}

// A signed value's magnitude, the smallest value's included.
static inline uint64 magnitude(int64 value) {
    return value < 0 ? 0 - (uint64)value : (uint64)value;
}

size_t formatSimple(char* dest, size_t capacity, const char* fmt, va_list args) {
    SimpleText text = {dest, capacity, 0};
    for (const char* p = fmt;;) {
        const char* percent = strchr(p, '%');
        if (!percent) {
            simplePut(&text, p, strlen(p));
            break;
        }
        simplePut(&text, p, (size_t)(percent - p));
        p = percent + 1;
        switch (*p++) {
            case 'd':
            case 'i': {
                int value = va_arg(args, int);
                simpleDecimal(&text, magnitude(value), value < 0);
                break;
            }
            case 'u': simpleDecimal(&text, va_arg(args, unsigned), false); break;
            case 'x': simpleHex(&text, va_arg(args, unsigned)); break;
            case 'z':
                p++;
                simpleDecimal(&text, va_arg(args, size_t), false);
                break;
            case 'l': {
                p += 2;
                long long value = va_arg(args, long long);
                simpleDecimal(&text, magnitude(value), value < 0);
                break;
            }
            case 'c': {
                char c = (char)va_arg(args, int);
                simplePut(&text, &c, 1);
                break;
            }
            case 's': {
                // As the formatting library prints a null pointer.
                const char* s = va_arg(args, const char*);
                if (!s) s = "null";
                simplePut(&text, s, strlen(s));
                break;
            }
            case 'S': {
                string s = va_arg(args, string);
                simplePut(&text, s.str, s.length);
                break;
            }
            default: simplePut(&text, "%", 1); break;
        }
    }
    return text.length;
}

// ---------------------------------------------------------------------------
// strPrintf

// How much of the arena's free space the first attempt may write: a text that
// fits is made in one pass; a longer one costs a second pass, and a text that
// does not fit at all leaves at most this many free bytes overwritten.
static const size_t FIRST_ATTEMPT_BYTES = 64 * 1024;

string strPrintfv(Arena* arena, const char* fmt, va_list args) {
    // Both attempts read copies: `args` itself is never advanced, so the
    // caller's list is unchanged whether va_list is an array that the call
    // shares (x86-64) or a record passed by value (aarch64).
    va_list first, copy;
    va_copy(first, args);
    va_copy(copy, args);
    string result = {nullptr, 0};

    // First attempt: straight into the free space, bounded by it. The library
    // counts the whole text even when it stops writing, so its result is the
    // measurement a second attempt needs; -1 means too long.
    size_t room = arena->capacity - arena->head;
    int bound = (int)(room < FIRST_ATTEMPT_BYTES ? room : FIRST_ATTEMPT_BYTES);
    char* top = (char*)arena->memory + arena->head;
    // The free space may hold bytes the arena took back, which the sanitizer
    // build poisons: the attempt may write them, and what it does not keep is
    // poisoned again.
    ORVEK_UNPOISON(top, (size_t)bound);
    if (formatIsSimple(fmt)) {
        // Written directly in one pass when it fits the first attempt's
        // bound; a longer text is the formatting library's, as any other.
        size_t length = formatSimple(top, (size_t)bound, fmt, first);
        if (length < (size_t)bound) {
            top[length] = 0;
            ORVEK_POISON(top + length + 1, (size_t)bound - length - 1);
            pushSize(arena, length + 1);
            va_end(first);
            va_end(copy);
            return string{top, length};
        }
        va_end(first);
        va_copy(first, args);
    }
    int64 n = bound > 0 ? stb_vsnprintf(top, bound, fmt, first) : stb_vsnprintf(nullptr, 0, fmt, first);
    va_end(first);
    bool kept = n >= 0 && n < bound;
    size_t keptBytes = kept ? (size_t)n + 1 : 0;
    ORVEK_POISON(top + keptBytes, (size_t)bound - keptBytes);
    if (kept) {
        pushSize(arena, (size_t)n + 1);
        result = string{top, (size_t)n};
    } else if (n >= 0 && n < FORMAT_LIMIT) {
        // Longer than the first attempt could write: again, at its exact size.
        char* buffer = (char*)pushSize(arena, (size_t)n + 1);
        if (buffer) {
            stb_vsnprintf(buffer, (int)n + 1, fmt, copy);
            result = string{buffer, (size_t)n};
        }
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
