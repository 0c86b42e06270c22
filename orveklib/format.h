// orveklib format: the formatting library's piecewise form for the library's
// own sources; not installed. format.cpp is the only file that includes the
// formatting library, so nothing third-party reaches the rest of the library.
#pragma once

#include <stdarg.h>

#include "orveklib/core.h"

namespace orvek {

/// The size of the buffer a piecewise format works through; no piece is longer.
static const int32 FORMAT_PIECE_BYTES = 512;

/// Takes the next piece of formatted text, `length` (at least 1) bytes at
/// `bytes`, which stay valid only during the call. Returns false to stop the
/// formatting there.
typedef bool FormatSink(void* user, const char* bytes, int32 length);

/// Formats `fmt` over `args` (read by the call: the caller may only va_end
/// its list afterwards, as after vprintf) through `buffer`, FORMAT_PIECE_BYTES
/// bytes of the caller's, and hands the text to `sink` piece by piece, in
/// order; the sink sees no terminating NUL. True when the whole text was handed
/// over. False when the sink stopped it or the text is too long for the
/// formatting library's int counts (the limit of strPrintf): what was handed
/// over is then the start of the text.
bool formatPieces(FormatSink* sink, void* user, char* buffer, const char* fmt, va_list args);

/// Formats `fmt` over `args` (read by the call, as formatPieces reads them)
/// exactly as the formatting library does, without it, when every conversion
/// in it is a simple one: %d, %i, %u and %x (also with the length modifier
/// l, ll or z: %zu, %lld, ...), %s, %S, %c or %%, with no flags, width or
/// precision. Returns the whole text's length, of which
/// only the first `capacity` bytes are written to `dest`, with no NUL after
/// them; -1, at the first other conversion, when not all are simple: the
/// caller then formats from its own copy of the list with the library.
int64 formatSimple(char* dest, size_t capacity, const char* fmt, va_list args);

/// Takes the `length` (at least 1) bytes the formatting library has just
/// written at `bytes` and returns where it writes on: a place with at least
/// FORMAT_PIECE_BYTES bytes of room (which may be `bytes + length`, so the
/// text lands in one run), or null to stop.
typedef char* FormatPlaceSink(void* user, char* bytes, int32 length);

/// Formats `fmt` over `args` (read as formatPieces reads them) straight into
/// memory of the caller's: from `place`, which has at least FORMAT_PIECE_BYTES
/// bytes of room, on to wherever `sink` says after each piece. True when the
/// whole text was formatted; false as for formatPieces.
bool formatInPlace(FormatPlaceSink* sink, void* user, char* place, const char* fmt, va_list args);

}  // namespace orvek
