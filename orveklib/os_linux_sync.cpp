// orveklib os_linux_sync: locks, a semaphore, a once-flag and the worker pool,
// on Linux futexes. Every record is usable zero-filled: the futex word is the
// record's state itself, so nothing is set up and nothing is released.
#include "orveklib/os.h"
#include "orveklib/os_linux_internal.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <stdint.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace orvek {

// ---------------------------------------------------------------------------
// Futex words

// Sleeps while *word == expected, until woken or (with a deadline) until the
// monotonic clock reaches `deadline`. False only when the deadline passed;
// true for a wake, a changed word, a signal or a spurious return.
static bool futexWait(uint32* word, uint32 expected, const timespec* deadline) {
    // FUTEX_WAIT_BITSET takes an absolute time on the monotonic clock.
    long result = syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected, deadline, nullptr,
                          FUTEX_BITSET_MATCH_ANY);
    return !(result < 0 && errno == ETIMEDOUT);
}

static void futexWake(uint32* word, int32 count) {
    syscall(SYS_futex, word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

static uint64 monotonicNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64)now.tv_sec * 1000000000ull + (uint64)now.tv_nsec;
}

// The moment `timeout` nanoseconds from now, for futexWait.
static timespec deadlineAfter(uint64 timeout) {
    uint64 at = monotonicNow();
    at = timeout > UINT64_MAX - at ? UINT64_MAX : at + timeout;
    uint64 seconds = at / 1000000000ull;
    if (seconds > (uint64)LONG_MAX) seconds = (uint64)LONG_MAX;
    timespec deadline;
    deadline.tv_sec = (time_t)seconds;
    deadline.tv_nsec = (long)(at % 1000000000ull);
    return deadline;
}

static bool deadlinePassed(const timespec* deadline) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

// ---------------------------------------------------------------------------
// Mutex: 0 unlocked, 1 locked, 2 locked with (possibly) sleeping waiters. An
// unlock that finds 2 wakes one sleeper; a thread that wakes takes the lock
// as 2, since others may still sleep.

// While the process has a single thread (the C library's flag; it stays
// false once a second thread has started) nothing can contend, so the lock
// and unlock need no atomic instructions, as the C library's own mutex does.
// Starting a thread orders everything before it.

bool os_tryLockMutex(OS_Mutex* mutex) {
    uint32 expected = 0;
    return __atomic_compare_exchange_n(&mutex->state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Takes the mutex marked as having waiters, sleeping while it is held. When
// it is already so marked, the first exchange is skipped: sleep at once.
static void lockContended(OS_Mutex* mutex) {
    if (__atomic_load_n(&mutex->state, __ATOMIC_RELAXED) == 2) futexWait(&mutex->state, 2, nullptr);
    while (__atomic_exchange_n(&mutex->state, 2, __ATOMIC_ACQUIRE) != 0) futexWait(&mutex->state, 2, nullptr);
}

// No spinning before the sleep: under contention spinners keep the lock's
// cache line moving between processors, and the holder's next lock, taken
// while the others sleep, is the cheapest there is (measured: 8 threads on
// one lock gave a third more throughput without it).
void os_lockMutex(OS_Mutex* mutex) {
    if (__libc_single_threaded && mutex->state == 0) {
        mutex->state = 1;
        return;
    }
    if (os_tryLockMutex(mutex)) return;
    lockContended(mutex);
}

void os_unlockMutex(OS_Mutex* mutex) {
    if (__libc_single_threaded) {
        mutex->state = 0;
        return;
    }
    if (__atomic_exchange_n(&mutex->state, 0, __ATOMIC_RELEASE) == 2) futexWake(&mutex->state, 1);
}

// ---------------------------------------------------------------------------
// Condition: a waiter reads the sequence under the mutex and sleeps while it
// is unchanged; signal and broadcast change it first, so a signal given after
// the waiter released the mutex is never lost.

static bool waitConditionUntil(OS_Condition* condition, OS_Mutex* mutex, const timespec* deadline) {
    __atomic_fetch_add(&condition->waiters, 1, __ATOMIC_SEQ_CST);
    uint32 sequence = __atomic_load_n(&condition->sequence, __ATOMIC_SEQ_CST);
    os_unlockMutex(mutex);
    bool woken = futexWait(&condition->sequence, sequence, deadline);
    // Others may be waiting for the mutex, woken together by a broadcast.
    lockContended(mutex);
    __atomic_fetch_sub(&condition->waiters, 1, __ATOMIC_SEQ_CST);
    return woken;
}

void os_waitCondition(OS_Condition* condition, OS_Mutex* mutex) {
    waitConditionUntil(condition, mutex, nullptr);
}

bool os_waitConditionTimeout(OS_Condition* condition, OS_Mutex* mutex, uint64 timeoutNanoseconds) {
    timespec deadline = deadlineAfter(timeoutNanoseconds);
    return waitConditionUntil(condition, mutex, &deadline);
}

static void wakeCondition(OS_Condition* condition, int32 count) {
    __atomic_fetch_add(&condition->sequence, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&condition->waiters, __ATOMIC_SEQ_CST) != 0) futexWake(&condition->sequence, count);
}

void os_signalCondition(OS_Condition* condition) {
    wakeCondition(condition, 1);
}

void os_broadcastCondition(OS_Condition* condition) {
    wakeCondition(condition, INT_MAX);
}

// ---------------------------------------------------------------------------
// Semaphore

bool os_tryWaitSemaphore(OS_Semaphore* semaphore) {
    uint32 count = __atomic_load_n(&semaphore->count, __ATOMIC_RELAXED);
    while (count > 0) {
        if (__atomic_compare_exchange_n(&semaphore->count, &count, count - 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            return true;
        }
    }
    return false;
}

// A waiter counts itself before it looks at the count and a poster adds to the
// count before it looks for waiters (both sequentially consistent), so a post
// either sees the waiter or the waiter's sleep sees the count.
static bool waitSemaphoreUntil(OS_Semaphore* semaphore, const timespec* deadline) {
    for (;;) {
        if (os_tryWaitSemaphore(semaphore)) return true;
        __atomic_fetch_add(&semaphore->waiters, 1, __ATOMIC_SEQ_CST);
        bool inTime = true;
        if (__atomic_load_n(&semaphore->count, __ATOMIC_SEQ_CST) == 0) {
            inTime = futexWait(&semaphore->count, 0, deadline);
        }
        __atomic_fetch_sub(&semaphore->waiters, 1, __ATOMIC_SEQ_CST);
        if (!inTime || (deadline && deadlinePassed(deadline))) return os_tryWaitSemaphore(semaphore);
    }
}

void os_postSemaphore(OS_Semaphore* semaphore, uint32 count) {
    if (count == 0) return;
    __atomic_fetch_add(&semaphore->count, count, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&semaphore->waiters, __ATOMIC_SEQ_CST) != 0) {
        futexWake(&semaphore->count, count > INT_MAX ? INT_MAX : (int32)count);
    }
}

void os_waitSemaphore(OS_Semaphore* semaphore) {
    waitSemaphoreUntil(semaphore, nullptr);
}

bool os_waitSemaphoreTimeout(OS_Semaphore* semaphore, uint64 timeoutNanoseconds) {
    timespec deadline = deadlineAfter(timeoutNanoseconds);
    return waitSemaphoreUntil(semaphore, &deadline);
}

// ---------------------------------------------------------------------------
// Once-flag: 0 not run, 1 running, 2 done.

void os_runOnce(OS_Once* once, OS_OnceFunction* function, void* ctx) {
    if (__atomic_load_n(&once->state, __ATOMIC_ACQUIRE) == 2) return;
    uint32 expected = 0;
    if (__atomic_compare_exchange_n(&once->state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE)) {
        function(ctx);
        __atomic_store_n(&once->state, 2, __ATOMIC_RELEASE);
        futexWake(&once->state, INT_MAX);
        return;
    }
    while (__atomic_load_n(&once->state, __ATOMIC_ACQUIRE) != 2) futexWait(&once->state, 1, nullptr);
}

// ---------------------------------------------------------------------------
// Worker pool
//
// Each os_parallelFor is one generation. `state` packs the generation (high
// 32 bits), a closed bit and a count of workers inside: each worker that sees
// a new generation adds one (a single atomic add, so that workers arriving
// together do not retry one another's compare-exchanges). If the state it
// added to was open, it has joined: it reads the job and claims pieces from
// `next` one at a time. Either way it takes its one back when it is done. The
// caller writes the job only while the previous generation is closed with
// nobody inside, and opens the next with an add as well, so a late worker's
// one that is still counted stays counted correctly. When the caller runs
// out of pieces it closes the generation and waits until nobody is inside:
// then every piece has run, and no worker can touch this job any more.

static const uint64 POOL_CLOSED = 1ull << 31;
static const uint64 POOL_PARTICIPANTS = POOL_CLOSED - 1;
static const uint64 POOL_SPIN_NANOSECONDS = 50000;
// Pieces per worker when the caller leaves the grain to the pool.
static const uint64 POOL_PIECES_PER_WORKER = 4;

struct PoolWorker {
    OS_Pool* pool;
    uint32 index;
    OS_Thread thread;
};

struct OS_Pool {
    // Written by the workers all the time: each on its own cache line.
    alignas(64) uint64 state;
    alignas(64) uint64 next;
    alignas(64) uint32 wake;  // futex: bumped to wake sleeping workers
    uint32 sleepers;          // workers asleep, or about to be
    uint32 stopping;
    alignas(64) uint32 left;  // futex: bumped as the last worker inside leaves a closed generation
    uint32 callerWaiting;
    // The job of the open generation, and what every worker reads.
    alignas(64) OS_PoolJob* job;
    void* ctx;
    uint64 count;
    uint64 grain;
    uint64 pieces;
    PrintFunction* print;
    PrintFunction* println;
    uint32 workers;
    PoolWorker* threads;  // workers - 1 of them
};

static uint32 poolGeneration(uint64 state) {
    return (uint32)(state >> 32);
}

// Claims and runs pieces until none is left.
static void runPieces(OS_Pool* pool, uint32 worker) {
    for (;;) {
        uint64 piece = __atomic_fetch_add(&pool->next, 1, __ATOMIC_RELAXED);
        if (piece >= pool->pieces) return;
        uint64 first = piece * pool->grain;
        uint64 end = pool->count - first < pool->grain ? pool->count : first + pool->grain;
        pool->job(pool->ctx, first, end, worker);
    }
}

// Counts itself in, takes part if the generation it reached is open, and
// counts itself out. Returns that generation: the one the worker has seen.
static uint32 takePart(OS_Pool* pool, uint32 worker) {
    uint64 state = __atomic_fetch_add(&pool->state, 1, __ATOMIC_ACQ_REL);
    if (!(state & POOL_CLOSED)) {
        print = pool->print;
        println = pool->println;
        runPieces(pool, worker);
    }
    uint64 after = __atomic_sub_fetch(&pool->state, 1, __ATOMIC_SEQ_CST);
    if ((after & POOL_CLOSED) && (after & POOL_PARTICIPANTS) == 0) {
        __atomic_fetch_add(&pool->left, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(&pool->callerWaiting, __ATOMIC_SEQ_CST)) futexWake(&pool->left, 1);
    }
    return poolGeneration(state);
}

static void* poolWorkerMain(void* raw) {
    PoolWorker* self = (PoolWorker*)raw;
    OS_Pool* pool = self->pool;
    // Generation 0 is the pool's start, closed: any later one, even one
    // opened before this thread got here, is new to it.
    uint32 seen = 0;
    for (;;) {
        uint64 state = __atomic_load_n(&pool->state, __ATOMIC_ACQUIRE);
        if (poolGeneration(state) != seen) {
            seen = takePart(pool, self->index);
            continue;
        }
        if (__atomic_load_n(&pool->stopping, __ATOMIC_ACQUIRE)) return nullptr;
        // Nothing new: spin for a while, then sleep. Checking the clock every
        // 64 pauses keeps it off the fast path.
        uint64 spinStart = monotonicNow();
        bool changed = false;
        while (!changed && monotonicNow() - spinStart < POOL_SPIN_NANOSECONDS) {
            for (int32 i = 0; i < 64 && !changed; i++) {
                spinPause();
                changed = poolGeneration(__atomic_load_n(&pool->state, __ATOMIC_RELAXED)) != seen ||
                          __atomic_load_n(&pool->stopping, __ATOMIC_RELAXED);
            }
        }
        if (changed) continue;
        // Counted as a sleeper before the last look, so an os_parallelFor
        // that opens a generation after that look sees it and wakes it.
        __atomic_fetch_add(&pool->sleepers, 1, __ATOMIC_SEQ_CST);
        uint32 wake = __atomic_load_n(&pool->wake, __ATOMIC_SEQ_CST);
        if (poolGeneration(__atomic_load_n(&pool->state, __ATOMIC_SEQ_CST)) == seen &&
            !__atomic_load_n(&pool->stopping, __ATOMIC_SEQ_CST)) {
            futexWait(&pool->wake, wake, nullptr);
        }
        __atomic_fetch_sub(&pool->sleepers, 1, __ATOMIC_SEQ_CST);
    }
}

OS_Pool* os_startPool(Arena* arena, uint32 workers) {
    if (workers == 0) workers = 1;
    size_t start = arena->head;
    OS_Pool* pool = (OS_Pool*)pushAlignedZero(arena, sizeof(OS_Pool), alignof(OS_Pool));
    PoolWorker* threads = pool ? ORVEK_PUSH_ARRAY_ZERO(arena, PoolWorker, workers - 1) : nullptr;
    if (!pool || (workers > 1 && !threads)) {
        arenaFreeFrom(arena, start);
        return nullptr;
    }
    pool->threads = threads;
    pool->workers = 1;
    pool->state = POOL_CLOSED;  // generation 0, which no worker joins
    for (uint32 i = 0; i + 1 < workers; i++) {
        PoolWorker* worker = &threads[pool->workers - 1];
        worker->pool = pool;
        worker->index = pool->workers;
        worker->thread = os_createThread(poolWorkerMain, worker);
        if (worker->thread.id == 0) break;
        pool->workers++;
    }
    return pool;
}

uint32 os_poolWorkers(const OS_Pool* pool) {
    return pool->workers;
}

void os_parallelFor(OS_Pool* pool, uint64 count, uint64 grain, OS_PoolJob* job, void* ctx) {
    if (count == 0) return;
    if (grain == 0) {
        uint64 wanted = (uint64)pool->workers * POOL_PIECES_PER_WORKER;
        grain = count / wanted + (count % wanted != 0);
    }
    uint64 pieces = count / grain + (count % grain != 0);
    if (pieces == 1 || pool->workers == 1) {
        for (uint64 first = 0; first < count;) {
            uint64 end = count - first < grain ? count : first + grain;
            job(ctx, first, end, 0);
            first = end;
        }
        return;
    }

    // The previous generation is closed and nobody who joined it is inside; a
    // late worker still counted in has found it closed and reads none of these.
    pool->job = job;
    pool->ctx = ctx;
    pool->count = count;
    pool->grain = grain;
    pool->pieces = pieces;
    pool->print = print;
    pool->println = println;
    __atomic_store_n(&pool->next, 0, __ATOMIC_RELAXED);
    // Clears the closed bit and adds one to the generation (which wraps),
    // keeping the count of any late worker still inside.
    __atomic_fetch_add(&pool->state, (1ull << 32) - POOL_CLOSED, __ATOMIC_SEQ_CST);
    uint32 sleepers = __atomic_load_n(&pool->sleepers, __ATOMIC_SEQ_CST);
    if (sleepers) {
        __atomic_fetch_add(&pool->wake, 1, __ATOMIC_SEQ_CST);
        // No more than there are pieces for beside the caller's first.
        futexWake(&pool->wake, pieces - 1 < (uint64)sleepers ? (int32)(pieces - 1) : (int32)sleepers);
    }

    runPieces(pool, 0);

    uint64 state = __atomic_fetch_or(&pool->state, POOL_CLOSED, __ATOMIC_SEQ_CST);
    if ((state & POOL_PARTICIPANTS) == 0) return;
    // The others are finishing their last pieces: watch, then sleep.
    uint64 spinStart = monotonicNow();
    while (monotonicNow() - spinStart < POOL_SPIN_NANOSECONDS) {
        for (int32 i = 0; i < 64; i++) {
            if ((__atomic_load_n(&pool->state, __ATOMIC_ACQUIRE) & POOL_PARTICIPANTS) == 0) return;
            spinPause();
        }
    }
    __atomic_store_n(&pool->callerWaiting, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        uint32 left = __atomic_load_n(&pool->left, __ATOMIC_SEQ_CST);
        if ((__atomic_load_n(&pool->state, __ATOMIC_SEQ_CST) & POOL_PARTICIPANTS) == 0) break;
        futexWait(&pool->left, left, nullptr);
    }
    __atomic_store_n(&pool->callerWaiting, 0, __ATOMIC_RELAXED);
}

void os_stopPool(OS_Pool* pool) {
    __atomic_store_n(&pool->stopping, 1, __ATOMIC_SEQ_CST);
    __atomic_fetch_add(&pool->wake, 1, __ATOMIC_SEQ_CST);
    futexWake(&pool->wake, INT_MAX);
    for (uint32 i = 0; i + 1 < pool->workers; i++) os_joinThread(pool->threads[i].thread);
    pool->workers = 1;
}

}  // namespace orvek
