// http_server: a static file server over HTTP/1.1 (and 1.0) on orveklib's
// event-driven server.
//
//   http_server [--port P] [--threads N] [--idle-timeout S] [--header-timeout H]
//               [--buffers B] [--max-clients C] [--list] [--access-log FILE|-]
//               [--header 'Name: value']... [--tls-cert FILE --tls-key FILE] [--file-cache F] DIR
//
// GET and HEAD of the regular files under DIR (index.html for a directory;
// with --list, a directory without one gets a page of its entries, else 403),
// with entity tags and Last-Modified for revalidation (304), byte ranges (one,
// or several as multipart/byteranges), FILE.br or FILE.gz beside FILE when the
// request's Accept-Encoding prefers it, content types from /etc/mime.types,
// keep-alive and pipelining; an answer that leaves the request framing intact
// (404, 403, 405, 416, 304, ...) keeps the connection. --access-log writes a
// combined-format line per response to FILE or standard output (-), never
// waiting on it: a line that cannot be written is dropped and counted.
// --header adds a line to every success and redirect. --tls-cert and
// --tls-key (PEM) serve HTTPS instead (TLS 1.2 and 1.3). P 0 lets the system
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
// SIGINT or SIGTERM ends it with status 0; SIGUSR1 prints one line: the chunks
// and client places in use, and how the turns so far have ended, all loops
// together.
//
// One turn per event. A client's turn sends what it owes first, in order (the
// unsent rest of earlier responses, then the file being streamed), then takes
// the complete requests it has sent, answering each into a batch that goes out
// in one send, then reads more. Nothing waits: output the kernel does not take
// waits for a writable event, and a client with more input than its turn's
// budget is put back in line behind the others. Every turn ends in one of the
// ways a TurnEnd names, through endTurn, which counts them.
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
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>

#include "http/access_log.h"
#include "http/answer.h"
#include "http/extra_headers.h"
#include "http/file_cache.h"
#include "http/log_buffer.h"
#include "http/mime.h"
#include "http/protocol.h"
#include "orveklib/core.h"
#include "orveklib/os.h"
#ifdef ORVEK_HTTP_TLS
#include "http/tls.h"
#endif

// --backend epoll|io_uring: the server's kernel interface (read with socketRead on either).
static orvek::ServerBackend backendAsked = orvek::ServerBackend_Epoll;

static const orvek::int32 DEFAULT_PORT = 8080;
static const orvek::int32 DEFAULT_IDLE_SECONDS = 30;
static const orvek::int32 DEFAULT_HEADER_SECONDS = 10;
static const orvek::int32 MAX_THREADS = 64;
static const orvek::int32 DEFAULT_CLIENTS_PER_LOOP = 10000;
static const orvek::int32 MAX_CLIENTS_PER_LOOP = 1000000;
// Reports per wait. A wait's reports are taken last first, so a long batch
// of large answers makes the earliest requests in it wait longest; short
// batches keep the answers close to the order the requests came in (the
// 1 MiB rows' p99), for one more wait per 16 events.
static const orvek::int32 MAX_EVENTS = 16;
static const orvek::int64 SERVER_MEMORY = 256ll * 1024 * 1024;
static const size_t CHUNK_SIZE = 64 * 1024;
static const orvek::int32 DEFAULT_CHUNKS_PER_LOOP = 4096;
static const orvek::int32 MAX_CHUNKS_PER_LOOP = 65536;
static const orvek::int32 DEFAULT_CACHED_FILES = 1024;
static const orvek::int32 MAX_CACHED_FILES = 65536;
// Room kept in the batch for one head: its fixed lines and a Location that
// holds a path of up to a whole request line, every byte percent-encoded.
static const size_t LOCATION_MAX = 3 * HTTP_MAX_REQUEST_LINE + 2;
// The --header lines together, at most.
static const size_t EXTRA_HEADERS_MAX = 4096;
static const size_t HEAD_RESERVE = LOCATION_MAX + EXTRA_HEADERS_MAX + 1024;
// The access log's buffer per loop.
static const size_t LOG_BUFFER = 64 * 1024;
// Room for the answers' temporaries per loop (a listing page at most).
static const size_t ANSWER_MEMORY = 64ull * 1024 * 1024;
// HTTPS: the file bytes one encrypted write takes: one TLS record, so that a
// write the socket does not take at once costs one record's read again.
static const size_t TLS_FILE_PIECE = 16 * 1024;
// Bodies up to this size are read into the batch beside their head (one send
// for both); larger ones stream with sendfile.
static const orvek::uint64 INLINE_BODY_MAX = 16 * 1024;
// Per turn: bytes read, bytes sent from a file, requests answered. Past any
// of them the client goes back in line.
static const size_t READ_BUDGET = 64 * 1024;
static const orvek::uint64 SEND_BUDGET = 1024 * 1024;
static const orvek::int32 REQUEST_BUDGET = 64;
// How long a connection being closed after a refusal keeps reading (and
// dropping) what the client still sends, so that its unread bytes do not turn
// the close into a reset that could destroy the response in flight.
static const orvek::UnixTimestamp LINGER_SECONDS = 2;

static_assert(CHUNK_SIZE > HTTP_MAX_REQUEST_BYTES, "a chunk holds the largest request still being received");
static_assert(CHUNK_SIZE > HEAD_RESERVE + INLINE_BODY_MAX, "the batch holds a head and an inline body");

// How a turn ends. Each is one policy of the loop, and the status line counts
// them, so that the policy can be seen from outside.
enum TurnEnd {
    TurnEnd_AwaitInput,     // nothing to do until the client sends more
    TurnEnd_AwaitWritable,  // owed output waits until the kernel takes more
    TurnEnd_PutBack,        // a budget of the turn is spent: back in line behind the others
    TurnEnd_Finish,         // all is out and the connection ends: sending side shut, lingering
    TurnEnd_Close,          // closed at once: a failed send or read, or the peer gone
    TurnEnd_Count,
};

// One connection's state, pointed at by its Socket's userData.
struct Connection {
    Connection* nextFree;
    orvek::byte* input;  // chunk with a partial request (or pipelined requests), or null
    size_t inputLength;
    orvek::byte* output;  // chunk with owed response bytes [outputStart, outputEnd), or null
    size_t outputStart;
    size_t outputEnd;
    orvek::OS_File file;                  // the body being streamed, if valid (fileRef's file)
    HttpFileRef fileRef;                  // where it came from: given back to the cache when done
    orvek::uint64 fileOffset;             // next byte to send
    orvek::uint64 fileEnd;                // one past the last byte to send
    orvek::UnixTimestamp lastProgress;    // accept, a completed request, or output taken
    orvek::UnixTimestamp requestStarted;  // when the request being received was first seen; 0: none
    orvek::UnixTimestamp lingerUntil;
    bool inputWaiting;      // the socket may hold unread input
    bool peerClosed;        // the peer has ended its side (reported or read)
    bool closeAfterOutput;  // close once everything owed is out
    bool lingering;         // sending side shut: reading and dropping until end of stream
    bool watchingWritable;
    orvek::byte* plan;       // chunk holding a Plan while an answer streams and more follows, or null
    struct TlsSession* tls;  // HTTPS: the connection's session
};

// The access-log line of an answer still streaming, written once it is out.
struct PendingLog {
    orvek::int32 status;
    orvek::UnixTimestamp time;
    orvek::uint64 sent;  // body bytes handed to the kernel so far
    size_t clientLength, lineLength, refererLength, agentLength;
    char client[INET6_ADDRSTRLEN];
    char line[HTTP_LOG_FIELD_MAX];
    char referer[HTTP_LOG_FIELD_MAX];
    char agent[HTTP_LOG_FIELD_MAX];
};

// The rest of an answer whose body streams: the pieces after the span being
// sent (part heads and spans of a multipart body), kept in a chunk.
struct Plan {
    size_t next;
    size_t count;
    HttpPiece pieces[HTTP_MAX_PIECES];
    orvek::byte text[HTTP_ANSWER_TEXT];
    bool logging;
    PendingLog log;
};
static_assert(sizeof(Plan) <= CHUNK_SIZE, "a plan fits in a chunk");

// A set of chunks: a free list in front of the never-used rest.
struct ChunkPool {
    orvek::byte* chunks;
    size_t count;
    orvek::byte* free;          // each free chunk's first bytes point at the next
    size_t touched;             // chunks handed out at least once, from the start
    std::atomic<size_t> inUse;  // read by the status line of any loop
};

struct Loop {
    orvek::Server server;
    orvek::OS_File root;
    size_t cachedFiles;  // the open-file cache's capacity; 0: off
    HttpFileCache files;
    orvek::UnixTimestamp idleSeconds;
    orvek::UnixTimestamp headerSeconds;
    size_t maxClients;
    Connection* connections;  // maxClients records, touched only as they are first used
    size_t connectionsUsed;
    Connection* freeConnections;
    ChunkPool pool;                            // for partial requests and unsent output
    ChunkPool reserve;                         // for unsent output only, once `pool` is used up
    orvek::UnixTimestamp noStaleHolderBefore;  // no holder can be past the header timeout before then
    bool accepting;                            // in acceptClients: a close does not accept again
    std::atomic<size_t> clientCount;           // clients listed, for the status line
    orvek::byte* readBuffer;                   // CHUNK_SIZE: a turn's input, when the connection has no chunk
    orvek::byte* batch;                        // CHUNK_SIZE: a turn's responses before they are sent
    size_t batchLength;
    orvek::byte* pathBuffer;  // HTTP_MAX_REQUEST_LINE + 16: the decoded path, "/index.html" appended
    orvek::Arena* arena;
    orvek::UnixTimestamp now;
    char date[32];  // Date for `dateSecond`
    orvek::UnixTimestamp dateSecond;
    bool acceptDeferred;
    orvek::OS_Thread thread;
    std::atomic<orvek::uint64> turnEnds[TurnEnd_Count];  // by TurnEnd, for the status line
    const HttpSite* site;
    HttpAnswerContext context;  // its text and arena are the loop's own
    HttpDateCache modified;     // Last-Modified
    HttpAnswer answer;
    bool logging;              // an access log is written
    orvek::Writer logFile;     // to a file, through the library's appending writer
    HttpLogBuffer logStream;   // to standard output, never waiting
    orvek::uint64 logDropped;  // lines the file writer could not take
    struct TlsContext* tls;    // HTTPS: the shared context; null for HTTP
    orvek::byte* tlsBuffer;    // TLS_FILE_PIECE: file bytes on their way to encryption
};

// Set by the first loop, which receives the stop signals, and seen by the
// others when it wakes them.
static std::atomic<bool> stopRequested{false};
static std::atomic<bool> logDropReported{false};
static std::atomic<bool> tlsPathReported{false};

static void reportError(const char* text) {
    orvek::os_writeConsole(orvek::StdStream_stderr, orvek::string{(char*)text, orvek::calcStringLen(text)});
}

// ---------------------------------------------------------------------------
// Chunks and connection records

static orvek::byte* takeFrom(ChunkPool* pool) {
    orvek::byte* chunk = pool->free;
    if (chunk) {
        memcpy(&pool->free, chunk, sizeof(orvek::byte*));
    } else if (pool->touched < pool->count) {
        chunk = pool->chunks + pool->touched++ * CHUNK_SIZE;
    } else {
        return nullptr;
    }
    pool->inUse.store(pool->inUse.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return chunk;
}

static bool owns(const ChunkPool* pool, const orvek::byte* chunk) {
    return chunk >= pool->chunks && chunk < pool->chunks + pool->count * CHUNK_SIZE;
}

static void giveChunk(Loop* loop, orvek::byte* chunk) {
    if (!chunk) return;
    ChunkPool* pool = owns(&loop->pool, chunk) ? &loop->pool : &loop->reserve;
    memcpy(chunk, &pool->free, sizeof(orvek::byte*));
    pool->free = chunk;
    pool->inUse.store(pool->inUse.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
}

static void acceptClients(Loop* loop, bool mayClose);
static void closeConnection(Loop* loop, orvek::Socket* socket);
static void writeLog(Loop* loop, const HttpLogFields* fields);

// ---------------------------------------------------------------------------
// The connection's bytes, in the clear or through its TLS session: each as
// the socket call it stands for (a count, 0 at the end of the stream, -1 with
// errno; EAGAIN when nothing can move now).

#ifdef ORVEK_HTTP_TLS
static orvek::int64 tlsOutcome(TlsResult result, size_t count) {
    switch (result) {
        case Tls_Done: return (orvek::int64)count;
        case Tls_WantRead:
        case Tls_WantWrite: errno = EAGAIN; return -1;
        case Tls_Closed: return 0;
        default: errno = EPROTO; return -1;
    }
}
#endif

static orvek::int64 readFrom(orvek::Socket* socket, Connection* c, orvek::byte* dest, size_t room) {
#ifdef ORVEK_HTTP_TLS
    if (c->tls) {
        size_t n = 0;
        TlsResult r = tlsRead(c->tls, dest, room, &n);
        return tlsOutcome(r, n);
    }
#endif
    (void)c;
    return orvek::socketRead(socket, dest, room);
}

static orvek::int64 writeTo(orvek::Socket* socket, Connection* c, orvek::byte* source, size_t length) {
#ifdef ORVEK_HTTP_TLS
    if (c->tls) {
        size_t n = 0;
        TlsResult result = tlsWrite(c->tls, source, length, &n);
        orvek::int64 r = tlsOutcome(result, n);
        if (r == 0) {
            errno = EPIPE;  // a write that ends the session ends the connection
            return -1;
        }
        return r;
    }
#endif
    (void)c;
    return orvek::socketWrite(socket, source, length);
}

static orvek::int64 sendFileTo(Loop* loop, orvek::Socket* socket, Connection* c, orvek::uint64 offset,
                               orvek::uint64 count) {
#ifdef ORVEK_HTTP_TLS
    if (c->tls) {
        size_t n = 0;
        TlsResult r = tlsSendFile(c->tls, c->file.descriptor, offset, count, loop->tlsBuffer, TLS_FILE_PIECE, &n);
        if (r == Tls_Closed) {
            errno = EPIPE;
            return -1;
        }
        return tlsOutcome(r, n);
    }
#endif
    (void)loop;
    return orvek::os_sendFile(socket, c->file, offset, count);
}

// Ends the connection's TLS session (its close_notify goes out, not waited on).
static void endTls(Connection* c) {
#ifdef ORVEK_HTTP_TLS
    tlsEndSession(c->tls);
#endif
    c->tls = nullptr;
}

// ---------------------------------------------------------------------------
// The access log

// The peer's address as text, "127.0.0.1" for an IPv4-mapped one.
static size_t peerText(orvek::Socket* socket, char* out, size_t capacity) {
    sockaddr_in6 address = {};
    socklen_t length = sizeof address;
    out[0] = 0;
    if (getpeername(orvek::socketDescriptor(socket), (sockaddr*)&address, &length) != 0) return 0;
    if (address.sin6_family == AF_INET6) {
        if (IN6_IS_ADDR_V4MAPPED(&address.sin6_addr)) {
            inet_ntop(AF_INET, &address.sin6_addr.s6_addr[12], out, (socklen_t)capacity);
        } else {
            inet_ntop(AF_INET6, &address.sin6_addr, out, (socklen_t)capacity);
        }
    } else if (address.sin6_family == AF_INET) {
        inet_ntop(AF_INET, &((sockaddr_in*)&address)->sin_addr, out, (socklen_t)capacity);
    }
    return orvek::calcStringLen(out);
}

// Copies at most `capacity` bytes of `s` to `out`; the length copied.
static size_t keep(char* out, size_t capacity, orvek::string s) {
    size_t n = s.length < capacity ? s.length : capacity;
    if (n) memcpy(out, s.str, n);
    return n;
}

static void logAnswer(Loop* loop, orvek::Socket* socket, const HttpRequest* request, orvek::int32 status,
                      orvek::uint64 bytes) {
    if (!loop->logging) return;
    char client[INET6_ADDRSTRLEN];
    size_t clientLength = peerText(socket, client, sizeof client);
    HttpLogFields f = {orvek::string{client, clientLength},
                       loop->now,
                       request->line,
                       status,
                       bytes,
                       request->referer,
                       request->userAgent};
    writeLog(loop, &f);
}

// The pending line of a plan, with the bytes sent so far.
static void logPending(Loop* loop, Plan* plan) {
    if (!plan->logging) return;
    PendingLog* p = &plan->log;
    HttpLogFields f = {orvek::string{p->client, p->clientLength},
                       p->time,
                       orvek::string{p->line, p->lineLength},
                       p->status,
                       p->sent,
                       orvek::string{p->referer, p->refererLength},
                       orvek::string{p->agent, p->agentLength}};
    writeLog(loop, &f);
    plan->logging = false;
}

static void noteLogDropped(const char* why) {
    if (logDropReported.exchange(true)) return;
    orvek::printlnTo(orvek::StdStream_stderr,
                     "http_server: access log: a line could not be written (%s); such lines are dropped and counted",
                     why);
}

static void writeLog(Loop* loop, const HttpLogFields* fields) {
    if (loop->logFile.valid) {
        orvek::byte line[HTTP_LOG_LINE_MAX];
        size_t n = httpFormatLogLine(line, sizeof line, fields);
        if (n == 0 || !orvek::writerWriteStr(&loop->logFile, orvek::string{line, n})) {
            loop->logDropped++;
            noteLogDropped(strerror(loop->logFile.error ? loop->logFile.error : EIO));
        }
    } else if (!httpLogAdd(&loop->logStream, fields)) {
        noteLogDropped(loop->logStream.failed ? strerror(loop->logStream.error) : "the reader is behind");
    }
}

static void flushLog(Loop* loop) {
    if (!loop->logging) return;
    if (loop->logFile.valid) {
        if (!orvek::writerFlush(&loop->logFile)) noteLogDropped(strerror(loop->logFile.error));
    } else if (!httpLogFlush(&loop->logStream)) {
        noteLogDropped(strerror(loop->logStream.error));
    }
}

static Connection* connectionOf(orvek::Socket* socket) {
    return (Connection*)socket->userData;
}

// The streamed file is done with: back to the cache (or closed).
static void endFile(Loop* loop, Connection* c) {
    httpFileCacheRelease(&loop->files, &c->fileRef);
    c->file = orvek::OS_File{-1, false, 0};
}

// Takes the client off the server's books, closes it and gives its state back.
static void closeConnection(Loop* loop, orvek::Socket* socket) {
    Connection* c = connectionOf(socket);
    orvek::Socket copy = *socket;  // the hang-up reuses the slot
    if (c) endTls(c);              // its close_notify, while the descriptor is open
    bool removed = orvek::serverHangupClient(&loop->server, socket);
    orvek::socketClose(&copy);
    // A removal cannot fail for a listed, open client; if one ever did, the
    // record stays with the entry that is still listed.
    if (!c || !removed) return;
    endFile(loop, c);
    if (c->plan) logPending(loop, (Plan*)c->plan);
    giveChunk(loop, c->plan);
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

static void watchWritable(Loop* loop, orvek::Socket* socket, Connection* c, bool on) {
    if (c->watchingWritable == on) return;
    if (orvek::serverWatchWritable(&loop->server, socket, on)) c->watchingWritable = on;
}

// Reads and drops what a connection being closed still sends; closes it at
// the end of the stream or on failure.
static void drainLingering(Loop* loop, orvek::Socket* socket) {
    for (;;) {
        orvek::int64 got =
            orvek::socketRead(socket, loop->readBuffer, CHUNK_SIZE);  // in the clear: the session has ended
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
static void finishConnection(Loop* loop, orvek::Socket* socket, Connection* c) {
    endTls(c);
    orvek::socketShutdownWrite(socket);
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

static orvek::string dateNow(Loop* loop) {
    if (loop->dateSecond != loop->now || loop->date[0] == 0) {
        size_t n = httpWriteDate(loop->date, loop->now);
        loop->date[n] = 0;
        loop->dateSecond = loop->now;
    }
    return orvek::string{loop->date, orvek::calcStringLen(loop->date)};
}

static orvek::byte* takeChunk(Loop* loop, orvek::Socket** socket, bool forOutput);

// Moves an answer's plan on: part heads into the batch, up to the next span of
// the file, which becomes the one being sent. Nothing moves while the batch has
// no room for the next head.
static void advancePlan(Loop* loop, Connection* c) {
    Plan* plan = (Plan*)c->plan;
    while (plan && plan->next < plan->count) {
        HttpPiece* p = &plan->pieces[plan->next];
        if (p->kind == HttpPiece_File) {
            c->fileOffset = p->offset;
            c->fileEnd = p->offset + p->length;
            plan->next++;
            return;
        }
        if (CHUNK_SIZE - loop->batchLength < p->length) return;
        memcpy(loop->batch + loop->batchLength, p->bytes, p->length);
        loop->batchLength += p->length;
        plan->log.sent += p->length;
        plan->next++;
    }
}

// Whether the plan still has pieces to go.
static bool planContinues(const Connection* c) {
    const Plan* plan = (const Plan*)c->plan;
    return plan && plan->next < plan->count;
}

// The streamed answer is out: its file closed, its line logged.
static void finishStream(Loop* loop, Connection* c) {
    endFile(loop, c);
    if (c->plan) {
        logPending(loop, (Plan*)c->plan);
        giveChunk(loop, c->plan);
        c->plan = nullptr;
    }
}

// Answers one parsed request into the batch: the head, and as much of the
// body as goes beside it (part heads, and file spans up to INLINE_BODY_MAX);
// the rest is left to stream from the connection's file, with a plan for what
// follows the first span.
static void respond(Loop* loop, orvek::Socket** socket, Connection* c, const HttpRequest* request) {
    HttpAnswer* a = &loop->answer;
    loop->context.date = dateNow(loop);
    loop->context.now = loop->now;
    if (!httpAnswer(loop->site, &loop->context, request, loop->batch + loop->batchLength,
                    CHUNK_SIZE - loop->batchLength, a)) {
        c->closeAfterOutput = true;  // the room kept for a head makes this unreachable
        return;
    }
    loop->batchLength += a->headLength;
    c->closeAfterOutput = !a->keepAlive;
    orvek::uint64 inlined = 0;
    size_t i = 0;
    for (; i < a->pieceCount; i++) {
        const HttpPiece* p = &a->pieces[i];
        size_t room = CHUNK_SIZE - loop->batchLength;
        if (p->length > room || (p->kind == HttpPiece_File && p->length > INLINE_BODY_MAX)) break;
        if (p->kind == HttpPiece_Bytes) {
            memcpy(loop->batch + loop->batchLength, p->bytes, p->length);
        } else {
            orvek::int64 got =
                p->length ? orvek::os_readFileAt(a->file, loop->batch + loop->batchLength, p->length, p->offset) : 0;
            if (got < 0) got = 0;
            if ((orvek::uint64)got < p->length) {
                // A file that shrank since its status cannot fill the
                // promised length: the cache looks at it anew.
                httpFileCacheDrop(&loop->files, &a->fileRef);
                loop->batchLength += (size_t)got;
                inlined += (orvek::uint64)got;
                c->closeAfterOutput = true;
                i = a->pieceCount;
                break;
            }
        }
        loop->batchLength += p->length;
        inlined += p->length;
    }
    if (i == a->pieceCount) {
        httpFileCacheRelease(&loop->files, &a->fileRef);
        logAnswer(loop, *socket, request, a->status, inlined);
        return;
    }

    // The rest streams. A plan keeps what follows the first span, and the
    // log line until the last byte is out.
    bool more = i + 1 < a->pieceCount || a->pieces[i].kind == HttpPiece_Bytes;
    Plan* plan = more || loop->logging ? (Plan*)takeChunk(loop, socket, true) : nullptr;
    if (!plan && more) {
        // Nowhere to keep the rest: what is in the batch goes, then the connection ends.
        httpFileCacheRelease(&loop->files, &a->fileRef);
        c->closeAfterOutput = true;
        logAnswer(loop, *socket, request, a->status, inlined);
        return;
    }
    if (!plan) logAnswer(loop, *socket, request, a->status, a->bodyLength);  // the whole promised body
    c->file = a->file;
    c->fileRef = a->fileRef;
    c->fileOffset = c->fileEnd = 0;
    if (plan) {
        plan->next = 0;
        plan->count = a->pieceCount - i;
        memcpy(plan->text, loop->context.text, HTTP_ANSWER_TEXT);
        for (size_t k = 0; k < plan->count; k++) {
            HttpPiece piece = a->pieces[i + k];
            if (piece.kind == HttpPiece_Bytes) piece.bytes = plan->text + (piece.bytes - loop->context.text);
            plan->pieces[k] = piece;
        }
        plan->logging = loop->logging;
        if (plan->logging) {
            PendingLog* p = &plan->log;
            p->status = a->status;
            p->time = loop->now;
            p->sent = inlined;
            p->clientLength = peerText(*socket, p->client, sizeof p->client);
            p->lineLength = keep(p->line, sizeof p->line, request->line);
            p->refererLength = keep(p->referer, sizeof p->referer, request->referer);
            p->agentLength = keep(p->agent, sizeof p->agent, request->userAgent);
        }
        c->plan = (orvek::byte*)plan;
        advancePlan(loop, c);
    } else {
        c->fileOffset = a->pieces[i].offset;
        c->fileEnd = a->pieces[i].offset + a->pieces[i].length;
    }
}

// An answer of the server's own making (503, 408): the request that was not
// to be had, refused with `status`, and the connection closes after it.
static void respondStatus(Loop* loop, orvek::Socket** socket, Connection* c, orvek::int32 status) {
    HttpRequest refused = {};
    refused.complete = true;
    refused.status = status;
    respond(loop, socket, c, &refused);
    c->closeAfterOutput = true;
}

// ---------------------------------------------------------------------------
// Memory under pressure

// Since when a connection has held a chunk its client owes progress on: a
// partial request (since its first byte was seen) or output not taken (since
// output was last taken, or a request completed). 0: it holds none such.
static orvek::UnixTimestamp holdingSince(const Loop* loop, const Connection* c, bool mainPoolOnly) {
    if (!c || c->lingering) return 0;
    orvek::UnixTimestamp since = 0;
    bool inputCounts = c->input && (!mainPoolOnly || owns(&loop->pool, c->input));
    bool outputCounts = (c->output && (!mainPoolOnly || owns(&loop->pool, c->output))) ||
                        (c->plan && (!mainPoolOnly || owns(&loop->pool, c->plan)));
    if (inputCounts && c->requestStarted) since = c->requestStarted;
    if (outputCounts && (since == 0 || c->lastProgress < since)) since = c->lastProgress;
    return since;
}

// Closes the holder that has held longest past the header timeout, other than
// the connection of `*current`, which is kept pointing at its own record
// (a hang-up moves later entries down). False when none is that old; until
// the earliest time one could be, the search is not repeated.
static bool closeStaleHolder(Loop* loop, orvek::Socket** current, bool mainPoolOnly) {
    if (loop->now < loop->noStaleHolderBefore) return false;
    orvek::SocketList* list = &loop->server.clients;
    Connection* keep = connectionOf(*current);
    size_t oldest = list->length;
    orvek::UnixTimestamp oldestSince = 0;
    orvek::UnixTimestamp soonest = loop->now + loop->headerSeconds;
    for (size_t i = 0; i < list->length; i++) {
        Connection* c = connectionOf(&list->data[i]);
        orvek::UnixTimestamp since = holdingSince(loop, c, mainPoolOnly);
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
static orvek::byte* takeChunk(Loop* loop, orvek::Socket** socket, bool forOutput) {
    for (;;) {
        orvek::byte* chunk = takeFrom(&loop->pool);
        if (!chunk && forOutput) chunk = takeFrom(&loop->reserve);
        if (chunk) return chunk;
        if (!closeStaleHolder(loop, socket, !forOutput)) return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Sending

enum SendState { Send_Done, Send_Blocked, Send_Failed };

// Sends the connection's owed chunk.
static SendState sendOwed(Loop* loop, orvek::Socket* socket, Connection* c) {
    while (c->output) {
        orvek::int64 sent = writeTo(socket, c, c->output + c->outputStart, c->outputEnd - c->outputStart);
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
static SendState sendBatch(Loop* loop, orvek::Socket** socket, Connection* c) {
    size_t at = 0;
    while (at < loop->batchLength) {
        orvek::int64 sent = writeTo(*socket, c, loop->batch + at, loop->batchLength - at);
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
// Streams the connection's file, at most SEND_BUDGET bytes this turn. Where
// a span ends and the plan puts a part head in the batch, it stops, so that
// the head goes out before the next span.
static SendState sendFile(Loop* loop, orvek::Socket* socket, Connection* c, orvek::uint64* budget) {
    while (c->file.valid && *budget > 0) {
        orvek::uint64 want = c->fileEnd - c->fileOffset;
        if (want > *budget) want = *budget;
        orvek::int64 sent = want ? sendFileTo(loop, socket, c, c->fileOffset, want) : 0;
        if (sent < 0) return wouldBlock() ? Send_Blocked : Send_Failed;
        if (sent == 0 && want > 0) {
            // The file ended early: the promised length cannot be kept, and
            // the cache looks at the file anew.
            httpFileCacheDrop(&loop->files, &c->fileRef);
            c->closeAfterOutput = true;
            c->fileOffset = c->fileEnd;
            if (c->plan) ((Plan*)c->plan)->next = ((Plan*)c->plan)->count;
        }
        c->fileOffset += (orvek::uint64)sent;
        *budget -= (orvek::uint64)sent;
        if (c->plan) ((Plan*)c->plan)->log.sent += (orvek::uint64)sent;
        if (sent > 0) c->lastProgress = loop->now;
        if (c->fileOffset >= c->fileEnd) {
            if (planContinues(c)) {
                advancePlan(loop, c);
                if (loop->batchLength) return Send_Done;
                continue;
            }
            finishStream(loop, c);
        }
    }
    return Send_Done;
}

// ---------------------------------------------------------------------------
// A client's turn

// Keeps the turn's unparsed input for the next turn: in the connection's own
// chunk, which it may already be. False when it needs a chunk and none can be had.
static bool keepInput(Loop* loop, orvek::Socket** socket, Connection* c, orvek::string input) {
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
static void refuseForMemory(Loop* loop, orvek::Socket* socket, Connection* c) {
    if (c->output || c->file.valid) return closeConnection(loop, socket);
    c->inputLength = 0;
    loop->batchLength = 0;
    respondStatus(loop, &socket, c, 503);
    SendState state = sendBatch(loop, &socket, c);
    if (state == Send_Failed) return closeConnection(loop, socket);
    if (state == Send_Blocked) return watchWritable(loop, socket, c, true);
    finishConnection(loop, socket, c);
}

// Ends the turn the way `end` names, and counts it.
static void endTurn(Loop* loop, orvek::Socket* socket, Connection* c, TurnEnd end) {
    std::atomic<orvek::uint64>* count = &loop->turnEnds[end];
    count->store(count->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    switch (end) {
        case TurnEnd_AwaitInput: return;
        case TurnEnd_AwaitWritable: return watchWritable(loop, socket, c, true);
        case TurnEnd_PutBack:
            watchWritable(loop, socket, c, false);
            orvek::serverRequeueClient(&loop->server, socket);
            return;
        case TurnEnd_Finish: return finishConnection(loop, socket, c);
        case TurnEnd_Close: return closeConnection(loop, socket);
        case TurnEnd_Count: return;
    }
}
#ifdef ORVEK_HTTP_TLS
// Takes an HTTPS connection's handshake as far as it goes; true once it is done.
static bool shakeHands(Loop* loop, orvek::Socket* socket, Connection* c) {
    if (tlsHandshakeDone(c->tls)) return true;
    TlsResult r = tlsHandshake(c->tls);
    if (r == Tls_WantRead || r == Tls_WantWrite) {
        watchWritable(loop, socket, c, r == Tls_WantWrite);
        return false;
    }
    if (r != Tls_Done) {
        closeConnection(loop, socket);
        return false;
    }
    if (!tlsPathReported.exchange(true)) {
        orvek::println(
            "http_server: TLS: %s, file bodies %s", tlsVersionName(c->tls),
            tlsKernelSends(c->tls) ? "sent by the kernel's TLS (sendfile)" : "encrypted here (no kernel TLS)");
    }
    c->lastProgress = loop->now;
    c->inputWaiting = true;  // a request may have come with the last handshake bytes
    return true;
}
#endif

static void serve(Loop* loop, orvek::Socket* socket) {
    Connection* c = connectionOf(socket);
    if (!c) return;
    if (c->lingering) return drainLingering(loop, socket);
#ifdef ORVEK_HTTP_TLS
    if (c->tls && !shakeHands(loop, socket, c)) return;
#endif

    orvek::string input = {c->input ? c->input : loop->readBuffer, c->inputLength};
    size_t readThisTurn = 0;
    orvek::uint64 sendBudget = SEND_BUDGET;
    orvek::int32 requests = 0;
    for (;;) {
        // What is owed goes first: the rest of earlier responses, then the file.
        SendState state = sendOwed(loop, socket, c);
        if (state == Send_Done && !c->file.valid && !c->closeAfterOutput && requests < REQUEST_BUDGET &&
            CHUNK_SIZE - loop->batchLength >= HEAD_RESERVE + INLINE_BODY_MAX) {
            HttpRequest request = httpParseRequest(input, (orvek::byte*)loop->pathBuffer, HTTP_MAX_REQUEST_LINE);
            if (request.complete) {
                respond(loop, &socket, c, &request);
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
            if (state == Send_Done && loop->batchLength) continue;  // a part head, or the end of the body
            if (state == Send_Done && c->file.valid) {
                // Its share of this turn is spent: back in line behind the others.
                if (!keepInput(loop, &socket, c, input)) return refuseForMemory(loop, socket, c);
                return endTurn(loop, socket, c, TurnEnd_PutBack);
            }
        }
        if (state == Send_Failed) return endTurn(loop, socket, c, TurnEnd_Close);
        if (state == Send_Blocked) {
            if (!keepInput(loop, &socket, c, input)) return refuseForMemory(loop, socket, c);
            return endTurn(loop, socket, c, TurnEnd_AwaitWritable);
        }
        watchWritable(loop, socket, c, false);
        if (c->closeAfterOutput) return endTurn(loop, socket, c, TurnEnd_Finish);
        if (requests >= REQUEST_BUDGET) {
            // Its share of this turn is spent; with nowhere to keep its
            // requests it is served on rather than refused.
            if (keepInput(loop, &socket, c, input)) return endTurn(loop, socket, c, TurnEnd_PutBack);
            requests = 0;
            continue;
        }
        if (flushed) continue;

        // No complete request in hand: read more, if there can be more.
        if (c->peerClosed && !c->inputWaiting) return endTurn(loop, socket, c, TurnEnd_Close);
        if (!c->inputWaiting || readThisTurn >= READ_BUDGET) {
            if (!keepInput(loop, &socket, c, input)) return refuseForMemory(loop, socket, c);
            return endTurn(loop, socket, c, c->inputWaiting ? TurnEnd_PutBack : TurnEnd_AwaitInput);
        }
        orvek::byte* base = c->input ? c->input : loop->readBuffer;
        if (input.str != base) {
            memmove(base, input.str, input.length);
            input.str = base;
        }
        size_t room = CHUNK_SIZE - input.length;
        orvek::int64 got = readFrom(socket, c, input.str + input.length, room);
        if (got > 0) {
            input.length += (size_t)got;
            readThisTurn += (size_t)got;
            // A read shorter than asked drained the socket, unless the peer
            // has closed: then the end of stream is still to be read. (A TLS
            // read ends at a record: only "nothing now" tells it is drained.)
            if ((size_t)got < room && !c->peerClosed && !c->tls) c->inputWaiting = false;
        } else if (got == 0) {
            c->peerClosed = true;
            c->inputWaiting = false;
        } else if (wouldBlock()) {
            c->inputWaiting = false;
        } else {
            return endTurn(loop, socket, c, TurnEnd_Close);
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
static void attachConnection(Loop* loop, orvek::Socket* socket) {
    Connection* c = loop->freeConnections;
    if (c) {
        loop->freeConnections = c->nextFree;
    } else {
        c = &loop->connections[loop->connectionsUsed++];
    }
    *c = Connection{};
    c->file = orvek::OS_File{-1, false, 0};
    c->lastProgress = loop->now;
    socket->userData = c;
#ifdef ORVEK_HTTP_TLS
    if (loop->tls) {
        c->tls = tlsStartSession(loop->tls, orvek::socketDescriptor(socket));
        if (!c->tls) {
            // No session to be had: the connection is ended at once.
            orvek::socketShutdownWrite(socket);
            c->lingering = true;
            c->lingerUntil = loop->now;
        }
    }
#endif
}

// Whether a connection waits in the listening socket's queue.
static bool connectionWaiting(Loop* loop) {
    return orvek::serverConnectionWaiting(&loop->server);
}

// Makes a place in a full list: closes a connection already closing, or else
// the one idle longest with nothing in progress (no request begun, nothing
// owed, no input waiting to be read). False when every one is busy.
static bool closeIdlest(Loop* loop) {
    orvek::SocketList* list = &loop->server.clients;
    size_t idlest = list->length;
    for (size_t i = 0; i < list->length; i++) {
        Connection* c = connectionOf(&list->data[i]);
        if (!c) continue;
        if (c->lingering) {
            idlest = i;
            break;
        }
        bool idle = !c->input && !c->output && !c->file.valid && !c->requestStarted && !c->inputWaiting &&
                    !c->closeAfterOutput && !c->plan;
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
    orvek::SocketList* list = &loop->server.clients;
    loop->accepting = true;
    for (size_t round = 0; round <= list->capacity; round++) {
        size_t before = list->length;
        orvek::uint32 accepted = orvek::serverAcceptAll(&loop->server);
        for (size_t i = before; i < before + accepted; i++) attachConnection(loop, &list->data[i]);
        loop->acceptDeferred = list->length == list->capacity && connectionWaiting(loop);
        if (!loop->acceptDeferred || !mayClose || !closeIdlest(loop)) break;
    }
    loop->accepting = false;
    publishClientCount(loop);
}

// Sends a 408 for a request whose header section did not arrive in time, as
// far as the socket takes it at once, and closes.
static void timeOutRequest(Loop* loop, orvek::Socket* socket, Connection* c) {
    loop->batchLength = 0;
    respondStatus(loop, &socket, c, 408);
    writeTo(socket, c, loop->batch, loop->batchLength);
    loop->batchLength = 0;
    c->requestStarted = 0;
    finishConnection(loop, socket, c);
}

// Once a second: closes connections idle past the timeout and lingering ones
// past their time, and times out requests still being received past the
// header timeout. From the last client down, since a hang-up moves the later
// entries of the list down one place.
static void sweep(Loop* loop) {
    orvek::SocketList* list = &loop->server.clients;
    for (size_t i = list->length; i-- > 0;) {
        if (i >= list->length) continue;  // a close took more than one entry's place
        orvek::Socket* socket = &list->data[i];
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
static orvek::int32 loopCount;

// One line on standard output: chunks and places in use, and the turns by how
// they ended, all loops together.
static void printStatus() {
    size_t used = 0, chunks = 0, reserveUsed = 0, reserve = 0, clients = 0, places = 0;
    orvek::uint64 ends[TurnEnd_Count] = {};
    for (orvek::int32 i = 0; i < loopCount; i++) {
        Loop* loop = &allLoops[i];
        for (orvek::int32 end = 0; end < TurnEnd_Count; end++)
            ends[end] += loop->turnEnds[end].load(std::memory_order_relaxed);
        used += loop->pool.inUse.load(std::memory_order_relaxed);
        chunks += loop->pool.count;
        reserveUsed += loop->reserve.inUse.load(std::memory_order_relaxed);
        reserve += loop->reserve.count;
        clients += loop->clientCount.load(std::memory_order_relaxed);
        places += loop->maxClients;
    }
    orvek::println(
        "http_server: buffers in use %d of %d, output reserve %d of %d, clients %d of %d; turns ended "
        "awaiting input %llu, awaiting output %llu, put back %llu, finished %llu, closed %llu",
        (int)used, (int)chunks, (int)reserveUsed, (int)reserve, (int)clients, (int)places,
        (unsigned long long)ends[TurnEnd_AwaitInput], (unsigned long long)ends[TurnEnd_AwaitWritable],
        (unsigned long long)ends[TurnEnd_PutBack], (unsigned long long)ends[TurnEnd_Finish],
        (unsigned long long)ends[TurnEnd_Close]);
}

// Stops every loop: the others are woken to see the flag.
static void requestStop() {
    stopRequested.store(true);
    for (orvek::int32 i = 1; i < loopCount; i++) orvek::serverWake(&allLoops[i].server);
}

// SIGINT and SIGTERM stop the server; SIGUSR1 asks for the status line.
static void onSignal(orvek::int32 signal) {
    if (signal == SIGUSR1) {
        printStatus();
    } else {
        requestStop();
    }
}

static void runLoop(Loop* loop) {
    // The sweep, once a second, whatever the traffic.
    orvek::serverAddTimer(&loop->server, 1000, 1000, nullptr);
    while (!stopRequested.load(std::memory_order_relaxed)) {
        orvek::ServerEvent* event = orvek::serverGetNextEvent(&loop->server);
        loop->now = orvek::getSystemUnixTime();
        if (event->type == orvek::ServerEventType_AcceptClient) {
            acceptClients(loop, true);
        } else if (event->type == orvek::ServerEventType_ClientMessage) {
            orvek::Socket* socket = event->tClientMessage.client;
            Connection* c = connectionOf(socket);
            if (c) {
                c->inputWaiting = true;
                c->peerClosed = c->peerClosed || event->tClientMessage.peerClosed;
            }
            serve(loop, socket);
            publishClientCount(loop);
        } else if (event->type == orvek::ServerEventType_ClientWritable) {
            serve(loop, event->tClientWritable.client);
            publishClientCount(loop);
        } else if (event->type == orvek::ServerEventType_Timer) {
            sweep(loop);
            flushLog(loop);
        } else if (event->type == orvek::ServerEventType_Signal) {
            onSignal(event->tSignal.signal);
        }
    }
    flushLog(loop);
}

static void* loopThread(void* context) {
    runLoop((Loop*)context);
    return nullptr;
}

// The loop's memory and server. False, with one line on standard error, when
// either cannot be had.
static bool setUpLoop(Loop* loop, orvek::int32 port, bool reusePort, size_t chunks) {
    size_t bytes = loop->maxClients * sizeof(Connection) + 2 * CHUNK_SIZE + HTTP_MAX_REQUEST_LINE + 64 +
                   HTTP_ANSWER_TEXT + LOG_BUFFER + TLS_FILE_PIECE + 4096 * 8 +
                   loop->cachedFiles * (sizeof(HttpCachedFile) + 64) + 4096;
    loop->arena = orvek::arenaAlloc(bytes);
    // At least one connection's input and output.
    size_t reserved = chunks / 8 > 2 ? chunks / 8 : 2;
    orvek::Arena* chunkArena = orvek::arenaAlloc((chunks + reserved) * CHUNK_SIZE + 2 * 4096);
    if (!loop->arena || !chunkArena) {
        reportError("http_server: not enough memory for a loop\n");
        return false;
    }
    loop->connections = ORVEK_PUSH_ARRAY(loop->arena, Connection, loop->maxClients);
    loop->readBuffer = (orvek::byte*)orvek::pushAligned(loop->arena, CHUNK_SIZE, 4096);
    loop->batch = (orvek::byte*)orvek::pushAligned(loop->arena, CHUNK_SIZE, 4096);
    loop->pathBuffer = (orvek::byte*)orvek::pushSize(loop->arena, HTTP_MAX_REQUEST_LINE + 64);
    loop->context.text = (orvek::byte*)orvek::pushSize(loop->arena, HTTP_ANSWER_TEXT);
    loop->context.modified = &loop->modified;
    loop->context.files = &loop->files;
    if (!httpFileCacheInit(&loop->files, loop->arena, loop->root, loop->cachedFiles)) {
        reportError("http_server: not enough memory for a loop's file cache\n");
        return false;
    }
    loop->context.arena = orvek::arenaAlloc(ANSWER_MEMORY);
    if (loop->tls) loop->tlsBuffer = (orvek::byte*)orvek::pushAligned(loop->arena, TLS_FILE_PIECE, 4096);
    if (!loop->context.arena) {
        reportError("http_server: not enough memory for a loop\n");
        return false;
    }
    loop->pool.chunks = (orvek::byte*)orvek::pushAligned(chunkArena, chunks * CHUNK_SIZE, 4096);
    loop->pool.count = chunks;
    loop->reserve.chunks = (orvek::byte*)orvek::pushAligned(chunkArena, reserved * CHUNK_SIZE, 4096);
    loop->reserve.count = reserved;

    orvek::ServerInitInfo info = {};
    info.port = (orvek::int16)(orvek::uint16)port;  // the int16 carries the port's 16 bits
    info.concurrentClients = (orvek::int32)loop->maxClients;
    info.memory = SERVER_MEMORY;
    info.maxEvents = MAX_EVENTS;
    info.reusePort = reusePort;
    info.maxTimers = 1;  // the sweep
    info.backend = backendAsked;
    loop->server = orvek::serverInit(info);
    orvek::serverListen(&loop->server);
    if (!loop->server.listening) {
        orvek::printlnTo(orvek::StdStream_stderr, "http_server: cannot listen on port %d", port);
        return false;
    }
    loop->now = orvek::getSystemUnixTime();
    return true;
}

// Takes --backend NAME at args[*i]; false when args[*i] is not --backend,
// `*ok` false for a name that is neither.
static bool takeBackendOption(orvek::StringList args, size_t* i, bool* ok) {
    if (!orvek::strEql(args.data[*i], orvek::STR("--backend"))) return false;
    orvek::string name = *i + 1 < args.length ? args.data[++*i] : orvek::string{};
    *ok = orvek::strEql(name, orvek::STR("epoll")) || orvek::strEql(name, orvek::STR("io_uring"));
    backendAsked =
        orvek::strEql(name, orvek::STR("io_uring")) ? orvek::ServerBackend_IoUring : orvek::ServerBackend_Epoll;
    return true;
}

// A decimal argument within [least, most]; -1 otherwise.
static orvek::int32 parseArgument(orvek::string text, orvek::int32 least, orvek::int32 most) {
    orvek::Int32Result value = orvek::parseDecimalInt32(text, most);
    return value.valid && value.result >= least ? value.result : -1;
}

static void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    orvek::int32 port = DEFAULT_PORT, threads = 1, idle = DEFAULT_IDLE_SECONDS, header = DEFAULT_HEADER_SECONDS;
    orvek::int32 chunks = DEFAULT_CHUNKS_PER_LOOP, clients = DEFAULT_CLIENTS_PER_LOOP,
                 cachedFiles = DEFAULT_CACHED_FILES;
    orvek::string dir = {}, accessLog = {}, tlsCert = {}, tlsKey = {}, extraHeaders = {};
    bool ok = true, list = false;
    struct TextOption {
        const char* name;
        orvek::string* value;
    };
    const TextOption textOptions[] = {
        {"--access-log", &accessLog},
        {"--tls-cert", &tlsCert},
        {"--tls-key", &tlsKey},
    };
    struct Option {
        const char* name;
        orvek::int32* value;
        orvek::int32 least, most;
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
        if (takeBackendOption(args, &i, &ok)) continue;
        orvek::string a = args.data[i];
        const Option* option = nullptr;
        for (const Option& o : options) {
            if (orvek::strEql(a, orvek::string{(char*)o.name, orvek::calcStringLen(o.name)})) option = &o;
        }
        const TextOption* textOption = nullptr;
        for (const TextOption& o : textOptions) {
            if (orvek::strEql(a, orvek::string{(char*)o.name, orvek::calcStringLen(o.name)})) textOption = &o;
        }
        if (option && i + 1 < args.length) {
            *option->value = parseArgument(args.data[++i], option->least, option->most);
            ok = *option->value >= 0;
        } else if (textOption && i + 1 < args.length) {
            *textOption->value = args.data[++i];
            ok = textOption->value->length > 0;
        } else if (orvek::strEql(a, orvek::STR("--list"))) {
            list = true;
        } else if (orvek::strEql(a, orvek::STR("--header")) && i + 1 < args.length) {
            orvek::string argument = args.data[++i];
            const char* why = httpAddExtraHeader(arena, &extraHeaders, argument);
            if (why) {
                orvek::printlnTo(orvek::StdStream_stderr, "http_server: --header '%S': %s", argument, why);
                return 2;
            }
            if (extraHeaders.length > EXTRA_HEADERS_MAX) {
                orvek::printlnTo(orvek::StdStream_stderr,
                                 "http_server: the --header lines take more than %d bytes together",
                                 (int)EXTRA_HEADERS_MAX);
                return 2;
            }
        } else if (!option && !textOption && dir.length == 0 && a.length > 0 && a.str[0] != '-') {
            dir = a;
        } else {
            ok = false;
        }
    }
    if (!ok || dir.length == 0 || (tlsCert.length == 0) != (tlsKey.length == 0)) {
        reportError(
            "usage: http_server [--port P] [--threads N] [--idle-timeout S] [--header-timeout H] "
            "[--buffers B] [--max-clients C] [--list] [--access-log FILE|-] [--header 'Name: value']... "
            "[--tls-cert FILE --tls-key FILE] [--file-cache F] [--backend epoll|io_uring] DIR   (P 0 to 65535, "
            "0 picks one; N 1 to 64; S seconds, 0 = never; H 1 or more seconds; B chunks and C clients per loop, "
            "1 or more; F open files per loop, 0 = none)\n");
        return 2;
    }
    struct TlsContext* tls = nullptr;
    if (tlsCert.length) {
#ifdef ORVEK_HTTP_TLS
        char error[512];
        tls = tlsCreateContext(orvek::cstring(arena, tlsCert), orvek::cstring(arena, tlsKey), error, sizeof error);
        if (!tls) {
            orvek::printlnTo(orvek::StdStream_stderr, "http_server: HTTPS: %s", error);
            return 1;
        }
#else
        reportError("http_server: this build has no HTTPS (configured with ORVEK_HTTP_TLS off)\n");
        return 2;
#endif
    }
    // The log: standard output without ever waiting, or a file through the
    // library's appending writer (one per loop, opened below).
    orvek::int32 logStream = -1;
    if (orvek::strEql(accessLog, orvek::STR("-"))) {
        logStream = httpLogOpenStandardOutput();
        if (logStream < 0) {
            orvek::printlnTo(orvek::StdStream_stderr, "http_server: cannot write the access log to standard output: %s",
                             strerror(errno));
            return 1;
        }
    }
    HttpMimeTypes* types = ORVEK_PUSH_ARRAY_ZERO(arena, HttpMimeTypes, 1);
    *types = httpMimeTypesLoad(arena, orvek::STR("/etc/mime.types"));
    orvek::OS_File root = orvek::os_openDirectory(dir);
    if (!root.valid) {
        orvek::printlnTo(orvek::StdStream_stderr, "http_server: cannot open directory %S: %s", dir,
                         strerror(root.error));
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    // The cached files hold descriptors: at most a quarter of what the
    // process may open, so that clients keep the rest.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        rlim_t most = limit.rlim_cur / 4 / (rlim_t)threads;
        if ((rlim_t)cachedFiles > most) cachedFiles = (orvek::int32)most;
    }

    // Records with atomics: made in place, zero-filled.
    Loop* loops = ORVEK_PUSH_ARRAY_ZERO(arena, Loop, (size_t)threads);
    allLoops = loops;
    loopCount = threads;
    HttpSite* site = ORVEK_PUSH_ARRAY_ZERO(arena, HttpSite, 1);
    site->root = root;
    site->types = types;
    site->list = list;
    site->extraHeaders = extraHeaders;
    for (orvek::int32 i = 0; i < threads; i++) {
        loops[i].site = site;
        loops[i].tls = tls;
        loops[i].logging = accessLog.length > 0;
        if (logStream >= 0) {
            loops[i].logStream = httpLogBuffer(arena, logStream, LOG_BUFFER);
        } else if (accessLog.length) {
            loops[i].logFile = orvek::writerForFileAppend(arena, accessLog, LOG_BUFFER);
            if (!loops[i].logFile.valid) {
                orvek::printlnTo(orvek::StdStream_stderr, "http_server: cannot open the access log %S: %s", accessLog,
                                 strerror(loops[i].logFile.error));
                return 1;
            }
        }
        loops[i].root = root;
        loops[i].idleSeconds = (orvek::UnixTimestamp)idle;
        loops[i].headerSeconds = (orvek::UnixTimestamp)header;
        loops[i].maxClients = (size_t)clients;
        loops[i].cachedFiles = (size_t)cachedFiles;
        // The first loop may be given port 0; the others join the port it got.
        orvek::int32 loopPort = i == 0 ? port : (orvek::int32)orvek::serverBoundPort(&loops[0].server);
        if (!setUpLoop(&loops[i], loopPort, threads > 1, (size_t)chunks)) return 1;
    }
    // Before any other thread starts, so that every thread blocks them and the
    // first loop alone receives them as events.
    orvek::Server* first = &loops[0].server;
    if (!orvek::serverWatchSignal(first, SIGINT) || !orvek::serverWatchSignal(first, SIGTERM) ||
        !orvek::serverWatchSignal(first, SIGUSR1)) {
        reportError("http_server: cannot watch the signals\n");
        return 1;
    }
    bool uring = orvek::serverBackendInUse(first) == orvek::ServerBackend_IoUring;
    if (backendAsked == orvek::ServerBackend_IoUring && !uring)
        reportError("http_server: io_uring is not available here: serving on epoll\n");
    orvek::println("http_server: listening on [::]:%d, serving %S with %d thread%s%s%s",
                   (int)orvek::serverBoundPort(&loops[0].server), dir, threads, threads == 1 ? "" : "s",
                   tls ? " over HTTPS" : "", uring ? " on io_uring" : "");

    for (orvek::int32 i = 1; i < threads; i++) {
        loops[i].thread = orvek::os_createThread(loopThread, &loops[i]);
        if (loops[i].thread.id == 0) {
            reportError("http_server: cannot start a thread\n");
            requestStop();
            break;
        }
    }
    runLoop(&loops[0]);
    for (orvek::int32 i = 1; i < threads; i++) {
        if (loops[i].thread.id) orvek::os_joinThread(loops[i].thread);
    }
    orvek::uint64 dropped = 0;
    for (orvek::int32 i = 0; i < threads; i++) {
        orvek::serverClose(&loops[i].server);
        orvek::SocketList* clientList = &loops[i].server.clients;
        for (size_t j = 0; j < clientList->length; j++) orvek::socketClose(&clientList->data[j]);
        httpFileCacheClear(&loops[i].files);
        if (loops[i].logFile.valid) orvek::writerClose(&loops[i].logFile);
        dropped += loops[i].logDropped + loops[i].logStream.dropped;
    }
    if (dropped)
        orvek::printlnTo(orvek::StdStream_stderr, "http_server: access log: %llu lines dropped",
                         (unsigned long long)dropped);
    orvek::os_closeFile(root);
    return 0;
}
