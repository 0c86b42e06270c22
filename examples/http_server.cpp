// http_server: a static file server over HTTP/1.1 (and 1.0) on orveklib's
// event-driven server.
//
//   http_server [--port P] [--threads N] [--idle-timeout S] [--header-timeout H]
//               [--buffers B] [--max-clients C] [--file-cache F] DIR
//
// GET and HEAD of the regular files under DIR (index.html for a directory),
// one byte range per request, keep-alive and pipelining. P 0 lets the system
// pick a free port; the one line printed once listening names it. N loops
// (default 1) each run their own server on the same port, and the kernel
// spreads new connections across them. A connection that completes no request
// and takes no output for S seconds (default 30, 0 = never) is closed; a
// request whose header section is not complete H seconds after its first
// byte (default 10) is answered 408 and its connection closed. B (default
// 4096) and C (default 10000) are each loop's chunks and clients; lower them
// to see the limits at a small size. F (default 1024, 0 = off) is each loop's
// open-file cache: that many files stay open with their status, each compared
// with what its path names at most once a second, so a hot file costs no
// system call to find and open (a change shows within that second; a file
// that shrank ends the connection it came short on, and is looked up anew).
// SIGINT or SIGTERM ends it with status 0;
// SIGUSR1 prints one line: the chunks and client places in use, all loops
// together.
//
// One turn per event. A client's turn sends what it owes first, in order (the
// unsent rest of earlier responses, then the file being streamed), then takes
// the complete requests it has sent, answering each into a batch that goes out
// in one send, then reads more. Nothing waits: output the kernel does not take
// waits for a writable event, and a client with more input than its turn's
// budget is put back in line behind the others.
//
// Memory. An idle keep-alive connection holds a small record and nothing else:
// requests are read into one buffer per loop, and only a connection left with
// a partial request, or with output the kernel did not take, borrows a 64 KiB
// chunk from the loop's pool: one for input and one for output at most. File
// bodies go from the page cache to the socket with sendfile, so a large file
// is never in memory. Per loop there are B chunks, and B/8 more (2 at least) that only
// unsent output (and requests pipelined behind it) may take, so that partial
// requests alone cannot leave an answer nowhere to wait. When no chunk is free, holders older than the
// header timeout (a partial request, or output not taken for that long) are
// closed, oldest first; when none is that old, a partial request that needs a
// chunk is answered 503 and its connection closed. A client whose partial
// request is younger than the header timeout is never closed for memory.
//
// Places. When a loop's client list is full and a connection waits, the
// connection idle longest with nothing in progress (no request begun, nothing
// owed, or already closing) is closed to admit it.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>

#include "http/file_cache.h"
#include "http/protocol.h"
#include "orveklib/core.h"
#include "orveklib/os.h"

static const int32 DEFAULT_PORT = 8080;
static const int32 DEFAULT_IDLE_SECONDS = 30;
static const int32 DEFAULT_HEADER_SECONDS = 10;
static const int32 MAX_THREADS = 64;
static const int32 DEFAULT_CLIENTS_PER_LOOP = 10000;
static const int32 MAX_CLIENTS_PER_LOOP = 1000000;
// Reports per wait. A wait's reports are taken last first, so a long batch
// of large answers makes the earliest requests in it wait longest; short
// batches keep the answers close to the order the requests came in (the
// 1 MiB rows' p99), for one more wait per 16 events.
static const int32 MAX_EVENTS = 16;
static const int64 SERVER_MEMORY = 256ll * 1024 * 1024;
static const size_t CHUNK_SIZE = 64 * 1024;
static const int32 DEFAULT_CHUNKS_PER_LOOP = 4096;
static const int32 MAX_CHUNKS_PER_LOOP = 65536;
static const int32 DEFAULT_CACHED_FILES = 1024;
static const int32 MAX_CACHED_FILES = 65536;
// Room kept in the batch for one head: its fixed lines and a Location that
// holds a path of up to a whole request line, every byte percent-encoded.
static const size_t LOCATION_MAX = 3 * HTTP_MAX_REQUEST_LINE + 2;
static const size_t HEAD_RESERVE = LOCATION_MAX + 1024;
// Bodies up to this size are read into the batch beside their head (one send
// for both); larger ones stream with sendfile.
static const uint64 INLINE_BODY_MAX = 16 * 1024;
// Per turn: bytes read, bytes sent from a file, requests answered. Past any
// of them the client goes back in line.
static const size_t READ_BUDGET = 64 * 1024;
static const uint64 SEND_BUDGET = 1024 * 1024;
static const int32 REQUEST_BUDGET = 64;
// How long a connection being closed after a refusal keeps reading (and
// dropping) what the client still sends, so that its unread bytes do not turn
// the close into a reset that could destroy the response in flight.
static const UnixTimestamp LINGER_SECONDS = 2;

static_assert(CHUNK_SIZE > HTTP_MAX_REQUEST_BYTES, "a chunk holds the largest request still being received");
static_assert(CHUNK_SIZE > HEAD_RESERVE + INLINE_BODY_MAX, "the batch holds a head and an inline body");

// One connection's state, pointed at by its Socket's userData.
struct Connection {
    Connection* nextFree;
    byte* input;         // chunk with a partial request (or pipelined requests), or null
    size_t inputLength;
    byte* output;        // chunk with owed response bytes [outputStart, outputEnd), or null
    size_t outputStart;
    size_t outputEnd;
    OS_File file;        // the body being streamed, if valid (fileRef's file)
    HttpFileRef fileRef; // where it came from: given back to the cache when done
    uint64 fileOffset;   // next byte to send
    uint64 fileEnd;      // one past the last byte to send
    UnixTimestamp lastProgress;  // accept, a completed request, or output taken
    UnixTimestamp requestStarted;  // when the request being received was first seen; 0: none
    UnixTimestamp lingerUntil;
    bool inputWaiting;   // the socket may hold unread input
    bool peerClosed;     // the peer has ended its side (reported or read)
    bool closeAfterOutput;  // close once everything owed is out
    bool lingering;      // sending side shut: reading and dropping until end of stream
    bool watchingWritable;
};

// A set of chunks: a free list in front of the never-used rest.
struct ChunkPool {
    byte* chunks;
    size_t count;
    byte* free;        // each free chunk's first bytes point at the next
    size_t touched;    // chunks handed out at least once, from the start
    std::atomic<size_t> inUse;  // read by the status line of any loop
};

struct Loop {
    Server server;
    OS_File root;
    size_t cachedFiles;  // the open-file cache's capacity; 0: off
    HttpFileCache files;
    UnixTimestamp idleSeconds;
    UnixTimestamp headerSeconds;
    size_t maxClients;
    Connection* connections;  // maxClients records, touched only as they are first used
    size_t connectionsUsed;
    Connection* freeConnections;
    ChunkPool pool;      // for partial requests and unsent output
    ChunkPool reserve;   // for unsent output only, once `pool` is used up
    UnixTimestamp noStaleHolderBefore;  // no holder can be past the header timeout before then
    bool accepting;                     // in acceptClients: a close does not accept again
    std::atomic<size_t> clientCount;    // clients listed, for the status line
    byte* readBuffer;  // CHUNK_SIZE: a turn's input, when the connection has no chunk
    byte* batch;       // CHUNK_SIZE: a turn's responses before they are sent
    size_t batchLength;
    byte* pathBuffer;  // HTTP_MAX_REQUEST_LINE + 16: the decoded path, "/index.html" appended
    Arena* arena;
    UnixTimestamp now;
    char date[32];  // Date for `dateSecond`
    UnixTimestamp dateSecond;
    char modified[32];  // Last-Modified for `modifiedSecond`
    UnixTimestamp modifiedSecond;
    bool acceptDeferred;
    OS_Thread thread;
};

// Set by the first loop, which receives the stop signals, and seen by the
// others when it wakes them.
static std::atomic<bool> stopRequested{false};

static void reportError(const char* text) {
    os_writeConsole(StdStream_stderr, string{(char*)text, calcStringLen(text)});
}

// ---------------------------------------------------------------------------
// Chunks and connection records

static byte* takeFrom(ChunkPool* pool) {
    byte* chunk = pool->free;
    if (chunk) {
        memcpy(&pool->free, chunk, sizeof(byte*));
    } else if (pool->touched < pool->count) {
        chunk = pool->chunks + pool->touched++ * CHUNK_SIZE;
    } else {
        return nullptr;
    }
    pool->inUse.store(pool->inUse.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return chunk;
}

static bool owns(const ChunkPool* pool, const byte* chunk) {
    return chunk >= pool->chunks && chunk < pool->chunks + pool->count * CHUNK_SIZE;
}

static void giveChunk(Loop* loop, byte* chunk) {
    if (!chunk) return;
    ChunkPool* pool = owns(&loop->pool, chunk) ? &loop->pool : &loop->reserve;
    memcpy(chunk, &pool->free, sizeof(byte*));
    pool->free = chunk;
    pool->inUse.store(pool->inUse.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

static void acceptClients(Loop* loop, bool mayClose);
static void closeConnection(Loop* loop, Socket* socket);

// The streamed file is done with: back to the cache (or closed).
static void endFile(Loop* loop, Connection* c) {
    httpFileCacheRelease(&loop->files, &c->fileRef);
    c->file = OS_File{-1, false, 0};
}

static Connection* connectionOf(Socket* socket) {
    return (Connection*)socket->userData;
}

// Takes the client off the server's books, closes it and gives its state back.
static void closeConnection(Loop* loop, Socket* socket) {
    Connection* c = connectionOf(socket);
    Socket copy = *socket;  // the hang-up reuses the slot
    bool removed = serverHangupClient(&loop->server, socket);
    socketClose(&copy);
    // A removal cannot fail for a listed, open client; if one ever did, the
    // record stays with the entry that is still listed.
    if (!c || !removed) return;
    endFile(loop, c);
    giveChunk(loop, c->input);
    giveChunk(loop, c->output);
    c->nextFree = loop->freeConnections;
    loop->freeConnections = c;
    // Connections that waited in the backlog for a free place raise no new
    // event: take them now. They are appended, so no listed record moves.
    if (loop->acceptDeferred && !loop->accepting) acceptClients(loop, false);
}

// A failed read or write that only means: nothing more for now.
static bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

static void watchWritable(Loop* loop, Socket* socket, Connection* c, bool on) {
    if (c->watchingWritable == on) return;
    if (serverWatchWritable(&loop->server, socket, on)) c->watchingWritable = on;
}

// Reads and drops what a connection being closed still sends; closes it at
// the end of the stream or on failure.
static void drainLingering(Loop* loop, Socket* socket) {
    for (;;) {
        int64 got = socketRead(socket, loop->readBuffer, CHUNK_SIZE);
        if (got > 0) continue;
        if (got < 0 && wouldBlock()) return;
        return closeConnection(loop, socket);
    }
}

// Everything owed has gone out and the connection is to end. The client may
// still be sending (more pipelined requests, a body after a refusal), and a
// close with unread bytes would become a reset that can destroy the response
// in flight: so the sending side is shut and what comes is read and dropped
// until the stream ends or the linger time passes.
static void finishConnection(Loop* loop, Socket* socket, Connection* c) {
    socketShutdownWrite(socket);
    c->lingering = true;
    c->lingerUntil = loop->now + LINGER_SECONDS;
    c->inputLength = 0;
    giveChunk(loop, c->input);
    c->input = nullptr;
    watchWritable(loop, socket, c, false);
    drainLingering(loop, socket);
}

// ---------------------------------------------------------------------------
// Responses

static string cachedDate(Loop* loop, char* cache, UnixTimestamp* cachedSecond, UnixTimestamp time) {
    if (*cachedSecond != time || cache[0] == 0) {
        void* mark = pushSize(loop->arena, 0);
        string text = httpDate(loop->arena, time);
        size_t length = text.length < 31 ? text.length : 0;
        memcpy(cache, text.str, length);
        cache[length] = 0;
        arenaPopTo(loop->arena, mark);
        *cachedSecond = time;
    }
    return string{cache, calcStringLen(cache)};
}

static string dateNow(Loop* loop) {
    return cachedDate(loop, loop->date, &loop->dateSecond, loop->now);
}

static bool appendHead(Loop* loop, HttpResponseHead* head) {
    size_t n = httpWriteResponseHead(loop->batch + loop->batchLength, CHUNK_SIZE - loop->batchLength, head);
    loop->batchLength += n;
    return n > 0;
}

// An error answer: a one-line text body (none for HEAD), and the connection
// closes after it.
static void respondError(Loop* loop, Connection* c, int32 status, bool head, uint64 totalSize) {
    char body[64];
    string reason = httpReason(status);
    size_t bodyLength = (size_t)snprintf(body, sizeof body, "%d %.*s\n", status, (int)reason.length, reason.str);
    HttpResponseHead h = {};
    h.status = status;
    h.contentType = STR("text/plain; charset=utf-8");
    h.contentLength = bodyLength;
    h.totalSize = totalSize;
    h.date = dateNow(loop);
    h.keepAlive = false;
    appendHead(loop, &h);
    if (!head && CHUNK_SIZE - loop->batchLength >= bodyLength) {
        memcpy(loop->batch + loop->batchLength, body, bodyLength);
        loop->batchLength += bodyLength;
    }
    c->closeAfterOutput = true;
}

static int32 statusForOpenError(int32 error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG: return 404;
        case EXDEV:
        case EACCES:
        case EPERM:
        case ELOOP: return 403;
        default: return 500;
    }
}

// Answers one parsed request into the batch; a body too large to go beside
// its head is left in the connection's file for streaming.
static void respond(Loop* loop, Connection* c, const HttpRequest* request) {
    bool head = request->method == HttpMethod_Head;
    if (request->status != 0) return respondError(loop, c, request->status, head, 0);

    // A directory's index: the path with "/index.html" (just "index.html" at the root).
    string path = request->path;
    if (request->directory) {
        static const string index = STR("index.html");
        if (path.length) path.str[path.length++] = '/';
        memcpy(path.str + path.length, index.str, index.length);
        path.length += index.length;
    }
    HttpFileRef ref = httpFileCacheOpen(&loop->files, path, loop->now);
    if (ref.error) {
        int32 status = statusForOpenError(ref.error);
        httpFileCacheRelease(&loop->files, &ref);
        return respondError(loop, c, status, head, 0);
    }
    OS_FileStatus status = ref.status;
    OS_File file = ref.file;
    if (status.directory && !request->directory) {
        // "/dir" names a directory: send the client to "/dir/", so that the
        // index's relative links resolve inside it.
        httpFileCacheRelease(&loop->files, &ref);
        HttpResponseHead h = {};
        h.status = 301;
        h.date = dateNow(loop);
        h.keepAlive = request->keepAlive;
        h.http10 = request->minorVersion == 0;
        // From the normalised path: the raw one may start "//host".
        char location[LOCATION_MAX];
        h.location = string{location, httpDirectoryLocation(location, sizeof location, request->path)};
        appendHead(loop, &h);
        c->closeAfterOutput = !request->keepAlive;
        return;
    }
    if (!status.valid || !status.regular || !file.valid) {
        httpFileCacheRelease(&loop->files, &ref);
        return respondError(loop, c, status.valid ? 403 : 500, head, 0);
    }

    HttpResponseHead h = {};
    h.status = 200;
    h.contentType = httpContentType(path);
    h.date = dateNow(loop);
    h.lastModified = cachedDate(loop, loop->modified, &loop->modifiedSecond, status.modified);
    h.acceptRanges = true;
    h.keepAlive = request->keepAlive;
    h.http10 = request->minorVersion == 0;
    uint64 first = 0, end = status.size;
    if (request->range.length && !head && (request->ifRange.length == 0 || strEql(request->ifRange, h.lastModified))) {
        HttpRange range = httpResolveRange(request->range, status.size);
        if (range.kind == HttpRange_Unsatisfiable) {
            httpFileCacheRelease(&loop->files, &ref);
            return respondError(loop, c, 416, head, status.size);
        }
        if (range.kind == HttpRange_Part) {
            h.status = 206;
            h.rangeFirst = first = range.first;
            h.rangeLast = range.last;
            h.totalSize = status.size;
            end = range.last + 1;
        }
    }
    h.contentLength = end - first;
    appendHead(loop, &h);
    c->closeAfterOutput = !request->keepAlive;

    uint64 length = head ? 0 : end - first;
    if (length <= INLINE_BODY_MAX && CHUNK_SIZE - loop->batchLength >= length) {
        int64 got = length ? os_readFileAt(file, loop->batch + loop->batchLength, length, first) : 0;
        if (got < 0) got = 0;
        loop->batchLength += (size_t)got;
        // A file that shrank since its status cannot fill the promised
        // length: the connection ends, and the cache looks at it anew.
        if ((uint64)got < length) {
            c->closeAfterOutput = true;
            httpFileCacheDrop(&loop->files, &ref);
        }
        httpFileCacheRelease(&loop->files, &ref);
        return;
    }
    c->fileRef = ref;
    c->file = file;
    c->fileOffset = first;
    c->fileEnd = end;
}

// ---------------------------------------------------------------------------
// Memory under pressure

// Since when a connection has held a chunk its client owes progress on: a
// partial request (since its first byte was seen) or output not taken (since
// output was last taken, or a request completed). 0: it holds none such.
static UnixTimestamp holdingSince(const Loop* loop, const Connection* c, bool mainPoolOnly) {
    if (!c || c->lingering) return 0;
    UnixTimestamp since = 0;
    bool inputCounts = c->input && (!mainPoolOnly || owns(&loop->pool, c->input));
    bool outputCounts = c->output && (!mainPoolOnly || owns(&loop->pool, c->output));
    if (inputCounts && c->requestStarted) since = c->requestStarted;
    if (outputCounts && (since == 0 || c->lastProgress < since)) since = c->lastProgress;
    return since;
}

// Closes the holder that has held longest past the header timeout, other than
// the connection of `*current`, which is kept pointing at its own record
// (a hang-up moves later entries down). False when none is that old; until
// the earliest time one could be, the search is not repeated.
static bool closeStaleHolder(Loop* loop, Socket** current, bool mainPoolOnly) {
    if (loop->now < loop->noStaleHolderBefore) return false;
    SocketList* list = &loop->server.clients;
    Connection* keep = connectionOf(*current);
    size_t oldest = list->length;
    UnixTimestamp oldestSince = 0;
    UnixTimestamp soonest = loop->now + loop->headerSeconds;
    for (size_t i = 0; i < list->length; i++) {
        Connection* c = connectionOf(&list->data[i]);
        UnixTimestamp since = holdingSince(loop, c, mainPoolOnly);
        if (!since || c == keep) continue;
        if (loop->now < since + loop->headerSeconds) {
            if (since + loop->headerSeconds < soonest) soonest = since + loop->headerSeconds;
        } else if (oldest == list->length || since < oldestSince) {
            oldest = i;
            oldestSince = since;
        }
    }
    if (oldest == list->length) {
        loop->noStaleHolderBefore = soonest;
        return false;
    }
    bool before = &list->data[oldest] < *current;
    closeConnection(loop, &list->data[oldest]);
    if (before) (*current)--;
    return true;
}

// A chunk for the connection of `*socket`: for its partial request from the
// pool, for its unsent output from the pool or else the reserve. When none is
// free, holders past the header timeout are closed, oldest first, until one
// is. Null when none can be had.
static byte* takeChunk(Loop* loop, Socket** socket, bool forOutput) {
    for (;;) {
        byte* chunk = takeFrom(&loop->pool);
        if (!chunk && forOutput) chunk = takeFrom(&loop->reserve);
        if (chunk) return chunk;
        if (!closeStaleHolder(loop, socket, !forOutput)) return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Sending

enum SendState { Send_Done, Send_Blocked, Send_Failed };

// Sends the connection's owed chunk.
static SendState sendOwed(Loop* loop, Socket* socket, Connection* c) {
    while (c->output) {
        int64 sent = socketWrite(socket, c->output + c->outputStart, c->outputEnd - c->outputStart);
        if (sent < 0) return wouldBlock() ? Send_Blocked : Send_Failed;
        c->outputStart += (size_t)sent;
        c->lastProgress = loop->now;
        if (c->outputStart == c->outputEnd) {
            giveChunk(loop, c->output);
            c->output = nullptr;
        }
    }
    return Send_Done;
}

// Sends the turn's batch; whatever the kernel does not take becomes the
// connection's owed chunk.
static SendState sendBatch(Loop* loop, Socket** socket, Connection* c) {
    size_t at = 0;
    while (at < loop->batchLength) {
        int64 sent = socketWrite(*socket, loop->batch + at, loop->batchLength - at);
        if (sent < 0) {
            if (!wouldBlock()) {
                loop->batchLength = 0;
                return Send_Failed;
            }
            break;
        }
        at += (size_t)sent;
        c->lastProgress = loop->now;
    }
    size_t left = loop->batchLength - at;
    if (left == 0) {
        loop->batchLength = 0;
        return Send_Done;
    }
    // The batch stays as it is while a chunk is sought: closing a holder
    // sends nothing.
    c->output = takeChunk(loop, socket, true);
    loop->batchLength = 0;
    if (!c->output) return Send_Failed;  // no chunk to keep it in: the connection cannot continue
    memcpy(c->output, loop->batch + at, left);
    c->outputStart = 0;
    c->outputEnd = left;
    return Send_Blocked;
}
// Streams the connection's file, at most SEND_BUDGET bytes this turn.
static SendState sendFile(Loop* loop, Socket* socket, Connection* c, uint64* budget) {
    while (c->file.valid && *budget > 0) {
        uint64 want = c->fileEnd - c->fileOffset;
        if (want > *budget) want = *budget;
        int64 sent = want ? os_sendFile(socket, c->file, c->fileOffset, want) : 0;
        if (sent < 0) return wouldBlock() ? Send_Blocked : Send_Failed;
        if (sent == 0 && want > 0) {
            // The file ended early: the promised length cannot be kept, and
            // the cache looks at the file anew.
            c->closeAfterOutput = true;
            c->fileOffset = c->fileEnd;
            httpFileCacheDrop(&loop->files, &c->fileRef);
        }
        c->fileOffset += (uint64)sent;
        *budget -= (uint64)sent;
        if (sent > 0) c->lastProgress = loop->now;
        if (c->fileOffset >= c->fileEnd) endFile(loop, c);
    }
    return Send_Done;
}


// ---------------------------------------------------------------------------
// A client's turn

// Keeps the turn's unparsed input for the next turn: in the connection's own
// chunk, which it may already be. False when it needs a chunk and none can be had.
static bool keepInput(Loop* loop, Socket** socket, Connection* c, string input) {
    if (input.length == 0) {
        giveChunk(loop, c->input);
        c->input = nullptr;
        c->inputLength = 0;
        return true;
    }
    if (!c->input) {
        // Requests pipelined behind an answer still going out belong with
        // it: they may wait in the output reserve as well.
        c->input = takeChunk(loop, socket, c->output || c->file.valid);
        if (!c->input) return false;
    }
    memmove(c->input, input.str, input.length);
    c->inputLength = input.length;
    return true;
}

// No chunk for the rest of a partial request: a connection that owes nothing
// is told 503 and closed; one that does owe (its answer cannot be cut into)
// is closed.
static void refuseForMemory(Loop* loop, Socket* socket, Connection* c) {
    if (c->output || c->file.valid) return closeConnection(loop, socket);
    c->inputLength = 0;
    loop->batchLength = 0;
    respondError(loop, c, 503, false, 0);
    SendState state = sendBatch(loop, &socket, c);
    if (state == Send_Failed) return closeConnection(loop, socket);
    if (state == Send_Blocked) return watchWritable(loop, socket, c, true);
    finishConnection(loop, socket, c);
}

static void serve(Loop* loop, Socket* socket) {
    Connection* c = connectionOf(socket);
    if (!c) return;
    if (c->lingering) return drainLingering(loop, socket);

    string input = {c->input ? c->input : loop->readBuffer, c->inputLength};
    size_t readThisTurn = 0;
    uint64 sendBudget = SEND_BUDGET;
    int32 requests = 0;
    for (;;) {
        // What is owed goes first: the rest of earlier responses, then the file.
        SendState state = sendOwed(loop, socket, c);
        if (state == Send_Done && !c->file.valid && !c->closeAfterOutput && requests < REQUEST_BUDGET &&
            CHUNK_SIZE - loop->batchLength >= HEAD_RESERVE + INLINE_BODY_MAX) {
            HttpRequest request = httpParseRequest(input, (byte*)loop->pathBuffer, HTTP_MAX_REQUEST_LINE);
            if (request.complete) {
                respond(loop, c, &request);
                input.str += request.length;
                input.length -= request.length;
                requests++;
                c->lastProgress = loop->now;
                c->requestStarted = 0;
                continue;
            }
            // The header timeout of the request being received runs from
            // when its first byte is seen.
            if (input.length == 0) {
                c->requestStarted = 0;
            } else if (c->requestStarted == 0) {
                c->requestStarted = loop->now;
            }
        }
        // Sent now: the batch, then the file. Once they are out, requests
        // that waited behind them can be taken.
        bool flushed = false;
        if (state == Send_Done && loop->batchLength) {
            state = sendBatch(loop, &socket, c);
            flushed = true;
        }
        if (state == Send_Done && c->file.valid) {
            flushed = true;
            state = sendFile(loop, socket, c, &sendBudget);
            if (state == Send_Done && c->file.valid) {
                // Its share of this turn is spent: back in line behind the others.
                if (!keepInput(loop, &socket, c, input)) return refuseForMemory(loop, socket, c);
                watchWritable(loop, socket, c, false);
                serverRequeueClient(&loop->server, socket);
                return;
            }
        }
        if (state == Send_Failed) return closeConnection(loop, socket);
        if (state == Send_Blocked) {
            if (!keepInput(loop, &socket, c, input)) return refuseForMemory(loop, socket, c);
            watchWritable(loop, socket, c, true);
            return;
        }
        watchWritable(loop, socket, c, false);
        if (c->closeAfterOutput) return finishConnection(loop, socket, c);
        if (requests >= REQUEST_BUDGET) {
            // Its share of this turn is spent; with nowhere to keep its
            // requests it is served on rather than refused.
            if (keepInput(loop, &socket, c, input)) {
                serverRequeueClient(&loop->server, socket);
                return;
            }
            requests = 0;
            continue;
        }
        if (flushed) continue;

        // No complete request in hand: read more, if there can be more.
        if (c->peerClosed && !c->inputWaiting) return closeConnection(loop, socket);
        if (!c->inputWaiting || readThisTurn >= READ_BUDGET) {
            if (!keepInput(loop, &socket, c, input)) return refuseForMemory(loop, socket, c);
            if (c->inputWaiting) serverRequeueClient(&loop->server, socket);
            return;
        }
        byte* base = c->input ? c->input : loop->readBuffer;
        if (input.str != base) {
            memmove(base, input.str, input.length);
            input.str = base;
        }
        size_t room = CHUNK_SIZE - input.length;
        int64 got = socketRead(socket, input.str + input.length, room);
        if (got > 0) {
            input.length += (size_t)got;
            readThisTurn += (size_t)got;
            // A read shorter than asked drained the socket, unless the peer
            // has closed: then the end of stream is still to be read.
            if ((size_t)got < room && !c->peerClosed) c->inputWaiting = false;
        } else if (got == 0) {
            c->peerClosed = true;
            c->inputWaiting = false;
        } else if (wouldBlock()) {
            c->inputWaiting = false;
        } else {
            return closeConnection(loop, socket);
        }
    }
}

// ---------------------------------------------------------------------------
// Accepting, sweeping, the loop

static void publishClientCount(Loop* loop) {
    loop->clientCount.store(loop->server.clients.length, std::memory_order_relaxed);
}

// Gives a newly listed client its record. The list and the records have the
// same capacity, so a record is free.
static void attachConnection(Loop* loop, Socket* socket) {
    Connection* c = loop->freeConnections;
    if (c) {
        loop->freeConnections = c->nextFree;
    } else {
        c = &loop->connections[loop->connectionsUsed++];
    }
    *c = Connection{};
    c->file = OS_File{-1, false, 0};
    c->lastProgress = loop->now;
    socket->userData = c;
}

// Whether a connection waits in the listening socket's queue.
static bool connectionWaiting(Loop* loop) {
    Socket listener = {nullptr, loop->server.handle, false, nullptr};
    pollfd entry = {socketDescriptor(&listener), POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

// Makes a place in a full list: closes a connection already closing, or else
// the one idle longest with nothing in progress (no request begun, nothing
// owed, no input waiting to be read). False when every one is busy.
static bool closeIdlest(Loop* loop) {
    SocketList* list = &loop->server.clients;
    size_t idlest = list->length;
    for (size_t i = 0; i < list->length; i++) {
        Connection* c = connectionOf(&list->data[i]);
        if (!c) continue;
        if (c->lingering) {
            idlest = i;
            break;
        }
        bool idle = !c->input && !c->output && !c->file.valid && !c->requestStarted && !c->inputWaiting &&
                    !c->closeAfterOutput;
        if (idle && (idlest == list->length || c->lastProgress < connectionOf(&list->data[idlest])->lastProgress)) {
            idlest = i;
        }
    }
    if (idlest == list->length) return false;
    closeConnection(loop, &list->data[idlest]);
    return true;
}

// Takes every waiting connection. With the list full and a connection
// waiting, the idlest connection makes room for it when `mayClose` (not
// while another connection's turn holds a pointer into the list); when none
// can, the rest wait for a place and are taken when one is freed.
static void acceptClients(Loop* loop, bool mayClose) {
    SocketList* list = &loop->server.clients;
    loop->accepting = true;
    for (size_t round = 0; round <= list->capacity; round++) {
        size_t before = list->length;
        uint32 accepted = serverAcceptAll(&loop->server);
        for (size_t i = before; i < before + accepted; i++) attachConnection(loop, &list->data[i]);
        loop->acceptDeferred = list->length == list->capacity && connectionWaiting(loop);
        if (!loop->acceptDeferred || !mayClose || !closeIdlest(loop)) break;
    }
    loop->accepting = false;
    publishClientCount(loop);
}

// Sends a 408 for a request whose header section did not arrive in time, as
// far as the socket takes it at once, and closes.
static void timeOutRequest(Loop* loop, Socket* socket, Connection* c) {
    loop->batchLength = 0;
    respondError(loop, c, 408, false, 0);
    socketWrite(socket, loop->batch, loop->batchLength);
    loop->batchLength = 0;
    c->requestStarted = 0;
    finishConnection(loop, socket, c);
}

// Once a second: closes connections idle past the timeout and lingering ones
// past their time, and times out requests still being received past the
// header timeout. From the last client down, since a hang-up moves the later
// entries of the list down one place.
static void sweep(Loop* loop) {
    SocketList* list = &loop->server.clients;
    for (size_t i = list->length; i-- > 0;) {
        if (i >= list->length) continue;  // a close took more than one entry's place
        Socket* socket = &list->data[i];
        Connection* c = connectionOf(socket);
        if (!c) continue;
        bool idle = loop->idleSeconds && loop->now >= c->lastProgress + loop->idleSeconds;
        if ((c->lingering && loop->now >= c->lingerUntil) || idle) {
            closeConnection(loop, socket);
        } else if (!c->lingering && c->requestStarted && !c->output && !c->file.valid &&
                   loop->now >= c->requestStarted + loop->headerSeconds) {
            timeOutRequest(loop, socket, c);
        }
    }
    publishClientCount(loop);
}

static Loop* allLoops;
static int32 loopCount;

// One line on standard output: chunks and places in use, all loops together.
static void printStatus() {
    size_t used = 0, chunks = 0, reserveUsed = 0, reserve = 0, clients = 0, places = 0;
    for (int32 i = 0; i < loopCount; i++) {
        Loop* loop = &allLoops[i];
        used += loop->pool.inUse.load(std::memory_order_relaxed);
        chunks += loop->pool.count;
        reserveUsed += loop->reserve.inUse.load(std::memory_order_relaxed);
        reserve += loop->reserve.count;
        clients += loop->clientCount.load(std::memory_order_relaxed);
        places += loop->maxClients;
    }
    println("http_server: buffers in use %d of %d, output reserve %d of %d, clients %d of %d", (int)used,
            (int)chunks, (int)reserveUsed, (int)reserve, (int)clients, (int)places);
}

// Stops every loop: the others are woken to see the flag.
static void requestStop() {
    stopRequested.store(true);
    for (int32 i = 1; i < loopCount; i++) serverWake(&allLoops[i].server);
}

// SIGINT and SIGTERM stop the server; SIGUSR1 asks for the status line.
static void onSignal(int32 signal) {
    if (signal == SIGUSR1) {
        printStatus();
    } else {
        requestStop();
    }
}

static void runLoop(Loop* loop) {
    // The sweep, once a second, whatever the traffic.
    serverAddTimer(&loop->server, 1000, 1000, nullptr);
    while (!stopRequested.load(std::memory_order_relaxed)) {
        ServerEvent* event = serverGetNextEvent(&loop->server);
        loop->now = getSystemUnixTime();
        if (event->type == ServerEventType_AcceptClient) {
            acceptClients(loop, true);
        } else if (event->type == ServerEventType_ClientMessage) {
            Socket* socket = event->tClientMessage.client;
            Connection* c = connectionOf(socket);
            if (c) {
                c->inputWaiting = true;
                c->peerClosed = c->peerClosed || event->tClientMessage.peerClosed;
            }
            serve(loop, socket);
            publishClientCount(loop);
        } else if (event->type == ServerEventType_ClientWritable) {
            serve(loop, event->tClientWritable.client);
            publishClientCount(loop);
        } else if (event->type == ServerEventType_Timer) {
            sweep(loop);
        } else if (event->type == ServerEventType_Signal) {
            onSignal(event->tSignal.signal);
        }
    }
}

static void* loopThread(void* context) {
    runLoop((Loop*)context);
    return nullptr;
}

// The loop's memory and server. False, with one line on standard error, when
// either cannot be had.
static bool setUpLoop(Loop* loop, int32 port, bool reusePort, size_t chunks) {
    size_t bytes = loop->maxClients * sizeof(Connection) + 2 * CHUNK_SIZE + HTTP_MAX_REQUEST_LINE + 64 + 4096 * 4 +
                   loop->cachedFiles * (sizeof(HttpCachedFile) + 64) + 4096;
    loop->arena = arenaAlloc(bytes);
    // At least one connection's input and output.
    size_t reserved = chunks / 8 > 2 ? chunks / 8 : 2;
    Arena* chunkArena = arenaAlloc((chunks + reserved) * CHUNK_SIZE + 2 * 4096);
    if (!loop->arena || !chunkArena) {
        reportError("http_server: not enough memory for a loop\n");
        return false;
    }
    loop->connections = pushArray(loop->arena, Connection, loop->maxClients);
    loop->readBuffer = (byte*)pushAligned(loop->arena, CHUNK_SIZE, 4096);
    loop->batch = (byte*)pushAligned(loop->arena, CHUNK_SIZE, 4096);
    loop->pathBuffer = (byte*)pushSize(loop->arena, HTTP_MAX_REQUEST_LINE + 64);
    if (!httpFileCacheInit(&loop->files, loop->arena, loop->root, loop->cachedFiles)) {
        reportError("http_server: not enough memory for a loop's file cache\n");
        return false;
    }
    loop->pool.chunks = (byte*)pushAligned(chunkArena, chunks * CHUNK_SIZE, 4096);
    loop->pool.count = chunks;
    loop->reserve.chunks = (byte*)pushAligned(chunkArena, reserved * CHUNK_SIZE, 4096);
    loop->reserve.count = reserved;

    ServerInitInfo info = {};
    info.port = (int16)(uint16)port;  // the int16 carries the port's 16 bits
    info.concurrentClients = (int32)loop->maxClients;
    info.memory = SERVER_MEMORY;
    info.maxEvents = MAX_EVENTS;
    info.reusePort = reusePort;
    info.maxTimers = 1;  // the sweep
    loop->server = serverInit(info);
    serverListen(&loop->server);
    if (!loop->server.listening) {
        printlnTo(StdStream_stderr, "http_server: cannot listen on port %d", port);
        return false;
    }
    loop->now = getSystemUnixTime();
    return true;
}

// A decimal argument within [least, most]; -1 otherwise.
static int32 parseArgument(string text, int32 least, int32 most) {
    Int32Result value = parseDecimalInt32(text, most);
    return value.valid && value.result >= least ? value.result : -1;
}

static void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int orvek_entry(Arena* arena, StringList args) {
    int32 port = DEFAULT_PORT, threads = 1, idle = DEFAULT_IDLE_SECONDS, header = DEFAULT_HEADER_SECONDS;
    int32 chunks = DEFAULT_CHUNKS_PER_LOOP, clients = DEFAULT_CLIENTS_PER_LOOP, cachedFiles = DEFAULT_CACHED_FILES;
    string dir = {};
    bool ok = true;
    struct Option {
        const char* name;
        int32* value;
        int32 least, most;
    };
    const Option options[] = {
        {"--port", &port, 0, 65535},
        {"--threads", &threads, 1, MAX_THREADS},
        {"--idle-timeout", &idle, 0, 86400 * 365},
        {"--header-timeout", &header, 1, 86400},
        {"--buffers", &chunks, 1, MAX_CHUNKS_PER_LOOP},
        {"--max-clients", &clients, 1, MAX_CLIENTS_PER_LOOP},
        {"--file-cache", &cachedFiles, 0, MAX_CACHED_FILES},
    };
    for (size_t i = 0; i < args.length && ok; i++) {
        string a = args.data[i];
        const Option* option = nullptr;
        for (const Option& o : options) {
            if (strEql(a, string{(char*)o.name, calcStringLen(o.name)})) option = &o;
        }
        if (option && i + 1 < args.length) {
            *option->value = parseArgument(args.data[++i], option->least, option->most);
            ok = *option->value >= 0;
        } else if (!option && dir.length == 0 && a.length > 0 && a.str[0] != '-') {
            dir = a;
        } else {
            ok = false;
        }
    }
    if (!ok || dir.length == 0) {
        reportError("usage: http_server [--port P] [--threads N] [--idle-timeout S] [--header-timeout H] "
                    "[--buffers B] [--max-clients C] [--file-cache F] DIR   (P 0 to 65535, 0 picks one; N 1 to 64; "
                    "S seconds, 0 = never; H 1 or more seconds; B chunks and C clients per loop, 1 or more; F open "
                    "files per loop, 0 = none)\n");
        return 2;
    }
    OS_File root = os_openDirectory(dir);
    if (!root.valid) {
        printlnTo(StdStream_stderr, "http_server: cannot open directory %S: %s", dir, strerror(root.error));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    // The cached files hold descriptors: at most a quarter of what the
    // process may open, so that clients keep the rest.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        rlim_t most = limit.rlim_cur / 4 / (rlim_t)threads;
        if ((rlim_t)cachedFiles > most) cachedFiles = (int32)most;
    }

    // Records with atomics: made in place, zero-filled.
    Loop* loops = pushArrayZero(arena, Loop, (size_t)threads);
    allLoops = loops;
    loopCount = threads;
    for (int32 i = 0; i < threads; i++) {
        loops[i].root = root;
        loops[i].idleSeconds = (UnixTimestamp)idle;
        loops[i].headerSeconds = (UnixTimestamp)header;
        loops[i].maxClients = (size_t)clients;
        loops[i].cachedFiles = (size_t)cachedFiles;
        // The first loop may be given port 0; the others join the port it got.
        int32 loopPort = i == 0 ? port : (int32)serverBoundPort(&loops[0].server);
        if (!setUpLoop(&loops[i], loopPort, threads > 1, (size_t)chunks)) return 1;
    }
    // Before any other thread starts, so that every thread blocks them and the
    // first loop alone receives them as events.
    Server* first = &loops[0].server;
    if (!serverWatchSignal(first, SIGINT) || !serverWatchSignal(first, SIGTERM) || !serverWatchSignal(first, SIGUSR1)) {
        reportError("http_server: cannot watch the signals\n");
        return 1;
    }
    println("http_server: listening on [::]:%d, serving %S with %d thread%s", (int)serverBoundPort(&loops[0].server),
            dir, threads, threads == 1 ? "" : "s");

    for (int32 i = 1; i < threads; i++) {
        loops[i].thread = os_createThread(loopThread, &loops[i]);
        if (loops[i].thread.id == 0) {
            reportError("http_server: cannot start a thread\n");
            requestStop();
            break;
        }
    }
    runLoop(&loops[0]);
    for (int32 i = 1; i < threads; i++) {
        if (loops[i].thread.id) os_joinThread(loops[i].thread);
    }
    for (int32 i = 0; i < threads; i++) {
        serverClose(&loops[i].server);
        SocketList* list = &loops[i].server.clients;
        for (size_t j = 0; j < list->length; j++) socketClose(&list->data[j]);
        httpFileCacheClear(&loops[i].files);
    }
    os_closeFile(root);
    return 0;
}
