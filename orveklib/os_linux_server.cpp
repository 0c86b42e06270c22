// orveklib os_linux_server: the event-driven TCP server and its loop's
// services (connections and output queues, timers, signals, datagrams, wakes)
// on epoll, apart from the rest of the Linux platform layer.
#include "orveklib/os_linux_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace orvek {

// ---------------------------------------------------------------------------
// Event-driven TCP server
//
// The epoll state lives in the server's arena behind `Server.events`; the
// descriptor table and the queues added to it live in a second mapping, so
// that the server arena holds exactly what it always did. A server whose
// configuration could not be served has no such state (`events` null): every
// operation on it is then a harmless no-op with a fixed result.
//
// One round of events: the translations of one wait's reports (`userEvents`,
// last report first), then the writable events of reports that carried input
// as well (`extra`), then the clients put back before the wait (`carried`, in
// the order they were put back). Clients put back during a round wait in
// `pending` for the next one, so a client that keeps putting itself back gets
// one turn per round and new reports are collected between its turns.

// What serverGetNextEvent hands out for a server without event state, and what
// serverAccept hands out when no record could be pushed: never a null pointer.
// Both are cleared before each use, so a caller's writes do not carry over,
// and each thread has its own, so loops on several threads do not share them.
static thread_local ServerEvent NO_SERVER_EVENT;
static thread_local Socket NO_CLIENT;

// The most descriptors a server's table covers (8 bytes each, reserved, and
// touched only where descriptors are used); higher ones are found by search.
static const int32 MAX_SLOTS = 1 << 22;

// The server's epoll state; null for a server whose configuration could not be served.
static EPollServerEvents* epollState(const Server* s) {
    return (EPollServerEvents*)s->events;
}

// What a listed client's registration asks for: input (with the peer's
// shutdown reported as such), edge-triggered, and room for output if watched.
static uint32 clientInterest(bool writable) {
    return EPOLLIN | EPOLLRDHUP | EPOLLET | (writable ? EPOLLOUT : 0u);
}

// Adds, changes or removes (`op`) the registration of `fd` for `interest`,
// the descriptor in the 32-bit `fd` of the data and the other 4 bytes zero.
// The result is epoll_ctl's.
static int changeRegistration(int epollFd, int op, int fd, uint32 interest) {
    epoll_event registration;
    memset(&registration, 0, sizeof registration);
    registration.events = interest;
    registration.data.fd = fd;
    return epoll_ctl(epollFd, op, fd, &registration);
}

// The same for the loop's own descriptors, with their kind in the data's upper half.
static int registerKind(int epollFd, int op, int fd, uint32 interest, uint32 kind) {
    epoll_event registration;
    memset(&registration, 0, sizeof registration);
    registration.events = interest;
    registration.data.u64 = (uint64)(uint32)fd | ((uint64)kind << 32);
    return epoll_ctl(epollFd, op, fd, &registration);
}

// The shared record with a null handle, freshly zero-filled.
static Socket* noClient() {
    NO_CLIENT = Socket{};
    return &NO_CLIENT;
}

// Clears `event` to one that stands for nothing, and gives it back.
static ServerEvent* clearEvent(ServerEvent* event) {
    memset(event, 0, sizeof *event);
    event->type = ServerEventType_None;
    return event;
}

// How many descriptors the table covers: as many as the process may open,
// within MAX_SLOTS.
static int32 slotCountForLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    rlim_t most = limit.rlim_max > limit.rlim_cur ? limit.rlim_max : limit.rlim_cur;
    return most == RLIM_INFINITY || most > (rlim_t)MAX_SLOTS ? MAX_SLOTS : (int32)most;
}

// Reserves the second mapping and lays out the table and the three queues.
// None of it is written here: fresh mappings read as zero, which is an empty
// table, and the pages stay untouched until used. False when it cannot be made.
static bool makeTables(EPollServerEvents* state, size_t maxEvents, size_t clients, ServerInitInfo info) {
    size_t slots = (size_t)slotCountForLimit();
    size_t timers = info.maxTimers > 0 ? (size_t)info.maxTimers : 0;
    size_t chunks = info.outputPool > 0 ? ((size_t)info.outputPool + OUTPUT_CHUNK_SIZE - 1) / OUTPUT_CHUNK_SIZE : 0;
    if (chunks > 0xFFFFFFF0u || timers > 0xFFFFFFF0u) return false;
    // A report can give a message, a writable and a drained event: two extras.
    size_t events = 2 * maxEvents + 3 * clients;
    size_t bytes = slots * sizeof(ClientSlot) + events * sizeof(ServerEvent) +
                   clients * (sizeof(ServerConnection) + sizeof(uint32)) + (chunks + 1) * OUTPUT_CHUNK_SIZE +
                   timers * (sizeof(ServerTimer) + sizeof(TimerHeapEntry)) + 16 * 64;
    Arena* tables = arenaAlloc(bytes);
    if (!tables) return false;
    state->tables = tables;
    state->slots = ORVEK_PUSH_ARRAY(tables, ClientSlot, slots);
    state->slotCount = (int32)slots;
    state->extra = ServerEventList{ORVEK_PUSH_ARRAY(tables, ServerEvent, 2 * maxEvents), 0, 2 * maxEvents};
    state->carried = ServerEventList{ORVEK_PUSH_ARRAY(tables, ServerEvent, clients), 0, clients};
    state->carriedNext = 0;
    state->pending = ServerEventList{ORVEK_PUSH_ARRAY(tables, ServerEvent, clients), 0, clients};
    state->connections = ORVEK_PUSH_ARRAY(tables, ServerConnection, clients);
    state->connectionCount = (uint32)clients;
    state->closing = ORVEK_PUSH_ARRAY(tables, uint32, clients);
    state->closed = ServerEventList{ORVEK_PUSH_ARRAY(tables, ServerEvent, clients), 0, clients};
    // Chunks on their own page boundaries, so that a chunk is one page.
    pushSize(tables,
             (OUTPUT_CHUNK_SIZE - (uintptr_t)(tables->memory + tables->head) % OUTPUT_CHUNK_SIZE) % OUTPUT_CHUNK_SIZE);
    state->chunks = chunks ? (OutputChunk*)pushSize(tables, chunks * OUTPUT_CHUNK_SIZE) : nullptr;
    state->chunkCount = (uint32)chunks;
    state->outputLimit = info.outputLimit > 0 ? (uint64)info.outputLimit : (uint64)chunks * OUTPUT_CHUNK_BYTES;
    state->timers = timers ? ORVEK_PUSH_ARRAY(tables, ServerTimer, timers) : nullptr;
    state->heap = timers ? ORVEK_PUSH_ARRAY(tables, TimerHeapEntry, timers) : nullptr;
    state->timerCount = (uint32)timers;
    return state->slots && state->extra.data && state->carried.data && state->pending.data &&
           (clients == 0 || (state->connections && state->closing && state->closed.data)) &&
           (chunks == 0 || state->chunks) && (timers == 0 || (state->timers && state->heap));
}

// The table entry of descriptor `fd`; null beyond the table.
static ClientSlot* slotOf(EPollServerEvents* state, int fd) {
    return fd >= 0 && fd < state->slotCount ? &state->slots[fd] : nullptr;
}

Server serverInit(ServerInitInfo info) {
    // A server that serves nothing: no arena, no descriptors, no event state.
    Server unusable = {};
    unusable.port = (uint32)(int32)info.port;
    unusable.handle = handleOf(-1);
    if (info.maxEvents < 1 || info.concurrentClients < 0 || info.memory < 0) return unusable;

    Arena* arena = arenaAlloc((size_t)info.memory);
    if (!arena) return unusable;
    EPollServerEvents* state = ORVEK_PUSH_ARRAY_ZERO(arena, EPollServerEvents, 1);
    if (!state) {
        arenaFree(arena);
        return unusable;
    }
    state->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (state->epollFd == -1) {
        int error = errno;
        arenaFree(arena);
        errno = error;
        return unusable;
    }
    state->events = ORVEK_PUSH_ARRAY_ZERO(arena, epoll_event, (size_t)info.maxEvents);
    state->maxEvents = info.maxEvents;
    state->numEvents = 0;
    state->userEvents.data = ORVEK_PUSH_ARRAY_ZERO(arena, ServerEvent, (size_t)info.maxEvents);
    state->userEvents.length = 0;
    state->userEvents.capacity = (size_t)info.maxEvents;

    sockaddr_in6* address = ORVEK_PUSH_ARRAY_ZERO(arena, sockaddr_in6, 1);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    Socket* clients = ORVEK_PUSH_ARRAY_ZERO(arena, Socket, (size_t)info.concurrentClients);
    int error = errno;  // the socket's, should it have failed
    bool tables = fd != -1 && state->events && state->userEvents.data && address && clients &&
                  makeTables(state, (size_t)info.maxEvents, (size_t)info.concurrentClients, info);
    // Without the listener's registration no accept would ever be reported.
    bool registered = tables && changeRegistration(state->epollFd, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET) == 0;
    if (tables && !registered) error = errno;
    if (!registered) {
        // No socket, no registration, or `memory` does not cover the initial
        // allocations: give everything back, errno kept.
        if (fd != -1) close(fd);
        close(state->epollFd);
        if (state->tables) arenaFree(state->tables);
        arenaFree(arena);
        errno = error;
        return unusable;
    }
    state->signalFd = -1;
    sigemptyset(&state->signals);
    state->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state->wakeFd != -1)
        registerKind(state->epollFd, EPOLL_CTL_ADD, state->wakeFd, EPOLLIN | EPOLLET, RegistrationKind_Wake);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons((uint16)info.port);
    address->sin6_addr = in6addr_any;

    Server s = {};
    s.arena = arena;
    s.address = (Address*)address;
    s.port = (uint32)(int32)info.port;
    s.handle = handleOf(fd);
    s.clients = SocketList{clients, 0, (size_t)info.concurrentClients};
    s.listening = false;
    s.events = (ServerEvents*)state;

    int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // IPv4 clients too, as v4-mapped peers, whatever the system's default.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // Asked-for sharing that cannot be set up must not listen alone instead.
    bool shareable = !info.reusePort || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    state->bound = shareable && bind(fd, (const sockaddr*)address, sizeof(sockaddr_in6)) != -1;
    return s;
}

void serverListen(Server* s) {
    EPollServerEvents* state = epollState(s);
    // An unbound socket would listen on a port the system picks.
    if (!state || !state->bound) {
        s->listening = false;
        return;
    }
    s->listening = listen(descriptorOf(s->handle), (int)s->clients.capacity) != -1;
}

uint16 serverBoundPort(const Server* s) {
    EPollServerEvents* state = epollState(s);
    if (!state || !state->bound) return 0;
    sockaddr_in6 bound = {};
    socklen_t length = sizeof bound;
    if (getsockname(descriptorOf(s->handle), (sockaddr*)&bound, &length) != 0) return 0;
    return ntohs(bound.sin6_port);
}

// The index of the listed client whose handle is `handle`, the last of equal
// ones; -1 when no client has it. The table answers at once; a table entry
// that disagrees with the list (the application changed it) and descriptors
// beyond the table fall back to a search of the list.
static int64 findClient(const Server* s, EPollServerEvents* state, SocketHandle* handle) {
    const SocketList* clients = &s->clients;
    ClientSlot* slot = slotOf(state, descriptorOf(handle));
    if (slot) {
        if (slot->listedAs == 0) return -1;
        size_t index = (size_t)slot->listedAs - 1;
        if (index < clients->length && clients->data[index].handle == handle) return (int64)index;
    }
    // From the end, stopping at the first match: the same entry a full
    // forward scan keeps, in half the comparisons on average.
    for (size_t i = clients->length; i-- > 0;) {
        if (clients->data[i].handle == handle) return (int64)i;
    }
    return -1;
}

EPollReportMeaning epollReportMeaning(uint32 flags, bool listeningSocket) {
    EPollReportMeaning meaning = {};
    bool input = (flags & EPOLLIN) != 0;
    if (listeningSocket) {
        meaning.accept = input;
        return meaning;
    }
    meaning.message = input;
    meaning.writable = (flags & EPOLLOUT) != 0;
    meaning.peerClosed = input && (flags & (EPOLLRDHUP | EPOLLHUP)) != 0;
    return meaning;
}

// A message, writable or drained event for listed client `index`.
static void clientEvent(ServerEvent* event, Server* s, ServerEventType type, size_t index) {
    memset(event, 0, sizeof *event);
    event->type = type;
    Socket* client = &s->clients.data[index];
    if (type == ServerEventType_ClientMessage) {
        event->tClientMessage.clientId = (int32)index;
        event->tClientMessage.client = client;
        event->tClientMessage.id = client->serverId;
    } else {
        event->tClientWritable.clientId = (int32)index;
        event->tClientWritable.client = client;
        event->tClientWritable.id = client->serverId;
    }
}

static bool namesClient(ServerEventType type) {
    return type == ServerEventType_ClientMessage || type == ServerEventType_ClientWritable ||
           type == ServerEventType_ClientDrained;
}

// ---------------------------------------------------------------------------
// Connections and output queues

// The connection place of a listed client; null when the record carries no
// id of this server's (or a stale one).
static ServerConnection* connectionOf(EPollServerEvents* state, const Socket* client) {
    ServerClientId id = client->serverId;
    if (id.generation == 0 || id.slot >= state->connectionsUsed) return nullptr;
    ServerConnection* connection = &state->connections[id.slot];
    if (connection->generation != id.generation || connection->fd != descriptorOf(client->handle)) return nullptr;
    return connection;
}

// Hands out a free place for descriptor `fd`; null when none is left.
static ServerConnection* takeConnection(EPollServerEvents* state, int fd) {
    ServerConnection* connection;
    if (state->freeConnections) {
        connection = &state->connections[state->freeConnections - 1];
        state->freeConnections = connection->nextFree;
    } else if (state->connectionsUsed < state->connectionCount) {
        connection = &state->connections[state->connectionsUsed++];
        connection->generation = 1;
    } else {
        return nullptr;
    }
    uint32 generation = connection->generation;
    memset(connection, 0, sizeof *connection);
    connection->generation = generation;
    connection->fd = fd;
    return connection;
}

static OutputChunk* chunkAt(EPollServerEvents* state, uint32 reference) {
    return (OutputChunk*)((byte*)state->chunks + (size_t)(reference - 1) * OUTPUT_CHUNK_SIZE);
}

static byte* chunkBytes(OutputChunk* chunk) {
    return (byte*)(chunk + 1);
}

// A chunk from the pool (its reference: index + 1), or 0 when the pool is used up.
static uint32 takeChunk(EPollServerEvents* state) {
    uint32 reference;
    if (state->freeChunks) {
        reference = state->freeChunks;
        state->freeChunks = chunkAt(state, reference)->next;
    } else if (state->chunksUsed < state->chunkCount) {
        reference = ++state->chunksUsed;
    } else {
        return 0;
    }
    OutputChunk* chunk = chunkAt(state, reference);
    chunk->next = 0;
    chunk->start = chunk->end = 0;
    state->chunksInUse++;
    return reference;
}

static void giveChunk(EPollServerEvents* state, uint32 reference) {
    chunkAt(state, reference)->next = state->freeChunks;
    state->freeChunks = reference;
    state->chunksInUse--;
}

static void dropQueue(EPollServerEvents* state, ServerConnection* connection) {
    for (uint32 reference = connection->queueHead; reference;) {
        uint32 next = chunkAt(state, reference)->next;
        giveChunk(state, reference);
        reference = next;
    }
    connection->queueHead = connection->queueTail = 0;
    connection->queued = 0;
}

// Gives a place back when its client leaves the list: a later client there
// gets the next generation, so ids of this one name nobody.
static void releaseConnection(EPollServerEvents* state, ServerConnection* connection) {
    dropQueue(state, connection);
    uint32 generation = connection->generation + 1;
    memset(connection, 0, sizeof *connection);
    connection->fd = -1;
    connection->generation = generation ? generation : 1;
    connection->nextFree = state->freeConnections;
    state->freeConnections = (uint32)(connection - state->connections) + 1;
}

// Marks a client to be closed at the start of the next round. Its queue goes
// at once, and nothing more is queued for it.
static void closeLater(EPollServerEvents* state, ServerConnection* connection, ServerCloseReason reason, int32 error) {
    if (connection->closing != ServerCloseReason_None) return;
    dropQueue(state, connection);
    connection->closing = reason;
    connection->closeError = error;
    state->closing[state->closingLength++] = (uint32)(connection - state->connections);
}

// Switches writable reports for the connection on while the application or
// the queue wants them, off otherwise.
static bool updateInterest(EPollServerEvents* state, ServerConnection* connection) {
    bool writable = connection->appWatches || connection->queueWatches;
    return changeRegistration(state->epollFd, EPOLL_CTL_MOD, connection->fd, clientInterest(writable)) == 0;
}

// Sends queued output until the queue is empty or the kernel takes no more,
// several chunks per call. False when the connection failed (errno kept).
static bool flushQueue(EPollServerEvents* state, ServerConnection* connection) {
    static const int32 PIECES = 64;
    while (connection->queueHead) {
        iovec pieces[PIECES];
        int32 count = 0;
        for (uint32 reference = connection->queueHead; reference && count < PIECES;) {
            OutputChunk* chunk = chunkAt(state, reference);
            pieces[count].iov_base = chunkBytes(chunk) + chunk->start;
            pieces[count].iov_len = chunk->end - chunk->start;
            count++;
            reference = chunk->next;
        }
        msghdr message = {};
        message.msg_iov = pieces;
        message.msg_iovlen = (size_t)count;
        ssize_t sent = sendmsg(connection->fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent == -1) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        connection->queued -= (uint64)sent;
        while (sent > 0) {
            OutputChunk* chunk = chunkAt(state, connection->queueHead);
            uint32 inChunk = chunk->end - chunk->start;
            if ((uint64)sent < inChunk) {
                chunk->start += (uint32)sent;
                break;
            }
            sent -= inChunk;
            uint32 next = chunk->next;
            giveChunk(state, connection->queueHead);
            connection->queueHead = next;
        }
        if (!connection->queueHead) connection->queueTail = 0;
    }
    return true;
}

// Appends `bytes` to the queue; false (nothing appended) when the pool cannot hold them.
static bool appendQueue(EPollServerEvents* state, ServerConnection* connection, string bytes) {
    uint64 room = 0;
    if (connection->queueTail) room = OUTPUT_CHUNK_BYTES - chunkAt(state, connection->queueTail)->end;
    uint64 beyond = bytes.length > room ? bytes.length - room : 0;
    uint64 chunksNeeded = (beyond + OUTPUT_CHUNK_BYTES - 1) / OUTPUT_CHUNK_BYTES;
    if (chunksNeeded > (uint64)(state->chunkCount - state->chunksInUse)) return false;
    size_t at = 0;
    while (at < bytes.length) {
        if (!connection->queueTail || chunkAt(state, connection->queueTail)->end == OUTPUT_CHUNK_BYTES) {
            uint32 reference = takeChunk(state);
            if (connection->queueTail) {
                chunkAt(state, connection->queueTail)->next = reference;
            } else {
                connection->queueHead = reference;
            }
            connection->queueTail = reference;
        }
        OutputChunk* tail = chunkAt(state, connection->queueTail);
        size_t piece = bytes.length - at;
        if (piece > OUTPUT_CHUNK_BYTES - tail->end) piece = OUTPUT_CHUNK_BYTES - tail->end;
        memcpy(chunkBytes(tail) + tail->end, bytes.str + at, piece);
        tail->end += (uint32)piece;
        at += piece;
    }
    connection->queued += bytes.length;
    return true;
}

// Closes the clients marked by closeLater, while there is room for their
// events: each is hung up (the list moves as for any hang-up), its descriptor
// closed and a ClientClosed event queued.
static void closeMarked(Server* s, EPollServerEvents* state) {
    uint32 done = 0;
    for (; done < state->closingLength && state->closed.length < state->closed.capacity; done++) {
        ServerConnection* connection = &state->connections[state->closing[done]];
        if (connection->closing == ServerCloseReason_None) continue;  // hung up meanwhile
        ServerCloseReason reason = connection->closing;
        int32 error = connection->closeError;
        int64 index = findClient(s, state, handleOf(connection->fd));
        if (index < 0) {
            connection->closing = ServerCloseReason_None;
            continue;
        }
        Socket copy = s->clients.data[index];
        if (!serverHangupClient(s, &s->clients.data[index])) {
            connection->closing = ServerCloseReason_None;
            continue;
        }
        socketClose(&copy);
        ServerEvent* event = clearEvent(&state->closed.data[state->closed.length++]);
        event->type = ServerEventType_ClientClosed;
        event->tClientClosed = ServerEventClientClosed{copy.serverId, copy.userData, reason, error};
    }
    memmove(state->closing, state->closing + done, (state->closingLength - done) * sizeof(uint32));
    state->closingLength -= done;
}

// ---------------------------------------------------------------------------
// Timers: a binary min-heap of deadlines; each timer knows its heap place, so
// that a cancel removes it in O(log n).

static bool heapBefore(const TimerHeapEntry& a, const TimerHeapEntry& b) {
    if (a.deadlineNs != b.deadlineNs) return a.deadlineNs < b.deadlineNs;
    return (int32)(a.order - b.order) < 0;
}

static void heapPlace(EPollServerEvents* state, uint32 at, TimerHeapEntry entry) {
    state->heap[at] = entry;
    state->timers[entry.timer].heapIndex = at;
}

static void heapUp(EPollServerEvents* state, uint32 at) {
    TimerHeapEntry entry = state->heap[at];
    while (at > 0) {
        uint32 parent = (at - 1) / 2;
        if (!heapBefore(entry, state->heap[parent])) break;
        heapPlace(state, at, state->heap[parent]);
        at = parent;
    }
    heapPlace(state, at, entry);
}

static void heapDown(EPollServerEvents* state, uint32 at) {
    TimerHeapEntry entry = state->heap[at];
    uint32 length = state->heapLength;
    for (;;) {
        uint32 child = 2 * at + 1;
        if (child >= length) break;
        if (child + 1 < length && heapBefore(state->heap[child + 1], state->heap[child])) child++;
        if (!heapBefore(state->heap[child], entry)) break;
        heapPlace(state, at, state->heap[child]);
        at = child;
    }
    heapPlace(state, at, entry);
}

// Takes the entry at heap place `at` out.
static void heapRemove(EPollServerEvents* state, uint32 at) {
    uint32 last = --state->heapLength;
    if (at == last) return;
    TimerHeapEntry moved = state->heap[last];
    heapPlace(state, at, moved);
    if (at > 0 && heapBefore(moved, state->heap[(at - 1) / 2])) {
        heapUp(state, at);
    } else {
        heapDown(state, at);
    }
}

static void freeTimer(EPollServerEvents* state, uint32 index) {
    ServerTimer* timer = &state->timers[index];
    timer->heapIndex = TIMER_NOT_PENDING;
    timer->generation = timer->generation + 1 ? timer->generation + 1 : 1;
    timer->nextFree = state->freeTimers;
    state->freeTimers = index + 1;
}

// The due timer at the top of the heap as an event, rescheduling a repeating
// one; null when none is due by the round's clock.
static ServerEvent* takeDueTimer(EPollServerEvents* state) {
    if (state->heapLength == 0 || state->heap[0].deadlineNs > state->roundNs) return nullptr;
    TimerHeapEntry top = state->heap[0];
    ServerTimer* timer = &state->timers[top.timer];
    ServerEvent* event = clearEvent(&state->timerEvent);
    event->type = ServerEventType_Timer;
    event->tTimer = ServerEventTimer{ServerTimerId{top.timer, timer->generation}, timer->userData};
    if (timer->repeatNs) {
        // The next deadline after the round's clock on the timer's own grid.
        uint64 periods = (state->roundNs - top.deadlineNs) / timer->repeatNs + 1;
        top.deadlineNs += periods * timer->repeatNs;
        top.order = state->timerOrder++;
        heapPlace(state, 0, top);
        heapDown(state, 0);
    } else {
        heapRemove(state, 0);
        freeTimer(state, top.timer);
    }
    return event;
}

// How long a wait may last: the caller's `timeoutMs` (negative: no limit),
// cut to the next timer's deadline, rounded up so that it is never early.
static int32 waitLimit(EPollServerEvents* state, int32 timeoutMs) {
    if (state->heapLength == 0) return timeoutMs;
    uint64 now = os_monotonicNanoseconds();
    uint64 deadline = state->heap[0].deadlineNs;
    if (deadline <= now) return 0;
    uint64 ms = (deadline - now + 999999) / 1000000;
    if (ms > (uint64)INT32_MAX) ms = INT32_MAX;
    return timeoutMs < 0 || (int64)ms < timeoutMs ? (int32)ms : timeoutMs;
}

static bool readSignal(EPollServerEvents* state, ServerEvent* into) {
    signalfd_siginfo info;
    ssize_t got;
    do {
        got = read(state->signalFd, &info, sizeof info);
    } while (got == -1 && errno == EINTR);
    if (got != (ssize_t)sizeof info) return false;
    clearEvent(into);
    into->type = ServerEventType_Signal;
    into->tSignal.signal = (int32)info.ssi_signo;
    return true;
}

// Translates a report on the listening socket or a client into `event` (and
// the extra events behind the wait's own). A client with queued output has it
// sent here when it can take more: its writable report is the library's own
// unless the application watches too, and a queue that empties gives a
// drained event.
static void translateTcpReport(Server* s, EPollServerEvents* state, const epoll_event* report, ServerEvent* event) {
    EPollReportMeaning meaning = epollReportMeaning(report->events, report->data.fd == descriptorOf(s->handle));
    if (meaning.accept) {
        event->type = ServerEventType_AcceptClient;
        return;
    }
    if (!meaning.message && !meaning.writable) return;
    int64 index = findClient(s, state, handleOf(report->data.fd));
    if (index < 0) return;
    ServerEventType kinds[3];
    int32 kindCount = 0;
    if (meaning.message) kinds[kindCount++] = ServerEventType_ClientMessage;
    if (meaning.writable) {
        ServerConnection* connection = connectionOf(state, &s->clients.data[index]);
        bool libraryOnly = connection && connection->queueWatches && !connection->appWatches;
        if (!libraryOnly) kinds[kindCount++] = ServerEventType_ClientWritable;
        if (connection && connection->queued > 0 && connection->closing == ServerCloseReason_None) {
            if (!flushQueue(state, connection)) {
                closeLater(state, connection, ServerCloseReason_SendFailed, errno);
            } else if (connection->queued == 0) {
                connection->queueWatches = false;
                updateInterest(state, connection);
                kinds[kindCount++] = ServerEventType_ClientDrained;
            }
        }
    }
    for (int32 k = 0; k < kindCount; k++) {
        ServerEvent* into = k == 0 ? event : &state->extra.data[state->extra.length++];
        clientEvent(into, s, kinds[k], (size_t)index);
        if (kinds[k] != ServerEventType_ClientMessage) continue;
        ClientSlot* slot = slotOf(state, report->data.fd);
        if (slot && meaning.peerClosed) slot->peerClosed = true;
        into->tClientMessage.peerClosed = meaning.peerClosed || (slot && slot->peerClosed);
    }
}

// Starts a round: moves the clients put back so far into `carried`, waits
// (not at all when any were put back) and translates report i of the wait
// into queue slot i. A failed wait sets `err` and leaves the queue empty.
// The count of reports, -1 for a failed wait.
static int collectEvents(Server* s, EPollServerEvents* state, int32 timeoutMs) {
    ServerEventList previous = state->carried;
    state->carried = state->pending;
    state->carriedNext = 0;
    state->pending = ServerEventList{previous.data, 0, previous.capacity};
    for (size_t i = 0; i < state->carried.length; i++) {
        ServerEvent* event = &state->carried.data[i];
        if (event->type == ServerEventType_None) continue;
        ClientSlot* slot = slotOf(state, descriptorOf(event->tClientMessage.client->handle));
        if (slot) slot->requeued = false;
    }
    state->extra.length = 0;

    int wait = state->carried.length > 0 ? 0 : timeoutMs < 0 ? -1 : timeoutMs;
    state->lastWaitMs = wait;
    int count = epoll_wait(state->epollFd, state->events, state->maxEvents, wait);
    if (state->heapLength > 0) state->roundNs = os_monotonicNanoseconds();
    if (count == -1) {
        state->err = true;
        state->numEvents = 0;
        return -1;
    }
    state->numEvents = count;
    state->userEvents.length = (size_t)count;
    for (int i = 0; i < count; i++) {
        const epoll_event* report = &state->events[i];
        ServerEvent* event = clearEvent(&state->userEvents.data[i]);
        uint32 kind = (uint32)(report->data.u64 >> 32);
        if (kind == RegistrationKind_Tcp) {
            translateTcpReport(s, state, report, event);
        } else if (kind == RegistrationKind_Signal) {
            if (readSignal(state, event)) state->signalsMaybe = true;
        } else if (kind == RegistrationKind_Wake) {
            uint64 wakes;
            while (read(state->wakeFd, &wakes, sizeof wakes) == -1 && errno == EINTR) {}
            event->type = ServerEventType_Wake;
        } else if (kind >= RegistrationKind_Datagram && kind < RegistrationKind_Datagram + SERVER_DATAGRAM_SOCKETS) {
            Socket* socket = state->datagrams[kind - RegistrationKind_Datagram];
            if (socket && (report->events & EPOLLIN)) {
                event->type = ServerEventType_Datagram;
                event->tDatagram.socket = socket;
            }
        }
    }
    return count;
}

// The next queued event of the round, skipping what hang-ups made None in the
// queues behind the wait's own; null when the round is over.
static ServerEvent* takeQueued(EPollServerEvents* state) {
    if (state->closedNext < state->closed.length) return &state->closed.data[state->closedNext++];
    state->closed.length = state->closedNext = 0;
    ServerEventList* queue = &state->userEvents;
    if (queue->length > 0) return &queue->data[--queue->length];
    while (state->extra.length > 0) {
        ServerEvent* event = &state->extra.data[--state->extra.length];
        if (event->type != ServerEventType_None) return event;
    }
    while (state->carriedNext < state->carried.length) {
        ServerEvent* event = &state->carried.data[state->carriedNext++];
        if (event->type != ServerEventType_None) return event;
    }
    ServerEvent* timer = takeDueTimer(state);
    if (timer) return timer;
    if (state->signalsMaybe) {
        if (readSignal(state, &state->signalEvent)) return &state->signalEvent;
        state->signalsMaybe = false;
    }
    return nullptr;
}

ServerEvent* serverGetNextEventTimeout(Server* s, int32 timeoutMs) {
    EPollServerEvents* state = epollState(s);
    if (!state) return clearEvent(&NO_SERVER_EVENT);
    if (state->closingLength > 0) closeMarked(s, state);
    ServerEvent* event = takeQueued(state);
    if (event) return event;
    uint64 deadlineNs = timeoutMs < 0 ? NO_DEADLINE : os_monotonicNanoseconds() + (uint64)timeoutMs * 1000000u;
    for (;;) {
        int32 left = timeoutMs < 0 ? -1 : linuxMsUntil(deadlineNs);
        int count = collectEvents(s, state, waitLimit(state, left));
        event = takeQueued(state);
        if (event) return event;
        // A wait that ended for a timer the clock does not yet call due goes
        // on; a failed wait (a signal, for example) or the caller's time
        // running out delivers nothing.
        if (count != 0 || left == 0 || (timeoutMs >= 0 && linuxMsUntil(deadlineNs) == 0)) break;
    }
    return clearEvent(&state->userEvents.data[0]);
}

ServerEvent* serverGetNextEvent(Server* s) {
    return serverGetNextEventTimeout(s, -1);
}

// The index of `client` in the list: its own position when it points at a
// listed entry, otherwise the entry with its handle; -1 when not listed.
static int64 listedIndex(const Server* s, EPollServerEvents* state, const Socket* client) {
    const SocketList* clients = &s->clients;
    if (client >= clients->data && client < clients->data + clients->length) return client - clients->data;
    return findClient(s, state, client->handle);
}

bool serverWatchWritable(Server* s, Socket* client, bool on) {
    EPollServerEvents* state = epollState(s);
    if (!state || !client || !client->handle) return false;
    ServerConnection* connection = connectionOf(state, client);
    if (connection) {
        connection->appWatches = on;
        return updateInterest(state, connection);
    }
    int fd = descriptorOf(client->handle);
    return changeRegistration(state->epollFd, EPOLL_CTL_MOD, fd, clientInterest(on)) == 0;
}

bool serverRequeueClient(Server* s, Socket* client) {
    EPollServerEvents* state = epollState(s);
    if (!state || !client || !client->handle) return false;
    int64 index = listedIndex(s, state, client);
    if (index < 0) return false;
    SocketHandle* handle = s->clients.data[index].handle;
    ClientSlot* slot = slotOf(state, descriptorOf(handle));
    ServerEventList* pending = &state->pending;
    if (slot && slot->requeued) return true;
    if (!slot) {
        for (size_t i = 0; i < pending->length; i++) {
            if (pending->data[i].type == ServerEventType_ClientMessage &&
                pending->data[i].tClientMessage.clientId == (int32)index)
                return true;
        }
    }
    // One entry per listed client at most, so the list's capacity always suffices.
    if (pending->length >= pending->capacity) return false;
    ServerEvent* event = &pending->data[pending->length++];
    clientEvent(event, s, ServerEventType_ClientMessage, (size_t)index);
    // Beyond the table nothing is remembered: saying closed is the safe side,
    // since it only makes the caller read on to the end of the stream.
    event->tClientMessage.peerClosed = slot ? slot->peerClosed : true;
    if (slot) slot->requeued = true;
    return true;
}

Socket* serverAccept(Server* s) {
    EPollServerEvents* state = epollState(s);
    if (!state) return noClient();

    // Pushed whether or not a connection is waiting; with the arena exhausted
    // the client simply has no address record.
    sockaddr_in6* peer = ORVEK_PUSH_ARRAY_ZERO(s->arena, sockaddr_in6, 1);
    socklen_t peerLength = sizeof(sockaddr_in6);
    int fd =
        accept4(descriptorOf(s->handle), (sockaddr*)peer, peer ? &peerLength : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) return noClient();

    SocketList* clients = &s->clients;
    // Nowhere to list it, or nothing would report its input: refuse the
    // connection rather than keep it open and silent.
    if (clients->length >= clients->capacity ||
        changeRegistration(state->epollFd, EPOLL_CTL_ADD, fd, clientInterest(false)) == -1) {
        int error = errno;
        close(fd);
        Socket* refused = ORVEK_PUSH_ARRAY_ZERO(s->arena, Socket, 1);
        errno = error;
        return refused ? refused : noClient();
    }
    size_t index = clients->length++;
    Socket* client = &clients->data[index];
    *client = Socket{(const Address*)peer, handleOf(fd), false, nullptr};
    // A place for every listed client: the table is as long as the list.
    ServerConnection* connection = takeConnection(state, fd);
    if (connection)
        client->serverId = ServerClientId{(uint32)(connection - state->connections), connection->generation};
    ClientSlot* slot = slotOf(state, fd);
    if (slot) *slot = ClientSlot{(int32)index + 1, false, false};
    return client;
}

// Sets aside the reserve descriptor, unless one is; false when none can be had.
static bool takeSpare(EPollServerEvents* state) {
    if (state->spareFd == 0) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        state->spareFd = fd + 1;
    }
    return state->spareFd != 0;
}

// Whether a failed accept left the queue usable: the failure was the waiting
// connection's own (it is gone) or a signal.
static bool acceptMayGoOn(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case ETIMEDOUT: return true;
        default: return false;
    }
}

uint32 serverAcceptAll(Server* s) {
    EPollServerEvents* state = epollState(s);
    if (!state) return 0;
    takeSpare(state);
    uint32 accepted = 0;
    SocketList* clients = &s->clients;
    while (clients->length < clients->capacity) {
        if (serverAccept(s)->handle) {
            accepted++;
            continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == EMFILE || error == ENFILE) {
            // The connection at the head of the queue cannot be taken: with the
            // reserve freed it is accepted and closed at once, so the ones behind
            // it are not stranded, then the reserve is taken back. Without a
            // reserve nothing more can be done now.
            if (!state->spareFd) break;
            close(state->spareFd - 1);
            state->spareFd = 0;
            int fd = accept4(descriptorOf(s->handle), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd != -1) close(fd);
            bool spare = takeSpare(state);
            errno = error;
            if (fd == -1 || !spare) break;
            continue;
        }
        // A failure that concerned that one connection only (the peer gave
        // up, a network error passed on by accept) or an interruption: go on.
        // Anything else may well fail again at once: stop.
        if (!acceptMayGoOn(error)) break;
    }
    return accepted;
}

// Makes one queue agree with the removal of client `removed`: its events
// become None, later clients' follow their entries.
static void followRemovalIn(Server* s, ServerEvent* events, size_t from, size_t to, size_t removed) {
    for (size_t i = from; i < to; i++) {
        ServerEvent* event = &events[i];
        if (!namesClient(event->type)) continue;
        size_t id = (size_t)event->tClientMessage.clientId;
        if (id == removed) {
            clearEvent(event);
        } else if (id > removed) {
            event->tClientMessage.clientId = (int32)(id - 1);
            event->tClientMessage.client = &s->clients.data[id - 1];
        }
    }
}

// After client `removed` left the list and later entries moved down one place,
// makes the events still queued and the descriptor table agree.
static void followRemoval(Server* s, EPollServerEvents* state, size_t removed) {
    followRemovalIn(s, state->userEvents.data, 0, state->userEvents.length, removed);
    followRemovalIn(s, state->extra.data, 0, state->extra.length, removed);
    followRemovalIn(s, state->carried.data, state->carriedNext, state->carried.length, removed);
    followRemovalIn(s, state->pending.data, 0, state->pending.length, removed);
    SocketList* clients = &s->clients;
    for (size_t i = removed; i < clients->length; i++) {
        ClientSlot* slot = slotOf(state, descriptorOf(clients->data[i].handle));
        if (slot && slot->listedAs == (int32)i + 2) slot->listedAs = (int32)i + 1;
    }
}

bool serverHangupClient(Server* s, Socket* client) {
    EPollServerEvents* state = epollState(s);
    if (!state || !client) return false;
    // The handle is read before anything moves: `client` may point into the list.
    SocketHandle* handle = client->handle;
    if (changeRegistration(state->epollFd, EPOLL_CTL_DEL, descriptorOf(handle), clientInterest(false)) == -1)
        return false;

    SocketList* clients = &s->clients;
    int64 found = -1;
    if (client >= clients->data && client < clients->data + clients->length) {
        found = client - clients->data;
    } else {
        for (size_t i = 0; i < clients->length && found < 0; i++) {
            if (clients->data[i].handle == handle) found = (int64)i;
        }
    }
    if (found < 0) return false;
    size_t i = (size_t)found;
    ServerConnection* connection = connectionOf(state, &clients->data[i]);
    if (connection) releaseConnection(state, connection);
    ClientSlot* slot = slotOf(state, descriptorOf(handle));
    if (slot && slot->listedAs == (int32)i + 1) *slot = ClientSlot{0, false, false};
    size_t later = clients->length - i - 1;
    if (later) memmove(&clients->data[i], &clients->data[i + 1], later * sizeof(Socket));
    clients->length--;
    followRemoval(s, state, i);
    return true;
}

void serverClose(Server* s) {
    EPollServerEvents* state = epollState(s);
    if (!state) return;
    close(descriptorOf(s->handle));
    if (state->spareFd) close(state->spareFd - 1);
    state->spareFd = 0;
}

ServerTimerId serverAddTimer(Server* s, uint64 delayMs, uint64 repeatMs, void* userData) {
    EPollServerEvents* state = epollState(s);
    if (!state) return ServerTimerId{};
    uint32 index;
    if (state->freeTimers) {
        index = state->freeTimers - 1;
        state->freeTimers = state->timers[index].nextFree;
    } else if (state->timersUsed < state->timerCount) {
        index = state->timersUsed++;
        state->timers[index].generation = 1;
    } else {
        return ServerTimerId{};
    }
    ServerTimer* timer = &state->timers[index];
    // Far-off delays saturate rather than wrap into the past.
    uint64 delayNs = delayMs > NO_DEADLINE / 2000000 ? NO_DEADLINE / 2 : delayMs * 1000000ull;
    timer->repeatNs = repeatMs > NO_DEADLINE / 2000000 ? NO_DEADLINE / 2 : repeatMs * 1000000ull;
    timer->userData = userData;
    uint32 at = state->heapLength++;
    heapPlace(state, at, TimerHeapEntry{os_monotonicNanoseconds() + delayNs, state->timerOrder++, index});
    heapUp(state, at);
    return ServerTimerId{index, timer->generation};
}

bool serverCancelTimer(Server* s, ServerTimerId id) {
    EPollServerEvents* state = epollState(s);
    if (!state || id.generation == 0 || id.slot >= state->timersUsed) return false;
    ServerTimer* timer = &state->timers[id.slot];
    if (timer->generation != id.generation || timer->heapIndex == TIMER_NOT_PENDING) return false;
    heapRemove(state, timer->heapIndex);
    freeTimer(state, id.slot);
    return true;
}

bool serverWatchSignal(Server* s, int32 signal) {
    EPollServerEvents* state = epollState(s);
    if (!state || signal < 1 || signal >= NSIG || signal == SIGKILL || signal == SIGSTOP) return false;
    sigset_t one;
    sigemptyset(&one);
    if (sigaddset(&one, signal) != 0) return false;
    sigset_t watched = state->signals;
    sigaddset(&watched, signal);
    int fd = signalfd(state->signalFd, &watched, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd == -1) return false;
    if (state->signalFd == -1 &&
        registerKind(state->epollFd, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET, RegistrationKind_Signal) != 0) {
        close(fd);
        return false;
    }
    state->signalFd = fd;
    state->signals = watched;
    return pthread_sigmask(SIG_BLOCK, &one, nullptr) == 0;
}

bool serverWatchDatagrams(Server* s, Socket* socket) {
    EPollServerEvents* state = epollState(s);
    int fd = socket ? socketDescriptor(socket) : -1;
    if (!state || fd < 0) return false;
    for (int32 i = 0; i < SERVER_DATAGRAM_SOCKETS; i++) {
        if (state->datagrams[i]) continue;
        // Level-triggered: reported for as long as datagrams wait.
        if (registerKind(state->epollFd, EPOLL_CTL_ADD, fd, EPOLLIN, RegistrationKind_Datagram + (uint32)i) != 0)
            return false;
        state->datagrams[i] = socket;
        return true;
    }
    return false;
}

bool serverUnwatchDatagrams(Server* s, Socket* socket) {
    EPollServerEvents* state = epollState(s);
    if (!state || !socket) return false;
    for (int32 i = 0; i < SERVER_DATAGRAM_SOCKETS; i++) {
        if (state->datagrams[i] != socket) continue;
        state->datagrams[i] = nullptr;
        // Reports of this round for it stand for nothing now.
        for (size_t e = 0; e < state->userEvents.length; e++) {
            ServerEvent* event = &state->userEvents.data[e];
            if (event->type == ServerEventType_Datagram && event->tDatagram.socket == socket) clearEvent(event);
        }
        return registerKind(state->epollFd, EPOLL_CTL_DEL, socketDescriptor(socket), EPOLLIN, 0) == 0;
    }
    return false;
}

bool serverSend(Server* s, Socket* client, string bytes) {
    EPollServerEvents* state = epollState(s);
    if (!state || !client) return false;
    ServerConnection* connection = connectionOf(state, client);
    if (!connection || connection->closing != ServerCloseReason_None) return false;
    size_t sent = 0;
    if (connection->queued == 0) {
        while (sent < bytes.length) {
            ssize_t once = send(connection->fd, bytes.str + sent, bytes.length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (once > 0) {
                sent += (size_t)once;
            } else if (once == -1 && errno == EINTR) {
                continue;
            } else if (once == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                closeLater(state, connection, ServerCloseReason_SendFailed, once == -1 ? errno : EPIPE);
                return false;
            }
        }
        if (sent == bytes.length) return true;
    }
    string rest = {bytes.str + sent, bytes.length - sent};
    if (connection->queued + rest.length > state->outputLimit) {
        closeLater(state, connection, ServerCloseReason_QueueLimit, 0);
        return false;
    }
    if (!appendQueue(state, connection, rest)) {
        closeLater(state, connection, ServerCloseReason_PoolFull, 0);
        return false;
    }
    if (!connection->queueWatches) {
        connection->queueWatches = true;
        updateInterest(state, connection);
    }
    return true;
}

uint64 serverQueuedBytes(const Server* s, const Socket* client) {
    EPollServerEvents* state = epollState(s);
    ServerConnection* connection = state && client ? connectionOf(state, client) : nullptr;
    return connection ? connection->queued : 0;
}

uint64 serverOutputPoolFree(const Server* s) {
    EPollServerEvents* state = epollState(s);
    return state ? (uint64)(state->chunkCount - state->chunksInUse) * OUTPUT_CHUNK_BYTES : 0;
}

ServerClientId serverClientId(const Socket* client) {
    return client ? client->serverId : ServerClientId{};
}

Socket* serverClientById(Server* s, ServerClientId id) {
    EPollServerEvents* state = epollState(s);
    if (!state || id.generation == 0 || id.slot >= state->connectionsUsed) return nullptr;
    ServerConnection* connection = &state->connections[id.slot];
    if (connection->generation != id.generation || connection->fd < 0) return nullptr;
    int64 index = findClient(s, state, handleOf(connection->fd));
    if (index < 0) return nullptr;
    Socket* client = &s->clients.data[index];
    return client->serverId.generation == id.generation && client->serverId.slot == id.slot ? client : nullptr;
}

void serverWake(const Server* s) {
    EPollServerEvents* state = epollState(s);
    if (!state || state->wakeFd == -1) return;
    uint64 one = 1;
    ssize_t written;
    do {
        written = write(state->wakeFd, &one, sizeof one);
    } while (written == -1 && errno == EINTR);
}

}  // namespace orvek
