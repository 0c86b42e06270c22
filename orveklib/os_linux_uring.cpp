// orveklib os_linux_uring: the server loop's io_uring backend.
//
// The loop of os_linux_server.cpp is written against epoll: registrations, then
// waits that fill an array of reports. This file gives it the same two things
// on io_uring. A registration becomes a multishot poll (an edge-triggered one
// unless the registration is level-triggered: then a one-shot poll armed
// again every turn, which reports for as long as the descriptor is ready);
// the input of a client read through receive buffers becomes a multishot
// receive into a ring of provided buffers instead; the listening socket gets
// a multishot accept. A wait submits everything queued since the last one and
// waits for completions in the same system call, and translates them into
// reports. Sends of the clients' output queues are queued here by the loop
// and complete as reports of their own.
//
// Every request carries its operation, the descriptor and the generation of
// its registration in its user data: a completion that arrives after a
// hang-up (or after the descriptor number was reused) is recognised as stale
// and dropped, its buffer given back.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "orveklib/os_linux_internal.h"

#if ORVEK_HAVE_URING
#include <liburing.h>
#endif

namespace orvek {

#if ORVEK_HAVE_URING

// What a request is, in the top byte of its user data.
enum UringOp : uint32 {
    UringOp_Poll = 1,
    UringOp_Receive = 2,
    UringOp_Accept = 3,
    UringOp_Send = 4,
    UringOp_Ignore = 5,       // cancels and removals: their completions mean nothing
    UringOp_SendReady = 6,    // a client whose send found no room can take more
    UringOp_ListenReady = 7,  // while the accept is stopped: a connection waits
};

// The user data of a poll or receive: the operation, the registration's
// generation, which poll of the registration it is (a change arms a new one),
// the registration kind and the descriptor.
static uint64 requestData(UringOp op, uint32 generation, uint32 pollSequence, uint32 kind, int fd) {
    return ((uint64)op << 56) | ((uint64)(generation & 0xFFFF) << 40) | ((uint64)(pollSequence & 7) << 37) |
           ((uint64)(kind & 31) << 32) | (uint64)(uint32)fd;
}
static UringOp opOf(uint64 data) {
    return (UringOp)(data >> 56);
}
static uint32 generationOf(uint64 data) {
    return (uint32)(data >> 40) & 0xFFFF;
}
static uint32 pollSequenceOf(uint64 data) {
    return (uint32)(data >> 37) & 7;
}
static uint32 kindOf(uint64 data) {
    return (uint32)(data >> 32) & 31;
}
static int fdOf(uint64 data) {
    return (int)(uint32)data;
}
// A send's user data names its client's connection place and (24 bits of)
// its generation instead.
static uint64 sendData(uint32 place, uint32 generation, UringOp op = UringOp_Send) {
    return ((uint64)op << 56) | ((uint64)(generation & 0xFFFFFF) << 32) | (uint64)place;
}
static uint32 placeOf(uint64 data) {
    return (uint32)data;
}
static uint32 sendGenerationOf(uint64 data) {
    return (uint32)(data >> 32) & 0xFFFFFF;
}

// One descriptor's registration.
struct UringFd {
    uint32 interest;         // the epoll mask it was registered with
    uint16 generation;       // of the registration; a new one for every add and removal
    uint16 pollSequence;     // of its current poll
    uint16 receiveSequence;  // of its current receive
    uint16 kind;             // RegistrationKind
    bool registered;
    bool receiving;       // input by multishot receive rather than poll
    bool pollArmed;       // its poll is outstanding
    bool receiveArmed;    // its multishot receive is outstanding
    bool rearmListed;     // it waits in `rearm`
    bool receivePaused;   // its receive is stopped until its output drains
    uint32 heldCount;     // its receive completions held back (whatever their registration)
    uint32 turn;          // the turn `turnReceives` counts for
    uint32 turnReceives;  // receive completions delivered in that turn
};

// The most receive completions one client gets in a turn; the rest wait for
// the next turn, behind the other clients' completions.
static const uint32 RECEIVE_TURN_BUDGET = 4;

struct UringLoop {
    io_uring ring;
    Arena* memory;  // this record's tables
    UringFd* fds;   // by descriptor number
    int32 fdCount;
    io_uring_buf_ring* bufferRing;  // null without receive buffers
    uint32 buffersOut;              // buffers the kernel filled that have not come back
    int listenFd;
    bool acceptWanted;  // listening: the accept is to be armed
    bool acceptArmed;
    bool acceptStalled;    // it stopped for want of descriptors: serverAccept accepts itself
    bool listenPollArmed;  // meanwhile the listening socket is polled for connections
    int* accepted;         // connections taken by the accept, waiting for serverAccept
    uint32 acceptedHead, acceptedLength, acceptedCapacity;
    uint32* rearm;  // descriptors whose poll or receive is to be armed again
    uint32 rearmLength;
    io_uring_cqe* held;  // completions held back by the budget, for the next turn
    uint32 heldLength;
    io_uring_cqe* holding;  // the ones being held back in this turn
    uint32 holdingLength;
    uint32 heldCapacity;
    UringReport* reports;  // beside the loop's `events`
    uint32 turn;
};

static UringLoop* loopOf(EPollServerEvents* state) {
    return state->uring;
}

// A submission entry; when the queue is full what it holds is submitted first.
static io_uring_sqe* entry(UringLoop* u) {
    io_uring_sqe* sqe = io_uring_get_sqe(&u->ring);
    if (!sqe) {
        io_uring_submit(&u->ring);
        sqe = io_uring_get_sqe(&u->ring);
    }
    return sqe;
}

// The mask a descriptor is polled for: its interest without what the receive
// covers, and without EPOLLET (multishot polls are edge-triggered already).
static uint32 pollMask(const UringFd* f) {
    uint32 mask = f->interest & ~(uint32)EPOLLET;
    if (f->receiving) mask &= ~(uint32)(EPOLLIN | EPOLLRDHUP);
    return mask;
}

static void armPoll(UringLoop* u, int fd) {
    UringFd* f = &u->fds[fd];
    uint32 mask = pollMask(f);
    if (mask == 0 || f->pollArmed) return;
    io_uring_sqe* sqe = entry(u);
    if (!sqe) return;
    if (f->interest & EPOLLET) {
        io_uring_prep_poll_multishot(sqe, fd, mask);
    } else {
        io_uring_prep_poll_add(sqe, fd, mask);  // one shot, armed again each turn: level-triggered
    }
    io_uring_sqe_set_data64(sqe, requestData(UringOp_Poll, f->generation, f->pollSequence, f->kind, fd));
    f->pollArmed = true;
}

static void armReceive(UringLoop* u, int fd) {
    UringFd* f = &u->fds[fd];
    if (f->receiveArmed) return;
    io_uring_sqe* sqe = entry(u);
    if (!sqe) return;
    io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
    sqe->flags |= IOSQE_BUFFER_SELECT;
    sqe->buf_group = 0;
    // A new number, so that the last completions of an earlier receive (ended
    // or cancelled) do not speak for this one.
    f->receiveSequence = (uint16)((f->receiveSequence + 1) & 7);
    io_uring_sqe_set_data64(sqe, requestData(UringOp_Receive, f->generation, f->receiveSequence, f->kind, fd));
    f->receiveArmed = true;
}

static void ignoredEntry(io_uring_sqe* sqe) {
    io_uring_sqe_set_data64(sqe, (uint64)UringOp_Ignore << 56);
}

static void cancelPoll(UringLoop* u, int fd) {
    UringFd* f = &u->fds[fd];
    if (!f->pollArmed) return;
    io_uring_sqe* sqe = entry(u);
    if (!sqe) return;
    io_uring_prep_poll_remove(sqe, requestData(UringOp_Poll, f->generation, f->pollSequence, f->kind, fd));
    ignoredEntry(sqe);
    f->pollArmed = false;
}

static void listRearm(UringLoop* u, int fd) {
    UringFd* f = &u->fds[fd];
    if (f->rearmListed) return;
    f->rearmListed = true;
    u->rearm[u->rearmLength++] = (uint32)fd;
}

// Whether the kernel's ring has a buffer left for a receive.
static bool buffersLeft(EPollServerEvents* state) {
    return state->uring->buffersOut < state->receiveCount;
}

// The kernel version is at least major.minor: multishot receive (6.0) has no
// feature bit or opcode of its own to probe.
static bool kernelAtLeast(int major, int minor) {
    utsname name;
    if (uname(&name) != 0) return false;
    int have[2] = {0, 0};
    const char* c = name.release;
    for (int i = 0; i < 2; i++) {
        while (*c >= '0' && *c <= '9') have[i] = have[i] * 10 + (*c++ - '0');
        if (*c == '.') c++;
    }
    return have[0] > major || (have[0] == major && have[1] >= minor);
}

// Whether the ring has what the backend uses: waits with a time limit in the
// same call (EXT_ARG), no lost completions (NODROP), and every operation.
static bool ringHasFeatures(io_uring* ring, const io_uring_params& params) {
    static const uint32 NEEDED = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL;
    if ((params.features & NEEDED) != NEEDED || !kernelAtLeast(6, 0)) return false;
    io_uring_probe* probe = io_uring_get_probe_ring(ring);
    if (!probe) return false;
    static const int OPS[] = {IORING_OP_POLL_ADD, IORING_OP_POLL_REMOVE, IORING_OP_ACCEPT,      IORING_OP_RECV,
                              IORING_OP_SEND,     IORING_OP_SENDMSG,     IORING_OP_ASYNC_CANCEL};
    bool all = true;
    for (int op : OPS) all = all && io_uring_opcode_supported(probe, op);
    io_uring_free_probe(probe);
    return all;
}

// Maps and registers the ring of provided buffers (liburing 2.3 has no call
// that sets one up) and fills it with every receive buffer.
static bool registerBuffers(EPollServerEvents* state, UringLoop* u) {
    uint32 count = state->receiveCount;
    Arena* ringMemory = arenaAlloc((size_t)count * sizeof(io_uring_buf) + 4096);
    if (!ringMemory) return false;
    // The kernel wants the ring page-aligned.
    pushSize(ringMemory, (4096 - (uintptr_t)(ringMemory->memory + ringMemory->head) % 4096) % 4096);
    io_uring_buf_ring* ring = (io_uring_buf_ring*)pushSize(ringMemory, (size_t)count * sizeof(io_uring_buf));
    if (!ring) return false;
    memset(ring, 0, (size_t)count * sizeof(io_uring_buf));
    io_uring_buf_reg registration;
    memset(&registration, 0, sizeof registration);
    registration.ring_addr = (uint64)(uintptr_t)ring;
    registration.ring_entries = count;
    registration.bgid = 0;
    int result = io_uring_register_buf_ring(&u->ring, &registration, 0);
    if (result != 0) {
        arenaFree(ringMemory);
        errno = -result;
        return false;
    }
    io_uring_buf_ring_init(ring);
    int mask = io_uring_buf_ring_mask(count);
    for (uint32 i = 0; i < count; i++) {
        io_uring_buf_ring_add(ring, state->receiveMemory + (size_t)i * state->receiveSize, state->receiveSize,
                              (unsigned short)i, mask, (int)i);
    }
    io_uring_buf_ring_advance(ring, (int)count);
    u->bufferRing = ring;
    return true;
}

bool uringOpen(EPollServerEvents* state, ServerInitInfo info, size_t clients) {
    (void)info;
    size_t fds = (size_t)state->slotCount;
    size_t accepted = clients + 64;
    size_t held = (size_t)state->receiveCount + (size_t)state->maxEvents;
    size_t bytes = sizeof(UringLoop) + fds * (sizeof(UringFd) + sizeof(uint32)) + accepted * sizeof(int) +
                   2 * held * sizeof(io_uring_cqe) + (size_t)state->maxEvents * sizeof(UringReport) + 8 * 64;
    Arena* memory = arenaAlloc(bytes);
    if (!memory) return false;
    UringLoop* u = ORVEK_PUSH_ARRAY_ZERO(memory, UringLoop, 1);
    u->memory = memory;
    u->fds = ORVEK_PUSH_ARRAY(memory, UringFd, fds);
    u->fdCount = (int32)fds;
    u->rearm = ORVEK_PUSH_ARRAY(memory, uint32, fds);
    u->accepted = ORVEK_PUSH_ARRAY(memory, int, accepted);
    u->acceptedCapacity = (uint32)accepted;
    u->held = ORVEK_PUSH_ARRAY(memory, io_uring_cqe, held);
    u->holding = ORVEK_PUSH_ARRAY(memory, io_uring_cqe, held);
    u->heldCapacity = (uint32)held;
    u->reports = ORVEK_PUSH_ARRAY_ZERO(memory, UringReport, (size_t)state->maxEvents);
    u->listenFd = -1;

    // Room for a completion of every client and of every buffer besides the
    // wait's own, so that the kernel seldom keeps any in its overflow list.
    size_t cq = 2 * ((size_t)state->maxEvents + clients + state->receiveCount) + 64;
    if (cq > 65536) cq = 65536;
    size_t sq = clients + 64 > 4096 ? 4096 : clients + 64;
    // The rings themselves are memory the kernel allocates and liburing maps
    // (io_uring_setup and mmap), outside the arena; like the epoll descriptor
    // they stay for the process's life once the server is set up.
    io_uring_params params;
    memset(&params, 0, sizeof params);
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SUBMIT_ALL;
    params.cq_entries = (unsigned)cq;
    int result = io_uring_queue_init_params((unsigned)sq, &u->ring, &params);
    if (result == -EINVAL) {
        // A kernel without SUBMIT_ALL: the rest works all the same.
        memset(&params, 0, sizeof params);
        params.flags = IORING_SETUP_CQSIZE;
        params.cq_entries = (unsigned)cq;
        result = io_uring_queue_init_params((unsigned)sq, &u->ring, &params);
    }
    if (result != 0 || !u->fds || !u->rearm || !u->accepted || !u->held || !u->holding || !u->reports) {
        if (result == 0) io_uring_queue_exit(&u->ring);
        arenaFree(memory);
        errno = result ? -result : ENOMEM;
        return false;
    }
    bool usable = ringHasFeatures(&u->ring, params) && (state->receiveCount == 0 || registerBuffers(state, u));
    if (!usable) {
        int error = errno ? errno : ENOSYS;
        io_uring_queue_exit(&u->ring);
        arenaFree(memory);
        errno = error;
        return false;
    }
    state->uring = u;
    state->uringFd = u->ring.ring_fd;
    return true;
}

int uringControl(EPollServerEvents* state, int op, int fd, uint32 interest, uint64 data, bool receiving) {
    UringLoop* u = loopOf(state);
    if (fd < 0 || fd >= u->fdCount) {
        errno = fd < 0 ? EBADF : ENOSPC;
        return -1;
    }
    UringFd* f = &u->fds[fd];
    if (op == EPOLL_CTL_ADD) {
        if (f->registered) {
            errno = EEXIST;
            return -1;
        }
        f->generation++;
        f->registered = true;
        f->interest = interest;
        f->kind = (uint16)(data >> 32);
        f->receiving = receiving && state->receiveCount > 0;
        f->pollArmed = f->receiveArmed = f->receivePaused = false;
        armPoll(u, fd);
        if (f->receiving) {
            if (buffersLeft(state)) {
                armReceive(u, fd);
            } else {
                listRearm(u, fd);
            }
        }
        return 0;
    }
    // A closed descriptor cannot be changed or removed, as with epoll.
    if (!f->registered || fcntl(fd, F_GETFD) == -1) {
        errno = f->registered ? EBADF : ENOENT;
        return -1;
    }
    if (op == EPOLL_CTL_MOD) {
        // A new poll for the new mask: it reports readiness there is already,
        // as epoll does on a change. Completions of the old one are stale.
        cancelPoll(u, fd);
        f->pollSequence = (uint16)((f->pollSequence + 1) & 7);
        f->interest = interest;
        armPoll(u, fd);
        return 0;
    }
    // Removal: everything outstanding on the descriptor is cancelled, and
    // whatever it still completes is stale.
    io_uring_sqe* sqe = entry(u);
    if (sqe) {
        io_uring_prep_cancel_fd(sqe, fd, IORING_ASYNC_CANCEL_ALL);
        ignoredEntry(sqe);
    }
    f->registered = false;
    f->generation++;
    f->pollArmed = f->receiveArmed = false;
    return 0;
}

// Arms the accept when it is wanted and there is room for what it takes.
// While it is stopped for want of descriptors the listening socket is polled
// instead (multishot: a report for each connection that comes, as epoll's
// edge-triggered registration gives), and serverAccept accepts by itself.
static void armAccept(UringLoop* u) {
    if (!u->acceptWanted || u->listenFd < 0) return;
    if (u->acceptStalled) {
        if (u->listenPollArmed) return;
        io_uring_sqe* sqe = entry(u);
        if (!sqe) return;
        io_uring_prep_poll_multishot(sqe, u->listenFd, POLLIN);
        io_uring_sqe_set_data64(sqe, requestData(UringOp_ListenReady, 0, 0, 0, u->listenFd));
        u->listenPollArmed = true;
        return;
    }
    if (u->acceptArmed || u->acceptedLength >= u->acceptedCapacity) return;
    io_uring_sqe* sqe = entry(u);
    if (!sqe) return;
    io_uring_prep_multishot_accept(sqe, u->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    io_uring_sqe_set_data64(sqe, requestData(UringOp_Accept, 0, 0, 0, u->listenFd));
    u->acceptArmed = true;
}

// Cancels the poll of the listening socket that stands in for the accept.
static void cancelListenPoll(UringLoop* u) {
    if (!u->listenPollArmed) return;
    io_uring_sqe* sqe = entry(u);
    if (sqe) {
        io_uring_prep_poll_remove(sqe, requestData(UringOp_ListenReady, 0, 0, 0, u->listenFd));
        ignoredEntry(sqe);
    }
    u->listenPollArmed = false;
}

void uringAccepting(EPollServerEvents* state, int listenFd, bool on) {
    UringLoop* u = loopOf(state);
    u->listenFd = listenFd;
    u->acceptWanted = on;
    if (on) u->acceptStalled = false;
    // Armed by the next wait, in the same system call: a submission made
    // before it (a hang-up's) must not start taking connections that only a
    // wait would then hand out.
    if (on) return;
    if (u->acceptArmed) {
        io_uring_sqe* sqe = entry(u);
        if (sqe) {
            io_uring_prep_cancel64(sqe, requestData(UringOp_Accept, 0, 0, 0, listenFd), 0);
            ignoredEntry(sqe);
        }
        u->acceptArmed = false;
    }
    cancelListenPoll(u);
    // Connections taken but not yet handed out are closed with the listener.
    for (uint32 i = 0; i < u->acceptedLength; i++) close(u->accepted[(u->acceptedHead + i) % u->acceptedCapacity]);
    u->acceptedHead = u->acceptedLength = 0;
}

int uringTakeAccepted(EPollServerEvents* state, int listenFd) {
    UringLoop* u = loopOf(state);
    if (u->acceptedLength > 0) {
        int fd = u->accepted[u->acceptedHead];
        u->acceptedHead = (u->acceptedHead + 1) % u->acceptedCapacity;
        u->acceptedLength--;
        return fd;
    }
    // While the multishot accept is armed it alone takes connections (a
    // second taker would race it for the reserve descriptor).
    if (u->acceptArmed) {
        errno = EAGAIN;
        return -1;
    }
    // Not armed yet (the next turn arms it), or stopped for want of
    // descriptors: the backlog is asked directly, as on epoll, so that
    // serverAccept takes what waits whenever it is called. Once that finds a
    // descriptor again the accept goes back to the kernel at the next turn;
    // until then a multishot accept would only fail again, or take the
    // descriptor serverAcceptAll frees to turn a newcomer away.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd != -1 && u->acceptStalled) {
        u->acceptStalled = false;
        cancelListenPoll(u);
    }
    return fd;
}

bool uringAcceptedWaiting(EPollServerEvents* state) {
    return loopOf(state)->acceptedLength > 0;
}

void uringSend(EPollServerEvents* state, uint32 place, uint32 generation, int fd, const msghdr* message) {
    UringLoop* u = loopOf(state);
    io_uring_sqe* sqe = entry(u);
    if (!sqe) return;
    if (message->msg_iovlen == 1) {
        // One piece (the common case): a plain send, which spares the kernel the message's import.
        io_uring_prep_send(sqe, fd, message->msg_iov[0].iov_base, message->msg_iov[0].iov_len, MSG_NOSIGNAL);
    } else {
        io_uring_prep_sendmsg(sqe, fd, message, MSG_NOSIGNAL);
    }
    io_uring_sqe_set_data64(sqe, sendData(place, generation));
}

void uringPauseReceiving(EPollServerEvents* state, int fd, bool paused) {
    UringLoop* u = loopOf(state);
    if (fd < 0 || fd >= u->fdCount || !u->fds[fd].registered || !u->fds[fd].receiving) return;
    UringFd* f = &u->fds[fd];
    f->receivePaused = paused;
    if (!paused) {
        listRearm(u, fd);
        return;
    }
    if (!f->receiveArmed) return;
    io_uring_sqe* sqe = entry(u);
    if (!sqe) return;
    io_uring_prep_cancel64(sqe, requestData(UringOp_Receive, f->generation, f->receiveSequence, f->kind, fd), 0);
    ignoredEntry(sqe);
    f->receiveArmed = false;
    // At once (a rare call): until the cancel is in, the kernel goes on
    // filling buffers for a client whose output already waits.
    io_uring_submit(&u->ring);
}

void uringSendWhenWritable(EPollServerEvents* state, uint32 place, uint32 generation, int fd) {
    UringLoop* u = loopOf(state);
    io_uring_sqe* sqe = entry(u);
    if (!sqe) return;
    io_uring_prep_poll_add(sqe, fd, POLLOUT);
    io_uring_sqe_set_data64(sqe, sendData(place, generation, UringOp_SendReady));
}

void uringSubmitNow(EPollServerEvents* state) {
    UringLoop* u = loopOf(state);
    if (io_uring_sq_ready(&u->ring) > 0) io_uring_submit(&u->ring);
}

void uringReturnBuffer(EPollServerEvents* state, uint32 buffer) {
    UringLoop* u = loopOf(state);
    if (!u->bufferRing || buffer == 0 || buffer > state->receiveCount) return;
    uint32 index = buffer - 1;
    io_uring_buf_ring_add(u->bufferRing, state->receiveMemory + (size_t)index * state->receiveSize, state->receiveSize,
                          (unsigned short)index, io_uring_buf_ring_mask(state->receiveCount), 0);
    io_uring_buf_ring_advance(u->bufferRing, 1);
    if (u->buffersOut) u->buffersOut--;
}

// Whether a completion of descriptor `fd` belongs to its current registration.
static bool current(UringLoop* u, uint64 data) {
    int fd = fdOf(data);
    if (fd < 0 || fd >= u->fdCount) return false;
    const UringFd* f = &u->fds[fd];
    return f->registered && (uint16)generationOf(data) == f->generation;
}

// Whether a receive completion of `f` goes ahead now (true) or waits for the
// next turn: while its client is paused (those the kernel made before the
// pause took effect), once it has had its budget this turn, and behind any
// of its completions already waiting. Accounts for what waits.
static bool held(UringLoop* u, UringFd* f, bool fromHeld, uint64 data) {
    bool mine = current(u, data);
    if (f->turn != u->turn) {
        f->turn = u->turn;
        f->turnReceives = 0;
    }
    bool wait = (mine && f->receivePaused) || (mine && f->turnReceives >= RECEIVE_TURN_BUDGET) ||
                (!fromHeld && f->heldCount > 0);
    if (wait) {
        if (!fromHeld) f->heldCount++;
        return false;
    }
    if (fromHeld && f->heldCount) f->heldCount--;
    if (mine) f->turnReceives++;
    return true;
}

// Takes back the accounting of a completion held that stays in the queue.
static void unhold(UringLoop* u, const io_uring_cqe* cqe) {
    int fd = fdOf(cqe->user_data);
    if (fd >= 0 && fd < u->fdCount && u->fds[fd].heldCount) u->fds[fd].heldCount--;
    if ((cqe->flags & IORING_CQE_F_BUFFER) && u->buffersOut) u->buffersOut--;
}

// Translates one completion into report `*count` (when it makes one).
// False when it is to wait for the next turn (its client's budget is spent,
// its client is paused, or completions of it already wait: they keep their
// order). `fromHeld`: it was held back before.
static bool translate(EPollServerEvents* state, UringLoop* u, const io_uring_cqe* cqe, int* count, bool holdable,
                      bool fromHeld) {
    uint64 data = cqe->user_data;
    int32 result = cqe->res;
    bool more = (cqe->flags & IORING_CQE_F_MORE) != 0;
    int fd = fdOf(data);
    epoll_event* report = &state->events[*count];
    UringReport* extra = &u->reports[*count];
    switch (opOf(data)) {
        case UringOp_Poll: {
            if (!current(u, data) || pollSequenceOf(data) != u->fds[fd].pollSequence) return true;
            if (!more && result != -ECANCELED) {
                u->fds[fd].pollArmed = false;
                listRearm(u, fd);
            }
            if (result < 0) return true;
            report->events = (uint32)result;
            report->data.u64 = (uint64)(uint32)fd | ((uint64)kindOf(data) << 32);
            *extra = UringReport{0, 0};
            ++*count;
            return true;
        }
        case UringOp_Receive: {
            bool hasBuffer = (cqe->flags & IORING_CQE_F_BUFFER) != 0;
            uint32 buffer = hasBuffer ? (cqe->flags >> IORING_CQE_BUFFER_SHIFT) + 1 : 0;
            // Out of the ring from the kernel's fill until it is given back, held or not.
            if (hasBuffer && !fromHeld) u->buffersOut++;
            if (fd >= 0 && fd < u->fdCount && holdable && !held(u, &u->fds[fd], fromHeld, data)) return false;
            if (!current(u, data)) {
                if (buffer) uringReturnBuffer(state, buffer);
                return true;
            }
            UringFd* f = &u->fds[fd];
            // Only the receive armed last says whether one is armed.
            bool latest = pollSequenceOf(data) == f->receiveSequence;
            if (!more && latest) f->receiveArmed = false;
            if (result == -ENOBUFS || result == -ECANCELED) {
                // Out of buffers: armed again once one comes back.
                if (result == -ENOBUFS && latest) listRearm(u, fd);
                return true;
            }
            if (result > 0 && buffer) {
                state->receiveLengths[buffer - 1] = (uint32)result;
                if (!more && latest) listRearm(u, fd);
                report->events = EPOLLIN;
            } else {
                // The end of the stream (0) or its failure: nothing more comes.
                report->events = result == 0 ? EPOLLIN | EPOLLRDHUP : EPOLLIN | EPOLLHUP | EPOLLERR;
                if (buffer) uringReturnBuffer(state, buffer);
                buffer = 0;
            }
            report->data.u64 = (uint64)(uint32)fd | ((uint64)kindOf(data) << 32);
            *extra = UringReport{buffer, result};
            ++*count;
            return true;
        }
        case UringOp_Accept: {
            if (!more) u->acceptArmed = false;
            if (result >= 0) {
                if (u->acceptedLength < u->acceptedCapacity && u->acceptWanted) {
                    u->accepted[(u->acceptedHead + u->acceptedLength++) % u->acceptedCapacity] = result;
                } else {
                    close(result);
                    return true;
                }
                if (u->acceptedLength >= u->acceptedCapacity && u->acceptArmed) {
                    // No room for more: the rest wait in the backlog until serverAccept makes room.
                    io_uring_sqe* sqe = entry(u);
                    if (sqe) {
                        io_uring_prep_cancel64(sqe, requestData(UringOp_Accept, 0, 0, 0, u->listenFd), 0);
                        ignoredEntry(sqe);
                    }
                    u->acceptArmed = false;
                }
            } else if (result == -EMFILE || result == -ENFILE) {
                u->acceptStalled = true;
                if (u->acceptArmed) {
                    io_uring_sqe* sqe = entry(u);
                    if (sqe) {
                        io_uring_prep_cancel64(sqe, requestData(UringOp_Accept, 0, 0, 0, u->listenFd), 0);
                        ignoredEntry(sqe);
                    }
                    u->acceptArmed = false;
                }
            } else {
                return true;  // cancelled, or one connection's own failure
            }
            report->events = EPOLLIN;
            report->data.u64 = (uint64)(uint32)u->listenFd;
            *extra = UringReport{0, 0};
            ++*count;
            return true;
        }
        case UringOp_ListenReady:
            if (!more) u->listenPollArmed = false;
            if (result < 0 || !u->acceptWanted || !u->acceptStalled) return true;
            report->events = EPOLLIN;
            report->data.u64 = (uint64)(uint32)u->listenFd;
            *extra = UringReport{0, 0};
            ++*count;
            return true;
        case UringOp_SendReady:
            linuxSendCompleted(state, placeOf(data), sendGenerationOf(data), SEND_WRITABLE_AGAIN);
            return true;
        case UringOp_Send: {
            int drained = linuxSendCompleted(state, placeOf(data), sendGenerationOf(data), result);
            if (drained < 0) return true;
            report->events = 0;
            report->data.u64 = (uint64)(uint32)drained | ((uint64)RegistrationKind_Sent << 32);
            *extra = UringReport{0, result};
            ++*count;
            return true;
        }
        default: return true;
    }
}

// Arms again what ended in the last turn: polls of level-triggered
// registrations and of multishot ones the kernel stopped, receives that ran
// out of buffers (once there are some), the accept.
static void rearmAll(EPollServerEvents* state, UringLoop* u) {
    uint32 kept = 0;
    for (uint32 i = 0; i < u->rearmLength; i++) {
        int fd = (int)u->rearm[i];
        UringFd* f = &u->fds[fd];
        if (!f->registered) {
            f->rearmListed = false;
            continue;
        }
        armPoll(u, fd);
        if (f->receiving && !f->receiveArmed && !f->receivePaused) {
            if (!buffersLeft(state)) {
                u->rearm[kept++] = (uint32)fd;
                continue;
            }
            armReceive(u, fd);
        }
        f->rearmListed = false;
    }
    u->rearmLength = kept;
    armAccept(u);
}

static bool completionsWaiting(UringLoop* u) {
    return u->heldLength > 0 || io_uring_cq_ready(&u->ring) > 0;
}

// Submits what is queued and waits for a completion in one system call, at
// most `timeoutMs` (negative: no limit). liburing's own call of this kind
// retries a wait that a signal ended after it had submitted, so the loop could
// not deliver the failed wait epoll's loop does: the call is made here. 0, or
// -1 with errno EINTR for a wait without a limit that ended with nothing.
static int enterAndWait(UringLoop* u, int timeoutMs) {
    io_uring_sq* sq = &u->ring.sq;
    unsigned tail = sq->sqe_tail;
    if (sq->sqe_head != tail) {
        sq->sqe_head = tail;
        __atomic_store_n(sq->ktail, tail, __ATOMIC_RELEASE);
    }
    unsigned submit = tail - __atomic_load_n(sq->khead, __ATOMIC_ACQUIRE);
    __kernel_timespec limit = {timeoutMs / 1000, (long long)(timeoutMs % 1000) * 1000000};
    io_uring_getevents_arg arg;
    memset(&arg, 0, sizeof arg);
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = timeoutMs < 0 ? 0 : (uint64)(uintptr_t)&limit;
    int result = io_uring_enter2((unsigned)u->ring.ring_fd, submit, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG,
                                 (sigset_t*)&arg, sizeof arg);
    int error = result == -1 ? errno : result < 0 ? -result : 0;
    if (io_uring_cq_ready(&u->ring) > 0 || timeoutMs >= 0) return 0;
    // Nothing came though nothing limited the wait: a signal ended it.
    errno = error && error != EBUSY ? error : EINTR;
    return -1;
}

int uringWait(EPollServerEvents* state, int timeoutMs, UringReport** reports) {
    UringLoop* u = loopOf(state);
    *reports = u->reports;
    u->turn++;
    rearmAll(state, u);

    if (completionsWaiting(u) || timeoutMs == 0) {
        if (io_uring_sq_ready(&u->ring) > 0) io_uring_submit(&u->ring);
    } else {
        bool spun = false;
        if (state->spinNs > 0) {
            // Busy-polls the completion queue for the rest of the spin window.
            uint64 now = os_monotonicNanoseconds();
            uint64 until = state->lastEventNs + state->spinNs;
            if (now < until) {
                if (io_uring_sq_ready(&u->ring) > 0) io_uring_submit(&u->ring);
                while (!completionsWaiting(u) && os_monotonicNanoseconds() < until) {
                    spinPause();
                }
                spun = completionsWaiting(u);
            }
        }
        if (!spun && enterAndWait(u, timeoutMs) != 0) return -1;
    }

    // Completions held back in the last turn come first, then new ones, as
    // many as there are report slots.
    int count = 0;
    int room = state->maxEvents;
    u->holdingLength = 0;
    uint32 used = 0;
    for (; used < u->heldLength && count < room; used++) {
        if (!translate(state, u, &u->held[used], &count, true, true)) u->holding[u->holdingLength++] = u->held[used];
    }
    // Those of last turn's held that found no slot follow the ones held
    // again (they are later); no new completion is taken in this turn then.
    uint32 left = u->heldLength - used;
    if (left) {
        memcpy(u->holding + u->holdingLength, u->held + used, left * sizeof(io_uring_cqe));
        u->holdingLength += left;
    }
    unsigned head;
    io_uring_cqe* cqe;
    unsigned seen = 0;
    io_uring_for_each_cqe(&u->ring, head, cqe) {
        if (count >= room) break;
        seen++;
        if (!translate(state, u, cqe, &count, true, false)) {
            if (u->holdingLength == u->heldCapacity) {
                // No room to hold it: it stays in the completion queue, and
                // so does everything behind it, until the next turn.
                unhold(u, cqe);
                seen--;
                break;
            }
            u->holding[u->holdingLength++] = *cqe;
        }
    }
    io_uring_cq_advance(&u->ring, seen);
    // The loop hands a wait's reports out last first: reversed here, the
    // completions come out in the order the kernel made them, so that the
    // pieces received from one client stay in order.
    for (int i = 0, j = count - 1; i < j; i++, j--) {
        epoll_event report = state->events[i];
        state->events[i] = state->events[j];
        state->events[j] = report;
        UringReport extra = u->reports[i];
        u->reports[i] = u->reports[j];
        u->reports[j] = extra;
    }
    io_uring_cqe* swap = u->held;
    u->held = u->holding;
    u->heldLength = u->holdingLength;
    u->holding = swap;
    u->holdingLength = 0;
    return count;
}

#else  // no io_uring in this build: the server always runs on epoll

bool uringOpen(EPollServerEvents*, ServerInitInfo, size_t) {
    errno = ENOSYS;
    return false;
}
int uringControl(EPollServerEvents*, int, int, uint32, uint64, bool) {
    errno = ENOSYS;
    return -1;
}
void uringAccepting(EPollServerEvents*, int, bool) {}
int uringTakeAccepted(EPollServerEvents*, int) {
    errno = EAGAIN;
    return -1;
}
void uringSend(EPollServerEvents*, uint32, uint32, int, const msghdr*) {}
void uringSubmitNow(EPollServerEvents*) {}
void uringSendWhenWritable(EPollServerEvents*, uint32, uint32, int) {}
int uringWait(EPollServerEvents*, int, UringReport**) {
    errno = ENOSYS;
    return -1;
}
void uringReturnBuffer(EPollServerEvents*, uint32) {}
void uringPauseReceiving(EPollServerEvents*, int, bool) {}
bool uringAcceptedWaiting(EPollServerEvents*) {
    return false;
}

#endif

}  // namespace orvek
