// echo_server: an IPv6 TCP echo server on orveklib's event-driven server.
// Every byte a client sends goes back to that client, in order.
//
//   echo_server PORT [CLIENTS] [--idle-timeout SECONDS] [--threads N]
//               [--backend epoll|io_uring] [--spin MICROSECONDS]
//
// PORT 0 lets the system pick a free port; the line printed once listening
// names the real one. CLIENTS (default 4096) is the most clients each loop
// serves at once; further connections wait in the backlog until one leaves.
// SECONDS (default 300, 0 for none) closes a client when nothing has moved
// either way for that long. N (default 1) runs N event loops on N threads,
// each with its own server on the shared port (the kernel spreads new
// connections over them), its own arena and its own buffers.
//
// Flow control. Each loop reads into one buffer shared by all its clients and
// sends the bytes straight back; only what the kernel does not take is kept,
// in a buffer of the client's own, and the client is watched for writability.
// While a client has unsent output its input is left unread (the kernel's
// receive window then slows the sender down). Once the output is out the
// client is put back in line to read again: edge-triggered registration
// reports nothing for input that is already there. A turn reads at most
// READ_BUDGET bytes; a client with more is put back behind the others, so a
// fast sender cannot starve anyone. Nothing in the loop looks at every client
// per event: the idle sweep runs once a second, on a timer of the loop.
//
// On io_uring (--backend io_uring) the kernel receives into the server's
// buffers by itself: each message event hands over what arrived
// (serverTakeReceived), which goes back out through the server's output
// queue (serverSend) and is given back; the library stops receiving from a
// client whose queue runs long until it drains, which slows that sender down
// as the unread input does above. Where io_uring cannot be had the server says
// so and serves the same way on epoll. --spin keeps the loop polling that long
// after its last event before it sleeps.
//
// SIGINT or SIGTERM stop every loop: the first loop receives them as events
// and wakes the others.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "orveklib/core.h"
#include "orveklib/os.h"

static const orvek::int32 DEFAULT_CLIENTS = 4096;
static const orvek::int32 MAX_CLIENTS = 9999999;
static const orvek::int32 DEFAULT_IDLE_SECONDS = 300;
static const orvek::int32 MAX_THREADS = 64;
static const orvek::int32 MAX_EVENTS = 256;
// The server arena: the initial arrays, then 28 bytes per accept. Once it is
// used up clients are still served, only without a recorded peer address.
static const orvek::int64 SERVER_MEMORY = 256ll * 1024 * 1024;
static const orvek::uint32 BUFFER_SIZE = 64 * 1024;
static const orvek::uint32 READ_BUDGET = 64 * 1024;
static const orvek::uint64 SWEEP_MS = 1000;
// Through receive buffers: the buffers, and the output queues the echoes wait in.
static const orvek::int32 RECEIVE_BUFFERS = 1024;
static const orvek::int32 RECEIVE_BUFFER_SIZE = 16 * 1024;
static const orvek::int64 OUTPUT_POOL = 64ll * 1024 * 1024;
static const orvek::int64 OUTPUT_LIMIT = 4ll * 1024 * 1024;

// One client's state, reached through its Socket's userData.
struct EchoClient {
    orvek::byte* unsent;        // BUFFER_SIZE bytes while output waits, else null
    orvek::uint32 start, end;   // the unsent output: unsent[start, end)
    orvek::int64 lastActiveMs;  // when bytes last moved either way
    EchoClient* nextFree;
    bool ending;  // its stream ended: hung up once its queued echo is out
};

// One event loop: its server and everything it alone touches.
struct EchoLoop {
    orvek::Server server;
    orvek::byte* readBuffer;    // shared by all its clients
    EchoClient* freeClients;    // a stack of unused records
    orvek::byte** freeBuffers;  // buffers for unsent output, a stack
    size_t freeBufferCount;
    orvek::int64 idleMs;  // 0: no idle timeout
    orvek::int64 nowMs;   // the loop's clock, read once per event
    bool acceptDeferred;  // connections wait that found the list full
    bool received;        // clients are read through the server's receive buffers
};

// Every loop, for the first one to wake the others when a stop signal comes.
static EchoLoop* allLoops;
static orvek::int32 loopCount;
// Set by the first loop, read by every loop at its wake-up: atomic, as the
// loops run on threads of their own.
static int stopFlag = 0;

static bool stopRequested() {
    return __atomic_load_n(&stopFlag, __ATOMIC_RELAXED) != 0;
}

// Stops every loop: the others are woken to see the flag.
static void requestStop() {
    __atomic_store_n(&stopFlag, 1, __ATOMIC_RELAXED);
    for (orvek::int32 i = 1; i < loopCount; i++) orvek::serverWake(&allLoops[i].server);
}

static orvek::int64 monotonicMs() {
    return (orvek::int64)(orvek::os_monotonicNanoseconds() / 1000000);
}

static EchoClient* stateOf(orvek::Socket* connection) {
    return (EchoClient*)connection->userData;
}

static bool hasUnsent(const EchoClient* client) {
    return client->start < client->end;
}

static void acceptClients(EchoLoop* loop);

// Gives a client's record and buffer back, once it is off the server's books.
static void releaseClient(EchoLoop* loop, EchoClient* client) {
    if (client->unsent) loop->freeBuffers[loop->freeBufferCount++] = client->unsent;
    client->unsent = nullptr;
    client->nextFree = loop->freeClients;
    loop->freeClients = client;
    if (loop->acceptDeferred) acceptClients(loop);
}

// Takes the client off the server's books, closes its connection and gives
// its record and buffer back.
static void hangup(EchoLoop* loop, orvek::Socket* connection) {
    orvek::Socket copy = *connection;  // the slot is reused by the hang-up
    EchoClient* client = stateOf(connection);
    bool removed = orvek::serverHangupClient(&loop->server, connection);
    orvek::socketClose(&copy);
    // The removal cannot fail for a listed, open descriptor; if it ever did,
    // the entry stays listed (closed, so its reads fail and it comes back here).
    if (removed) releaseClient(loop, client);
}

// Sends the client's unsent output until it is all out or the kernel takes no
// more. False when the connection failed.
static bool flushUnsent(EchoLoop* loop, orvek::Socket* connection, EchoClient* client) {
    while (hasUnsent(client)) {
        orvek::int64 sent = orvek::socketWrite(connection, client->unsent + client->start, client->end - client->start);
        if (sent > 0) {
            client->start += (orvek::uint32)sent;
            client->lastActiveMs = loop->nowMs;
        } else if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else if (sent != -1 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Sends `count` bytes of the shared buffer back. What the kernel does not take
// moves to a buffer of the client's own, and the client is watched until it
// can take more. False when the connection failed.
static bool echoBack(EchoLoop* loop, orvek::Socket* connection, EchoClient* client, orvek::uint32 count) {
    orvek::int64 sent = orvek::socketWrite(connection, loop->readBuffer, count);
    if (sent == (orvek::int64)count) return true;
    if (sent == -1 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    orvek::uint32 taken = sent > 0 ? (orvek::uint32)sent : 0;
    client->unsent = loop->freeBuffers[--loop->freeBufferCount];
    memcpy(client->unsent, loop->readBuffer + taken, count - taken);
    client->start = 0;
    client->end = count - taken;
    return orvek::serverWatchWritable(&loop->server, connection, true);
}

// One turn of a client with input: reads and echoes up to READ_BUDGET bytes.
// A read shorter than the buffer means the socket is drained, unless the peer
// has closed (then the end of the stream is read too). A client with more to
// read is put back in line. Hangs up at end of stream or failure.
static void serveClient(EchoLoop* loop, orvek::Socket* connection, bool peerClosed) {
    EchoClient* client = stateOf(connection);
    if (hasUnsent(client)) return;  // read again once the unsent bytes are out
    orvek::uint32 budget = READ_BUDGET;
    for (;;) {
        orvek::int64 got = orvek::socketRead(connection, loop->readBuffer, BUFFER_SIZE);
        if (got > 0) {
            client->lastActiveMs = loop->nowMs;
            if (!echoBack(loop, connection, client, (orvek::uint32)got)) return hangup(loop, connection);
            if (hasUnsent(client)) return;
            if ((orvek::uint32)got < BUFFER_SIZE && !peerClosed) return;
            if ((orvek::uint32)got >= budget) {
                orvek::serverRequeueClient(&loop->server, connection);
                return;
            }
            budget -= (orvek::uint32)got;
        } else if (got == -1 && errno == EINTR) {
            continue;
        } else if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            return hangup(loop, connection);
        }
    }
}

// A turn of a client read through receive buffers: each received piece goes
// back through the output queue. At most READ_BUDGET bytes a turn (on epoll,
// where each take reads; on io_uring the library budgets its completions).
static void serveReceived(EchoLoop* loop, orvek::ServerEvent* event) {
    orvek::Socket* connection = event->tClientMessage.client;
    EchoClient* client = stateOf(connection);
    orvek::uint32 taken = 0;
    for (;;) {
        orvek::ServerReceived got = orvek::serverTakeReceived(&loop->server, event);
        if (!got.buffer) {
            if (!got.ended) return;
            // The echo still queued goes out first (a ClientDrained event says when).
            if (orvek::serverQueuedBytes(&loop->server, connection) == 0) return hangup(loop, connection);
            client->ending = true;
            return;
        }
        client->lastActiveMs = loop->nowMs;
        taken += (orvek::uint32)got.bytes.length;
        bool queued = orvek::serverSend(&loop->server, connection, got.bytes);
        orvek::serverReturnReceived(&loop->server, &got);
        if (!queued) return;  // being closed: its ClientClosed event follows
        if (taken >= READ_BUDGET) {
            orvek::serverRequeueClient(&loop->server, connection);
            return;
        }
    }
}

// The events of a client read through the server's receive buffers: its
// input, the drain of its queued echo, its close by the library. False for
// any other event.
static bool serveReceivedEvent(EchoLoop* loop, orvek::ServerEvent* event) {
    if (event->type == orvek::ServerEventType_ClientMessage) {
        serveReceived(loop, event);
    } else if (event->type == orvek::ServerEventType_ClientDrained) {
        // The queue emptied when the loop saw the send complete; what the
        // client sent since may have been queued after that.
        orvek::Socket* connection = event->tClientWritable.client;
        if (stateOf(connection)->ending && orvek::serverQueuedBytes(&loop->server, connection) == 0)
            hangup(loop, connection);
    } else if (event->type == orvek::ServerEventType_ClientClosed) {
        // Its output could not be queued: the library closed it.
        releaseClient(loop, (EchoClient*)event->tClientClosed.userData);
    } else {
        return false;
    }
    return true;
}

// A watched client can take more output: sends what waits; once all of it is
// out, stops watching and puts the client back in line for its input.
static void resumeClient(EchoLoop* loop, orvek::Socket* connection) {
    EchoClient* client = stateOf(connection);
    if (!flushUnsent(loop, connection, client)) return hangup(loop, connection);
    if (hasUnsent(client)) return;
    loop->freeBuffers[loop->freeBufferCount++] = client->unsent;
    client->unsent = nullptr;
    client->start = client->end = 0;
    orvek::serverWatchWritable(&loop->server, connection, false);
    orvek::serverRequeueClient(&loop->server, connection);
}

// Accepts every waiting connection there is room for (the server's one
// accept rule, which also keeps the queue moving when no descriptor is free).
// With the list full the rest stay in the backlog, and the next hang-up makes
// room and comes back here: they raise no new event by themselves.
static void acceptClients(EchoLoop* loop) {
    orvek::SocketList* list = &loop->server.clients;
    orvek::uint32 accepted = orvek::serverAcceptAll(&loop->server);
    for (size_t i = list->length - accepted; i < list->length; i++) {
        EchoClient* client = loop->freeClients;
        loop->freeClients = client->nextFree;
        *client = EchoClient{nullptr, 0, 0, loop->nowMs, nullptr, false};
        list->data[i].userData = client;
    }
    loop->acceptDeferred = list->length == list->capacity;
}

// Once a second, on the loop's timer: closes the clients idle for the
// timeout. From the last client down, as a hang-up moves only the entries
// after it.
static void sweepIdle(EchoLoop* loop) {
    orvek::SocketList* list = &loop->server.clients;
    for (size_t i = list->length; i-- > 0;) {
        if (loop->nowMs - stateOf(&list->data[i])->lastActiveMs >= loop->idleMs) hangup(loop, &list->data[i]);
    }
}

// The event loop, until a stop is requested. The thread entry of every loop.
static void* runLoop(void* context) {
    EchoLoop* loop = (EchoLoop*)context;
    if (loop->idleMs > 0) orvek::serverAddTimer(&loop->server, SWEEP_MS, SWEEP_MS, nullptr);
    while (!stopRequested()) {
        orvek::ServerEvent* event = orvek::serverGetNextEvent(&loop->server);
        loop->nowMs = monotonicMs();
        if (loop->received && serveReceivedEvent(loop, event)) continue;
        if (event->type == orvek::ServerEventType_AcceptClient) {
            acceptClients(loop);
        } else if (event->type == orvek::ServerEventType_ClientMessage) {
            serveClient(loop, event->tClientMessage.client, event->tClientMessage.peerClosed);
        } else if (event->type == orvek::ServerEventType_ClientWritable) {
            resumeClient(loop, event->tClientWritable.client);
        } else if (event->type == orvek::ServerEventType_Timer) {
            sweepIdle(loop);
        } else if (event->type == orvek::ServerEventType_Signal) {
            requestStop();
        }
    }
    orvek::serverClose(&loop->server);
    for (size_t i = 0; i < loop->server.clients.length; i++) orvek::socketClose(&loop->server.clients.data[i]);
    return nullptr;
}

static void reportError(const char* text) {
    orvek::os_writeConsole(orvek::StdStream_stderr, orvek::string{(char*)text, orvek::calcStringLen(text)});
}

// Lets the process have as many descriptors as the system allows it.
static void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

struct Options {
    orvek::int32 port;
    orvek::int32 clients;
    orvek::int32 idleSeconds;
    orvek::int32 threads;
    orvek::ServerBackend backend;
    orvek::int32 spinMicroseconds;
};

// PORT [CLIENTS] and the two options, in any order; false on anything else.
static bool parseOptions(orvek::StringList args, Options* options) {
    *options = Options{-1, DEFAULT_CLIENTS, DEFAULT_IDLE_SECONDS, 1, orvek::ServerBackend_Epoll, 0};
    size_t positional = 0;
    for (size_t i = 0; i < args.length; i++) {
        orvek::string arg = args.data[i];
        bool idle = orvek::strEql(arg, orvek::STR("--idle-timeout"));
        bool threads = orvek::strEql(arg, orvek::STR("--threads"));
        bool spin = orvek::strEql(arg, orvek::STR("--spin"));
        if (idle || threads || spin) {
            if (i + 1 >= args.length) return false;
            orvek::Int32Result value = orvek::parseDecimalInt32(args.data[++i], idle   ? INT32_MAX / 1000
                                                                                : spin ? 1000000
                                                                                       : MAX_THREADS);
            if (!value.valid || (threads && value.result < 1)) return false;
            *(idle ? &options->idleSeconds : threads ? &options->threads : &options->spinMicroseconds) = value.result;
            continue;
        }
        if (orvek::strEql(arg, orvek::STR("--backend"))) {
            if (i + 1 >= args.length) return false;
            orvek::string name = args.data[++i];
            if (!orvek::strEql(name, orvek::STR("epoll")) && !orvek::strEql(name, orvek::STR("io_uring"))) return false;
            options->backend =
                orvek::strEql(name, orvek::STR("epoll")) ? orvek::ServerBackend_Epoll : orvek::ServerBackend_IoUring;
            continue;
        }
        orvek::Int32Result value = orvek::parseDecimalInt32(arg, positional == 0 ? 65535 : MAX_CLIENTS);
        if (!value.valid || positional > 1 || (positional == 1 && value.result < 1)) return false;
        *(positional == 0 ? &options->port : &options->clients) = value.result;
        positional++;
    }
    return options->port >= 0;
}

// Makes loop `index` and its server on `port`; false (with a message) on failure.
static bool makeLoop(EchoLoop* loop, const Options* options, orvek::int32 port) {
    size_t capacity = (size_t)options->clients;
    // The loop's records and stacks in an arena of its own. The buffers get a
    // mapping whose pages are touched only as they are used, starting on a page
    // boundary: the kernel copies received bytes into a page-aligned buffer
    // markedly faster than into one just past an arena's record. Pages are 4,
    // 16 or 64 KiB, depending on the kernel.
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    orvek::Arena* arena = orvek::arenaAlloc(capacity * (sizeof(EchoClient) + sizeof(orvek::byte*)) + 64);
    size_t bufferBytes = (capacity + 1) * BUFFER_SIZE;
    orvek::Arena* bufferArena = orvek::arenaAlloc(bufferBytes + page);
    EchoClient* clients = arena ? ORVEK_PUSH_ARRAY_ZERO(arena, EchoClient, capacity) : nullptr;
    loop->freeBuffers = arena ? ORVEK_PUSH_ARRAY(arena, orvek::byte*, capacity) : nullptr;
    orvek::byte* buffers = bufferArena ? (orvek::byte*)orvek::pushAligned(bufferArena, bufferBytes, page) : nullptr;
    if (!clients || !loop->freeBuffers || !buffers) {
        reportError("echo_server: not enough memory for that many clients\n");
        return false;
    }
    loop->readBuffer = buffers;
    for (size_t i = capacity; i-- > 0;) {
        clients[i].nextFree = loop->freeClients;
        loop->freeClients = &clients[i];
        loop->freeBuffers[loop->freeBufferCount++] = buffers + (i + 1) * BUFFER_SIZE;
    }
    loop->idleMs = (orvek::int64)options->idleSeconds * 1000;

    // The int16 carries the port's 16 bits; ports above 32767 come out negative.
    orvek::ServerInitInfo info = {(orvek::int16)(orvek::uint16)port, options->clients, SERVER_MEMORY, MAX_EVENTS,
                                  options->threads > 1};
    info.maxTimers = 1;  // the idle sweep
    info.backend = options->backend;
    info.spinMicroseconds = options->spinMicroseconds;
    if (options->backend == orvek::ServerBackend_IoUring) {
        info.receiveBuffers = RECEIVE_BUFFERS;
        info.receiveBufferSize = RECEIVE_BUFFER_SIZE;
        info.outputPool = OUTPUT_POOL;
        info.outputLimit = OUTPUT_LIMIT;
        loop->received = true;
    }
    loop->server = orvek::serverInit(info);
    orvek::serverListen(&loop->server);
    if (!loop->server.listening) {
        orvek::printlnTo(orvek::StdStream_stderr, "echo_server: cannot listen on port %d", port);
        return false;
    }
    return true;
}

int orvek_entry(orvek::Arena* arena, orvek::StringList args) {
    Options options;
    if (!parseOptions(args, &options)) {
        reportError(
            "usage: echo_server PORT [CLIENTS] [--idle-timeout SECONDS] [--threads N] [--backend epoll|io_uring]\n"
            "                   [--spin MICROSECONDS]\n"
            "  PORT 0 to 65535 (0 picks a free one); CLIENTS >= 1 per loop (default 4096);\n"
            "  SECONDS without traffic closes a client (default 300, 0 never); N loops 1 to 64 (default 1)\n");
        return 2;
    }
    raiseDescriptorLimit();

    EchoLoop* loops = ORVEK_PUSH_ARRAY_ZERO(arena, EchoLoop, (size_t)options.threads);
    orvek::OS_Thread* threads = ORVEK_PUSH_ARRAY_ZERO(arena, orvek::OS_Thread, (size_t)options.threads);
    if (!loops || !threads) {
        reportError("echo_server: not enough memory for that many loops\n");
        return 1;
    }
    // The first server learns the port (the system's pick for 0); the others share it.
    if (!makeLoop(&loops[0], &options, options.port)) return 1;
    orvek::uint16 port = orvek::serverBoundPort(&loops[0].server);
    for (orvek::int32 i = 1; i < options.threads; i++) {
        if (!makeLoop(&loops[i], &options, port)) return 1;
    }
    allLoops = loops;
    loopCount = options.threads;
    // Before any other thread starts, so that every thread blocks them and the
    // first loop alone receives them.
    if (!orvek::serverWatchSignal(&loops[0].server, SIGINT) || !orvek::serverWatchSignal(&loops[0].server, SIGTERM)) {
        reportError("echo_server: cannot watch the stop signals\n");
        return 1;
    }
    bool uring = orvek::serverBackendInUse(&loops[0].server) == orvek::ServerBackend_IoUring;
    if (options.backend == orvek::ServerBackend_IoUring && !uring)
        reportError("echo_server: io_uring is not available here: serving on epoll\n");
    orvek::println("echo_server: listening on [::]:%d%s", (int)port, uring ? " on io_uring" : "");

    int status = 0;
    for (orvek::int32 i = 1; i < options.threads; i++) {
        threads[i] = orvek::os_createThread(runLoop, &loops[i]);
        if (threads[i].id == 0) {
            reportError("echo_server: cannot start a thread\n");
            requestStop();
            status = 1;
            break;
        }
    }
    runLoop(&loops[0]);
    for (orvek::int32 i = 1; i < options.threads; i++) {
        if (threads[i].id != 0) orvek::os_joinThread(threads[i]);
    }
    return status;
}
