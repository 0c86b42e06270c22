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

#include <stdarg.h>

#include "orveklib/core.h"
#include "orveklib/format_check.h"

// The library's interface (see core.h): these names leave the library.
#pragma GCC visibility push(default)
namespace orvek {

struct Address;
struct SocketHandle;
struct ServerEvents;

// ---------------------------------------------------------------------------
// Memory

/// @addtogroup memory
/// @{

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

/// @}

// ---------------------------------------------------------------------------
// Whole files

/// @addtogroup files
/// @{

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

/// Creates or replaces the file `name` with `contents`, atomically and
/// durably: the bytes go to a temporary in the same directory (".NAME.XXXXXXXX",
/// its base cut to fit the system's name limit), written whole and flushed to
/// disk, which is then renamed over `name`, and the directory is flushed. A
/// reader sees the old file or the new one, never a part of either, and after
/// a true return the new one survives a crash. The name is taken as given: a
/// symbolic link is replaced by the file, not followed. A replaced regular
/// file keeps its mode (and, when the caller is root, its owner and group); a
/// new one gets 0666 less the umask. The directory must be readable (it is
/// opened to be flushed). False with errno on any failure; before
/// the rename the old file is untouched and the temporary removed. Only a failed
/// flush of the directory comes after the rename: the new file is then in place
/// but not known to be on disk. A process killed midway leaves the old file
/// (or the new one) and possibly its temporary. Borrows no scratch arena.
bool os_writeFileReplace(string name, string contents);

/// Appends `contents` to `name`, creating it (0666 less the umask) when it is
/// missing, in one write where the system allows (O_APPEND: appends of several
/// processes never interleave within one call on a local file). True only
/// when every byte was written; false with errno otherwise. Borrows no scratch
/// arena.
bool os_fileAppendOrCreate(string name, string contents);

/// @}

// ---------------------------------------------------------------------------
// Line by line

/// @addtogroup files
/// @{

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
    uint64 offset;        ///< the input offset of the byte at `start`
    uint64 rangeEnd;      ///< a range reader's end (lines starting there or later are not read); 0: none
    bool skipping;        ///< a range reader is still dropping the line begun before its range
    bool midLine;         ///< the last piece handed out did not end its line
};

/// What os_readLine hands out: a line without its "\n" (a "\r" before it
/// stays), or a piece of a line longer than the reader's line limit.
struct LinePiece {
    string text;    ///< in the reader's buffer, good until the next call
    bool lineEnds;  ///< false: a piece of a longer line, whose rest follows
    bool valid;     ///< false: nothing more; `error` is 0 at the input's end
    int32 error;    ///< errno of a failed read
    uint64 offset;  ///< where `text` starts in the input: the file offset for a
                    ///< file (also for a range reader), bytes since the reader
                    ///< began for standard input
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

/// os_openLineReader over the lines of a regular file that start in the byte
/// range [first, end), so that readers over ranges that cover a file side by
/// side see every line exactly once. A line starts at offset 0 or right after
/// a "\n": a reader with `first` above 0 looks at byte first - 1 to tell
/// whether a line starts at `first`, and otherwise drops the rest of the line
/// it falls in. The line that crosses `end` is read whole; an `end` past the
/// file's end means its end, and `end` <= `first` is an empty range. A reader
/// reads at most its range, that last line and one buffer. Pieces carry their
/// file offsets. Fails as os_openLineReader does, and with ESPIPE for a file
/// that cannot seek.
LineReader os_openLineReaderRange(Arena* arena, string name, size_t lineLimit, uint64 first, uint64 end);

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

/// os_readLine for a reader that takes many lines at a time: every whole
/// line the buffer holds in one piece, each with its "\n", up to the last
/// newline read so far (reading when the buffer holds none). A line longer
/// than the limit comes in pieces of the limit without `lineEnds`, as from
/// os_readLine, its last piece then starting the next text; the last line
/// comes without a newline when the input has none. The end and a failed
/// read are as for os_readLine. Calls of the two may be mixed.
LinePiece os_readLines(LineReader* reader);

/// Closes the reader's descriptor if it owns one. Its buffer stays in the
/// arena it came from.
void os_closeLineReader(LineReader* reader);

/// @}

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

/// @addtogroup formatting
/// @{

/// Writes every byte of `text` to the target's descriptor, continuing short or
/// interrupted writes (one write in the normal case). False on a real error.
bool os_writeConsole(StdStream target, string text);

/// Formats (printf formats plus %S) in the calling thread's first scratch arena
/// and writes the text. Consumes `argList`.
void os_print(StdStream target, const char* fmt, va_list argList);

/// The same with a newline after the text, in the same write. A null `fmt` is
/// the empty format.
void os_println(StdStream target, const char* fmt, va_list argList);

/// @}

// ---------------------------------------------------------------------------
// Clocks and the environment (any thread, no scratch arena)

/// @addtogroup time
/// @{

/// Nanoseconds of a clock that never jumps (CLOCK_MONOTONIC): for measuring
/// intervals and for deadlines. Its zero is some moment before the program
/// started.
uint64 os_monotonicNanoseconds(void);

/// Nanoseconds since 1970-01-01 00:00:00 UTC by the system's clock, which may
/// be set back or forward; 0 for a clock set before 1970.
uint64 os_wallNanoseconds(void);

/// Sleeps `milliseconds`, the whole time: a signal that interrupts the sleep
/// (and returns, not ending the process) does not shorten it.
void os_sleepMilliseconds(uint32 milliseconds);

/// The value of the environment variable `name` (no NUL-terminated copy is
/// needed), pointing into the process environment: good until the
/// environment is changed. Invalid for a missing variable and for a name that
/// is empty or holds "=" or a NUL; an empty value is valid.
StringResult os_getEnvironment(string name);

/// @}

// ---------------------------------------------------------------------------
// Buffered writer: text gathered in a buffer and written in large pieces. A
// facility of its own: print and println stay unbuffered, and nothing flushes
// a writer at exit, so a program calls writerClose (or writerFlush) before it
// ends. A writer is used by one thread at a time.

/// @addtogroup formatting
/// @{

/// A buffered writer over a descriptor. Made by writerForStream, writerForFile
/// or writerForFileAppend; the fields are the writer's own.
struct Writer {
    int32 descriptor;     ///< -1 when there is none (failed open, closed)
    bool ownsDescriptor;  ///< closed by writerClose (a file, not a standard stream)
    bool valid;           ///< false: the writer could not be made; `error` says why
    bool wholeLines;      ///< an appending writer: each write ends at a line's end
    int32 error;          ///< errno of the first failure (to open, write or close); 0 while none
    byte* buffer;         ///< `capacity` bytes from the arena
    size_t capacity;      ///< the buffer's size
    size_t length;        ///< bytes waiting in the buffer
};

/// The smallest buffer a writer has: a smaller capacity asked for gets this.
static const size_t WRITER_MIN_CAPACITY = 1024;

/// A writer to standard output, standard error or descriptor 0, as the
/// console functions map `target`, with a buffer of `capacity` bytes from
/// `arena`. writerClose leaves the descriptor open. Invalid (ENOMEM, arena as
/// it was) when the buffer does not fit.
Writer writerForStream(Arena* arena, StdStream target, size_t capacity);

/// A writer to the file `name`, created (0666 less the umask) or truncated,
/// with a buffer of `capacity` bytes from `arena`. Invalid, with the errno
/// and nothing left open or allocated, when the file cannot be opened or the
/// buffer does not fit (ENOMEM).
Writer writerForFile(Arena* arena, string name, size_t capacity);

/// A writer that appends to the file `name` (created when missing), for logs
/// that several loops or processes write: every write it makes as its buffer
/// fills is whole lines (O_APPEND puts each at the end, so lines of different
/// writers never mix on a local file). The exceptions: a line longer than the
/// buffer goes out in pieces, and writerFlush and writerClose write what is
/// waiting, an unfinished line included. Otherwise as writerForFile.
Writer writerForFileAppend(Arena* arena, string name, size_t capacity);

/// Formats (printf formats plus %S, as strPrintf) straight into the buffer,
/// writing the buffer out whenever it fills, so a text of any length goes out
/// whole. False once any write of this writer has failed (or the writer is
/// invalid); the text is then dropped. A text too long for strPrintf (2^31 -
/// 514 bytes or more) counts as a failure too (EOVERFLOW): its start may have
/// gone out. A literal format is checked against the arguments' types by
/// the compiler, as strPrintf's is.
/// (`bool writerPrint(Writer* writer, const char* fmt, ...)`.)
ORVEK_LIBRARY_PRINTF_FUNCTION(bool, writerPrint, ::orvek::Writer*)

/// writerPrint over a started list, which it reads as vprintf does.
bool writerPrintv(Writer* writer, const char* fmt, va_list args);

/// Adds the bytes of `text`; a text longer than the room left goes out at
/// once, whole, after what was waiting. False as for writerPrint.
bool writerWriteStr(Writer* writer, string text);

/// Writes out what is waiting, continuing short and interrupted writes. True
/// only when every byte given to the writer so far has been written: after
/// the first failure (kept in `error`) every later flush reports false.
bool writerFlush(Writer* writer);

/// Flushes, then closes a descriptor the writer owns. True only when every
/// byte was written and the close succeeded. The writer is finished
/// afterwards (its descriptor -1); its buffer stays in the arena it came from.
bool writerClose(Writer* writer);

/// @}

// ---------------------------------------------------------------------------
// Threads: start and join (locks and a pool follow). A started thread has its
// own scratch arenas and print pointers (standard output to begin with), so it
// may print, format and use the file and socket functions; an arena is used by
// one thread at a time.

/// @addtogroup threads
/// @{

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

/// @}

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

/// @addtogroup threads
/// @{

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
inline int32 os_atomicLoadInt32(const OS_AtomicInt32* cell) {
    return __atomic_load_n(&cell->value, __ATOMIC_ACQUIRE);
}
inline int64 os_atomicLoadInt64(const OS_AtomicInt64* cell) {
    return __atomic_load_n(&cell->value, __ATOMIC_ACQUIRE);
}
inline void* os_atomicLoadPointer(const OS_AtomicPointer* cell) {
    return __atomic_load_n(&cell->value, __ATOMIC_ACQUIRE);
}
///@}

/// Sets the cell to `value` (a release).
///@{
inline void os_atomicStoreInt32(OS_AtomicInt32* cell, int32 value) {
    __atomic_store_n(&cell->value, value, __ATOMIC_RELEASE);
}
inline void os_atomicStoreInt64(OS_AtomicInt64* cell, int64 value) {
    __atomic_store_n(&cell->value, value, __ATOMIC_RELEASE);
}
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

/// @}

// ---------------------------------------------------------------------------
// Sockets: one IPv6 TCP connection. Each call is one system call, no retry.

/// @addtogroup sockets
/// @{

/// A listed client, stable across other clients' hang-ups: the client's
/// place in the server's connection table and how many clients used that
/// place before. Generation 0 is no client.
struct ServerClientId {
    uint32 slot;        ///< the place in the connection table
    uint32 generation;  ///< which of that place's clients; 0: none
};

/// One TCP connection. A record with a null handle is no connection.
struct Socket {
    const Address* address;        ///< the peer's IPv6 address record, in an arena
    SocketHandle* handle;          ///< the descriptor, widened with its sign; null: no connection
    bool closed;                   ///< a connect or a send failed; nothing clears it
    void* userData = nullptr;      ///< the application's own; moves with a listed record
    ServerClientId serverId = {};  ///< the id a server gave the listed client (serverClientId)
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

/// Closes the descriptor; nothing else changes. A null handle (the zero-filled
/// "no connection" record) closes nothing.
void socketClose(Socket* s);

/// The descriptor a socket carries, for system calls the library does not wrap.
/// @return the descriptor, or -1 when the socket has none (a null or -1 handle).
int32 socketDescriptor(const Socket* s);

/// Ends the sending side of the connection (shutdown SHUT_WR): the peer reads
/// end of stream after the bytes already sent, and the socket can still be
/// read. False on failure.
bool socketShutdownWrite(Socket* socket);

/// @}

// ---------------------------------------------------------------------------
// Sockets that reach any host, and datagrams. Unlike the calls above these
// print nothing and loop where one system call is not enough.

/// @addtogroup sockets
/// @{

/// The outcome of opening a socket: the socket when `valid`.
struct SocketResult {
    Socket socket;       ///< the connection or datagram socket; handle -1 when invalid
    bool valid;          ///< whether the socket is open (connected, for a connection)
    int32 error;         ///< errno of the failure (ETIMEDOUT when time ran out, ENOENT for a
                         ///< name without addresses); 0 when valid
    int32 resolveError;  ///< the resolver's own code (an EAI_ value) when the name failed; 0 otherwise
};

/// Connects to `host` (IPv6 text, IPv4 text, or a name for the system
/// resolver) at `port`, on an IPv6 socket (IPv4 addresses as v4-mapped ones).
/// A name's addresses are tried in the resolver's order until one connects.
/// `timeoutMs` bounds the whole attempt, resolution included (negative: no
/// bound); a name the resolver has not answered in time fails with ETIMEDOUT.
/// The connection comes back in blocking mode, close-on-exec; the peer's
/// address record stays in `arena` (nothing else does). Prints nothing. On
/// failure no descriptor stays open and the arena is as it was.
/// The resolver allocates inside the C library while it runs; a resolution
/// that outlives its timeout keeps one of a fixed number of process-wide
/// request slots until the resolver gives up (EAGAIN when none is free).
SocketResult socketConnectTo(Arena* arena, string host, uint16 port, int32 timeoutMs);

/// An IPv6 socket address as a value (IPv4 as a v4-mapped IPv6 address): for datagrams,
/// which need one per packet and no arena.
struct SocketAddress {
    byte ip[16];     ///< the address, network byte order
    uint32 scopeId;  ///< the interface of a link-local address; 0 otherwise
    uint16 port;     ///< host byte order
    bool valid;      ///< false: no address (text that did not convert)
};

/// The address of numeric `host` text (IPv6, or IPv4 made v4-mapped) and
/// `port`; invalid for anything else (names are not resolved here).
SocketAddress socketAddressFromText(string host, uint16 port);

/// "a.b.c.d:port" for a v4-mapped address, "[v6]:port" otherwise, in `arena`;
/// the empty string for an invalid address or a full arena.
string socketAddressText(Arena* arena, SocketAddress address);

/// The peer of a connection as socketAddressText gives it: from its address
/// record, or asked of the system when it has none. Empty when neither knows.
string socketPeerText(Arena* arena, const Socket* socket);

/// Opens a non-blocking, close-on-exec UDP socket on IPv6 that also carries
/// IPv4 (v4-mapped). Bound to `bindTo` when that is valid (port 0 picks one);
/// otherwise unbound, and the system binds it at its first send.
SocketResult socketOpenUdp(SocketAddress bindTo);

/// The address a socket is bound to (getsockname); invalid when it is not.
SocketAddress socketLocalAddress(const Socket* socket);

/// Sends `bytes` as one datagram to `to`: the count sent, or -1 with errno
/// (EAGAIN when the socket's buffer is full, EMSGSIZE for too large a one).
int64 socketSendTo(Socket* socket, SocketAddress to, string bytes);

/// One received datagram, for socketReceiveFrom.
struct DatagramResult {
    uint64 size;         ///< the datagram's full size, even when it did not fit
    uint64 copied;       ///< bytes written to the buffer: min(size, capacity)
    SocketAddress from;  ///< the sender
    bool truncated;      ///< size > capacity: the rest of the datagram is lost
    bool valid;          ///< a datagram was received; otherwise `error` says why
    int32 error;         ///< errno (EAGAIN when none waits); 0 when valid
};

/// Receives one datagram into `dest` (at most `capacity` bytes) without
/// waiting, with its sender and its full size.
DatagramResult socketReceiveFrom(Socket* socket, byte* dest, uint64 capacity);

/// @}

// ---------------------------------------------------------------------------
// Event-driven TCP server (edge-triggered readiness reports, one thread)

/// @addtogroup server
/// @{

/// The kernel interface a server's loop runs on.
enum ServerBackend : uint32 {
    ServerBackend_Epoll = 0,    ///< readiness reports (epoll); always there
    ServerBackend_IoUring = 1,  ///< completions (io_uring): multishot accept and receive, sends from the
                                ///< loop, one system call per turn; where the build or the kernel lacks it,
                                ///< or the system refuses it, the server runs on epoll instead
};

/// A server's configuration, for serverInit.
struct ServerInitInfo {
    int16 port;               ///< host byte order; above 32767 as the negative int16
    int32 concurrentClients;  ///< client list capacity and listen backlog
    int64 memory;             ///< capacity of the server's own arena
    int32 maxEvents;          ///< reports per wait and the event queue's capacity
    bool reusePort = false;   ///< SO_REUSEPORT: servers of this user may share the port
    int32 maxTimers = 0;      ///< timers pending at once (serverAddTimer); 0: none
    int64 outputPool = 0;     ///< bytes reserved for the clients' output queues (serverSend);
                              ///< 0: nothing is queued, output the kernel does not take closes the client
    int64 outputLimit = 0;    ///< the most one client may have queued; 0: the whole pool
    ServerBackend backend = ServerBackend_Epoll;  ///< asked for; serverBackendInUse says which runs
    int32 spinMicroseconds = 0;   ///< after its last event the loop polls this long before it sleeps; 0: sleeps at once
    int32 receiveBuffers = 0;     ///< receive buffers of the server (a power of two is used, at most 32768);
                                  ///< 0: clients are read with socketRead on either backend (io_uring then
                                  ///< reports readiness, a multishot poll per client, as epoll does);
                                  ///< otherwise every client accepted is read with serverTakeReceived
    int32 receiveBufferSize = 0;  ///< bytes of each receive buffer; 0: 16 KiB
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
    ServerEventType_AcceptClient = 0,    ///< a connection is waiting: call serverAccept
    ServerEventType_ClientMessage = 1,   ///< a listed client has input or end of stream
    ServerEventType_None = 2,            ///< nothing to deliver
    ServerEventType_ClientWritable = 3,  ///< a watched client can take more output
    ServerEventType_Timer = 4,           ///< a timer of serverAddTimer is due
    ServerEventType_Signal = 5,          ///< a signal of serverWatchSignal arrived
    ServerEventType_Datagram = 6,        ///< a watched datagram socket has datagrams waiting
    ServerEventType_ClientClosed = 7,    ///< the library closed a client (the reason inside)
    ServerEventType_ClientDrained = 8,   ///< a client's output queue has all gone out
    ServerEventType_Wake = 9,            ///< serverWake was called (calls between waits coalesce)
    ServerEventType_COUNT = 10,          ///< the number of event types
};

/// A pending timer of serverAddTimer. Generation 0 is no timer.
struct ServerTimerId {
    uint32 slot;        ///< the place in the timer table
    uint32 generation;  ///< which of that place's timers; 0: none (the table was full)
};

/// Why the library closed a client.
enum ServerCloseReason : uint32 {
    ServerCloseReason_None = 0,        ///< not closed by the library
    ServerCloseReason_QueueLimit = 1,  ///< its queued output would pass ServerInitInfo.outputLimit
    ServerCloseReason_PoolFull = 2,    ///< the output pool had no room for its output
    ServerCloseReason_SendFailed = 3,  ///< sending its output failed (`error` holds errno)
};

/// An accept event carries nothing: the connection waits for serverAccept.
struct ServerEventAcceptClient {};

/// The client a message event is about.
struct ServerEventClientMessage {
    int32 clientId;     ///< index in clients
    Socket* client;     ///< &clients.data[clientId]
    bool peerClosed;    ///< the peer has shut its sending side: after the input
                        ///< still buffered the stream ends (sticky once seen)
    ServerClientId id;  ///< the client's stable id
    uint32 received;    ///< the library's reference of the bytes received for the event
                        ///< (serverTakeReceived); 0: none
};

/// The client a writable event is about (also a drained event's record).
struct ServerEventClientWritable {
    int32 clientId;     ///< index in clients
    Socket* client;     ///< &clients.data[clientId]
    ServerClientId id;  ///< the client's stable id
};

/// A due timer. A repeating one is already rescheduled when it is delivered.
struct ServerEventTimer {
    ServerTimerId timer;  ///< the id serverAddTimer returned
    void* userData;       ///< serverAddTimer's userData
};

/// An arrived signal.
struct ServerEventSignal {
    int32 signal;  ///< its number
};

/// A watched datagram socket with datagrams waiting.
struct ServerEventDatagram {
    Socket* socket;  ///< the record given to serverWatchDatagrams
};

/// A client the library closed: it is no longer listed and its descriptor is
/// closed; its output queue is dropped.
struct ServerEventClientClosed {
    ServerClientId id;         ///< the id it had (serverClientById now gives null)
    void* userData;            ///< its Socket's userData, for the application to release
    ServerCloseReason reason;  ///< why
    int32 error;               ///< errno for SendFailed; 0 otherwise
};

/// One event of a server: its type, and the member of the union that type names.
struct ServerEvent {
    ServerEventType type;  ///< which member of the union holds the event
    union {
        ServerEventAcceptClient tAcceptClient;      ///< ServerEventType_AcceptClient
        ServerEventClientMessage tClientMessage;    ///< ServerEventType_ClientMessage
        ServerEventClientWritable tClientWritable;  ///< ServerEventType_ClientWritable and _ClientDrained
        ServerEventTimer tTimer;                    ///< ServerEventType_Timer
        ServerEventSignal tSignal;                  ///< ServerEventType_Signal
        ServerEventDatagram tDatagram;              ///< ServerEventType_Datagram
        ServerEventClientClosed tClientClosed;      ///< ServerEventType_ClientClosed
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
/// once and serverAccept a record with a null `handle`. A readiness watcher,
/// listening socket or registration of it that the system refuses is
/// reported the same way, with errno as the failed call left it.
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

/// Accepts every waiting connection, as serverAccept does, until none waits
/// (EAGAIN) or the list is full; connections beyond a full list stay waiting
/// (call again once a place is free: they raise no new event). A failure that
/// concerns one connection only (ECONNABORTED, a network error) does not stop
/// it. When no descriptor is free (EMFILE, ENFILE) the server's reserve
/// descriptor is freed, the connection at the head of the queue accepted and
/// closed at once (its peer sees the connection end), and the reserve taken
/// back, so the connections queued behind it are not stranded. The first call
/// sets the reserve aside (a descriptor on /dev/null, kept until serverClose).
/// @return how many clients were listed: the last that many entries of
///         `clients`, in the order they were accepted. errno is that of the
///         last failed accept (EAGAIN once the queue is empty).
uint32 serverAcceptAll(Server* s);

/// Stops watching `client` and removes it from the list (later entries move
/// down; queued events follow them, the removed client's become None or are
/// dropped). True when both happened. The descriptor is
/// not closed: close a copy of the record taken before the call. A null
/// `client` does nothing (false).
bool serverHangupClient(Server* s, Socket* client);

/// Closes the listening socket, and serverAcceptAll's reserve descriptor.
void serverClose(Server* s);

/// @}

// ---------------------------------------------------------------------------
// The server loop's own services: timers, signals, datagram sockets, output
// queues, stable client ids and a wake-up from other threads. Their memory is
// reserved by serverInit (ServerInitInfo's maxTimers, outputPool,
// outputLimit); delivering their events allocates nothing. Rounds: the
// library's closed-client events come first, then the wait's events as
// before, then due timers, earliest first (equal deadlines in the order they
// were added), then further signals.

/// @addtogroup server
/// @{

/// Starts a timer: a Timer event with `userData` once `delayMs` have passed on
/// the monotonic clock (never earlier), then, when `repeatMs` > 0, every
/// `repeatMs` after the previous deadline (missed periods are skipped, not
/// delivered in a burst). Both waits deliver timers, and a waiting call wakes
/// for the next deadline. O(log n) in the pending timers.
/// @return the timer's id; generation 0 when ServerInitInfo.maxTimers are
///         already pending (or the server has no event state).
ServerTimerId serverAddTimer(Server* s, uint64 delayMs, uint64 repeatMs, void* userData);

/// Cancels a pending timer, so that it is not delivered again (also when it is
/// already due in the current round). O(log n).
/// @return false when the id names no pending timer (fired one-shot, cancelled, invalid).
bool serverCancelTimer(Server* s, ServerTimerId timer);

/// Delivers `signal` as Signal events instead of its handler: blocks it in
/// the calling thread (call before any other thread starts, so that they
/// inherit the block) and reads it from a signalfd the loop watches.
/// @return false for a signal that cannot be watched or when the system refuses.
bool serverWatchSignal(Server* s, int32 signal);

/// Registers a datagram socket (socketOpenUdp) with the loop: Datagram
/// events carry `socket` (the caller's record, which must stay in place while
/// registered) as long as datagrams wait (level-triggered: read one or all).
/// Not listed among the clients. At most SERVER_DATAGRAM_SOCKETS per server.
/// @return false when the table is full or the readiness watcher refuses.
bool serverWatchDatagrams(Server* s, Socket* socket);

/// Removes a registration of serverWatchDatagrams; the socket stays open.
bool serverUnwatchDatagrams(Server* s, Socket* socket);

/// The most datagram sockets one server watches.
static const int32 SERVER_DATAGRAM_SOCKETS = 16;

/// Sends `bytes` to a listed client in order after what is already queued:
/// what the kernel takes now goes at once, the rest waits in the client's
/// output queue (from the server's pool) and is sent by the loop itself as
/// the client can take it (writable reports are switched on and off by the
/// library; a ClientDrained event says when the queue has emptied). On
/// io_uring (with an output pool) nothing goes at once: every byte waits in
/// the queue and the loop submits the sends at its next turn, so each emptying
/// of the queue gives a ClientDrained event. A client read through receive
/// buffers is not received from while more than 256 KiB (or half the limit)
/// waits in its queue, so that a peer that does not read is slowed down by its
/// own window as with socketRead. A client
/// whose queue would pass ServerInitInfo.outputLimit, or whose bytes the pool
/// cannot hold, or whose send fails, is closed at the start of the next
/// serverGetNextEvent (hung up, descriptor closed) with a ClientClosed event
/// saying why; until then further sends to it are refused.
/// @return false when the bytes were not taken: not listed, closing or just closed.
bool serverSend(Server* s, Socket* client, string bytes);

/// The bytes waiting in a listed client's output queue; 0 for anything else.
uint64 serverQueuedBytes(const Server* s, const Socket* client);

/// The bytes of the output pool not in use, for an application that stops
/// reading its senders while the pool runs low.
uint64 serverOutputPoolFree(const Server* s);

/// The stable id a server gave a listed client; generation 0 for a record no
/// server listed.
ServerClientId serverClientId(const Socket* client);

/// The listed client an id names, wherever it now is in the list; null once
/// that client has been hung up or closed, even when its place is reused.
Socket* serverClientById(Server* s, ServerClientId id);

/// Makes the loop's current or next wait return with a Wake event. Safe from
/// any thread (and from a signal handler) while the server exists.
void serverWake(const Server* s);

/// Which backend the server's loop runs on: ServerBackend_IoUring only when
/// it was asked for and could be set up (the build has it, the kernel has the
/// features it needs and lets the process use it); ServerBackend_Epoll
/// otherwise, also for a server without event state.
ServerBackend serverBackendInUse(const Server* s);

/// Whether a connection waits for serverAccept: in the listening socket's
/// backlog, or (io_uring) taken by the multishot accept already. For an
/// application that makes room in a full list only for a newcomer.
bool serverConnectionWaiting(Server* s);

/// Received bytes of a client read with serverTakeReceived: they stay valid,
/// in a receive buffer of the server, until serverReturnReceived gives the
/// buffer back.
struct ServerReceived {
    string bytes;   ///< what arrived; empty when nothing (more) is there now
    uint32 buffer;  ///< the buffer holding them, for serverReturnReceived; 0: none
    bool ended;     ///< the stream is over (the peer closed it, or it failed): hang the client up
    int32 error;    ///< with `ended`: errno of a failure, 0 for the peer's close
};

/// Takes the bytes of a ClientMessage event of a client read through receive
/// buffers (ServerInitInfo.receiveBuffers > 0). On io_uring the kernel has
/// already received them (multishot receive into the server's buffer ring):
/// the first call hands them out, further calls for the same event give
/// nothing. On epoll each call receives once into a free buffer. So call it
/// until `buffer` is 0, then look at `ended`. On io_uring, bytes of an event
/// not taken before the next serverGetNextEvent are dropped (their buffer goes
/// back); on epoll they stay unread in the socket.
/// While every buffer is out, nothing more is received (io_uring) or read
/// (epoll) until one comes back. For a client read with socketRead, or any
/// other event, the result is empty.
ServerReceived serverTakeReceived(Server* s, ServerEvent* event);

/// Gives a buffer of serverTakeReceived back to the server, for the next
/// receive; clears `received`. Its bytes are no longer valid.
void serverReturnReceived(Server* s, ServerReceived* received);

/// @}

// ---------------------------------------------------------------------------
// Serving files: open beneath a directory, status, positioned reads, sending
// a file's bytes straight to a socket. These keep a descriptor open between
// calls, so large files stream without being held in memory; none borrows a
// scratch arena, so any thread may call them.

/// @addtogroup files
/// @{

/// An open file or directory. `valid` false: nothing is open, `error` holds
/// the errno value and `descriptor` is -1.
struct OS_File {
    int32 descriptor;  ///< the open descriptor; -1 when invalid
    bool valid;        ///< whether something is open
    int32 error;       ///< the errno value of a failure; 0 when valid
};

/// What kind of file a status or a directory entry describes.
enum OS_FileKind : uint32 {
    OS_FileKind_Unknown = 0,       ///< not told (a status that could not be read)
    OS_FileKind_Regular = 1,       ///< a regular file
    OS_FileKind_Directory = 2,     ///< a directory
    OS_FileKind_SymbolicLink = 3,  ///< a symbolic link itself, not followed
    OS_FileKind_Other = 4,         ///< a FIFO, socket or device
};

/// What a file's status reports. `valid` false: `error` holds the errno
/// value and the other fields are 0.
struct OS_FileStatus {
    uint64 size;                 ///< bytes, for a regular file
    UnixTimestamp modified;      ///< the last data change, whole seconds
    bool regular;                ///< a regular file
    bool directory;              ///< a directory
    bool valid;                  ///< whether the status could be read
    int32 error;                 ///< the errno value of a failure; 0 when valid
    OS_FileKind kind;            ///< what the file is
    uint32 modifiedNanoseconds;  ///< the last data change: nanoseconds past `modified`
    uint64 device;               ///< the device the file lives on
    uint64 inode;                ///< the file's number on that device (with `device`: which file it is)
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
/// A lookup the kernel asks to repeat (a rename elsewhere raced a "..") is
/// repeated, so a file that is there opens.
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

/// @}

// ---------------------------------------------------------------------------
// Files and directories by name: status, listing, making, removing and
// renaming. Names are copied to the stack for the system call (PATH_MAX
// bytes at most, no NUL inside: ENAMETOOLONG and EINVAL otherwise); none
// borrows a scratch arena, so any thread may call them. Failures are false or
// an invalid record, with errno (or `error`) telling why.

/// @addtogroup files
/// @{

/// The status of the file `name` itself: a symbolic link is reported as one
/// (kind OS_FileKind_SymbolicLink, `size` 0), not followed.
OS_FileStatus os_fileStatusByName(string name);

/// One entry of a directory listing.
struct OS_DirectoryEntry {
    string name;       ///< the entry's name, followed in the arena by a NUL that `length` does not count
    OS_FileKind kind;  ///< what it is; a symbolic link is not followed
};

/// A directory's entries. `valid` false: `error` holds the errno value
/// (ENOMEM when the arena could not hold the listing) and there are no entries.
struct OS_DirectoryListing {
    OS_DirectoryEntry* entries;  ///< `length` entries, sorted by the bytes of their names
    size_t length;               ///< how many entries
    bool valid;                  ///< whether the whole directory was listed
    int32 error;                 ///< the errno value of a failure; 0 when valid
};

/// Every entry of the directory `path` but "." and "..", with its name and
/// kind, sorted by name bytes (unsigned, a prefix first), in `arena`: the
/// names first, then the entry array. Any number of entries, as far as the
/// arena holds them; when it cannot, the listing is invalid (ENOMEM) and the
/// arena as it was.
OS_DirectoryListing os_listDirectory(Arena* arena, string path);

/// os_listDirectory of an open directory (from os_openDirectory or
/// os_openBeneath), read through a descriptor of its own: the directory's
/// descriptor and its position stay as they are.
OS_DirectoryListing os_listDirectoryAt(Arena* arena, OS_File directory);

/// Makes the directory `path` (0777 less the umask). With `parents`, missing
/// directories above it are made first and a directory that already exists
/// is success; without, the one above must exist and an existing `path`
/// fails with EEXIST.
bool os_makeDirectory(string path, bool parents);

/// Removes the file `name` (a symbolic link itself, not what it points to);
/// EISDIR for a directory.
bool os_removeFile(string name);

/// Removes the empty directory `path`; ENOTEMPTY when it holds entries.
bool os_removeDirectory(string path);

/// Renames `from` to `to` in one step, replacing a file at `to`; both on the
/// same file system (EXDEV otherwise).
bool os_renameFile(string from, string to);

/// @}

// ---------------------------------------------------------------------------
// Random bytes and memory hints

/// @addtogroup memory
/// @{

/// Fills `bytes` bytes at `buffer` from the system's random source (getrandom,
/// which waits only once, early in boot, until the source is ready). False
/// when the source fails (the buffer may then be partly filled).
bool os_randomBytes(void* buffer, size_t bytes);

/// Asks the kernel to back the whole 2 MiB pages that lie inside the `bytes`
/// bytes at `memory` (part of a mapping of os_alloc) with huge pages
/// (madvise MADV_HUGEPAGE), for large blocks that will be filled: one page
/// fault and one TLB entry per 2 MiB instead of 512. Only a hint: false when
/// the range holds no whole huge page or the kernel refuses (then nothing
/// changed).
bool os_adviseHugePages(void* memory, size_t bytes);

/// @}

}  // namespace orvek

#pragma GCC visibility pop
