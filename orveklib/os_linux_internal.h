// orveklib os_linux_internal: records private to the Linux platform layer. Not part of
// the public interface: applications see `ServerEvents*` only as an opaque
// pointer.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "orveklib/os.h"

namespace orvek {

// The event queue: after a wait, slot i holds the translation of report i.
struct ServerEventList {
    ServerEvent* data;
    size_t length;
    size_t capacity;
};

// What the server knows about one descriptor number. All zero (the state of
// untouched memory) means: no listed client has it.
struct ClientSlot {
    int32 listedAs;   // the client's index in `clients` plus one; 0: not listed
    bool requeued;    // its put-back event waits in `pending`
    bool peerClosed;  // a report for it carried EPOLLRDHUP or EPOLLHUP
};

// A client's place in the connection table, which its ServerClientId names:
// what stays with the client while the list moves, its output queue above all.
struct ServerConnection {
    int32 fd;           // -1: the place is free
    uint32 generation;  // of the client here (or of the next one); never 0
    uint32 nextFree;    // the stack of free places: index + 1, 0 ends it
    uint32 queueHead;   // output chunks, oldest first: index + 1, 0 for none
    uint32 queueTail;
    uint64 queued;              // bytes in the queue
    bool appWatches;            // the application asked for writable events
    bool queueWatches;          // writable reports are on for the queue
    ServerCloseReason closing;  // not None: to be closed at the next round, for this reason
    int32 closeError;
    bool receiving;      // read through the receive buffers (serverTakeReceived)
    bool receiveEnded;   // its stream is over (io_uring: the receive said so)
    bool sendBusy;       // io_uring: a send of its queue is with the kernel
    bool backlog;        // io_uring: the kernel took less than was sent, so a drained event is due
    bool sendListed;     // io_uring: it waits in `sendWanted`
    bool receivePaused;  // its output queue is too long: nothing is received until it drains
    int32 receiveError;  // with receiveEnded: the failure's errno, 0 for the peer's close
    uint32 sendPieces;   // io_uring: the chunks the send with the kernel covers
    // io_uring: the chunks a send of a client that left was still sending
    // from, kept from reuse until that send completes; survives the place's reuse.
    uint32 retiredChunk;   // index + 1 of the first; 0: none
    uint32 retiredPieces;  // how many, linked from it
    uint32 retiredGeneration;
};

// io_uring: the most chunks of a queue one send covers.
static const uint32 SEND_PIECES = 64;

// io_uring: the message of a client's send, in place while the send is submitted.
struct UringSendMessage {
    msghdr message;
    iovec pieces[SEND_PIECES];
};

// Output queues are lists of chunks of one pool; each chunk holds its
// [start, end) of bytes after this header.
struct OutputChunk {
    uint32 next;  // index + 1; 0 ends the list
    uint32 start;
    uint32 end;
    uint32 unused;
};
static const uint32 OUTPUT_CHUNK_SIZE = 4096;
static const uint32 OUTPUT_CHUNK_BYTES = OUTPUT_CHUNK_SIZE - sizeof(OutputChunk);

// One timer; pending while `heapIndex` is not TIMER_NOT_PENDING.
struct ServerTimer {
    uint64 repeatNs;  // 0: one-shot
    void* userData;
    uint32 heapIndex;
    uint32 generation;  // of the timer here (or of the next one); never 0
    uint32 nextFree;    // the stack of free timers: index + 1, 0 ends it
};
static const uint32 TIMER_NOT_PENDING = 0xFFFFFFFFu;

// A binary min-heap entry: the deadline, then the order of adding for equal ones.
struct TimerHeapEntry {
    uint64 deadlineNs;
    uint32 order;
    uint32 timer;
};

// What a registration's data says besides the descriptor (in its upper 32
// bits): TCP descriptors (the listener and clients) carry 0 there, so their
// reports read as they always did.
enum RegistrationKind : uint32 {
    RegistrationKind_Tcp = 0,        // the listening socket or a client
    RegistrationKind_Signal = 1,     // the signalfd
    RegistrationKind_Wake = 2,       // the eventfd of serverWake
    RegistrationKind_Sent = 3,       // io_uring: a send of a client's queue completed (no registration)
    RegistrationKind_Datagram = 16,  // + the index in `datagrams`
};

// What `Server.events` points at on Linux.
struct EPollServerEvents {
    int epollFd;
    int32 maxEvents;      // entries of `events`, passed to every wait
    int32 numEvents;      // the count of the last wait; 0 after a failed one
    epoll_event* events;  // filled by each wait
    bool err;             // set when a wait fails; nothing clears it
    ServerEventList userEvents;
    bool bound;  // the listening socket's bind succeeded; listen only then

    // In a mapping of its own (`tables`), so the server arena's layout and
    // size are as they were: a descriptor-indexed table that finds the client
    // of a report in constant time, and the queues behind `userEvents`.
    Arena* tables;
    ClientSlot* slots;  // descriptors 0 to slotCount-1; beyond, a search of `clients`
    int32 slotCount;
    ServerEventList extra;    // writable events of reports that also carried input
    ServerEventList carried;  // put-back events delivered in this round, from `carriedNext`
    size_t carriedNext;
    ServerEventList pending;  // put back since the last wait: the next round's `carried`
    int spareFd;              // serverAcceptAll's reserve descriptor plus one; 0: none set aside yet

    // The loop's own services, all in `tables` as well.
    ServerConnection* connections;  // as many as clients.capacity
    uint32 connectionCount;
    uint32 freeConnections;  // index + 1 of the top of the free stack; 0: none
    uint32 connectionsUsed;  // places ever handed out; beyond them all are free
    uint32* closing;         // places whose clients are to be closed
    uint32 closingLength;
    ServerEventList closed;  // ClientClosed events of this round, delivered first
    size_t closedNext;

    OutputChunk* chunks;  // the output pool: chunkCount chunks of OUTPUT_CHUNK_SIZE
    uint32 chunkCount;
    uint32 chunksUsed;  // chunks ever handed out; beyond them all are free
    uint32 chunksInUse;
    uint32 freeChunks;   // index + 1 of the top of the free stack
    uint64 outputLimit;  // per client; the pool's size when not configured

    ServerTimer* timers;
    TimerHeapEntry* heap;
    uint32 timerCount;  // ServerInitInfo.maxTimers
    uint32 timersUsed;
    uint32 freeTimers;
    uint32 heapLength;
    uint32 timerOrder;       // the next add's place among equal deadlines
    uint64 roundNs;          // the monotonic clock at the last wait's return
    ServerEvent timerEvent;  // what a due timer is delivered in

    int signalFd;  // -1: no signal watched
    sigset_t signals;
    bool signalsMaybe;  // more signals may wait behind the one delivered
    ServerEvent signalEvent;
    int wakeFd;  // the eventfd of serverWake; -1 when it could not be made
    Socket* datagrams[SERVER_DATAGRAM_SOCKETS];
    int32 lastWaitMs;  // the timeout the last wait ran with, for the tests

    // The io_uring backend, the receive buffers and the spin.
    struct UringLoop* uring;  // the io_uring backend's state; null: epoll
    int uringFd;              // its ring's descriptor, for tests that tear servers down
    uint64 spinNs;            // ServerInitInfo.spinMicroseconds
    uint64 lastEventNs;       // when a wait last brought something (for the spin)
    // Receive buffers (ServerInitInfo.receiveBuffers): on io_uring the kernel
    // picks them from its ring; on epoll `receiveFree` is their stack.
    byte* receiveMemory;  // receiveCount buffers of receiveSize bytes
    uint32 receiveCount;  // 0: clients are read with socketRead
    uint32 receiveSize;
    uint32* receiveLengths;  // bytes in each buffer
    uint32* receiveFree;     // epoll: the free buffers (index + 1)
    uint32 receiveFreeLength;
    ServerEvent* handedOut;          // the event last handed out, whose untaken buffer goes back next call
    uint32* sendWanted;              // io_uring: connection places whose queue is to be sent this turn
    UringSendMessage* sendMessages;  // io_uring: one per connection place
    uint32 sendWantedLength;
};

/// What one io_uring completion adds to the report it was translated into:
/// the received buffer of a receive completion, and the result of a send.
struct UringReport {
    uint32 buffer;  // index + 1 of the buffer the bytes are in; 0: none
    int32 result;   // the completion's result (bytes, or -errno)
};

// The io_uring backend (os_linux_uring.cpp). Its calls mirror epoll's: the
// registrations of epoll_ctl become multishot polls or receives and the wait
// fills `events` with reports as epoll_wait does, so the rest of the loop is
// the same on both. Without io_uring in the build they are stubs that refuse.

/// Sets the ring up for `state` (buffers registered when `receiveCount` is
/// set); false, errno set and nothing kept, when the kernel lacks or refuses
/// a feature the backend needs.
bool uringOpen(EPollServerEvents* state, ServerInitInfo info, size_t clients);

/// epoll_ctl's work: `op` is EPOLL_CTL_ADD, _MOD or _DEL; `data` is what the
/// report carries. A client of a server with receive buffers is received
/// into them (multishot) instead of polled for input. -1 and errno (EEXIST,
/// ENOENT) as epoll_ctl would.
int uringControl(EPollServerEvents* state, int op, int fd, uint32 interest, uint64 data, bool receiving);

/// Arms (`on`, at the next wait; also after it stopped for want of
/// descriptors) or cancels the multishot accept on the listening socket.
void uringAccepting(EPollServerEvents* state, int listenFd, bool on);

/// A connection the multishot accept took or, when it has taken none, one
/// accepted from `listenFd` directly (as epoll's serverAccept does); -1 with
/// errno (EAGAIN when none waits). After the accept stopped for want of
/// descriptors (EMFILE, ENFILE) the listening socket is polled instead, and
/// the accept is armed again once a direct accept finds a descriptor.
int uringTakeAccepted(EPollServerEvents* state, int listenFd);

/// Queues a send of `message` for the client of connection
/// place `place` and `generation` (descriptor `fd`); its completion goes to
/// linuxSendCompleted, and becomes a RegistrationKind_Sent report (a drained
/// event) when that says so.
void uringSend(EPollServerEvents* state, uint32 place, uint32 generation, int fd, const msghdr* message);

/// What linuxSendCompleted is given when a client whose send found its socket
/// full (EAGAIN: the socket is non-blocking) can take more: the send again.
static const int32 SEND_WRITABLE_AGAIN = INT32_MIN;

/// Accounts for a completed send of the client of `place` and `generation`
/// (os_linux_server.cpp): the descriptor whose queue has drained after a backlog, so
/// that a drained event is due; -1 for none.
int linuxSendCompleted(EPollServerEvents* state, uint32 place, uint32 generation, int32 result);

/// Polls `fd` for room once; when it has some, linuxSendCompleted is given
/// SEND_WRITABLE_AGAIN for the client of `place` and `generation`.
void uringSendWhenWritable(EPollServerEvents* state, uint32 place, uint32 generation, int fd);

/// Submits what is queued now, without waiting (a hang-up, so that the
/// kernel lets go of the descriptor before it is closed).
void uringSubmitNow(EPollServerEvents* state);

/// One turn: submits, waits up to `timeoutMs` (negative: no limit, after the
/// spin) and fills `events` and `reports` with up to `maxEvents` reports.
/// The count, or -1 with errno.
int uringWait(EPollServerEvents* state, int timeoutMs, UringReport** reports);

/// Stops (`paused`) or resumes the multishot receive of client `fd`.
void uringPauseReceiving(EPollServerEvents* state, int fd, bool paused);

/// Whether the multishot accept holds connections serverAccept has not taken.
bool uringAcceptedWaiting(EPollServerEvents* state);

/// Gives receive buffer `buffer` (index + 1) back to the kernel's ring.
void uringReturnBuffer(EPollServerEvents* state, uint32 buffer);

/// What one epoll report stands for, before its client is looked up.
struct EPollReportMeaning {
    bool accept;      // the listening socket has a connection waiting
    bool message;     // a client has input or end of stream
    bool writable;    // a client can take more output
    bool peerClosed;  // with `message`: the peer has shut its sending side
};

/// Translates the flags of one report. Only EPOLLIN makes an accept (on the
/// listening socket) or a message, only EPOLLOUT a writable event (never on
/// the listening socket); error and hang-up flags alone stand for nothing.
EPollReportMeaning epollReportMeaning(uint32 flags, bool listeningSocket);

// Shared by the Linux layer's translation units (os_linux, os_linux_server,
// os_linux_resolve).

// The descriptor of a handle: the low 32 bits of the pointer-sized field.
static inline int descriptorOf(SocketHandle* handle) {
    return (int)(intptr_t)handle;
}

// A descriptor carried in a handle, widened with its sign (-1 stays -1).
static inline SocketHandle* handleOf(int fd) {
    return (SocketHandle*)(intptr_t)fd;
}

// No deadline: an attempt may take as long as it takes.
static const uint64 NO_DEADLINE = ~0ull;

/// Milliseconds left until `deadlineNs`, rounded up (a wait never ends
/// before it); 0 once it has passed, -1 for NO_DEADLINE.
int linuxMsUntil(uint64 deadlineNs);

/// The v4-mapped IPv6 form of an IPv4 address (network byte order).
void linuxMapV4(in6_addr* into, const void* v4);

/// Numeric IPv6 or IPv4 (made v4-mapped) NUL-terminated text into `into`.
bool linuxNumericAddress(const char* text, in6_addr* into);

/// Host text as a NUL-terminated name in `buffer`; false when it is empty,
/// does not fit or holds a NUL.
bool linuxHostName(char (&buffer)[NI_MAXHOST], string host);

/// Connects a new dual-stack socket to `peer` before `deadlineNs`: the
/// descriptor, in blocking mode, or -1 with `*error` set (ETIMEDOUT when time
/// ran out). No descriptor stays open on failure.
int linuxConnectBefore(const sockaddr_in6* peer, uint64 deadlineNs, int* error);

// One step of a spin: tells the processor this is a wait loop.
static inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace orvek
