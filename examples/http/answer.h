// What the file server answers to one parsed request: the response head and a
// plan of the body (bytes in memory and spans of one open file, in order),
// which the event loop then sends however the connection allows. Every file
// is opened beneath the served root.
#pragma once

#include "file_cache.h"
#include "mime.h"
#include "orveklib/os.h"
#include "protocol.h"

/// What is served and how, fixed at start.
struct HttpSite {
    orvek::OS_File root;         // the served directory
    const HttpMimeTypes* types;  // null: the built-in table alone
    bool list;                   // a directory without index.html gets a listing page (else 403)
    orvek::string extraHeaders;  // lines added to every 2xx, 3xx and 304 answer
};

/// One formatted HTTP date, kept for the second it names.
struct HttpDateCache {
    char text[32];
    size_t length;
    orvek::UnixTimestamp second;
};

/// The date of `time` from the cache, formatted anew when the second differs.
orvek::string httpCachedDate(HttpDateCache* cache, orvek::UnixTimestamp time);

enum HttpPieceKind : orvek::uint32 {
    HttpPiece_Bytes = 0,  // `length` bytes at `bytes`
    HttpPiece_File = 1,   // `length` bytes of the answer's file from `offset`
};

struct HttpPiece {
    HttpPieceKind kind;
    const orvek::byte* bytes;
    orvek::uint64 offset;
    orvek::uint64 length;
};

/// The most pieces a body has: a multipart body's part heads and spans and
/// its closing delimiter.
static const size_t HTTP_MAX_PIECES = 2 * HTTP_MAX_RANGES + 1;

struct HttpAnswer {
    orvek::int32 status;
    bool keepAlive;            // the connection may carry the next request
    orvek::OS_File file;       // the file the pieces read (fileRef's); invalid if none
    size_t headLength;         // bytes of the head written
    orvek::uint64 bodyLength;  // the pieces' total (0 for HEAD and 304)
    size_t pieceCount;
    HttpPiece pieces[HTTP_MAX_PIECES];
    HttpFileRef fileRef;  // holds `file`: the caller gives it back (httpFileCacheRelease) when done
};

/// Room an answer needs in the context's `text`: the part heads of a
/// multipart body with its type, or an error body.
static const size_t HTTP_ANSWER_TEXT = HTTP_MAX_PIECES * 320 + 256;

struct HttpAnswerContext {
    orvek::Arena* arena;       // temporaries, given back before httpAnswer returns
    orvek::string date;        // the Date value
    HttpDateCache* modified;   // for Last-Modified
    orvek::byte* text;         // HTTP_ANSWER_TEXT bytes that Bytes pieces point into
    orvek::uint64 sequence;    // counts answers: multipart boundaries differ
    HttpFileCache* files;      // where files are found (null: looked up uncached)
    orvek::UnixTimestamp now;  // the second the cache compares its entries in
};

/// Answers `request` (parsed, possibly refused): writes the head into `head`
/// (at most `headCapacity` bytes) and plans the body in `*answer`. False when
/// the head does not fit (nothing is open then).
bool httpAnswer(const HttpSite* site, HttpAnswerContext* context, const HttpRequest* request, orvek::byte* head,
                size_t headCapacity, HttpAnswer* answer);

/// The status for a failed open beneath the root: 404 for what is not there,
/// 403 for what may not be reached, 500 otherwise.
orvek::int32 httpStatusForOpenError(orvek::int32 error);
