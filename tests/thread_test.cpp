// Starting threads: the context reaches the entry untouched, started threads
// run at the same time as each other, and a thread that cannot start gives id 0.
// The library has no join; the tests wait with the platform's own call on the id.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

#include "orveklib/os.h"
#include "support.h"

namespace {

// Waits at most `seconds` for the thread to end.
bool joinWithin(OS_Thread thread, int seconds) {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += seconds;
    return pthread_timedjoin_np((pthread_t)thread.id, nullptr, &deadline) == 0;
}

std::atomic<void*> seenContext;
std::atomic<int> entryRuns;

void* recordContext(void* ctx) {
    seenContext.store(ctx);
    entryRuns.fetch_add(1);
    return nullptr;
}

TEST(OsCreateThread, EntryReceivesTheContextUnchanged) {
    int local = 0;
    char bytes[8] = {};
    static char unseen;
    void* const contexts[] = {nullptr, &local, bytes + 3, (void*)&seenContext};
    for (void* ctx : contexts) {
        seenContext.store(&unseen);
        entryRuns.store(0);
        OS_Thread thread = os_createThread(recordContext, ctx);
        ASSERT_NE(thread.id, 0u);
        ASSERT_TRUE(joinWithin(thread, 10));
        EXPECT_EQ(entryRuns.load(), 1);
        EXPECT_EQ(seenContext.load(), ctx);
    }
}

// Each worker sums into its own context, then waits (bounded) until the other
// has arrived too: both can only finish if they ran at the same time.
struct Worker {
    uint64 count;
    uint64 sum;
    pthread_t self;
    std::atomic<bool> arrived;
    bool metOther;
    Worker* other;
};

void* work(void* ctx) {
    Worker* worker = (Worker*)ctx;
    worker->self = pthread_self();
    for (uint64 i = 1; i <= worker->count; i++) worker->sum += i;
    worker->arrived.store(true);
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        if (worker->other->arrived.load()) break;
        sched_yield();
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while (now.tv_sec - start.tv_sec < 10);
    worker->metOther = worker->other->arrived.load();
    return nullptr;
}

TEST(OsCreateThread, TwoThreadsRunIndependently) {
    Worker a = {1000, 0, {}, {false}, false, nullptr};
    Worker b = {3000, 0, {}, {false}, false, nullptr};
    a.other = &b;
    b.other = &a;
    OS_Thread first = os_createThread(work, &a);
    OS_Thread second = os_createThread(work, &b);
    ASSERT_NE(first.id, 0u);
    ASSERT_NE(second.id, 0u);
    EXPECT_NE(first.id, second.id);
    ASSERT_TRUE(joinWithin(first, 20));
    ASSERT_TRUE(joinWithin(second, 20));

    EXPECT_EQ(a.sum, 1000u * 1001u / 2);
    EXPECT_EQ(b.sum, 3000u * 3001u / 2);
    EXPECT_TRUE(a.metOther);
    EXPECT_TRUE(b.metOther);
    // The id is the started thread's own identifier.
    EXPECT_TRUE(pthread_equal(a.self, (pthread_t)first.id));
    EXPECT_TRUE(pthread_equal(b.self, (pthread_t)second.id));
}

// A default stack larger than the address space makes every start fail.
TEST(OsCreateThread, ThreadThatCannotStartHasIdZero) {
    pthread_attr_t saved;
    ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    ASSERT_EQ(pthread_attr_setstacksize(&huge, (size_t)1 << 50), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    entryRuns.store(0);
    OS_Thread thread = os_createThread(recordContext, nullptr);

    pthread_setattr_default_np(&saved);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&saved);
    if (thread.id != 0) joinWithin(thread, 10);
    EXPECT_EQ(thread.id, 0u);
    EXPECT_EQ(entryRuns.load(), 0);
}

}  // namespace
