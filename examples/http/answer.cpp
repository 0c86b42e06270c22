// Answering one request (see answer.h).
#include "answer.h"

#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "conditional.h"
#include "encoding.h"
#include "files.h"
#include "listing.h"

// Turns a parsed request into a response head and a list of body pieces. httpAnswer prepares the
// shared state and answerRequest picks the outcome: an error, a redirect, a listing or a file,
// with serveFile handling encodings, conditions and ranges. Each outcome ends in writeHead, whose
// false result travels back up to httpAnswer. Piece bytes live in the context's text buffer,
// because the arena is rewound before the answer is returned. An opened file belongs to the local
// code until it is stored in the answer, after which error or the caller gives it back.
orvek::string httpCachedDate(HttpDateCache* cache, orvek::UnixTimestamp time) {
    // The length marks an empty cache, since second 0 is itself a valid time. The returned string
    // points into the cache and changes when another second is formatted.
    if (cache->length == 0 || cache->second != time) {
        cache->length = httpWriteDate(cache->text, time);
        cache->second = time;
    }
    return orvek::string{cache->text, cache->length};
}

orvek::int32 httpStatusForOpenError(orvek::int32 error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG: return 404;
        case EXDEV:
        case EACCES:
        case EPERM:
        case ELOOP: return 403;
        // ENOMEM, which referTo reports when a path could not be built, ends here as 500.
        default: return 500;
    }
}

namespace {

const orvek::OS_File NO_FILE = {-1, false, 0};

// State for one request, passed to the helpers below. textUsed is how much of the context's text
// buffer is taken; it starts at 0 for each request and only grows.
struct Answering {
    HttpFileCache* files;
    const HttpSite* site;
    HttpAnswerContext* context;
    const HttpRequest* request;
    orvek::byte* head;
    size_t headCapacity;
    HttpAnswer* answer;
    size_t textUsed;
};

// `path` with `suffix` appended, in the context's arena.
orvek::string joined(Answering* a, orvek::string path, orvek::string separator, orvek::string suffix) {
    size_t length = path.length + separator.length + suffix.length;
    orvek::byte* out = (orvek::byte*)orvek::pushSize(a->context->arena, length);
    // The null string stands for a full arena; referTo turns it into ENOMEM, so callers need no
    // check of their own.
    if (!out) return orvek::string{nullptr, 0};
    // Empty parts may have a null pointer, which memcpy must not be given even for zero bytes.
    if (path.length) memcpy(out, path.str, path.length);
    if (separator.length) memcpy(out + path.length, separator.str, separator.length);
    if (suffix.length) memcpy(out + path.length + separator.length, suffix.str, suffix.length);
    return orvek::string{out, length};
}

// What `path` names beneath the root, from the file cache: a regular file
// comes open for reading; anything else is only looked at.
HttpFileRef referTo(Answering* a, orvek::string path) {
    if (!path.str) return HttpFileRef{nullptr, NO_FILE, {}, ENOMEM};
    return httpFileCacheOpen(a->files, path, a->context->now);
}

void release(Answering* a, HttpFileRef* ref) {
    httpFileCacheRelease(a->files, ref);
}

// Room in the text buffer, or null.
orvek::byte* textRoom(Answering* a, size_t length) {
    // textUsed never exceeds HTTP_ANSWER_TEXT, so the subtraction cannot wrap.
    if (HTTP_ANSWER_TEXT - a->textUsed < length) return nullptr;
    orvek::byte* at = a->context->text + a->textUsed;
    a->textUsed += length;
    return at;
}

// Appends without a bounds check, so callers must stay within HTTP_MAX_PIECES. The largest body is
// the multipart one, with a head and a span per range and a closing delimiter: 3 ranges make 7
// pieces. The running bodyLength later serves as that body's Content-Length.
void addPiece(Answering* a, HttpPieceKind kind, const orvek::byte* bytes, orvek::uint64 offset, orvek::uint64 length) {
    HttpAnswer* r = a->answer;
    r->pieces[r->pieceCount++] = HttpPiece{kind, bytes, offset, length};
    r->bodyLength += length;
}

bool isHead(const Answering* a) {
    return a->request->method == HttpMethod_Head;
}

// Fills in the fields common to all answers and writes the head; the caller sets the status and
// whatever depends on it first. A head length of 0 means it did not fit, and that is the false
// result that httpAnswer acts on.
bool writeHead(Answering* a, HttpResponseHead* h) {
    h->date = a->context->date;
    h->keepAlive = a->answer->keepAlive;
    h->http10 = a->request->minorVersion == 0;
    a->answer->status = h->status;
    if (h->status < 400) h->extraHeaders = a->site->extraHeaders;
    a->answer->headLength = httpWriteResponseHead(a->head, a->headCapacity, h);
    return a->answer->headLength > 0;
}

// An error answer: a one-line text body (none for HEAD).
bool error(Answering* a, orvek::int32 status, orvek::uint64 totalSize) {
    HttpAnswer* r = a->answer;
    // An error may come after a file was stored and pieces were planned, for example halfway
    // through a multipart body. Both are dropped first, so that nothing of the abandoned body is
    // sent.
    release(a, &r->fileRef);
    r->file = NO_FILE;
    r->pieceCount = 0;
    r->bodyLength = 0;
    orvek::string reason = httpReason(status);
    // The 5 extra bytes are three digits, a space and the line end: "404 Not Found" with its line
    // end takes 14. Without room the error still goes out, with an empty body.
    orvek::byte* body = textRoom(a, reason.length + 5);
    size_t length = 0;
    if (body) {
        body[0] = (char)('0' + status / 100 % 10);
        body[1] = (char)('0' + status / 10 % 10);
        body[2] = (char)('0' + status % 10);
        body[3] = ' ';
        memcpy(body + 4, reason.str, reason.length);
        body[4 + reason.length] = '\n';
        length = reason.length + 5;
    }
    HttpResponseHead h = {};
    h.status = status;
    h.contentType = orvek::STR("text/plain; charset=utf-8");
    h.contentLength = length;
    h.totalSize = totalSize;
    // For HEAD the length in the head stays what GET would report; only the piece is left out.
    if (!isHead(a) && length) addPiece(a, HttpPiece_Bytes, body, 0, length);
    return writeHead(a, &h);
}

// "/dir" names a directory: send the client to "/dir/", so that relative
// links resolve inside it. The Location is built from the normalised path.
bool redirectToDirectory(Answering* a) {
    orvek::string path = a->request->path;
    // Leaves three bytes for each path byte, the size of a %XX escape, and two for the slashes
    // around it: a path of 3 bytes gets 11.
    size_t capacity = 3 * path.length + 2;
    orvek::byte* location = (orvek::byte*)orvek::pushSize(a->context->arena, capacity);
    size_t n = location ? httpDirectoryLocation(location, capacity, path) : 0;
    if (n == 0) return error(a, 500, 0);
    HttpResponseHead h = {};
    h.status = 301;
    h.location = orvek::string{location, n};
    return writeHead(a, &h);
}

// The listing page of the directory `path`, served from an anonymous file
// like any other file, so that a page of any length streams the same way.
bool listing(Answering* a, orvek::string path) {
    size_t count = 0;
    HttpListingEntry* entries = httpListDirectory(a->context->arena, a->site->root, path, &count);
    if (!entries) return error(a, 403, 0);
    orvek::string page = httpListingPage(a->context->arena, path, entries, count);
    if (!page.str) return error(a, 500, 0);
    int fd = memfd_create("listing", MFD_CLOEXEC);
    if (fd < 0) return error(a, 500, 0);
    size_t written = 0;
    // write may take fewer bytes than asked, so it is repeated until the page is complete or a
    // call makes no progress.
    while (written < page.length) {
        ssize_t n = write(fd, page.str + written, page.length - written);
        if (n <= 0) break;
        written += (size_t)n;
    }
    // The descriptor goes into the answer before the length check, so that error can release it
    // after a short write. The null entry marks a file that did not come from the cache.
    a->answer->file = orvek::OS_File{fd, true, 0};
    a->answer->fileRef = HttpFileRef{nullptr, a->answer->file, {}, 0};
    if (written < page.length) return error(a, 500, 0);
    HttpResponseHead h = {};
    h.status = 200;
    h.contentType = orvek::STR("text/html; charset=utf-8");
    h.contentLength = page.length;
    if (!isHead(a)) addPiece(a, HttpPiece_File, nullptr, 0, page.length);
    return writeHead(a, &h);
}

// A precompressed variant beside the file, when it is a regular file.
HttpFileRef variant(Answering* a, orvek::string path, HttpEncoding encoding) {
    HttpFileRef f = referTo(a, joined(a, path, httpEncodingSuffix(encoding), orvek::string{nullptr, 0}));
    if (!f.error && f.file.valid) return f;
    release(a, &f);
    return f;
}

// Serves the regular file `file` (open for reading), or one of its
// precompressed variants.
bool serveFile(Answering* a, orvek::string path, HttpFileRef file) {
    HttpAnswer* r = a->answer;
    const HttpRequest* q = a->request;
    // Both variants are looked up even if the client accepts neither, because their existence
    // decides the Vary header. Up to three files are held here; the releases below leave just the
    // chosen one.
    HttpFileRef brotli = variant(a, path, HttpEncoding_Brotli);
    HttpFileRef gzip = variant(a, path, HttpEncoding_Gzip);
    HttpEncoding encoding = httpChooseEncoding(q->acceptEncoding, brotli.file.valid, gzip.file.valid);
    // Set even when the plain file is sent: another client could get a different body for the same
    // URL, and shared caches must know that.
    bool vary = brotli.file.valid || gzip.file.valid;
    HttpFileRef chosen = file;
    if (encoding == HttpEncoding_Brotli) chosen = brotli;
    if (encoding == HttpEncoding_Gzip) chosen = gzip;
    if (encoding != HttpEncoding_Brotli) release(a, &brotli);
    if (encoding != HttpEncoding_Gzip) release(a, &gzip);
    if (encoding != HttpEncoding_Identity) release(a, &file);
    // Taken from the chosen file, so that size, entity tag and date describe the bytes really
    // sent, not the uncompressed original.
    orvek::OS_FileStatus status = chosen.status;
    HttpFileIdentity id = httpFileIdentity(&status);
    orvek::UnixTimestamp modified = status.modified;
    // The entity tag and Last-Modified are kept with the file's cache entry,
    // made once while the file stays the same.
    static_assert(HTTP_CACHE_TAG_MAX >= HTTP_ETAG_MAX && HTTP_CACHE_DATE_MAX >= HTTP_DATE_LENGTH, "room for both");
    HttpCachedFile* e = chosen.entry;
    orvek::byte etagBuffer[HTTP_ETAG_MAX];
    orvek::string etag = {etagBuffer, 0};
    orvek::string lastModified = {};
    if (e) {
        // A length of 0 means the text has not been made yet for this entry.
        if (!e->etagLength) e->etagLength = httpFormatEtag(e->etag, sizeof e->etag, id, httpEncodingToken(encoding));
        if (!e->lastModifiedLength) e->lastModifiedLength = httpWriteDate(e->lastModified, modified);
        etag = orvek::string{e->etag, e->etagLength};
        lastModified = orvek::string{e->lastModified, e->lastModifiedLength};
    } else {
        etag.length = httpFormatEtag(etagBuffer, sizeof etagBuffer, id, httpEncodingToken(encoding));
        lastModified = httpCachedDate(a->context->modified, modified);
    }

    HttpResponseHead h = {};
    h.status = 200;
    // Looked up by the original path, not the variant's, so that a compressed page keeps its own
    // type.
    h.contentType = httpMimeType(a->site->types, path);
    h.lastModified = lastModified;
    h.etag = etag;
    h.contentEncoding = httpEncodingToken(encoding);
    h.varyEncoding = vary;
    h.acceptRanges = true;
    h.contentLength = id.size;

    // The head is written before the file is given back: its texts may be the entry's.
    if (httpEvaluateConditions(q->ifNoneMatch, q->ifModifiedSince, h.etag, modified) == 304) {
        h.status = 304;
        h.contentType = orvek::string{nullptr, 0};
        bool written = writeHead(a, &h);
        release(a, &chosen);
        return written;
    }
    // HEAD returns before the range code, so it describes the whole file with 200; HTTP defines
    // Range for GET only.
    if (isHead(a)) {
        bool written = writeHead(a, &h);
        release(a, &chosen);
        return written;
    }
    // From here on the answer owns the file: error releases it on failure, and the caller does
    // after sending. The paths above had to release it themselves.
    r->fileRef = chosen;
    r->file = chosen.file;
    // When If-Range no longer holds, the client's partial copy is outdated, so the range is
    // ignored and the whole file is sent.
    bool ranged = q->range.length && httpIfRangeHolds(q->ifRange, h.etag, modified);
    HttpRanges ranges = {};
    if (ranged) ranges = httpResolveRanges(q->range, id.size);
    if (ranged && ranges.kind == HttpRange_Unsatisfiable) return error(a, 416, id.size);
    // A range that is neither usable nor unsatisfiable is treated as absent, giving the full body
    // with 200.
    if (!ranged || ranges.kind != HttpRange_Part) {
        addPiece(a, HttpPiece_File, nullptr, 0, id.size);
        return writeHead(a, &h);
    }
    h.status = 206;
    h.totalSize = id.size;
    if (ranges.count == 1) {
        h.rangeFirst = ranges.parts[0].first;
        h.rangeLast = ranges.parts[0].last;
        // Both ends are inclusive: bytes 0 to 499 are 500 bytes.
        h.contentLength = h.rangeLast - h.rangeFirst + 1;
        addPiece(a, HttpPiece_File, nullptr, h.rangeFirst, h.contentLength);
        return writeHead(a, &h);
    }
    // Several parts: multipart/byteranges, each part with its head.
    char boundaryText[32];
    // Multiplying by an odd number modulo 2^64 maps different sequence values to different
    // results, so two answers for the same unchanged file get different boundaries. The 16 hex
    // digits below use all 64 bits.
    orvek::uint64 mix = (a->context->sequence++ * 0x9E3779B97F4A7C15ull) ^ id.inode ^ id.modifiedNanoseconds;
    size_t b = 0;
    for (int i = 0; i < 16; i++) boundaryText[b++] = "0123456789abcdef"[(mix >> (4 * i)) & 15];
    orvek::byte* boundaryBytes = textRoom(a, b);
    if (!boundaryBytes) return error(a, 500, 0);
    memcpy(boundaryBytes, boundaryText, b);
    orvek::string boundary = {boundaryBytes, b};
    // Saved because h.contentType is replaced by the multipart type below, while the part heads
    // carry the file's own type.
    orvek::string partType = h.contentType;
    // Runs once more than there are ranges; the extra round writes the closing delimiter, which
    // has no file span after it.
    for (size_t i = 0; i <= ranges.count; i++) {
        bool closing = i == ranges.count;
        const HttpRange* part = closing ? nullptr : &ranges.parts[i];
        // Each part head is written straight into the unused end of the text buffer. Pieces keep
        // pointers into it, so space already taken must not be reused during this answer.
        orvek::byte* at = a->context->text + a->textUsed;
        size_t n =
            httpWriteMultipartHead(at, HTTP_ANSWER_TEXT - a->textUsed, boundary, partType, part, id.size, closing);
        if (n == 0) return error(a, 500, 0);
        a->textUsed += n;
        addPiece(a, HttpPiece_Bytes, at, 0, n);
        if (!closing) addPiece(a, HttpPiece_File, nullptr, part->first, part->last - part->first + 1);
    }
    static const orvek::string prefix = orvek::STR("multipart/byteranges; boundary=");
    orvek::byte* type = textRoom(a, prefix.length + b);
    if (!type) return error(a, 500, 0);
    memcpy(type, prefix.str, prefix.length);
    memcpy(type + prefix.length, boundary.str, b);
    h.contentType = orvek::string{type, prefix.length + b};
    h.multipart = true;
    // Now the sum of part heads, spans and closing delimiter, which is why the head is written
    // only after the loop.
    h.contentLength = r->bodyLength;
    return writeHead(a, &h);
}

bool answerRequest(Answering* a) {
    const HttpRequest* q = a->request;
    // A status already set in the request means it was refused, and its path is not looked at.
    if (q->status) return error(a, q->status, 0);
    orvek::string path = q->path;
    HttpFileRef file;
    if (q->directory) {
        // The root has an empty path and gives "index.html" without a slash; "docs" gives
        // "docs/index.html".
        orvek::string index =
            joined(a, path, path.length ? orvek::STR("/") : orvek::string{nullptr, 0}, orvek::STR("index.html"));
        file = referTo(a, index);
        // Only a missing index leads to a listing. Other failures, such as a denied one, fall
        // through and are reported as errors.
        if (file.error == ENOENT) {
            release(a, &file);
            return a->site->list ? listing(a, path) : error(a, 403, 0);
        }
        // Type and variants are then looked up for the index file, not the directory.
        path = index;
    } else {
        file = referTo(a, path);
    }
    // Status and error are copied out first, because the reference may be released before they are
    // used.
    orvek::OS_FileStatus status = file.status;
    orvek::int32 failure = file.error;
    if (failure || !status.valid || !status.regular || !file.file.valid) release(a, &file);
    if (failure) return error(a, httpStatusForOpenError(failure), 0);
    if (status.directory && !q->directory) return redirectToDirectory(a);
    // Catches what exists but cannot be served as a file, such as a device or a directory that is
    // itself named index.html.
    if (!status.regular || !file.file.valid) return error(a, 403, 0);
    return serveFile(a, path, file);
}

}  // namespace

bool httpAnswer(const HttpSite* site, HttpAnswerContext* context, const HttpRequest* request, orvek::byte* head,
                size_t headCapacity, HttpAnswer* answer) {
    *answer = HttpAnswer{};
    // Set before anything can fail, so that error and the failure path below can release the
    // reference even if no file was ever opened.
    answer->file = NO_FILE;
    answer->fileRef.file = NO_FILE;
    answer->keepAlive = request->keepAlive;
    // Without a cache of the caller's, every file is looked up anew.
    HttpFileCache uncached;
    httpFileCacheInit(&uncached, nullptr, site->root, 0);
    HttpFileCache* files = context->files ? context->files : &uncached;
    Answering a = {files, site, context, request, head, headCapacity, answer, 0};
    // A push of zero bytes yields the current top of the arena, and popping back to it frees this
    // request's temporaries. Nothing the answer keeps may point into the arena.
    void* mark = orvek::pushSize(context->arena, 0);
    bool ok = answerRequest(&a);
    orvek::arenaPopTo(context->arena, mark);
    if (!ok) {
        release(&a, &answer->fileRef);
        answer->file = NO_FILE;
    }
    return ok;
}
