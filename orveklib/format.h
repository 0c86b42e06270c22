// orveklib format: the formatting library's piecewise form for the library's
// own sources; not installed. format.cpp is the only file that includes the
// formatting library, so nothing third-party reaches the rest of the library.
#pragma once

#include <stdarg.h>

#include "orveklib/core.h"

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

/// Whether every conversion in `fmt` is one formatSimple writes itself: %d,
/// %i, %u, %x, %zu, %lld, %s, %S, %c and %%, without flags, width or
/// precision.
bool formatIsSimple(const char* fmt);

/// Formats `fmt`, for which formatIsSimple holds, over `args` (read by the
/// call, as formatPieces reads them) exactly as the formatting library does,
/// without it. Returns the whole text's length; only its first `capacity`
/// bytes are written to `dest`, and no NUL after them.
size_t formatSimple(char* dest, size_t capacity, const char* fmt, va_list args);
