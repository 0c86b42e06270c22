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

static bool countPiece(void* user, const char* bytes, int32 length) {
    (void)bytes;
    *(int64*)user += length;
    return true;
}

string strPrintfv(Arena* arena, const char* fmt, va_list args) {
    va_list copy;
    va_copy(copy, args);

    // Measuring pass: the same walk as stb_vsnprintf(NULL, 0, ...), counted
    // in 64 bits so that a text too long for an int is caught, not wrapped.
    char piece[FORMAT_PIECE_BYTES];
    int64 n = 0;
    bool complete = formatPieces(countPiece, &n, piece, fmt, args);

    string result = {nullptr, 0};
    char* buffer = complete ? (char*)pushSize(arena, (size_t)n + 1) : nullptr;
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
