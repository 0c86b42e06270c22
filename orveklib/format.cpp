// orveklib format: strPrintf and the piecewise form over the formatting
// library. The only translation unit that includes that library.
#include "orveklib/format.h"

#include <stddef.h>
#include <string.h>

// The build generates this from the system's stb_sprintf.h, adding %S for
// `string` beside %s; it carries the implementation with the stb_ prefix.
#define STB_SPRINTF_IMPLEMENTATION
#include "orvek_stb_sprintf.h"

namespace orvek {

static_assert(FORMAT_PIECE_BYTES == STB_SPRINTF_MIN, "a piece is one callback buffer of the library");

// The library's counts are ints, and its running total gains up to
// STB_SPRINTF_MIN bytes between two calls of the callback: the adapted library
// stops while that total still fits, and returns -1 for such a text, as for a
// single field of that size.
static const int64 FORMAT_LIMIT = ORVEK_STB_TEXT_LIMIT;

struct FormatPlaces {
    FormatPlaceSink* sink;
    void* user;
    int64 length;  // bytes handed to the sink so far
    bool stopped;  // by the sink or by the limit
};

static char* placesCallback(const char* buf, void* user, int len) {
    FormatPlaces* places = (FormatPlaces*)user;
    places->length += len;
    char* next = places->sink(places->user, (char*)buf, len);
    if (!next) places->stopped = true;
    if (places->length >= FORMAT_LIMIT) places->stopped = true;
    return places->stopped ? nullptr : next;
}

bool formatInPlace(FormatPlaceSink* sink, void* user, char* place, const char* fmt, va_list args) {
    FormatPlaces places = {sink, user, 0, false};
    int length = stb_vsprintfcb(placesCallback, &places, place, fmt, args);
    return length >= 0 && !places.stopped;
}

// formatPieces is formatInPlace through one buffer, used again for every piece.
struct FormatPieces {
    FormatSink* sink;
    void* user;
    char* buffer;
};

static char* piecesPlace(void* user, char* bytes, int32 length) {
    FormatPieces* pieces = (FormatPieces*)user;
    return pieces->sink(pieces->user, bytes, length) ? pieces->buffer : nullptr;
}

bool formatPieces(FormatSink* sink, void* user, char* buffer, const char* fmt, va_list args) {
    FormatPieces pieces = {sink, user, buffer};
    return formatInPlace(piecesPlace, &pieces, buffer, fmt, args);
}

// ---------------------------------------------------------------------------
// The simple conversions, written directly

// The text so far: `length` counts all of it, the first `capacity` bytes are
// written.
struct SimpleText {
    char* dest;
    size_t capacity;
    size_t length;
};

// The few bytes of a literal or a number, copied without a call: two copies
// of a fixed size that overlap in the middle.
static inline void copyShort(char* to, const char* from, size_t length) {
    if (length >= 8) {
        memcpy(to, from, 8);
        memcpy(to + length - 8, from + length - 8, 8);
    } else if (length >= 4) {
        memcpy(to, from, 4);
        memcpy(to + length - 4, from + length - 4, 4);
    } else if (length) {
        to[0] = from[0];
        to[length / 2] = from[length / 2];
        to[length - 1] = from[length - 1];
    }
}

static inline void simplePut(SimpleText* text, const char* bytes, size_t length) {
    size_t room = text->capacity - text->length;
    if (text->length > text->capacity) room = 0;
    if (length <= 16 && length <= room) {
        copyShort(text->dest + text->length, bytes, length);
    } else if (length && room) {
        // An empty %S may have a null pointer: never handed to memcpy.
        memcpy(text->dest + text->length, bytes, length < room ? length : room);
    }
    text->length += length;
}

static const char DECIMAL_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

static const uint64 POWERS_OF_TEN[20] = {1ull,
                                         10ull,
                                         100ull,
                                         1000ull,
                                         10000ull,
                                         100000ull,
                                         1000000ull,
                                         10000000ull,
                                         100000000ull,
                                         1000000000ull,
                                         10000000000ull,
                                         100000000000ull,
                                         1000000000000ull,
                                         10000000000000ull,
                                         100000000000000ull,
                                         1000000000000000ull,
                                         10000000000000000ull,
                                         100000000000000000ull,
                                         1000000000000000000ull,
                                         10000000000000000000ull};

// The number of decimal digits of `value`: from its bit length (times
// log10 2, 1233 / 4096), one less when below that power of ten.
static inline size_t decimalLength(uint64 value) {
    uint32 guess = ((64 - (uint32)__builtin_clzll(value | 1)) * 1233) >> 12;
    return guess + 1 - ((value | 1) < POWERS_OF_TEN[guess]);  // 0 has one digit
}

// Writes `value` in decimal backwards, ending at `end`: four digits at a
// time, whose two pairs do not wait for each other.
static inline void decimalDigitsTo(char* end, uint64 value) {
    while (value >= 10000) {
        uint32 four = (uint32)(value % 10000);
        value /= 10000;
        end -= 4;
        memcpy(end, DECIMAL_PAIRS + 2 * (four / 100), 2);
        memcpy(end + 2, DECIMAL_PAIRS + 2 * (four % 100), 2);
    }
    uint32 rest = (uint32)value;
    if (rest >= 100) {
        end -= 2;
        memcpy(end, DECIMAL_PAIRS + 2 * (rest % 100), 2);
        rest /= 100;
    }
    if (rest >= 10) {
        memcpy(end - 2, DECIMAL_PAIRS + 2 * rest, 2);
    } else {
        end[-1] = (char)('0' + rest);
    }
}

// `value` in decimal after a minus sign when `negative`. Straight into the
// text when it has room: digits put together elsewhere and copied in reach
// the copy's wide loads a few bytes at a time, which stalls them.
static inline void simpleDecimal(SimpleText* text, uint64 value, bool negative) {
    size_t length = decimalLength(value) + (negative ? 1 : 0);
    if (text->length <= text->capacity && length <= text->capacity - text->length) {
        char* at = text->dest + text->length;
        if (negative) *at = '-';
        decimalDigitsTo(at + length, value);
        text->length += length;
        return;
    }
    char spare[24];
    decimalDigitsTo(spare + length, value);
    if (negative) spare[0] = '-';
    simplePut(text, spare, length);
}

static void simpleHex(SimpleText* text, uint64 value) {
    size_t digits = 1;
    while (digits < 16 && value >> (4 * digits)) digits++;
    char spare[16];
    bool direct = text->length <= text->capacity && digits <= text->capacity - text->length;
    char* at = direct ? text->dest + text->length : spare;
    for (size_t i = digits; i-- > 0; value >>= 4) at[i] = "0123456789abcdef"[value & 15];
    if (direct) {
        text->length += digits;
    } else {
        simplePut(text, spare, digits);
    }
}

// A signed value's magnitude, the smallest value's included.
static inline uint64 magnitude(int64 value) {
    return value < 0 ? 0 - (uint64)value : (uint64)value;
}

int64 formatSimple(char* dest, size_t capacity, const char* fmt, va_list args) {
    SimpleText text = {dest, capacity, 0};
    const char* p = fmt;
    for (;;) {
        const char* literal = p;
        while (*p && *p != '%') p++;
        simplePut(&text, literal, (size_t)(p - literal));
        if (!*p) break;
        p++;
        // A length modifier (l, ll or z) for the integer conversions.
        int size = 0;  // 0: int, 1: long, 2: long long, 3: size_t
        if (*p == 'l') {
            size = p[1] == 'l' ? 2 : 1;
            p += size;
        } else if (*p == 'z') {
            size = 3;
            p++;
        }
        char conversion = *p++;
        if (size && conversion != 'd' && conversion != 'i' && conversion != 'u' && conversion != 'x') return -1;
        switch (conversion) {
            case 'd':
            case 'i': {
                int64 value = size == 0   ? va_arg(args, int)
                              : size == 1 ? va_arg(args, long)
                              : size == 2 ? va_arg(args, long long)
                                          : va_arg(args, ptrdiff_t);
                simpleDecimal(&text, magnitude(value), value < 0);
                break;
            }
            case 'u':
            case 'x': {
                uint64 value = size == 0   ? va_arg(args, unsigned)
                               : size == 1 ? va_arg(args, unsigned long)
                               : size == 2 ? va_arg(args, unsigned long long)
                                           : va_arg(args, size_t);
                if (conversion == 'u') {
                    simpleDecimal(&text, value, false);
                } else {
                    simpleHex(&text, value);
                }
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
            case '%': simplePut(&text, "%", 1); break;
            default: return -1;  // flags, a width, a precision, another conversion, or the format's end
        }
    }
    return (int64)text.length;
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
    // The simple conversions are written directly, in one pass, when the
    // text fits the first attempt's bound; any other format, or a longer
    // text, is the formatting library's.
    int64 simple = formatSimple(top, (size_t)bound, fmt, first);
    if (simple >= 0 && simple < bound) {
        size_t length = (size_t)simple;
        top[length] = 0;
        ORVEK_POISON(top + length + 1, (size_t)bound - length - 1);
        pushSize(arena, length + 1);
        va_end(first);
        return string{top, length};
    }
    va_end(first);
    va_copy(first, args);
    va_copy(copy, args);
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

}  // namespace orvek

orvek::string orvek_unchecked::strPrintf(orvek::Arena* arena, const char* fmt, ...) {
    va_list list;
    va_start(list, fmt);
    orvek::string result = orvek::strPrintfv(arena, fmt, list);
    va_end(list);
    return result;
}
