// Revalidation for the static file server: the entity tag of a file, HTTP
// dates read back, and the conditional headers (If-None-Match,
// If-Modified-Since, If-Range) evaluated against a file. Pure functions over
// caller memory, tested from tables.
#pragma once

#include "orveklib/core.h"

/// What a file's entity tag is made of: its identity on the system, its size
/// and its last data change in nanoseconds. Any change to the file's bytes
/// (a rewrite in place, a replacement by rename) changes one of them.
struct HttpFileIdentity {
    orvek::uint64 device;
    orvek::uint64 inode;
    orvek::uint64 size;
    orvek::uint64 modifiedNanoseconds;
};

/// Room for the longest entity tag httpFormatEtag writes.
static const size_t HTTP_ETAG_MAX = 96;

/// Writes the strong entity tag of `id` with its quotes ("\"dev-ino-size-ns\"",
/// the numbers in hex) into `out`, with "-" and `encoding` before the closing
/// quote when `encoding` is not empty, so that each encoding of a file has a
/// tag of its own. Returns its length; 0 when `capacity` is too small.
size_t httpFormatEtag(orvek::byte* out, size_t capacity, HttpFileIdentity id, orvek::string encoding);

struct HttpDateResult {
    orvek::UnixTimestamp time;
    bool valid;
};

/// An HTTP-date in any of the three forms a recipient must accept: IMF-fixdate
/// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday,
/// 06-Nov-94 08:49:37 GMT", two-digit years taken within 50 years of 1970..2069)
/// and asctime's ("Sun Nov  6 08:49:37 1994"). The weekday is not checked.
HttpDateResult httpParseDate(orvek::string text);

/// Whether an If-None-Match value names `etag` (the tag with its quotes):
/// "*" names any, and a list names the tag when one of its elements does under
/// the weak comparison (a "W/" prefix on either side is ignored). A malformed
/// element ends the list unmatched.
bool httpNoneMatchHits(orvek::string value, orvek::string etag);

/// 304 when a GET or HEAD of a file with `etag` and last change `modified`
/// need not be answered with its body, 0 otherwise. If-None-Match, when
/// present, decides alone; otherwise If-Modified-Since does (a date that does
/// not parse is ignored).
orvek::int32 httpEvaluateConditions(orvek::string ifNoneMatch, orvek::string ifModifiedSince, orvek::string etag,
                                    orvek::UnixTimestamp modified);

/// Whether a Range may be honoured under the If-Range value `ifRange`: always
/// when it is empty; for an entity tag, when it is strong and equal to `etag`;
/// for a date, when it is exactly `modified`.
bool httpIfRangeHolds(orvek::string ifRange, orvek::string etag, orvek::UnixTimestamp modified);
