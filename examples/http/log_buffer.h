// The access log's output when it is standard output ("-"), which may be a
// pipe whose reader stops: lines gathered in a buffer per event loop and
// written out at least once a second, without ever waiting on the log. A line
// that finds the buffer full while the log is not taking bytes is dropped and
// counted. (A log file goes through the library's appending writer: writes to
// a local file do not wait on a reader. The library's writer has no
// non-blocking mode, which this adds.)
#pragma once

#include "access_log.h"
#include "orveklib/core.h"

struct HttpLogBuffer {
    orvek::int32 descriptor;  // the log, non-blocking; -1: no log
    orvek::byte* data;
    size_t capacity;
    size_t length;
    orvek::uint64 dropped;  // lines dropped so far
    bool failed;            // a write failed for another reason than a full pipe: nothing more is written
    orvek::int32 error;     // the errno of that failure
    bool socket;            // the log is a socket: written with MSG_DONTWAIT
};

/// Standard output for the log, non-blocking: a file description of its own
/// where standard output is a pipe, terminal or file, so that making it
/// non-blocking touches no other process; a duplicate where it is a socket
/// (written with MSG_DONTWAIT). -1 (errno set) on failure.
orvek::int32 httpLogOpenStandardOutput(void);

/// A buffer of `capacity` bytes from `arena` for `descriptor`; its data is
/// null when the arena has no room.
HttpLogBuffer httpLogBuffer(orvek::Arena* arena, orvek::int32 descriptor, size_t capacity);

/// Adds the line for `fields`; writes the buffer out first when the line does
/// not fit. False when the line was dropped.
bool httpLogAdd(HttpLogBuffer* log, const HttpLogFields* fields);

/// Writes what the log takes now; the rest waits for the next call. False
/// when the log has failed (see `failed`).
bool httpLogFlush(HttpLogBuffer* log);
