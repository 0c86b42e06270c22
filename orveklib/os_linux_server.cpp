// orveklib os_linux_server: the event-driven TCP server and its loop's
// services (connections and output queues, timers, signals, datagrams, wakes)
// on epoll, apart from the rest of the Linux platform layer.
#include "orveklib/os_linux_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

// Adds, changes or removes (`op`) the registration of `fd` for `interest`
// with the backend, the descriptor in the low half of the data and its kind in
// the upper half (0 for the listening socket and the clients, so that their
// data reads as the 32-bit `fd`). A client read through receive buffers
// (`receiving`) is received into them on io_uring. The result is epoll_ctl's.
static int controlKind(EPollServerEvents* state, int op, int fd, uint32 interest, uint32 kind, bool receiving) {
    uint64 data = (uint64)(uint32)fd | ((uint64)kind << 32);
    if (state->uring) return uringControl(state, op, fd, interest, data, receiving);
    epoll_event registration;
    memset(&registration, 0, sizeof registration);
    registration.events = interest;
    registration.data.u64 = data;
    return epoll_ctl(state->epollFd, op, fd, &registration);
}

static int changeRegistration(EPollServerEvents* state, int op, int fd, uint32 interest) {
    return controlKind(state, op, fd, interest, RegistrationKind_Tcp, false);
}

// The same for the loop's own descriptors.
static int registerKind(EPollServerEvents* state, int op, int fd, uint32 interest, uint32 kind) {
    return controlKind(state, op, fd, interest, kind, false);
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

// The receive buffers (a power of two of them, for the kernel's ring) and the
// list of queues to send, each in a mapping of its own. True when there is
// nothing to make.
static bool makeBackendTables(EPollServerEvents* state, ServerInitInfo info) {
    size_t clients = (size_t)info.concurrentClients;
    if (info.backend == ServerBackend_IoUring && clients > 0) {
        Arena* list = arenaAlloc(clients * (sizeof(uint32) + sizeof(UringSendMessage)) + 128);
        if (!list) return false;
        state->sendWanted = ORVEK_PUSH_ARRAY(list, uint32, clients);
        state->sendMessages = ORVEK_PUSH_ARRAY(list, UringSendMessage, clients);
    }
    if (info.receiveBuffers <= 0) return true;
    uint32 count = 1;
    while (count < (uint32)info.receiveBuffers && count < 32768) count *= 2;
    uint32 size = info.receiveBufferSize > 0 ? (uint32)info.receiveBufferSize : 16384;
    Arena* memory = arenaAlloc((size_t)count * size + (size_t)count * 2 * sizeof(uint32) + 2 * 4096);
    if (!memory) return false;
    pushSize(memory, (4096 - (uintptr_t)(memory->memory + memory->head) % 4096) % 4096);
    state->receiveMemory = (byte*)pushSize(memory, (size_t)count * size);
    state->receiveLengths = ORVEK_PUSH_ARRAY(memory, uint32, count);
    state->receiveFree = ORVEK_PUSH_ARRAY(memory, uint32, count);
    if (!state->receiveMemory || !state->receiveLengths || !state->receiveFree) return false;
    for (uint32 i = 0; i < count; i++) state->receiveFree[i] = count - i;
    state->receiveFreeLength = count;
    state->receiveCount = count;
    state->receiveSize = size;
    return true;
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
                  makeTables(state, (size_t)info.maxEvents, (size_t)info.concurrentClients, info) &&
                  makeBackendTables(state, info);
    if (tables && info.backend == ServerBackend_IoUring) {
        // Where io_uring cannot be had the server runs on epoll, and says so
        // through serverBackendInUse.
        int kept = errno;
        if (!uringOpen(state, info, (size_t)info.concurrentClients)) state->uring = nullptr;
        errno = kept;
    }
    state->spinNs = info.spinMicroseconds > 0 ? (uint64)info.spinMicroseconds * 1000 : 0;
    // Without the listener's registration no accept would ever be reported;
    // on io_uring the accept is armed by serverListen instead.
    bool registered = tables && (state->uring || changeRegistration(state, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET) == 0);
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
        registerKind(state, EPOLL_CTL_ADD, state->wakeFd, EPOLLIN | EPOLLET, RegistrationKind_Wake);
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

static bool takeSpare(EPollServerEvents* state);

void serverListen(Server* s) {
    EPollServerEvents* state = epollState(s);
    // An unbound socket would listen on a port the system picks.
    if (!state || !state->bound) {
        s->listening = false;
        return;
    }
    s->listening = listen(descriptorOf(s->handle), (int)s->clients.capacity) != -1;
    if (s->listening && state->uring) {
        // The kernel accepts as connections come, until descriptors run out:
        // the reserve of serverAcceptAll is set aside first, or none would be left for it.
        takeSpare(state);
        uringAccepting(state, descriptorOf(s->handle), true);
    }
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

// Carries the chunks a retired send still uses over a place's reuse.
static void keepRetired(ServerConnection* into, const ServerConnection* from) {
    into->retiredChunk = from->retiredChunk;
    into->retiredPieces = from->retiredPieces;
    into->retiredGeneration = from->retiredGeneration;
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
    ServerConnection retired = *connection;
    memset(connection, 0, sizeof *connection);
    connection->generation = generation;
    keepRetired(connection, &retired);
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
    uint32 reference = connection->queueHead;
    if (reference && connection->sendBusy) {
        // io_uring is still sending from the first chunks: they are given back
        // when that send completes (with a send retired already, never).
        if (!connection->retiredChunk) {
            connection->retiredChunk = reference;
            connection->retiredPieces = connection->sendPieces;
            connection->retiredGeneration = connection->generation;
        }
        for (uint32 i = 0; i < connection->sendPieces && reference; i++) reference = chunkAt(state, reference)->next;
        connection->sendBusy = false;
    }
    while (reference) {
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
    ServerConnection retired = *connection;
    memset(connection, 0, sizeof *connection);
    keepRetired(connection, &retired);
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
    return changeRegistration(state, EPOLL_CTL_MOD, connection->fd, clientInterest(writable)) == 0;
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

// The most output a client read through receive buffers may have queued
// before nothing more is received from it (so that a peer that does not read
// what it is sent is slowed down by its own window, as with socketRead).
static uint64 receivePauseBytes(EPollServerEvents* state) {
    uint64 half = state->outputLimit / 2;
    return half < 256 * 1024 ? half : 256 * 1024;
}

static void pauseIfBehind(EPollServerEvents* state, ServerConnection* connection) {
    if (!connection->receiving || connection->receivePaused || connection->queued <= receivePauseBytes(state)) return;
    connection->receivePaused = true;
    if (state->uring) uringPauseReceiving(state, connection->fd, true);
}

// Resumes a paused client once its queue has drained: on io_uring its receive
// is armed again; on epoll it is put back in line (edge-triggered, what waits
// raises no new report). False when it was not paused.
static bool resumeIfPaused(EPollServerEvents* state, ServerConnection* connection) {
    if (!connection->receivePaused) return false;
    connection->receivePaused = false;
    if (state->uring) uringPauseReceiving(state, connection->fd, false);
    return true;
}

// io_uring: puts the connection's queue in line to be sent at the next turn.
static void listSend(EPollServerEvents* state, ServerConnection* connection) {
    if (connection->sendBusy || connection->sendListed) return;
    connection->sendListed = true;
    state->sendWanted[state->sendWantedLength++] = (uint32)(connection - state->connections);
}

// io_uring: submits the head chunk of every queue in line (one send with the
// kernel per client at a time keeps the bytes in order).
static void startSends(EPollServerEvents* state) {
    for (uint32 i = 0; i < state->sendWantedLength; i++) {
        ServerConnection* connection = &state->connections[state->sendWanted[i]];
        connection->sendListed = false;
        if (connection->fd < 0 || !connection->queueHead || connection->sendBusy ||
            connection->closing != ServerCloseReason_None)
            continue;
        UringSendMessage* send = &state->sendMessages[state->sendWanted[i]];
        uint32 count = 0;
        for (uint32 reference = connection->queueHead; reference && count < SEND_PIECES; count++) {
            OutputChunk* chunk = chunkAt(state, reference);
            send->pieces[count].iov_base = chunkBytes(chunk) + chunk->start;
            send->pieces[count].iov_len = chunk->end - chunk->start;
            reference = chunk->next;
        }
        memset(&send->message, 0, sizeof send->message);
        send->message.msg_iov = send->pieces;
        send->message.msg_iovlen = count;
        uringSend(state, state->sendWanted[i], connection->generation, connection->fd, &send->message);
        connection->sendPieces = count;
        connection->sendBusy = true;
    }
    state->sendWantedLength = 0;
}

int linuxSendCompleted(EPollServerEvents* state, uint32 place, uint32 generation, int32 result) {
    if (place >= state->connectionsUsed) return -1;
    ServerConnection* connection = &state->connections[place];
    if (connection->retiredChunk && (connection->retiredGeneration & 0xFFFFFF) == generation) {
        uint32 reference = connection->retiredChunk;
        for (uint32 i = 0; i < connection->retiredPieces && reference; i++) {
            uint32 next = chunkAt(state, reference)->next;
            giveChunk(state, reference);
            reference = next;
        }
        connection->retiredChunk = 0;
        return -1;
    }
    if ((connection->generation & 0xFFFFFF) != generation || connection->fd < 0 || !connection->sendBusy) return -1;
    if (result == -EAGAIN || result == -EWOULDBLOCK) {
        // The socket is non-blocking, so the kernel does not wait for room:
        // the loop does, with a poll, and sends again then (still busy meanwhile).
        uringSendWhenWritable(state, place, connection->generation, connection->fd);
        return -1;
    }
    connection->sendBusy = false;
    if (connection->closing != ServerCloseReason_None) return -1;
    if (result == SEND_WRITABLE_AGAIN) {
        listSend(state, connection);
        return -1;
    }
    if (result < 0) {
        closeLater(state, connection, ServerCloseReason_SendFailed, -result);
        return -1;
    }
    connection->queued -= (uint64)result;
    for (uint32 left = (uint32)result; left > 0 && connection->queueHead;) {
        OutputChunk* chunk = chunkAt(state, connection->queueHead);
        uint32 inChunk = chunk->end - chunk->start;
        if (left < inChunk) {
            chunk->start += left;
            break;
        }
        left -= inChunk;
        uint32 next = chunk->next;
        giveChunk(state, connection->queueHead);
        connection->queueHead = next;
        if (!next) connection->queueTail = 0;
    }
    if (connection->queueHead) {
        // More waited behind this send: the queue held a backlog.
        connection->backlog = true;
        listSend(state, connection);
        return -1;
    }
    resumeIfPaused(state, connection);
    if (!connection->backlog) return -1;
    connection->backlog = false;
    return connection->fd;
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
        // On io_uring the queue goes out through the ring, never from here.
        if (connection && !state->uring && connection->queued > 0 && connection->closing == ServerCloseReason_None) {
            if (!flushQueue(state, connection)) {
                closeLater(state, connection, ServerCloseReason_SendFailed, errno);
            } else if (connection->queued == 0) {
                connection->queueWatches = false;
                updateInterest(state, connection);
                kinds[kindCount++] = ServerEventType_ClientDrained;
                if (resumeIfPaused(state, connection)) serverRequeueClient(s, &s->clients.data[index]);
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

// epoll_wait, after the spin (ServerInitInfo.spinMicroseconds): for what is
// left of it since the last event, the wait only looks, then sleeps for what
// is left of `wait`.
static int epollWait(EPollServerEvents* state, int wait) {
    if (state->spinNs && wait != 0) {
        uint64 start = os_monotonicNanoseconds();
        uint64 until = state->lastEventNs + state->spinNs;
        uint64 now = start;
        while (now < until) {
            int count = epoll_wait(state->epollFd, state->events, state->maxEvents, 0);
            if (count != 0) return count;
            now = os_monotonicNanoseconds();
        }
        if (wait > 0 && now > start) {
            int64 spent = (int64)((now - start) / 1000000);
            wait = spent >= wait ? 0 : wait - (int)spent;
        }
    }
    return epoll_wait(state->epollFd, state->events, state->maxEvents, wait);
}

// What a message event's `received` holds for io_uring's end of the stream.
static const uint32 RECEIVED_END = 0xFFFFFFFFu;

// Gives a receive buffer back: to the kernel's ring on io_uring, to the stack on epoll.
static void returnBuffer(EPollServerEvents* state, uint32 buffer) {
    if (buffer == 0 || buffer > state->receiveCount) return;
    if (state->uring) {
        uringReturnBuffer(state, buffer);
    } else if (state->receiveFreeLength < state->receiveCount) {
        state->receiveFree[state->receiveFreeLength++] = buffer;
    }
}

// io_uring: hangs the received buffer of a report on its message event (or
// gives it back when the report named no listed client), and notes the end of
// a client's stream for serverTakeReceived.
static void attachReceived(EPollServerEvents* state, const epoll_event* report, const UringReport* received,
                           ServerEvent* event) {
    if (event->type != ServerEventType_ClientMessage) {
        returnBuffer(state, received->buffer);
        return;
    }
    ServerConnection* connection = connectionOf(state, event->tClientMessage.client);
    if (!connection || !connection->receiving) {
        returnBuffer(state, received->buffer);
        return;
    }
    event->tClientMessage.received = received->buffer;
    if (!received->buffer && (report->events & (EPOLLRDHUP | EPOLLHUP))) {
        // Ended at this event, not before: the pieces ahead of it are taken from their own events.
        event->tClientMessage.received = RECEIVED_END;
        connection->receiveError = received->result < 0 ? -received->result : 0;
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
    UringReport* reports = nullptr;
    int count;
    if (state->uring) {
        startSends(state);
        count = uringWait(state, wait, &reports);
    } else {
        count = epollWait(state, wait);
    }
    if (state->heapLength > 0 || (state->spinNs && count > 0)) state->roundNs = os_monotonicNanoseconds();
    if (state->spinNs && count > 0) state->lastEventNs = state->roundNs;
    if (count == -1) {
        state->err = true;
        state->numEvents = 0;
        return -1;
    }
    state->numEvents = count;
    state->userEvents.length = (size_t)count;
    // Reports that stand for nothing (io_uring: a second report of wakes
    // already taken, the drain of a client gone) take no slot.
    int filled = 0;
    for (int i = 0; i < count; i++) {
        const epoll_event* report = &state->events[i];
        ServerEvent* event = clearEvent(&state->userEvents.data[filled]);
        uint32 kind = (uint32)(report->data.u64 >> 32);
        if (kind == RegistrationKind_Tcp) {
            translateTcpReport(s, state, report, event);
            if (reports) attachReceived(state, report, &reports[i], event);
        } else if (kind == RegistrationKind_Sent) {
            int64 index = findClient(s, state, handleOf(report->data.fd));
            if (index < 0) continue;
            clientEvent(event, s, ServerEventType_ClientDrained, (size_t)index);
        } else if (kind == RegistrationKind_Signal) {
            if (readSignal(state, event)) state->signalsMaybe = true;
        } else if (kind == RegistrationKind_Wake) {
            uint64 wakes;
            ssize_t got;
            do {
                got = read(state->wakeFd, &wakes, sizeof wakes);
            } while (got == -1 && errno == EINTR);
            if (got != (ssize_t)sizeof wakes) continue;
            event->type = ServerEventType_Wake;
        } else if (kind >= RegistrationKind_Datagram && kind < RegistrationKind_Datagram + SERVER_DATAGRAM_SOCKETS) {
            Socket* socket = state->datagrams[kind - RegistrationKind_Datagram];
            if (socket && (report->events & EPOLLIN)) {
                event->type = ServerEventType_Datagram;
                event->tDatagram.socket = socket;
            }
        }
        filled++;
    }
    state->userEvents.length = (size_t)filled;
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

// The event handed out, remembered so that the next call gives back a received
// buffer the application did not take from it.
static ServerEvent* handOut(EPollServerEvents* state, ServerEvent* event) {
    state->handedOut = event;
    return event;
}

ServerEvent* serverGetNextEventTimeout(Server* s, int32 timeoutMs) {
    EPollServerEvents* state = epollState(s);
    if (!state) return clearEvent(&NO_SERVER_EVENT);
    ServerEvent* last = state->handedOut;
    if (last && last->type == ServerEventType_ClientMessage && last->tClientMessage.received) {
        if (last->tClientMessage.received == RECEIVED_END) {
            // Not taken: later takes say it.
            ServerConnection* connection = connectionOf(state, last->tClientMessage.client);
            if (connection) connection->receiveEnded = true;
        }
        returnBuffer(state, last->tClientMessage.received);
        last->tClientMessage.received = 0;
    }
    state->handedOut = nullptr;
    if (state->closingLength > 0) closeMarked(s, state);
    ServerEvent* event = takeQueued(state);
    if (event) return handOut(state, event);
    uint64 deadlineNs = timeoutMs < 0 ? NO_DEADLINE : os_monotonicNanoseconds() + (uint64)timeoutMs * 1000000u;
    for (;;) {
        int32 left = timeoutMs < 0 ? -1 : linuxMsUntil(deadlineNs);
        int count = collectEvents(s, state, waitLimit(state, left));
        event = takeQueued(state);
        if (event) return handOut(state, event);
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
    return changeRegistration(state, EPOLL_CTL_MOD, fd, clientInterest(on)) == 0;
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
    int fd;
    if (state->uring) {
        // Taken by the multishot accept already (which leaves the peer's address out).
        fd = uringTakeAccepted(state, descriptorOf(s->handle));
        if (fd != -1 && peer) getpeername(fd, (sockaddr*)peer, &peerLength);
    } else {
        fd = accept4(descriptorOf(s->handle), (sockaddr*)peer, peer ? &peerLength : nullptr,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (fd == -1) return noClient();

    SocketList* clients = &s->clients;
    bool receiving = state->receiveCount > 0;
    // Nowhere to list it, or nothing would report its input: refuse the
    // connection rather than keep it open and silent.
    if (clients->length >= clients->capacity ||
        controlKind(state, EPOLL_CTL_ADD, fd, clientInterest(false), RegistrationKind_Tcp, receiving) == -1) {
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
    if (connection) {
        client->serverId = ServerClientId{(uint32)(connection - state->connections), connection->generation};
        connection->receiving = receiving;
    }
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
            if (event->type == ServerEventType_ClientMessage)
                returnBuffer(epollState(s), event->tClientMessage.received);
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
    if (changeRegistration(state, EPOLL_CTL_DEL, descriptorOf(handle), clientInterest(false)) == -1) return false;
    // The kernel lets go of the descriptor now, so that closing it ends the connection.
    if (state->uring) uringSubmitNow(state);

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
    if (state->uring) {
        uringAccepting(state, descriptorOf(s->handle), false);
        uringSubmitNow(state);
    }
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
        registerKind(state, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET, RegistrationKind_Signal) != 0) {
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
        if (registerKind(state, EPOLL_CTL_ADD, fd, EPOLLIN, RegistrationKind_Datagram + (uint32)i) != 0) return false;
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
        return registerKind(state, EPOLL_CTL_DEL, socketDescriptor(socket), EPOLLIN, 0) == 0;
    }
    return false;
}

// Appends `bytes` to the client's output queue; past its limit, or with the
// pool full, marks the client to be closed instead (false).
static bool queueOrClose(EPollServerEvents* state, ServerConnection* connection, string bytes) {
    if (connection->queued + bytes.length > state->outputLimit) {
        closeLater(state, connection, ServerCloseReason_QueueLimit, 0);
        return false;
    }
    if (!appendQueue(state, connection, bytes)) {
        closeLater(state, connection, ServerCloseReason_PoolFull, 0);
        return false;
    }
    return true;
}

bool serverSend(Server* s, Socket* client, string bytes) {
    EPollServerEvents* state = epollState(s);
    if (!state || !client) return false;
    ServerConnection* connection = connectionOf(state, client);
    if (!connection || connection->closing != ServerCloseReason_None) return false;
    if (state->uring && state->chunkCount > 0) {
        // Everything goes through the queue, and from there through the ring.
        if (!queueOrClose(state, connection, bytes)) return false;
        // Every byte waits for the loop here, so each emptying of the queue is a drained event.
        connection->backlog = true;
        listSend(state, connection);
        pauseIfBehind(state, connection);
        return true;
    }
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
    if (!queueOrClose(state, connection, string{bytes.str + sent, bytes.length - sent})) return false;
    if (!connection->queueWatches) {
        connection->queueWatches = true;
        updateInterest(state, connection);
    }
    pauseIfBehind(state, connection);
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

ServerBackend serverBackendInUse(const Server* s) {
    EPollServerEvents* state = s ? epollState(s) : nullptr;
    return state && state->uring ? ServerBackend_IoUring : ServerBackend_Epoll;
}

bool serverConnectionWaiting(Server* s) {
    EPollServerEvents* state = s ? epollState(s) : nullptr;
    if (!state) return false;
    if (state->uring && uringAcceptedWaiting(state)) return true;
    pollfd entry = {descriptorOf(s->handle), POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN);
}

ServerReceived serverTakeReceived(Server* s, ServerEvent* event) {
    ServerReceived none = {};
    EPollServerEvents* state = s ? epollState(s) : nullptr;
    if (!state || !event || event->type != ServerEventType_ClientMessage || state->receiveCount == 0) return none;
    ServerConnection* connection = connectionOf(state, event->tClientMessage.client);
    if (!connection || !connection->receiving) return none;
    uint32 buffer = event->tClientMessage.received;
    if (buffer == RECEIVED_END) {
        event->tClientMessage.received = 0;
        connection->receiveEnded = true;
    } else if (state->uring && buffer) {
        event->tClientMessage.received = 0;
        byte* bytes = state->receiveMemory + (size_t)(buffer - 1) * state->receiveSize;
        return ServerReceived{string{bytes, state->receiveLengths[buffer - 1]}, buffer, false, 0};
    }
    if (connection->receiveEnded) return ServerReceived{{}, 0, true, connection->receiveError};
    if (state->uring || state->receiveFreeLength == 0 || connection->receivePaused) {
        none.error = state->uring ? EAGAIN : ENOBUFS;
        return none;
    }
    // epoll: one receive into a free buffer.
    buffer = state->receiveFree[--state->receiveFreeLength];
    byte* bytes = state->receiveMemory + (size_t)(buffer - 1) * state->receiveSize;
    ssize_t got;
    do {
        got = recv(connection->fd, bytes, state->receiveSize, MSG_DONTWAIT);
    } while (got == -1 && errno == EINTR);
    if (got > 0) {
        state->receiveLengths[buffer - 1] = (uint32)got;
        return ServerReceived{string{bytes, (size_t)got}, buffer, false, 0};
    }
    int error = got == 0 ? 0 : errno;
    returnBuffer(state, buffer);
    if (error == EAGAIN || error == EWOULDBLOCK) {
        none.error = EAGAIN;
        return none;
    }
    connection->receiveEnded = true;
    connection->receiveError = error;
    return ServerReceived{{}, 0, true, error};
}

void serverReturnReceived(Server* s, ServerReceived* received) {
    EPollServerEvents* state = s ? epollState(s) : nullptr;
    if (!received) return;
    if (state) returnBuffer(state, received->buffer);
    *received = ServerReceived{};
}

}  // namespace orvek
