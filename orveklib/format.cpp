// orveklib format: strPrintf and the piecewise form over the formatting
// library. The only translation unit that includes that library.
#include "orveklib/format.h"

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

struct FormatPlaces {
    FormatPlaceSink* sink;
    void* user;
    int64 length;   // bytes handed to the sink so far
    bool stopped;   // by the sink or by the limit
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
