// http_server: a static file server over HTTP/1.1 (and 1.0) on orveklib's
// event-driven server.
//
//   http_server [--port P] [--threads N] [--idle-timeout S] DIR
//
// GET and HEAD of the regular files under DIR (index.html for a directory),
// one byte range per request, keep-alive and pipelining. P 0 lets the system
// pick a free port; the one line printed once listening names it. N loops
// (default 1) each run their own server on the same port, and the kernel
// spreads new connections across them. A connection that completes no request
// and takes no output for S seconds (default 30, 0 = never) is closed.
// SIGINT or SIGTERM ends it with status 0.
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
// chunk from the loop's pool until that is used up. File bodies go from the
// page cache to the socket with sendfile, so a large file is never in memory.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>

#include "http/protocol.h"
#include "orveklib/core.h"
#include "orveklib/os.h"

static const int32 DEFAULT_PORT = 8080;
static const int32 DEFAULT_IDLE_SECONDS = 30;
static const int32 MAX_THREADS = 64;
static const int32 CLIENTS_PER_LOOP = 10000;
static const int32 MAX_EVENTS = 512;
static const int64 SERVER_MEMORY = 256ll * 1024 * 1024;
static const size_t CHUNK_SIZE = 64 * 1024;
static const size_t CHUNKS_PER_LOOP = 4096;
// Room kept in the batch for one head: its fixed lines and a Location that
// repeats a path of up to a whole request line.
static const size_t HEAD_RESERVE = HTTP_MAX_REQUEST_LINE + 1024;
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
    OS_File file;        // the body being streamed, if valid
    uint64 fileOffset;   // next byte to send
    uint64 fileEnd;      // one past the last byte to send
    UnixTimestamp lastProgress;  // accept, a completed request, or output taken
    UnixTimestamp lingerUntil;
    bool inputWaiting;   // the socket may hold unread input
    bool peerClosed;     // the peer has ended its side (reported or read)
    bool closeAfterOutput;  // close once everything owed is out
    bool lingering;      // sending side shut: reading and dropping until end of stream
    bool watchingWritable;
};

struct Loop {
    Server server;
    OS_File root;
    UnixTimestamp idleSeconds;
    Connection* connections;  // CLIENTS_PER_LOOP records, touched only as they are first used
    size_t connectionsUsed;
    Connection* freeConnections;
    byte* chunks;
    byte* freeChunks;  // each free chunk's first bytes point at the next
    size_t chunksUsed;
    byte* readBuffer;  // CHUNK_SIZE: a turn's input, when the connection has no chunk
    byte* batch;       // CHUNK_SIZE: a turn's responses before they are sent
    size_t batchLength;
    byte* pathBuffer;  // HTTP_MAX_REQUEST_LINE + 16: the decoded path, "/index.html" appended
    Arena* arena;
    UnixTimestamp now;
    UnixTimestamp lastSweep;
    char date[32];  // Date for `dateSecond`
    UnixTimestamp dateSecond;
    char modified[32];  // Last-Modified for `modifiedSecond`
    UnixTimestamp modifiedSecond;
    bool acceptDeferred;
    OS_Thread thread;
};

static std::atomic<bool> stopRequested{false};

static void onStopSignal(int signal) {
    (void)signal;
    stopRequested.store(true);
}

// Without SA_RESTART, so that the signal also cuts a wait short.
static bool installHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return sigaction(signal, &action, nullptr) == 0;
}

static void reportError(const char* text) {
    os_writeConsole(StdStream_stderr, string{(char*)text, calcStringLen(text)});
}

// ---------------------------------------------------------------------------
// Chunks and connection records

static byte* takeChunk(Loop* loop) {
    byte* chunk = loop->freeChunks;
    if (chunk) {
        memcpy(&loop->freeChunks, chunk, sizeof(byte*));
    } else if (loop->chunksUsed < CHUNKS_PER_LOOP) {
        chunk = loop->chunks + loop->chunksUsed++ * CHUNK_SIZE;
    }
    return chunk;
}

static void giveChunk(Loop* loop, byte* chunk) {
    if (!chunk) return;
    memcpy(chunk, &loop->freeChunks, sizeof(byte*));
    loop->freeChunks = chunk;
}

static void acceptClients(Loop* loop);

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
    os_closeFile(c->file);
    giveChunk(loop, c->input);
    giveChunk(loop, c->output);
    c->nextFree = loop->freeConnections;
    loop->freeConnections = c;
    // Connections that waited in the backlog for a free place raise no new
    // event: take them now. They are appended, so no listed record moves.
    if (loop->acceptDeferred) acceptClients(loop);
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
    OS_File file = os_openBeneath(loop->root, path);
    if (!file.valid) return respondError(loop, c, statusForOpenError(file.error), head, 0);
    OS_FileStatus status = os_fileStatus(file);
    if (status.directory && !request->directory) {
        // "/dir" names a directory: send the client to "/dir/", so that the
        // index's relative links resolve inside it.
        os_closeFile(file);
        HttpResponseHead h = {};
        h.status = 301;
        h.date = dateNow(loop);
        h.keepAlive = request->keepAlive;
        h.http10 = request->minorVersion == 0;
        char location[HTTP_MAX_REQUEST_LINE + 2];
        memcpy(location, request->rawPath.str, request->rawPath.length);
        location[request->rawPath.length] = '/';
        h.location = string{location, request->rawPath.length + 1};
        appendHead(loop, &h);
        c->closeAfterOutput = !request->keepAlive;
        return;
    }
    if (!status.valid || !status.regular) {
        os_closeFile(file);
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
            os_closeFile(file);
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
        os_closeFile(file);
        if (got < 0) got = 0;
        loop->batchLength += (size_t)got;
        // A file that shrank since its status cannot fill the promised length.
        if ((uint64)got < length) c->closeAfterOutput = true;
        return;
    }
    c->file = file;
    c->fileOffset = first;
    c->fileEnd = end;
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
static SendState sendBatch(Loop* loop, Socket* socket, Connection* c) {
    size_t at = 0;
    while (at < loop->batchLength) {
        int64 sent = socketWrite(socket, loop->batch + at, loop->batchLength - at);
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
    loop->batchLength = 0;
    if (left == 0) return Send_Done;
    c->output = takeChunk(loop);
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
            // The file ended early: the promised length cannot be kept.
            c->closeAfterOutput = true;
            c->fileOffset = c->fileEnd;
        }
        c->fileOffset += (uint64)sent;
        *budget -= (uint64)sent;
        if (sent > 0) c->lastProgress = loop->now;
        if (c->fileOffset >= c->fileEnd) {
            os_closeFile(c->file);
            c->file = OS_File{-1, false, 0};
        }
    }
    return Send_Done;
}

// ---------------------------------------------------------------------------
// A client's turn

// Keeps the turn's unparsed input for the next turn: in the connection's own
// chunk, which it may already be.
static bool keepInput(Loop* loop, Connection* c, string input) {
    if (input.length == 0) {
        giveChunk(loop, c->input);
        c->input = nullptr;
        c->inputLength = 0;
        return true;
    }
    if (!c->input) {
        c->input = takeChunk(loop);
        if (!c->input) return false;
    }
    memmove(c->input, input.str, input.length);
    c->inputLength = input.length;
    return true;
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
                continue;
            }
        }
        // Sent now: the batch, then the file. Once they are out, requests
        // that waited behind them can be taken.
        bool flushed = false;
        if (state == Send_Done && loop->batchLength) {
            state = sendBatch(loop, socket, c);
            flushed = true;
        }
        if (state == Send_Done && c->file.valid) {
            flushed = true;
            state = sendFile(loop, socket, c, &sendBudget);
            if (state == Send_Done && c->file.valid) {
                // Its share of this turn is spent: back in line behind the others.
                if (!keepInput(loop, c, input)) return closeConnection(loop, socket);
                watchWritable(loop, socket, c, false);
                serverRequeueClient(&loop->server, socket);
                return;
            }
        }
        if (state == Send_Failed) return closeConnection(loop, socket);
        if (state == Send_Blocked) {
            if (!keepInput(loop, c, input)) return closeConnection(loop, socket);
            watchWritable(loop, socket, c, true);
            return;
        }
        watchWritable(loop, socket, c, false);
        if (c->closeAfterOutput) return finishConnection(loop, socket, c);
        if (requests >= REQUEST_BUDGET) {
            if (!keepInput(loop, c, input)) return closeConnection(loop, socket);
            serverRequeueClient(&loop->server, socket);
            return;
        }
        if (flushed) continue;

        // No complete request in hand: read more, if there can be more.
        if (c->peerClosed && !c->inputWaiting) return closeConnection(loop, socket);
        if (!c->inputWaiting || readThisTurn >= READ_BUDGET) {
            if (!keepInput(loop, c, input)) return closeConnection(loop, socket);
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

static void acceptClients(Loop* loop) {
    SocketList* list = &loop->server.clients;
    for (;;) {
        loop->acceptDeferred = list->length == list->capacity;
        if (loop->acceptDeferred) return;
        Socket* socket = serverAccept(&loop->server);
        if (!socket->handle) {
            loop->acceptDeferred = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
        // The list and the records have the same capacity, so a record is free.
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
}

// Once a second: closes connections idle past the timeout and lingering ones
// past their time. From the last client down, since a hang-up moves the later
// entries of the list down one place.
static void sweep(Loop* loop) {
    SocketList* list = &loop->server.clients;
    for (size_t i = list->length; i-- > 0;) {
        Connection* c = connectionOf(&list->data[i]);
        if (!c) continue;
        bool idle = loop->idleSeconds && loop->now >= c->lastProgress + loop->idleSeconds;
        if ((c->lingering && loop->now >= c->lingerUntil) || idle) closeConnection(loop, &list->data[i]);
    }
}

static void runLoop(Loop* loop) {
    while (!stopRequested.load(std::memory_order_relaxed)) {
        ServerEvent* event = serverGetNextEventTimeout(&loop->server, 1000);
        loop->now = getSystemUnixTime();
        if (event->type == ServerEventType_AcceptClient) {
            acceptClients(loop);
        } else if (event->type == ServerEventType_ClientMessage) {
            Socket* socket = event->tClientMessage.client;
            Connection* c = connectionOf(socket);
            if (c) {
                c->inputWaiting = true;
                c->peerClosed = c->peerClosed || event->tClientMessage.peerClosed;
            }
            serve(loop, socket);
        } else if (event->type == ServerEventType_ClientWritable) {
            serve(loop, event->tClientWritable.client);
        }
        if (loop->now != loop->lastSweep) {
            loop->lastSweep = loop->now;
            sweep(loop);
        }
    }
}

static void* loopThread(void* context) {
    runLoop((Loop*)context);
    return nullptr;
}

// The loop's memory and server. False, with one line on standard error, when
// either cannot be had.
static bool setUpLoop(Loop* loop, int32 port, bool reusePort) {
    size_t bytes = (size_t)CLIENTS_PER_LOOP * sizeof(Connection) + 2 * CHUNK_SIZE + HTTP_MAX_REQUEST_LINE + 64 +
                   4096 * 4;
    loop->arena = arenaAlloc(bytes);
    Arena* chunkArena = arenaAlloc(CHUNKS_PER_LOOP * CHUNK_SIZE + 4096);
    if (!loop->arena || !chunkArena) {
        reportError("http_server: not enough memory for a loop\n");
        return false;
    }
    loop->connections = pushArray(loop->arena, Connection, (size_t)CLIENTS_PER_LOOP);
    loop->readBuffer = (byte*)pushAligned(loop->arena, CHUNK_SIZE, 4096);
    loop->batch = (byte*)pushAligned(loop->arena, CHUNK_SIZE, 4096);
    loop->pathBuffer = (byte*)pushSize(loop->arena, HTTP_MAX_REQUEST_LINE + 64);
    loop->chunks = (byte*)pushAligned(chunkArena, CHUNKS_PER_LOOP * CHUNK_SIZE, 4096);

    ServerInitInfo info = {};
    info.port = (int16)(uint16)port;  // the int16 carries the port's 16 bits
    info.concurrentClients = CLIENTS_PER_LOOP;
    info.memory = SERVER_MEMORY;
    info.maxEvents = MAX_EVENTS;
    info.reusePort = reusePort;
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
    int32 port = DEFAULT_PORT, threads = 1, idle = DEFAULT_IDLE_SECONDS;
    string dir = {};
    bool ok = true;
    for (size_t i = 0; i < args.length && ok; i++) {
        string a = args.data[i];
        bool hasValue = i + 1 < args.length;
        if (strEql(a, STR("--port")) && hasValue) {
            port = parseArgument(args.data[++i], 0, 65535);
            ok = port >= 0;
        } else if (strEql(a, STR("--threads")) && hasValue) {
            threads = parseArgument(args.data[++i], 1, MAX_THREADS);
            ok = threads >= 0;
        } else if (strEql(a, STR("--idle-timeout")) && hasValue) {
            idle = parseArgument(args.data[++i], 0, 86400 * 365);
            ok = idle >= 0;
        } else if (dir.length == 0 && a.length > 0 && a.str[0] != '-') {
            dir = a;
        } else {
            ok = false;
        }
    }
    if (!ok || dir.length == 0) {
        reportError("usage: http_server [--port P] [--threads N] [--idle-timeout S] DIR   "
                    "(P 0 to 65535, 0 picks one; N 1 to 64; S seconds, 0 = never)\n");
        return 2;
    }
    OS_File root = os_openDirectory(dir);
    if (!root.valid) {
        printlnTo(StdStream_stderr, "http_server: cannot open directory %S: %s", dir, strerror(root.error));
        return 1;
    }
    if (!installHandler(SIGINT, onStopSignal) || !installHandler(SIGTERM, onStopSignal)) {
        reportError("http_server: cannot install the signal handlers\n");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    Loop* loops = pushArrayZero(arena, Loop, (size_t)threads);
    for (int32 i = 0; i < threads; i++) {
        loops[i].root = root;
        loops[i].idleSeconds = (UnixTimestamp)idle;
        // The first loop may be given port 0; the others join the port it got.
        int32 loopPort = i == 0 ? port : (int32)serverBoundPort(&loops[0].server);
        if (!setUpLoop(&loops[i], loopPort, threads > 1)) return 1;
    }
    println("http_server: listening on [::]:%d, serving %S with %d thread%s", (int)serverBoundPort(&loops[0].server),
            dir, threads, threads == 1 ? "" : "s");

    for (int32 i = 1; i < threads; i++) {
        loops[i].thread = os_createThread(loopThread, &loops[i]);
        if (loops[i].thread.id == 0) {
            reportError("http_server: cannot start a thread\n");
            stopRequested.store(true);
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
    }
    os_closeFile(root);
    return 0;
}
