// Locks, the condition, the semaphore, the once-flag and the atomics, with
// many threads at once; also run under the thread sanitizer, which sees a
// lock or an atomic that fails to order the plain memory it guards.
#include <gtest/gtest.h>
#include <stdint.h>
#include <time.h>

#include <thread>
#include <vector>

#include "orveklib/os.h"
#include "support.h"

namespace {

const int THREADS = 8;
// With 8 threads this makes 8,000,000 lock and unlock pairs, enough for threads to collide often.
const int INCREMENTS = 1000000;

// The monotonic clock does not jump when the wall time is set, so differences are true elapsed
// times.
uint64 monotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64)now.tv_sec * 1000000000ull + (uint64)now.tv_nsec;
}

// Runs `body(t)` for t from 0 to count - 1, each on its own thread with its own copy of `body`.
// Joining before returning lets the caller read what the threads wrote without a lock, and keeps
// locals captured by reference alive long enough.
template <typename Body>
void onThreads(int count, Body body) {
    std::vector<std::thread> threads;
    for (int t = 0; t < count; t++) threads.emplace_back(body, t);
    for (std::thread& thread : threads) thread.join();
}

// Static storage, never initialised: zero-filled is unlocked.
OS_Mutex counterMutex;
// Deliberately not atomic: if two threads got into the lock together, increments could be lost and
// the total would fall short.
uint64 plainCounter;

TEST(OsMutex, EightThreadsIncrementingAPlainCounterEndExact) {
    plainCounter = 0;
    onThreads(THREADS, [](int) {
        for (int i = 0; i < INCREMENTS; i++) {
            os_lockMutex(&counterMutex);
            plainCounter++;
            os_unlockMutex(&counterMutex);
        }
    });
    EXPECT_EQ(plainCounter, (uint64)THREADS * INCREMENTS);
    // The last unlock must bring the state back to zero, the unlocked value it started with.
    EXPECT_EQ(counterMutex.state, 0u);
}

TEST(OsMutex, TryLockFailsWhileAnotherThreadHoldsIt) {
    OS_Mutex mutex = {};
    ASSERT_TRUE(os_tryLockMutex(&mutex));
    // Starts true so that a false afterwards can only have come from the other thread's attempt.
    bool taken = true;
    std::thread([&] { taken = os_tryLockMutex(&mutex); }).join();
    EXPECT_FALSE(taken);
    EXPECT_FALSE(os_tryLockMutex(&mutex));  // not recursive
    os_unlockMutex(&mutex);
    // The thread that takes the lock also releases it, so the mutex is free again when it goes out
    // of scope.
    std::thread([&] {
        taken = os_tryLockMutex(&mutex);
        if (taken) os_unlockMutex(&mutex);
    }).join();
    EXPECT_TRUE(taken);
}

// Each kind of atomic cell counted up by 8 threads: the add, and a
// compare-exchange loop (which must retry when another thread got in first).
TEST(OsAtomic, EightThreadsCountingEndExact) {
    OS_AtomicInt32 added32 = {}, swapped32 = {};
    OS_AtomicInt64 added64 = {}, swapped64 = {};
    OS_AtomicPointer pointer = {};
    // The pointer cell serves as a counter that starts at `base`; nothing is read or written
    // through it, and only its distance from `base` is checked.
    static char bytes[1];
    char* base = bytes;
    os_atomicStorePointer(&pointer, base);
    // 250,000 rounds in each of 8 threads, so `total` is 2,000,000.
    const int each = INCREMENTS / 4;
    onThreads(THREADS, [&](int) {
        for (int i = 0; i < each; i++) {
            os_atomicAddInt32(&added32, 1);
            // The step has only zeros in its low 32 bits, so an add that worked on 32 bits would
            // leave the cell at 0. The sum, 2,000,000 times 2^33, still fits in an int64.
            os_atomicAddInt64(&added64, 1ll << 33);
            int32 seen32 = os_atomicLoadInt32(&swapped32);
            // A failed exchange stores the current value in `seen32`, so the next try computes its
            // new value from fresh data without another load.
            while (!os_atomicCompareExchangeInt32(&swapped32, &seen32, seen32 + 1)) {}
            int64 seen64 = os_atomicLoadInt64(&swapped64);
            // Counting down by 3 takes the cell below zero, to -6,000,000, which also exercises
            // the sign.
            while (!os_atomicCompareExchangeInt64(&swapped64, &seen64, seen64 - 3)) {}
            void* seenPointer = os_atomicLoadPointer(&pointer);
            while (!os_atomicCompareExchangePointer(&pointer, &seenPointer, (char*)seenPointer + 1)) {}
        }
    });
    const int64 total = (int64)THREADS * each;
    EXPECT_EQ(os_atomicLoadInt32(&added32), total);
    EXPECT_EQ(os_atomicLoadInt64(&added64), total << 33);
    EXPECT_EQ(os_atomicLoadInt32(&swapped32), total);
    EXPECT_EQ(os_atomicLoadInt64(&swapped64), -3 * total);
    EXPECT_EQ((char*)os_atomicLoadPointer(&pointer) - base, total);
}

// Add and exchange both return the value held before the call, so each expectation checks the
// previous step's result.
TEST(OsAtomic, AddWrapsAndExchangeAndFailedCompareReportTheValueHeld) {
    OS_AtomicInt32 cell = {INT32_MAX};
    EXPECT_EQ(os_atomicAddInt32(&cell, 1), INT32_MAX);
    EXPECT_EQ(os_atomicLoadInt32(&cell), INT32_MIN);
    EXPECT_EQ(os_atomicExchangeInt32(&cell, 5), INT32_MIN);
    int32 expected = 4;
    // The cell holds 5, not the expected 4, so nothing is stored: 9 is dropped and `expected`
    // becomes 5.
    EXPECT_FALSE(os_atomicCompareExchangeInt32(&cell, &expected, 9));
    EXPECT_EQ(expected, 5);
    EXPECT_EQ(os_atomicLoadInt32(&cell), 5);
    OS_AtomicInt64 wide = {INT64_MIN};
    // Wraps the other way: INT64_MIN less 1 is INT64_MAX, which the exchange below hands back.
    EXPECT_EQ(os_atomicAddInt64(&wide, -1), INT64_MIN);
    EXPECT_EQ(os_atomicExchangeInt64(&wide, 0), INT64_MAX);
    OS_AtomicPointer pointer = {};
    EXPECT_EQ(os_atomicExchangePointer(&pointer, &wide), nullptr);
    EXPECT_EQ(os_atomicLoadPointer(&pointer), (void*)&wide);
}

// A bounded queue of distinct items between producers and consumers: every
// item comes out exactly once. Once with a mutex and two conditions, once with
// two semaphores counting free and filled slots.
enum QueueKind { WithConditions, WithSemaphores };

// A ring: `head` is the index of the oldest item and `length` the number held, both guarded by
// `mutex`. With head 14 and length 3, the next item goes to (14 + 3) % 16 = 1. Zero-filled is an
// empty queue, except that `freeSlots` must first be posted CAPACITY times for the semaphore kind.
struct BoundedQueue {
    static const int CAPACITY = 16;
    uint64 items[CAPACITY];
    int head, length;
    OS_Mutex mutex;
    OS_Condition notFull, notEmpty;
    OS_Semaphore freeSlots, filledSlots;
};

void put(BoundedQueue* q, QueueKind kind, uint64 item) {
    // This wait comes before the lock. Sleeping here with the mutex held would keep consumers from
    // taking an item, and no slot would ever come free.
    if (kind == WithSemaphores) os_waitSemaphore(&q->freeSlots);
    // With conditions, the wait gives up the mutex while asleep and checks the length again on
    // waking, since another producer may have filled the slot first. With semaphores a slot is
    // already reserved, so no check is needed.
    os_lockMutex(&q->mutex);
    while (kind == WithConditions && q->length == BoundedQueue::CAPACITY) os_waitCondition(&q->notFull, &q->mutex);
    q->items[(q->head + q->length++) % BoundedQueue::CAPACITY] = item;
    os_unlockMutex(&q->mutex);
    // One item was added, so waking one consumer is enough. The semaphore is posted only after the
    // item is stored, so a consumer it lets through finds one.
    if (kind == WithConditions) os_signalCondition(&q->notEmpty);
    else os_postSemaphore(&q->filledSlots, 1);
}

// The mirror of put: it waits for a filled slot, removes the oldest item, then announces the free
// slot.
uint64 take(BoundedQueue* q, QueueKind kind) {
    if (kind == WithSemaphores) os_waitSemaphore(&q->filledSlots);
    os_lockMutex(&q->mutex);
    while (kind == WithConditions && q->length == 0) os_waitCondition(&q->notEmpty, &q->mutex);
    uint64 item = q->items[q->head];
    q->head = (q->head + 1) % BoundedQueue::CAPACITY;
    q->length--;
    // Signalled with the mutex still held; the woken producer gets it back only after the unlock
    // below.
    if (kind == WithConditions) os_signalCondition(&q->notFull);
    os_unlockMutex(&q->mutex);
    if (kind == WithSemaphores) os_postSemaphore(&q->freeSlots, 1);
    return item;
}

class BoundedQueueTest : public ::testing::TestWithParam<QueueKind> {};

// Producer p makes the numbers p * 50000 to p * 50000 + 49999, so all 200,000 items are distinct
// and each one names its maker: 120000 is item 20000 of producer 2.
TEST_P(BoundedQueueTest, ProducersAndConsumersLoseAndDuplicateNothing) {
    const int producers = 4, consumers = 4, perProducer = 50000;
    BoundedQueue queue = {};
    // All 16 slots start free, while `filledSlots` stays at 0. The condition kind ignores both
    // semaphores.
    os_postSemaphore(&queue.freeSlots, BoundedQueue::CAPACITY);
    std::vector<std::vector<uint64>> received(consumers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        // `p` is captured by value, because the loop changes it while the thread runs.
        threads.emplace_back([&, p] {
            for (int i = 0; i < perProducer; i++) put(&queue, GetParam(), (uint64)p * perProducer + i);
        });
    }
    for (int c = 0; c < consumers; c++) {
        threads.emplace_back([&, c] {
            // Each consumer takes 50,000, so together they take exactly what is produced and no
            // thread is left waiting on an empty or full queue.
            for (int i = 0; i < producers * perProducer / consumers; i++)
                received[c].push_back(take(&queue, GetParam()));
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::vector<int> seen(producers * perProducer, 0);
    for (const std::vector<uint64>& items : received) {
        uint64 lastOfProducer[producers] = {};
        bool any[producers] = {};
        for (uint64 item : items) {
            // Stops the test before an invalid item could index past the end of `seen`.
            ASSERT_LT(item, seen.size());
            seen[item]++;
            // One producer's items reach any one consumer in the order made.
            int p = (int)(item / perProducer);
            // The flag is needed because 0 is a real item: compared with the initial 0, producer
            // 0's first item would fail the strict check.
            if (any[p]) {
                EXPECT_GT(item, lastOfProducer[p]);
            }
            any[p] = true;
            lastOfProducer[p] = item;
        }
    }
    // A count of 0 is a lost item and 2 a duplicate. The assertion stops at the first, rather than
    // reporting thousands.
    for (size_t i = 0; i < seen.size(); i++) ASSERT_EQ(seen[i], 1) << "item " << i;
    EXPECT_EQ(queue.length, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, BoundedQueueTest, ::testing::Values(WithConditions, WithSemaphores),
                         [](const ::testing::TestParamInfo<QueueKind>& info) {
                             // Gives the two runs readable suffixes in place of the index gtest
                             // would use.
                             return info.param == WithConditions ? "Conditions" : "Semaphores";
                         });

TEST(OsCondition, TimedWaitWithoutASignalRunsOutHoldingTheMutex) {
    OS_Mutex mutex = {};
    OS_Condition condition = {};
    os_lockMutex(&mutex);
    // 20 milliseconds, in nanoseconds.
    const uint64 timeout = 20 * 1000 * 1000;
    uint64 start = monotonicNanoseconds();
    EXPECT_FALSE(os_waitConditionTimeout(&condition, &mutex, timeout));
    // Only a lower bound: a busy machine may wake the thread much later.
    EXPECT_GE(monotonicNanoseconds() - start, timeout);
    bool taken = true;
    // The failed attempt from another thread shows that the timed wait took the mutex back before
    // returning.
    std::thread([&] { taken = os_tryLockMutex(&mutex); }).join();
    EXPECT_FALSE(taken);
    os_unlockMutex(&mutex);
}

// `generation` says who may go: 1 releases the six plain waiters, 2 the timed one. Since it
// changes under the mutex, a thread that arrives after the broadcast sees the new value and does
// not wait at all.
TEST(OsCondition, SignalEndsATimedWaitAndBroadcastWakesEveryWaiter) {
    OS_Mutex mutex = {};
    OS_Condition condition = {};
    int generation = 0;  // under the mutex
    int awake = 0;
    const int waiters = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < waiters; t++) {
        threads.emplace_back([&] {
            os_lockMutex(&mutex);
            while (generation == 0) os_waitCondition(&condition, &mutex);
            awake++;
            os_unlockMutex(&mutex);
        });
    }
    // One more waiter with a long time limit, released by a signal.
    bool signalled = false;
    std::thread timed([&] {
        os_lockMutex(&mutex);
        // The broadcast may wake this thread too, but generation 1 is still below 2, so it waits
        // again with a fresh 60 seconds. Only a timeout makes `inTime` false.
        bool inTime = true;
        while (generation < 2 && inTime) inTime = os_waitConditionTimeout(&condition, &mutex, 60ull * 1000000000ull);
        signalled = inTime;
        os_unlockMutex(&mutex);
    });
    os_lockMutex(&mutex);
    generation = 1;
    os_unlockMutex(&mutex);
    os_broadcastCondition(&condition);
    // With these six finished, the timed thread is the only one that can be waiting, so the single
    // signal below cannot go to a different waiter.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(awake, waiters);
    os_lockMutex(&mutex);
    generation = 2;
    os_signalCondition(&condition);
    os_unlockMutex(&mutex);
    timed.join();
    EXPECT_TRUE(signalled);
}

TEST(OsSemaphore, CountsAreTakenOneByOneAndATimedWaitRunsOut) {
    OS_Semaphore semaphore = {};
    EXPECT_FALSE(os_tryWaitSemaphore(&semaphore));
    const uint64 timeout = 10 * 1000 * 1000;
    uint64 start = monotonicNanoseconds();
    EXPECT_FALSE(os_waitSemaphoreTimeout(&semaphore, timeout));
    EXPECT_GE(monotonicNanoseconds() - start, timeout);
    // The two counts go to the timed wait and the try that follow; the third attempt finds none
    // left.
    os_postSemaphore(&semaphore, 2);
    EXPECT_TRUE(os_waitSemaphoreTimeout(&semaphore, timeout));
    EXPECT_TRUE(os_tryWaitSemaphore(&semaphore));
    EXPECT_FALSE(os_tryWaitSemaphore(&semaphore));
    // A post from another thread ends a wait that has no time limit.
    std::thread poster([&] { os_postSemaphore(&semaphore, 1); });
    // Either order works: a post that arrives first is kept in the count, so this wait takes it at
    // once.
    os_waitSemaphore(&semaphore);
    poster.join();
    EXPECT_EQ(semaphore.count, 0u);
}

// Static storage: zero-filled has not run.
OS_Once onceFlag;
// Written only inside the once-function, so a second run would show as 2.
int onceRuns;
int onceValue;  // plain: written by the once-function, read by every caller after it

// `ctx` points to a local of the test, which stays alive until all the threads are joined.
void runTheOnce(void* ctx) {
    onceRuns++;
    onceValue = *(int*)ctx;
}

TEST(OsOnce, RunsOnceAndEveryCallerSeesWhatItWrote) {
    int value = 42;
    std::vector<int> seen(THREADS, 0);
    onThreads(THREADS, [&](int t) {
        // A caller that loses the race must not return until the winner's function has finished,
        // or it could read 0 below.
        os_runOnce(&onceFlag, runTheOnce, &value);
        // Each thread writes its own element, so the vector needs no lock.
        seen[t] = onceValue;
    });
    // A late call, after all threads are done, must leave the run count at 1.
    os_runOnce(&onceFlag, runTheOnce, &value);
    EXPECT_EQ(onceRuns, 1);
    for (int v : seen) EXPECT_EQ(v, 42);
}

}  // namespace
