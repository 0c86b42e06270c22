// echo_server: an IPv6 TCP echo server on orveklib's event-driven server.
// Every byte a client sends goes back to that client, in order.
//
//   echo_server PORT [CLIENTS]
//
// PORT 0 lets the system pick a free port; the line printed once listening
// names the real one. CLIENTS (default 4096) is the most clients served at
// once; further connections wait in the backlog until one leaves.
//
// Flow control. The server registers client descriptors for input only, so it
// is never told when a full send buffer drains. Each client therefore owns one
// buffer: a read fills it, the bytes go straight back, and whatever the kernel
// does not take stays there as the client's pending output. While a client has
// pending output its input is left unread (the kernel's receive window then
// slows the sender down), and instead of waiting in the server the loop waits
// in poll(): pending clients for writability, every other client and the
// listening socket for input. A writable client gets its pending bytes sent;
// once they are all out its input is read again, straight away, since
// edge-triggered registration reports nothing for data that is already there.
// An input report means the server has (or will collect at once) an event, so
// only then does the loop ask the server for one. No client waits for
// another, nothing is busy-polled and no byte is buffered twice.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orveklib/core.h"
#include "orveklib/os.h"

static const int32 DEFAULT_CLIENTS = 4096;
static const int32 MAX_EVENTS = 256;
// The server arena: the initial arrays, then 28 bytes per accept. Once it is
// used up clients are still served, only without a recorded peer address.
static const int64 SERVER_MEMORY = 256ll * 1024 * 1024;
static const uint32 BUFFER_SIZE = 64 * 1024;
static const size_t BUFFER_ALIGNMENT = 4096;

// One client's side of the echo, kept at the same index as its entry in
// `Server.clients` and moved down with it when an earlier client leaves.
struct EchoClient {
    byte* buffer;  // BUFFER_SIZE bytes of its own
    uint32 start;  // pending output: buffer[start, end)
    uint32 end;
};

struct Echo {
    Server server;
    EchoClient* clients;  // capacity of server.clients
    byte** freeBuffers;   // buffers of departed clients, a stack
    size_t freeCount;
    size_t pendingCount;  // clients whose pending output is not yet out
    pollfd* pollSet;      // the listening socket, then one per client
    bool acceptDeferred;  // the list was full, or an accept failed, while connections waited
};

static volatile sig_atomic_t stopRequested = 0;

// SIGINT or SIGTERM: stop. A signal that lands just before the loop starts to
// wait would go unnoticed until the next event, so the alarm repeats the
// interruption every second until the loop has seen the flag.
static void onStopSignal(int signal) {
    (void)signal;
    stopRequested = 1;
    alarm(1);
}

static void onAlarm(int signal) {
    (void)signal;
    if (stopRequested) alarm(1);
}

// Installs `handler` without SA_RESTART, so that it interrupts a waiting
// epoll_wait or poll.
static bool installHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(signal, &action, nullptr) == 0;
}

static int descriptorOf(SocketHandle* handle) {
    return (int)(intptr_t)handle;
}

static bool isPending(const EchoClient* client) {
    return client->start < client->end;
}

// A decimal argument of 1 to `maxDigits` digits within [least, most]; -1 otherwise.
static int32 parseArgument(string text, size_t maxDigits, int32 least, int32 most) {
    if (text.length == 0 || text.length > maxDigits) return -1;
    for (size_t i = 0; i < text.length; i++) {
        if (!strContainsChar(NUMERIC_CHARS, text.str[i])) return -1;
    }
    Int32Result value = parsePositiveInt32(text);
    return value.valid && value.result >= least && value.result <= most ? value.result : -1;
}

static void acceptClients(Echo* echo);

// Takes client `id` off the server's books, closes its connection and gives
// its buffer back. Later clients move down one place, as the server's list does.
static void hangup(Echo* echo, size_t id) {
    SocketList* list = &echo->server.clients;
    Socket connection = list->data[id];  // the slot is reused by the hang-up
    bool removed = serverHangupClient(&echo->server, &list->data[id]);
    socketClose(&connection);
    // The removal cannot fail for a listed, open descriptor; if it ever did,
    // the entry stays listed and its state with it, so indexes still agree.
    if (!removed) return;

    EchoClient* client = &echo->clients[id];
    if (isPending(client)) echo->pendingCount--;
    echo->freeBuffers[echo->freeCount++] = client->buffer;
    size_t later = list->length - id;  // the list is already one shorter
    if (later) memmove(client, client + 1, later * sizeof(EchoClient));
    if (echo->acceptDeferred) acceptClients(echo);
}

// Sends the client's pending output until it is all out or the kernel takes
// no more. False when the connection failed.
static bool flushPending(Socket* connection, EchoClient* client) {
    while (isPending(client)) {
        int64 sent = socketWrite(connection, client->buffer + client->start, client->end - client->start);
        if (sent > 0) {
            client->start += (uint32)sent;
        } else if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else if (sent != -1 || errno != EINTR) {
            return false;
        }
    }
    client->start = client->end = 0;
    return true;
}

// Echoes everything client `id` has sent so far: reads until the connection
// has nothing more (edge-triggered), or until the kernel stops taking the
// echo, which leaves the rest pending. Hangs up at end of stream or failure.
static void serveClient(Echo* echo, size_t id) {
    EchoClient* client = &echo->clients[id];
    Socket* connection = &echo->server.clients.data[id];
    if (isPending(client)) return;  // read again once the pending bytes are out
    for (;;) {
        int64 got = socketRead(connection, client->buffer, BUFFER_SIZE);
        if (got > 0) {
            client->start = 0;
            client->end = (uint32)got;
            if (!flushPending(connection, client)) {
                // Never counted as pending, so the hang-up must not uncount it.
                client->start = client->end = 0;
                return hangup(echo, id);
            }
            if (isPending(client)) {
                echo->pendingCount++;
                return;
            }
        } else if (got == -1 && errno == EINTR) {
            continue;
        } else if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            return hangup(echo, id);
        }
    }
}

// Accepts every waiting connection there is room for. With the list full, or
// no descriptor free (EMFILE), the rest stay in the backlog, and the next
// hang-up makes room, frees a descriptor and comes back here: they raise no
// new event by themselves.
static void acceptClients(Echo* echo) {
    SocketList* list = &echo->server.clients;
    for (;;) {
        echo->acceptDeferred = list->length == list->capacity;
        if (echo->acceptDeferred) return;
        Socket* connection = serverAccept(&echo->server);
        if (!connection->handle) {
            // Nothing more is waiting, or what waits could not be taken now.
            echo->acceptDeferred = errno != EAGAIN && errno != EWOULDBLOCK;
            return;
        }
        size_t id = list->length - 1;
        echo->clients[id] = EchoClient{echo->freeBuffers[--echo->freeCount], 0, 0};
    }
}

// Waits, while some client has pending output, for a client to become writable
// or for input anywhere. Sends what it can; true when there is input, that is
// when the server has an event to hand out without waiting.
static bool waitForWork(Echo* echo) {
    SocketList* list = &echo->server.clients;
    size_t count = list->length;
    pollfd* set = echo->pollSet;
    // With accepting deferred, waiting connections are no work (the fd -1 is skipped).
    set[0] = pollfd{echo->acceptDeferred ? -1 : descriptorOf(echo->server.handle), POLLIN, 0};
    for (size_t i = 0; i < count; i++) {
        short wanted = isPending(&echo->clients[i]) ? POLLOUT : POLLIN;
        set[i + 1] = pollfd{descriptorOf(list->data[i].handle), wanted, 0};
    }
    if (poll(set, count + 1, -1) < 0) return false;  // a signal: the loop looks at the flag

    bool input = set[0].revents != 0;
    // From the last client down: a hang-up moves only the entries above it.
    for (size_t i = count; i-- > 0;) {
        if (set[i + 1].revents == 0) continue;
        EchoClient* client = &echo->clients[i];
        if (!(set[i + 1].events & POLLOUT)) {
            input = true;
            continue;
        }
        if (!flushPending(&list->data[i], client)) {
            hangup(echo, i);
        } else if (!isPending(client)) {
            echo->pendingCount--;
            serveClient(echo, i);  // input that arrived meanwhile raised no event
        }
    }
    return input;
}

static void reportError(const char* text) {
    os_writeConsole(StdStream_stderr, string{(char*)text, calcStringLen(text)});
}

// Lets the process have as many descriptors as the system allows it.
static void raiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int orvek_entry(Arena* arena, StringList args) {
    int32 port = args.length >= 1 ? parseArgument(args.data[0], 5, 0, 65535) : -1;
    int32 capacity = args.length >= 2 ? parseArgument(args.data[1], 7, 1, 9999999) : DEFAULT_CLIENTS;
    if (args.length < 1 || args.length > 2 || port < 0 || capacity < 0) {
        reportError("usage: echo_server PORT [CLIENTS]   (PORT 0 to 65535, 0 picks a free one; CLIENTS >= 1)\n");
        return 2;
    }
    if (!installHandler(SIGINT, onStopSignal) || !installHandler(SIGTERM, onStopSignal) ||
        !installHandler(SIGALRM, onAlarm)) {
        reportError("echo_server: cannot install the signal handlers\n");
        return 1;
    }
    raiseDescriptorLimit();

    Echo echo = {};
    echo.clients = pushArrayZero(arena, EchoClient, (size_t)capacity);
    echo.freeBuffers = pushArrayZero(arena, byte*, (size_t)capacity);
    echo.pollSet = pushArrayZero(arena, pollfd, (size_t)capacity + 1);
    // The buffers get a mapping of their own, whose pages are touched only as
    // they are used, and start on a page boundary: the kernel copies received
    // bytes into a page-aligned buffer markedly faster (half the CPU time with
    // 64 KiB messages) than into one 24 bytes past the arena's record.
    size_t bufferBytes = (size_t)capacity * BUFFER_SIZE;
    Arena* bufferArena = arenaAlloc(bufferBytes + BUFFER_ALIGNMENT);
    byte* buffers = bufferArena ? (byte*)pushAligned(bufferArena, bufferBytes, BUFFER_ALIGNMENT) : nullptr;
    if (!echo.clients || !echo.freeBuffers || !echo.pollSet || !buffers) {
        reportError("echo_server: not enough memory for that many clients\n");
        return 1;
    }
    for (int32 i = capacity; i-- > 0;) echo.freeBuffers[echo.freeCount++] = buffers + (size_t)i * BUFFER_SIZE;

    // The int16 carries the port's 16 bits; ports above 32767 come out negative.
    echo.server = serverInit(ServerInitInfo{(int16)(uint16)port, capacity, SERVER_MEMORY, MAX_EVENTS});
    serverListen(&echo.server);
    if (!echo.server.listening) {
        setStderr();
        println("echo_server: cannot listen on port %d", port);
        return 1;
    }
    sockaddr_in6 bound = {};
    socklen_t boundLength = sizeof bound;
    getsockname(descriptorOf(echo.server.handle), (sockaddr*)&bound, &boundLength);
    println("echo_server: listening on [::]:%d", (int)ntohs(bound.sin6_port));

    while (!stopRequested) {
        if (echo.pendingCount > 0 && !waitForWork(&echo)) continue;
        ServerEvent* event = serverGetNextEvent(&echo.server);
        if (event->type == ServerEventType_AcceptClient) {
            acceptClients(&echo);
        } else if (event->type == ServerEventType_ClientMessage) {
            serveClient(&echo, (size_t)event->tClientMessage.clientId);
        }
    }

    serverClose(&echo.server);
    for (size_t i = 0; i < echo.server.clients.length; i++) socketClose(&echo.server.clients.data[i]);
    return 0;
}
