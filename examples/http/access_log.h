// The access log's line for one response, in the combined log format.
#pragma once

#include "orveklib/core.h"

struct HttpLogFields {
    orvek::string client;       // the peer's address as text
    orvek::UnixTimestamp time;  // when the response was made
    orvek::string requestLine;  // as sent; empty: "-"
    orvek::int32 status;
    orvek::uint64 bytes;      // body bytes actually sent; 0: "-"
    orvek::string referer;    // empty: "-"
    orvek::string userAgent;  // empty: "-"
};

/// The most bytes a quoted field takes in a line: a longer one is cut there
/// and ends in "...".
static const size_t HTTP_LOG_FIELD_MAX = 2048;

/// The longest line httpFormatLogLine writes (a client of up to 64 bytes).
static const size_t HTTP_LOG_LINE_MAX = 3 * (HTTP_LOG_FIELD_MAX + 8) + 160;

/// Writes `client - - [10/Oct/2000:13:55:36 +0000] "GET / HTTP/1.1" 200 2326
/// "referer" "agent"` and a line end into `out`; time in UTC. In the quoted
/// fields a '"', a '\' and every byte outside printable ASCII is written as
/// \xHH, so that a line always reads back as one line of fields. Returns the
/// length; 0 when it does not fit.
size_t httpFormatLogLine(orvek::byte* out, size_t capacity, const HttpLogFields* fields);
