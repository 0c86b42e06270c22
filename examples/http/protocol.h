// HTTP/1.x for the static file server: parsing one request from the bytes a
// client has sent so far, the byte range it asks for, and writing a response
// head. Pure functions over caller memory: no descriptors, no clocks, nothing
// global, so every rule here is tested from a table.
#pragma once

#include "orveklib/core.h"

/// The longest request line accepted (method, target and version, without the
/// line end); a longer one is answered 414.
static const size_t HTTP_MAX_REQUEST_LINE = 8192;

/// The most bytes the header section may take (every header line with its line
/// end, and the empty line); more is answered 431.
static const size_t HTTP_MAX_HEADER_BYTES = 16384;

/// The most input one request can occupy before it is either complete or
/// refused: the line and its CR LF, the header section, and up to 64 empty
/// lines that may precede the request.
static const size_t HTTP_MAX_REQUEST_BYTES = HTTP_MAX_REQUEST_LINE + 2 + HTTP_MAX_HEADER_BYTES + 128;

enum HttpMethod : orvek::uint32 {
    HttpMethod_Get = 0,
    HttpMethod_Head = 1,
    HttpMethod_Other = 2,  // any other method; `status` says whether it is known (405) or not (501)
};

/// One parsed request. Strings point into the parsed input, except `path`,
/// which is in the caller's path buffer.
struct HttpRequest {
    bool complete;        // false: the input holds only the start of a request (status is 0)
    orvek::int32 status;  // 0: well formed and servable; otherwise the error status to answer
    size_t length;        // input bytes the request took, leading empty lines included
    HttpMethod method;
    orvek::int32 minorVersion;  // 0 or 1 (HTTP/1.0, or HTTP/1.1 for any 1.x above 0)
    bool keepAlive;             // the connection may carry another request after this one; also
                                // after a refusal that leaves the framing intact (403, 405, 501)
    orvek::string target;       // the request target as sent
    orvek::string rawPath;      // the target's path as sent: no scheme or authority, query or fragment
    orvek::string path;         // decoded and normalised, relative to the served root: no leading
                                // '/', no empty, "." or ".." segment; empty for the root
    bool directory;             // the target names a directory (it ends in '/', or is the root)
    orvek::string range;        // the Range header's value; empty when absent
    orvek::string ifRange;      // the If-Range header's value; empty when absent
    // The request line as sent, for the access log; empty when no line end arrived.
    orvek::string line;
    // Further header values (the first of each when repeated); empty when absent.
    orvek::string ifNoneMatch;
    orvek::string ifModifiedSince;
    orvek::string acceptEncoding;
    orvek::string referer;
    orvek::string userAgent;
};

/// Parses the request at the start of `input`. An incomplete request within the
/// limits gives `complete` false. A complete or refused one gives `complete`
/// true and `status` 0 or the answer: 400 for a malformed line, header, target
/// or percent escape (and for HTTP/1.1 without exactly one Host), 403 for a path
/// that climbs above the root, 405 for a known method other than GET and HEAD,
/// 501 for an unknown method or any Transfer-Encoding, 413 for a body, 414 for a
/// line over HTTP_MAX_REQUEST_LINE, 431 for headers over HTTP_MAX_HEADER_BYTES,
/// 505 for a major version other than 1 or HTTP/1.0's predecessors (the HTTP/2
/// preface among them); HTTP/1.2 and later 1.x parse as 1.1. After 403, and
/// after 405 and 501 for a request without a body, the next request is still
/// found, so `keepAlive` follows the usual rules; every other refusal sets it
/// false. `pathBuffer` receives the decoded path and
/// needs as many bytes as the target.
HttpRequest httpParseRequest(orvek::string input, orvek::byte* pathBuffer, size_t pathCapacity);

enum HttpRangeKind : orvek::uint32 {
    HttpRange_Whole = 0,          // serve the whole file: no range, or one to ignore
    HttpRange_Part = 1,           // serve bytes [first, last]: 206
    HttpRange_Unsatisfiable = 2,  // 416
};

struct HttpRange {
    HttpRangeKind kind;
    orvek::uint64 first;
    orvek::uint64 last;  // inclusive
};

/// The most parts a multipart/byteranges answer carries, after coalescing;
/// a Range asking for more is answered with the whole file.
static const size_t HTTP_MAX_RANGES = 16;

/// The parts of a file that a Range value asks for.
struct HttpRanges {
    HttpRangeKind kind;  // Part: `count` parts (1 to HTTP_MAX_RANGES)
    size_t count;
    HttpRange parts[HTTP_MAX_RANGES];  // ascending, disjoint and not adjacent
};

/// The parts of a file of `size` bytes that a "bytes=" range set asks for
/// ("a-b", "a-", "-n", comma-separated): overlapping and adjacent ranges are
/// merged, unsatisfiable ones (starting at or past the end, a suffix of 0, any
/// range of an empty file) dropped; with none left it is unsatisfiable. Another
/// unit, a malformed element, or more than HTTP_MAX_RANGES parts after merging
/// (or more than four times as many disjoint ones on the way) gives the whole file.
HttpRanges httpResolveRanges(orvek::string value, orvek::uint64 size);

/// The one part a Range value asks for: as httpResolveRanges, with a set that
/// leaves several parts taken as the whole file.
HttpRange httpResolveRange(orvek::string value, orvek::uint64 size);

/// The reason phrase of a status this server sends; "Unknown" for any other.
orvek::string httpReason(orvek::int32 status);

/// Room for any uint64 in decimal.
static const size_t HTTP_DECIMAL_MAX = 20;

/// `value` in decimal, with zeros before it up to `width` digits (at most
/// HTTP_DECIMAL_MAX), written at the end of `buffer`: the digits as a view into it.
orvek::string httpDecimal(char (&buffer)[HTTP_DECIMAL_MAX], orvek::uint64 value, size_t width);

/// The length of every HTTP date this server writes.
static const size_t HTTP_DATE_LENGTH = 29;

/// Writes "Sun, 06 Nov 1994 08:49:37 GMT" for `time` into `out` (29 bytes);
/// its length, or 0 when the year is not four digits.
size_t httpWriteDate(orvek::byte* out, orvek::UnixTimestamp time);

/// "Sun, 06 Nov 1994 08:49:37 GMT" for `time`, in `arena` (29 bytes and a NUL),
/// built on the library's UTC calendar conversion. The null
/// string when the arena has no room or the year is not four digits.
orvek::string httpDate(orvek::Arena* arena, orvek::UnixTimestamp time);

/// The Location of the redirect from directory `path` (normalised, as
/// httpParseRequest gives it) to its slash form: "/" + path + "/", every byte
/// but the unreserved ones (letters, digits, "-._~") and the separating '/'
/// percent-encoded. Built from the normalised path, never the target as sent,
/// it starts with exactly one '/' and so always names this server. Written to
/// `out`; returns its length (at most 3 * path.length + 2), or 0 when it does
/// not fit in `capacity`.
size_t httpDirectoryLocation(orvek::byte* out, size_t capacity, orvek::string path);

/// What a response head says.
struct HttpResponseHead {
    orvek::int32 status;
    orvek::string contentType;    // empty: no Content-Type line
    orvek::uint64 contentLength;  // the body's length (also for HEAD, where no body follows); not sent with 304
    orvek::uint64 rangeFirst;     // 206: Content-Range bytes first-last/totalSize
    orvek::uint64 rangeLast;
    orvek::uint64 totalSize;        // 206 and 416: the file's size
    orvek::string date;             // the Date value
    orvek::string lastModified;     // empty: no Last-Modified line
    orvek::string location;         // empty: no Location line
    bool acceptRanges;              // "Accept-Ranges: bytes"
    bool keepAlive;                 // false: "Connection: close"
    bool http10;                    // the request was HTTP/1.0: keep-alive must be said
    orvek::string etag;             // empty: no ETag line
    orvek::string contentEncoding;  // empty: no Content-Encoding line
    bool varyEncoding;              // "Vary: Accept-Encoding"
    bool multipart;                 // 206 with several parts: the parts carry their own Content-Range
    orvek::string extraHeaders;     // complete header lines (each ending in CR LF) added as they stand
};

/// Writes the head (status line, header lines, empty line) into `out`, at most
/// `capacity` bytes. Returns its length, or 0 when it does not fit.
size_t httpWriteResponseHead(orvek::byte* out, size_t capacity, const HttpResponseHead* head);

/// The Content-Type of a multipart/byteranges answer with `boundary`.
orvek::string httpMultipartType(orvek::Arena* arena, orvek::string boundary);

/// The head of one part of a multipart/byteranges body (its delimiter,
/// Content-Type, Content-Range and empty line), or with `closing` the final
/// delimiter, into `out`. Its length; 0 when it does not fit. With a null
/// `out` only the length is measured.
size_t httpWriteMultipartHead(orvek::byte* out, size_t capacity, orvek::string boundary, orvek::string type,
                              const HttpRange* part, orvek::uint64 totalSize, bool closing);

/// The whole multipart/byteranges body's length for `ranges` of a file.
orvek::uint64 httpMultipartLength(const HttpRanges* ranges, orvek::string boundary, orvek::string type,
                                  orvek::uint64 totalSize);
