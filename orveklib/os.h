/// @file
/// orveklib os: the platform interface. Memory reservations, whole-file I/O,
/// console output, threads, TCP sockets and an event-driven TCP server.
///
/// Memory: results handed back live in the Arena* the caller passes; file names
/// get a NUL-terminated copy in a scratch arena that is given back before the
/// call returns. A server allocates only from its own arena.
///
/// The file and console functions borrow the calling thread's scratch arenas,
/// so they work on any thread without locks. `Address`, `SocketHandle` and
/// `ServerEvents` are opaque: only the platform layer knows what they point at.
#pragma once

#include "orveklib/core.h"

struct Address;
struct SocketHandle;
struct ServerEvents;

// ---------------------------------------------------------------------------
// Memory

/// `capacity` bytes of private, zero-filled, read-write memory; null on failure.
void* os_alloc(uint64 capacity);

/// Commit and decommit the memory of a reservation, for platforms that separate
/// the two. A reservation from os_alloc is usable at once, so these may do
/// nothing.
///@{
void os_commit(void* ptr);
void os_decommit(void* ptr);
///@}

/// Unmaps `size` bytes at `ptr`.
void os_free(void* ptr, uint64 size);

// ---------------------------------------------------------------------------
// Whole files

/// The outcome of reading a whole file. On failure `result` is an empty string
/// with a non-null pointer, `error` is the errno value (EFBIG when the file does
/// not fit in the arena, ENOMEM when the scratch arena has no room for the
/// name's copy) and `size` is what the file reported (or, for a stream without
/// a size, how much it delivered before the arena filled).
struct FileReadResult {
    string result;  ///< the file's bytes
    bool valid;     ///< whether the whole file was read
    int32 error;    ///< the errno value of a failure; 0 when valid
    uint64 size;    ///< the size the file reported (or what a stream delivered)
};

/// The whole file in `arena` (not NUL-terminated); on failure the arena is as
/// it was. A regular file's bytes start at a 64-byte aligned place when the
/// padding fits (else at the top); where the platform has huge pages they are
/// advised for the whole 2 MiB blocks the bytes cover, never beyond them. A file whose status reports no
/// size (pipe, FIFO, device, /proc) is read to its end at the top; a FIFO's
/// open waits for its writer, as any reader's does.
FileReadResult os_readFile(Arena* arena, string filename);

/// os_readFile's bytes, or the empty string on any failure.
string os_readEntireFile(Arena* arena, string filename);

/// Writes `contents` over the start of an existing file (no creation, no
/// truncation). True only when every byte was written. `arena` receives nothing;
/// it tells which scratch arena the name copy must avoid.
bool os_writeEntireFile(Arena* arena, string filename, const byte* contents, uint64 contentsLength);

/// Appends `contents` to an existing file; no creation. True only when every
/// byte was written.
bool os_fileAppend(Arena* arena, string filename, const byte* contents, uint64 contentsLength);

// ---------------------------------------------------------------------------
// Line by line

/// A file read front to back through one buffer, line by line: a regular
/// file, a FIFO, a device or standard input, of any size, in the memory of the
/// buffer alone. Made by os_openLineReader or os_stdinLineReader, read with
/// os_readLine, ended with os_closeLineReader. The fields are the reader's own.
struct LineReader {
    int32 descriptor;     ///< -1 when there is none (failed open, closed)
    bool ownsDescriptor;  ///< closed by os_closeLineReader (not standard input)
    bool valid;           ///< false: the reader could not be made; `error` says why
    bool ended;           ///< the input has ended, or a read failed
    int32 error;          ///< errno of the failure to open or of the failed read; 0 otherwise
    byte* buffer;         ///< the buffer, `capacity` bytes at a 64-byte aligned place
    size_t capacity;      ///< lineLimit and room to keep reads aligned (4160 bytes)
    size_t window;        ///< the part of the buffer in use: it grows as the input proves long
    uint32 fullReads;     ///< reads that filled what they asked for
    size_t lineLimit;     ///< longer lines come in pieces of this many bytes
    size_t start;         ///< first byte not yet handed out
    size_t end;           ///< end of the bytes read so far
    size_t searched;      ///< [start, searched) holds no newline
};

/// What os_readLine hands out: a line without its "\n" (a "\r" before it
/// stays), or a piece of a line longer than the reader's line limit.
struct LinePiece {
    string text;    ///< in the reader's buffer, good until the next call
    bool lineEnds;  ///< false: a piece of a longer line, whose rest follows
    bool valid;     ///< false: nothing more; `error` is 0 at the input's end
    int32 error;    ///< errno of a failed read
};

/// Opens `filename` for reading line by line, with a buffer for lines of up
/// to `lineLimit` (> 0) bytes from `arena`. A FIFO's open waits for its
/// writer, as any reader's does. On failure (`valid` false, `error` the
/// errno: ENOMEM when the buffer or the name's copy does not fit) nothing is
/// left open and `arena` is as it was; otherwise the buffer stays in `arena`.
LineReader os_openLineReader(Arena* arena, string filename, size_t lineLimit);

/// The same over standard input (descriptor 0), which os_closeLineReader
/// leaves open.
LineReader os_stdinLineReader(Arena* arena, size_t lineLimit);

/// The next line, or the next piece of a line longer than the line limit.
/// Lines come whole up to that limit, however the reads fall: a line split
/// between two reads is carried over to the next. A longer line comes in
/// pieces of exactly the limit, then its rest (1 to limit bytes) with
/// `lineEnds`. The last line needs no
/// final newline; an input that ends right after a newline has no empty line
/// after it. Interrupted reads are resumed. After a failed read the lines
/// already read still come out, the unfinished one is dropped, and then, as
/// after the end, every call returns the same invalid piece. An invalid
/// reader gives an invalid piece with its error.
LinePiece os_readLine(LineReader* reader);

/// Closes the reader's descriptor if it owns one. Its buffer stays in the
/// arena it came from.
void os_closeLineReader(LineReader* reader);

// ---------------------------------------------------------------------------
// Process start

/// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
/// that no socket or file the program opens later lands on a standard
/// descriptor (where output meant for the console would go into it). Each is
/// opened for the other direction only (0 for writing, 1 and 2 for reading),
/// so console reads and writes on it still fail with EBADF as on the closed
/// descriptor, and close-on-exec, so a child starts as the program did. The
/// library's main calls it first of all.
/// @return false when a closed standard descriptor could not be filled.
bool os_openStandardDescriptors(void);

// ---------------------------------------------------------------------------
// Console

/// Writes every byte of `text` to the target's descriptor, continuing short or
/// interrupted writes (one write in the normal case). False on a real error.
bool os_writeConsole(StdStream target, string text);

/// Formats (printf formats plus %S) in the calling thread's first scratch arena
/// and writes the text. Consumes `argList`.
void os_print(StdStream target, const char* fmt, va_list argList);

/// The same with a newline after the text, in the same write. A null `fmt` is
/// the empty format.
void os_println(StdStream target, const char* fmt, va_list argList);

// ---------------------------------------------------------------------------
// Threads: start and join (locks and a pool follow). A started thread has its
// own scratch arenas and print pointers (standard output to begin with), so it
// may print, format and use the file and socket functions; an arena is used by
// one thread at a time.

/// A started thread, for os_joinThread.
struct OS_Thread {
    uint64 id;  ///< the platform's thread id; 0 when the thread could not be started
};

/// A thread's entry: it receives the `ctx` of os_createThread, and what it
/// returns is os_joinThread's result.
typedef void* OS_ThreadEntry(void* ctx);

/// Starts `entry(ctx)` on a new joinable thread with default attributes. Its
/// scratch arenas are mapped at its first borrowing (address space only) and
/// released when it ends; when they cannot be mapped the thread still runs, with
/// none (scratchStart lends it the empty Scratch, and printing still works).
OS_Thread os_createThread(OS_ThreadEntry* entry, void* ctx);

/// The outcome of waiting for a thread: its entry's result when `valid`.
struct OS_ThreadJoinResult {
    void* result;  ///< what the thread's entry returned; null when invalid
    bool valid;    ///< whether the join happened
};

/// Waits for the thread to end and returns what its entry returned. Invalid
/// (null result) for an id of 0 or a join the system refuses, such as the
/// calling thread itself. Each started thread is joined at most once: its id
/// means nothing afterwards.
OS_ThreadJoinResult os_joinThread(OS_Thread thread);

// ---------------------------------------------------------------------------
// Locks, atomics and a worker pool, beside the threads above (which add no
// synchronisation of their own). Every record here is ready to use when
// zero-filled, so one in static storage needs no set-up call and there is no
// global constructor; none allocates, and none is shared across processes.
//
// Memory model. Two threads that touch the same plain memory, one of them
// writing, must be ordered by one of these, or the program has a data race
// (undefined behaviour, reported by the thread sanitizer):
// - Atomics: os_atomicStore* is a release and os_atomicLoad* an acquire: a
//   thread whose load reads the value a store wrote sees every write the
//   storing thread made before that store. The read-modify-writes
//   (os_atomicAdd*, os_atomicExchange*, os_atomicCompareExchange*) are both:
//   they see what the thread they read from wrote before its release, and
//   publish what the calling thread wrote before them. All atomic operations
//   on one record happen in one order that every thread agrees on. An atomic
//   record is touched only through these calls.
// - A mutex: everything a thread wrote before os_unlockMutex is seen by the
//   thread that locks the mutex next.
// - A condition: a wait unlocks and relocks its mutex, which orders it as
//   the mutex does; a signal or a broadcast orders nothing by itself, so the
//   state a waiter waits for lives under the mutex.
// - A semaphore: what a thread wrote before os_postSemaphore is seen by the
//   thread whose wait takes that count.
// - A once-flag: what the once-function wrote is seen by every os_runOnce
//   caller after it returns.
// - The pool: what the caller wrote before os_parallelFor is seen by every
//   job; what the jobs wrote is seen by the caller once it returns.

/// A lock held by at most one thread at a time; zero-filled is unlocked.
/// Not recursive: a thread that locks a mutex it holds waits for ever.
/// A thread that finds it held sleeps in the kernel until it is released.
struct OS_Mutex {
    uint32 state;  ///< the mutex's own: 0 unlocked, 1 locked, 2 locked with threads waiting
};

/// Takes the mutex, waiting as long as another thread holds it.
void os_lockMutex(OS_Mutex* mutex);

/// Takes the mutex if it is free, without waiting; true when it was taken.
bool os_tryLockMutex(OS_Mutex* mutex);

/// Releases a mutex the calling thread holds, waking one waiting thread.
void os_unlockMutex(OS_Mutex* mutex);

/// A place for threads to wait until another changes the state a mutex
/// guards; zero-filled has no waiters. The waiter re-checks that state in a
/// loop around the wait: a wait may return without a signal.
struct OS_Condition {
    uint32 sequence;  ///< the condition's own: changed by every signal and broadcast
    uint32 waiters;   ///< the condition's own: threads in a wait
};

/// Releases `mutex` (which the caller holds), waits for a signal or a
/// broadcast of `condition`, and takes `mutex` again before it returns.
void os_waitCondition(OS_Condition* condition, OS_Mutex* mutex);

/// os_waitCondition for at most `timeoutNanoseconds` of the monotonic clock
/// (changes of the wall clock neither shorten nor lengthen it). The mutex is
/// held again on return either way. True when woken by a signal or a
/// broadcast (or spuriously), false when the time ran out.
bool os_waitConditionTimeout(OS_Condition* condition, OS_Mutex* mutex, uint64 timeoutNanoseconds);

/// Wakes one thread waiting on `condition`, if any; the caller may or may not
/// hold the mutex.
void os_signalCondition(OS_Condition* condition);

/// Wakes every thread waiting on `condition`.
void os_broadcastCondition(OS_Condition* condition);

/// A counting semaphore; zero-filled holds a count of 0.
struct OS_Semaphore {
    uint32 count;    ///< the semaphore's own: counts available
    uint32 waiters;  ///< the semaphore's own: threads in a wait
};

/// Adds `count` to the semaphore, waking up to that many waiting threads.
void os_postSemaphore(OS_Semaphore* semaphore, uint32 count);

/// Takes one count, waiting while there is none.
void os_waitSemaphore(OS_Semaphore* semaphore);

/// Takes one count if there is one, without waiting; true when taken.
bool os_tryWaitSemaphore(OS_Semaphore* semaphore);

/// os_waitSemaphore for at most `timeoutNanoseconds` of the monotonic clock;
/// true when a count was taken, false when the time ran out first.
bool os_waitSemaphoreTimeout(OS_Semaphore* semaphore, uint64 timeoutNanoseconds);

/// A flag for running something once per process; zero-filled has not run.
struct OS_Once {
    uint32 state;  ///< the flag's own: 0 not run, 1 running, 2 done
};

/// What os_runOnce runs; it receives the `ctx` of the call that runs it.
typedef void OS_OnceFunction(void* ctx);

/// Runs `function(ctx)` if no call on `once` has run one yet; every other
/// caller waits until it has returned. A once-function that calls os_runOnce
/// on its own flag waits for ever.
void os_runOnce(OS_Once* once, OS_OnceFunction* function, void* ctx);

/// Atomic cells of 32 and 64 bits and of a pointer; zero-filled holds 0
/// (null). Their field is read and written only through the os_atomic calls.
///@{
struct OS_AtomicInt32 {
    int32 value;  ///< the cell's value
};

/// An atomic 64-bit cell, as OS_AtomicInt32.
struct OS_AtomicInt64 {
    int64 value;  ///< the cell's value
};

/// An atomic pointer cell, as OS_AtomicInt32.
struct OS_AtomicPointer {
    void* value;  ///< the cell's value
};
///@}

/// The cell's value (an acquire).
///@{
inline int32 os_atomicLoadInt32(const OS_AtomicInt32* cell) { return __atomic_load_n(&cell->value, __ATOMIC_ACQUIRE); }
inline int64 os_atomicLoadInt64(const OS_AtomicInt64* cell) { return __atomic_load_n(&cell->value, __ATOMIC_ACQUIRE); }
inline void* os_atomicLoadPointer(const OS_AtomicPointer* cell) { return __atomic_load_n(&cell->value, __ATOMIC_ACQUIRE); }
///@}

/// Sets the cell to `value` (a release).
///@{
inline void os_atomicStoreInt32(OS_AtomicInt32* cell, int32 value) { __atomic_store_n(&cell->value, value, __ATOMIC_RELEASE); }
inline void os_atomicStoreInt64(OS_AtomicInt64* cell, int64 value) { __atomic_store_n(&cell->value, value, __ATOMIC_RELEASE); }
inline void os_atomicStorePointer(OS_AtomicPointer* cell, void* value) {
    __atomic_store_n(&cell->value, value, __ATOMIC_RELEASE);
}
///@}

/// Adds `delta` to the cell (wrapping, as unsigned arithmetic does) and
/// returns the value before; an acquire and a release.
///@{
inline int32 os_atomicAddInt32(OS_AtomicInt32* cell, int32 delta) {
    return (int32)__atomic_fetch_add((uint32*)&cell->value, (uint32)delta, __ATOMIC_ACQ_REL);
}
inline int64 os_atomicAddInt64(OS_AtomicInt64* cell, int64 delta) {
    return (int64)__atomic_fetch_add((uint64*)&cell->value, (uint64)delta, __ATOMIC_ACQ_REL);
}
///@}

/// Sets the cell to `value` and returns the value before; an acquire and a release.
///@{
inline int32 os_atomicExchangeInt32(OS_AtomicInt32* cell, int32 value) {
    return __atomic_exchange_n(&cell->value, value, __ATOMIC_ACQ_REL);
}
inline int64 os_atomicExchangeInt64(OS_AtomicInt64* cell, int64 value) {
    return __atomic_exchange_n(&cell->value, value, __ATOMIC_ACQ_REL);
}
inline void* os_atomicExchangePointer(OS_AtomicPointer* cell, void* value) {
    return __atomic_exchange_n(&cell->value, value, __ATOMIC_ACQ_REL);
}
///@}

/// Sets the cell to `desired` if it holds `*expected`, and returns true (an
/// acquire and a release); otherwise writes the value it holds to
/// `*expected` and returns false (an acquire). Never fails spuriously.
///@{
inline bool os_atomicCompareExchangeInt32(OS_AtomicInt32* cell, int32* expected, int32 desired) {
    return __atomic_compare_exchange_n(&cell->value, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
inline bool os_atomicCompareExchangeInt64(OS_AtomicInt64* cell, int64* expected, int64 desired) {
    return __atomic_compare_exchange_n(&cell->value, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
inline bool os_atomicCompareExchangePointer(OS_AtomicPointer* cell, void** expected, void* desired) {
    return __atomic_compare_exchange_n(&cell->value, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}
///@}

/// A pool of worker threads that run the pieces of an index range, started
/// once with os_startPool and ended with os_stopPool. Opaque: the platform
/// layer's own.
struct OS_Pool;

/// A piece of an os_parallelFor: the indices [first, end) of the range, run
/// on worker number `worker` (0 is the thread that called os_parallelFor,
/// 1 to os_poolWorkers - 1 the pool's threads; a worker runs one piece at a
/// time, so per-worker state indexed by it needs no lock).
typedef void OS_PoolJob(void* ctx, uint64 first, uint64 end, uint32 worker);

/// Starts a pool of `workers` workers (0 counts as 1): the thread that calls
/// os_parallelFor is one of them, so workers - 1 threads are started. Each
/// has its own scratch arenas; when idle it spins for at most 50 microseconds
/// and then sleeps, using no processor time. The record comes from `arena`
/// (one thread's use of it ends with the call). Null when the arena has no
/// room; when fewer threads could be started the pool has fewer workers
/// (os_poolWorkers).
OS_Pool* os_startPool(Arena* arena, uint32 workers);

/// The pool's number of workers, the calling thread included.
uint32 os_poolWorkers(const OS_Pool* pool);

/// Runs `job(ctx, first, end, worker)` over pieces that cover the indices 0 to
/// count - 1 exactly once: pieces of `grain` indices (the last may be
/// shorter; a grain of 0 lets the pool choose), handed out in order to
/// whichever worker is free, the calling thread included. Returns when every
/// piece has run; nothing runs for a count of 0. Jobs may use the scratch
/// arenas, the file calls and print: print and println in a job are the
/// calling thread's (its standard output or standard error). One
/// os_parallelFor runs on a pool at a time, and a job does not start another
/// on its own pool.
void os_parallelFor(OS_Pool* pool, uint64 count, uint64 grain, OS_PoolJob* job, void* ctx);

/// Wakes every worker, lets it end and joins it. The pool is gone afterwards
/// (its record stays in the arena it came from).
void os_stopPool(OS_Pool* pool);

// ---------------------------------------------------------------------------
// Sockets: one IPv6 TCP connection. Each call is one system call, no retry.

/// One TCP connection. A record with a null handle is no connection.
struct Socket {
    const Address* address;    ///< the peer's IPv6 address record, in an arena
    SocketHandle* handle;      ///< the descriptor, widened with its sign; null: no connection
    bool closed;               ///< a connect or a send failed; nothing clears it
    void* userData = nullptr;  ///< the application's own; moves with a listed record
};

/// Where socketConnect connects to, and how.
struct SocketConnectInfo {
    string address;  ///< an IPv6 address in text form, such as "::1"
    uint16 port;     ///< host byte order
    bool blocking;   ///< false: non-blocking before the connect
};

/// Connects to `info.address`, `info.port`. The peer address record and a copy
/// of the text stay in `arena`. On failure `closed` is true, "errconn: <reason>"
/// goes to standard error, the descriptor is closed again (`handle` -1, so a
/// later socketClose closes nothing) and errno is left as the failed call set
/// it; a non-blocking connect still in progress is no failure. Text that is no
/// IPv6 address, or that holds a NUL within its length, makes no attempt
/// ("errconn: Invalid argument", errno EINVAL); an arena without room for the
/// record and the copy writes nothing and is left as it was (null `address`).
Socket socketConnect(Arena* arena, SocketConnectInfo info);

/// One read of at most `numBytes`: the count, 0 at end of stream, -1 on failure.
int64 socketRead(Socket* socket, byte* dest, uint64 numBytes);

/// One read of at most 262144 bytes, kept in `arena` with no slack. Invalid,
/// arena unchanged, at end of stream, on failure, or with less than 262144
/// bytes free in `arena`.
StringResult socketReadStr(Arena* arena, Socket* socket);

/// One send (no SIGPIPE): the count sent, or -1. A failure other than "would
/// block" or "interrupted" marks the socket closed.
int64 socketWrite(Socket* socket, byte* source, uint64 numBytes);

/// socketWrite of the bytes of `data`.
int64 socketWriteStr(Socket* socket, string data);

/// Closes the descriptor; nothing else changes.
void socketClose(Socket* s);

/// The descriptor a socket carries, for system calls the library does not wrap.
/// @return the descriptor, or -1 when the socket has none (a null or -1 handle).
int32 socketDescriptor(const Socket* s);

// ---------------------------------------------------------------------------
// Event-driven TCP server (edge-triggered readiness reports, one thread)

/// A server's configuration, for serverInit.
struct ServerInitInfo {
    int16 port;               ///< host byte order; above 32767 as the negative int16
    int32 concurrentClients;  ///< client list capacity and listen backlog
    int64 memory;             ///< capacity of the server's own arena
    int32 maxEvents;          ///< reports per wait and the event queue's capacity
    bool reusePort = false;   ///< SO_REUSEPORT: servers of this user may share the port
};

/// A fixed-capacity list of connections, as StringList.
struct SocketList {
    Socket* data;     ///< the first entry
    size_t length;    ///< entries in use
    size_t capacity;  ///< entries there is room for
};

/// A listening TCP server and its clients. The caller's loop drives it with
/// serverGetNextEvent.
struct Server {
    Arena* arena;          ///< every allocation the server makes
    Address* address;      ///< the listening IPv6 address record (any address, the port)
    uint32 port;           ///< ServerInitInfo.port widened with its sign
    SocketHandle* handle;  ///< the listening descriptor
    SocketList clients;    ///< in the order they were accepted
    bool listening;        ///< whether listen succeeded
    ServerEvents* events;  ///< the platform's event state
};

/// What a server event reports.
enum ServerEventType : uint32 {
    ServerEventType_AcceptClient = 0,   ///< a connection is waiting: call serverAccept
    ServerEventType_ClientMessage = 1,  ///< a listed client has input or end of stream
    ServerEventType_None = 2,           ///< nothing to deliver
    ServerEventType_ClientWritable = 3, ///< a watched client can take more output
    ServerEventType_COUNT = 4,          ///< the number of event types
};

/// An accept event carries nothing: the connection waits for serverAccept.
struct ServerEventAcceptClient {};

/// The client a message event is about.
struct ServerEventClientMessage {
    int32 clientId;   ///< index in clients
    Socket* client;   ///< &clients.data[clientId]
    bool peerClosed;  ///< the peer has shut its sending side: after the input
                      ///< still buffered the stream ends (sticky once seen)
};

/// The client a writable event is about.
struct ServerEventClientWritable {
    int32 clientId;  ///< index in clients
    Socket* client;  ///< &clients.data[clientId]
};

/// One event of a server: its type, and the member of the union that type names.
struct ServerEvent {
    ServerEventType type;  ///< which member of the union holds the event
    union {
        ServerEventAcceptClient tAcceptClient;      ///< ServerEventType_AcceptClient
        ServerEventClientMessage tClientMessage;    ///< ServerEventType_ClientMessage
        ServerEventClientWritable tClientWritable;  ///< ServerEventType_ClientWritable
    };
};

/// Creates the server arena, its readiness watcher and a non-blocking listening
/// socket bound to [::]:port with SO_REUSEADDR (a restarted server binds at once
/// while connections of its previous run linger; two live servers still cannot
/// share a port unless both set `reusePort`). Not yet listening. Besides its
/// arena a server reserves a second mapping for its descriptor table and the
/// queues of put-back and writable events, whose pages are used only as needed. A configuration that cannot be
/// served (maxEvents < 1, concurrentClients < 0, memory too small for the
/// initial allocations, no arena) keeps nothing open: `events` and `arena` are
/// null, `listening` stays false, serverGetNextEvent returns a None event at
/// once and serverAccept a record with a null `handle`.
Server serverInit(ServerInitInfo info);

/// Listens with a backlog of clients.capacity; sets `listening`. False after a
/// failed bind.
void serverListen(Server* s);

/// The next event, waiting for readiness if none is queued. The events of one wait
/// are handed out last report first; the pointer is valid until the next wait.
/// A report with input and writability for a watched client gives two events,
/// the message first. Events put back with serverRequeueClient come after
/// those of the wait; while any are waiting the wait does not block. A report
/// with only error or hang-up flags is a None event.
ServerEvent* serverGetNextEvent(Server* s);

/// serverGetNextEvent with a time limit on the wait.
/// @param s the server
/// @param timeoutMs milliseconds to wait at most; 0 looks once without waiting,
///        a negative value waits as long as it takes.
/// @return the next event; a None event when nothing arrived in time (or a
///         signal ended the wait). Never null.
ServerEvent* serverGetNextEventTimeout(Server* s, int32 timeoutMs);

/// Switches writable events for a listed client on or off (edge-triggered:
/// one event each time its send buffer gains room, and one at once when it
/// already has room). Watch while output is unsent, then switch it off.
/// @return false when the client has no descriptor or the readiness watcher
///         refuses the change.
bool serverWatchWritable(Server* s, Socket* client, bool on);

/// Puts a listed client back in line: queues a message event for it, delivered
/// after every event already queued and after the reports of the next wait, so
/// a client that still has input after its turn (edge-triggered: it raises no
/// new report) is served again without starving the others. A client already
/// put back and not yet served again is not queued twice. `peerClosed` in the
/// event is what the server last saw for it.
/// @return false when `client` is not listed.
bool serverRequeueClient(Server* s, Socket* client);

/// The port the listening socket is bound to (the one the system picked for a
/// configured port of 0), host byte order.
/// @return the port, or 0 when the socket is not bound.
uint16 serverBoundPort(const Server* s);

/// Accepts one waiting connection (non-blocking, close-on-exec) and lists it.
/// When nothing was accepted, or the list is full or the readiness watcher refuses
/// the connection (it is then closed), the result is a record with a null
/// `handle`. Never null. Each call pushes a peer address record
/// into the server arena (with the list full, a Socket record as well); with
/// the arena used up, a listed client has a null `address`. After a failed
/// accept errno is accept's: EAGAIN when nothing waits, EMFILE when no
/// descriptor is free; the connection then stays waiting and raises no new
/// event, so the caller tries again once a descriptor is free.
Socket* serverAccept(Server* s);

/// Stops watching `client` and removes it from the list (later entries move
/// down; queued events follow them, the removed client's become None or are
/// dropped). True when both happened. The descriptor is
/// not closed: close a copy of the record taken before the call.
bool serverHangupClient(Server* s, Socket* client);

/// Closes the listening socket.
void serverClose(Server* s);

// ---------------------------------------------------------------------------
// Serving files: open beneath a directory, status, positioned reads, sending
// a file's bytes straight to a socket. These keep a descriptor open between
// calls, so large files stream without being held in memory; none borrows a
// scratch arena, so any thread may call them.

/// An open file or directory. `valid` false: nothing is open, `error` holds
/// the errno value and `descriptor` is -1.
struct OS_File {
    int32 descriptor;  ///< the open descriptor; -1 when invalid
    bool valid;        ///< whether something is open
    int32 error;       ///< the errno value of a failure; 0 when valid
};

/// What an open file's status reports. `valid` false: `error` holds the errno
/// value and the other fields are 0.
struct OS_FileStatus {
    uint64 size;             ///< bytes, for a regular file
    UnixTimestamp modified;  ///< the last data change, whole seconds
    bool regular;            ///< a regular file
    bool directory;          ///< a directory
    bool valid;              ///< whether the status could be read
    int32 error;             ///< the errno value of a failure; 0 when valid
};

/// Opens the directory `path` (read-only, close-on-exec) as the root for
/// os_openBeneath. Fails with ENOTDIR for anything but a directory.
OS_File os_openDirectory(string path);

/// Opens `relativePath` read-only beneath `directory`, which no step of the
/// lookup may leave: ".." above it, an absolute path and a symbolic link that
/// points outside it (or is absolute) fail with EXDEV; links inside it are
/// followed. Non-blocking, so a FIFO or device opens without waiting (its
/// status tells it is no regular file). The empty path opens the directory
/// itself. ENAMETOOLONG for a path of PATH_MAX bytes or more, EINVAL for one
/// holding a NUL. On a kernel without the beneath lookup (before Linux 5.6)
/// every call fails with ENOSYS rather than resolving without the check.
OS_File os_openBeneath(OS_File directory, string relativePath);

/// The status of an open file (fstat).
OS_FileStatus os_fileStatus(OS_File file);

/// One positioned read (pread) of at most `count` bytes at `offset` into
/// `dest`: the count read, 0 at the end of the file, -1 on failure (errno).
int64 os_readFileAt(OS_File file, byte* dest, uint64 count, uint64 offset);

/// One sendfile of at most `count` bytes of `file` from `offset` to the
/// socket: the count sent, 0 at the end of the file, -1 on failure (errno;
/// EAGAIN when a non-blocking socket is full). `closed` is not touched.
int64 os_sendFile(Socket* socket, OS_File file, uint64 offset, uint64 count);

/// Closes the descriptor; a record that is not valid is ignored.
void os_closeFile(OS_File file);

/// Ends the sending side of the connection (shutdown SHUT_WR): the peer reads
/// end of stream after the bytes already sent, and the socket can still be
/// read. False on failure.
bool socketShutdownWrite(Socket* socket);
