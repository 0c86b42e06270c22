// The worker pool: every index of a range runs exactly once, in pieces no
// longer than the grain, on workers numbered from 0 (the caller); jobs print
// where the caller prints and have scratch arenas of their own; stopping
// joins every worker. Also run under the thread sanitizer, which sees a
// piece run twice at once, or a result the caller reads before the pool
// ordered it.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orveklib/os.h"
#include "support.h"

namespace {

const uint32 WORKERS = 8;

// Whether the thread `tid` of this process still exists, waiting up to two
// seconds for it to go: a joined thread may linger in /proc for a moment.
bool threadStillExists(pid_t tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid);
    for (int i = 0; i < 200; i++) {
        if (access(path.c_str(), F_OK) != 0) return false;
        usleep(10000);
    }
    return true;
}

struct PoolFixture : ::testing::Test {
    TestArena arena{1 << 20};
    OS_Pool* pool = nullptr;
    void SetUp() override {
        pool = os_startPool(arena.arena, WORKERS);
        ASSERT_NE(pool, nullptr);
        ASSERT_EQ(os_poolWorkers(pool), WORKERS);
    }
    void TearDown() override {
        if (pool) os_stopPool(pool);
    }
};

// Plain memory written by the pieces: a piece that ran twice, or two that
// overlap, leave a count of 2 (and a race the sanitizer reports).
struct Coverage {
    std::vector<uint8_t> hits;
    uint64 grain;
    uint32 workers;
    uint64 longest[WORKERS];  // per worker: the longest piece it ran
    uint64 piecesRun[WORKERS];
    bool badPiece;
};

void cover(void* ctx, uint64 first, uint64 end, uint32 worker) {
    Coverage* c = (Coverage*)ctx;
    if (worker >= c->workers || first >= end || end > c->hits.size()) {
        c->badPiece = true;  // the sanitizer sees this too if two pieces set it
        return;
    }
    for (uint64 i = first; i < end; i++) c->hits[i]++;
    if (end - first > c->longest[worker]) c->longest[worker] = end - first;
    c->piecesRun[worker]++;
}

struct RangeCase {
    uint64 count;
    uint64 grain;
};

class PoolRange : public PoolFixture, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PoolRange, EveryIndexRunsExactlyOnceInPiecesOfAtMostTheGrain) {
    Coverage c = {};
    c.hits.assign(GetParam().count, 0);
    c.grain = GetParam().grain;
    c.workers = os_poolWorkers(pool);
    os_parallelFor(pool, GetParam().count, GetParam().grain, cover, &c);
    EXPECT_FALSE(c.badPiece);
    uint64 wrong = 0;
    for (uint64 i = 0; i < c.hits.size(); i++) wrong += c.hits[i] != 1;
    EXPECT_EQ(wrong, 0u);
    uint64 pieces = 0;
    for (uint32 w = 0; w < WORKERS; w++) {
        if (c.grain) {
            EXPECT_LE(c.longest[w], c.grain) << "worker " << w;
        }
        pieces += c.piecesRun[w];
    }
    if (c.grain) {
        EXPECT_EQ(pieces, (GetParam().count + c.grain - 1) / c.grain);
    }
}

// Empty, one index, fewer indices than workers, and ten million, with a grain
// of one, uneven grains, and the pool's own choice (0).
INSTANTIATE_TEST_SUITE_P(Ranges, PoolRange,
                         ::testing::Values(RangeCase{0, 1}, RangeCase{0, 0}, RangeCase{1, 1}, RangeCase{1, 0},
                                           RangeCase{1, 100}, RangeCase{3, 1}, RangeCase{7, 2}, RangeCase{100, 1},
                                           RangeCase{1000, 0}, RangeCase{10000000, 0}, RangeCase{10000000, 4096},
                                           RangeCase{10000000, 9999999}),
                         [](const ::testing::TestParamInfo<RangeCase>& info) {
                             return "count" + std::to_string(info.param.count) + "_grain" +
                                    std::to_string(info.param.grain);
                         });

// Calls back to back, each of a few pieces: a worker late for one call must
// never run pieces of the next with the old job, or the other way round; and
// a call that finds the workers asleep wakes them.
struct Tally {
    uint64 call;
    uint64 sums[WORKERS];
};

void tally(void* ctx, uint64 first, uint64 end, uint32 worker) {
    Tally* t = (Tally*)ctx;
    for (uint64 i = first; i < end; i++) t->sums[worker] += t->call * 1000 + i;
}

TEST_F(PoolFixture, ManyCallsInARowEachSeeOnlyTheirOwnJob) {
    for (uint64 call = 1; call <= 20000; call++) {
        // Now and then long enough apart that the workers have gone to sleep.
        if (call % 500 == 0) usleep(300);
        Tally t = {};
        t.call = call;
        const uint64 count = 1 + call % 13;
        os_parallelFor(pool, count, 1, tally, &t);
        uint64 sum = 0;
        for (uint64 s : t.sums) sum += s;
        ASSERT_EQ(sum, call * 1000 * count + count * (count - 1) / 2) << "call " << call;
    }
}

TEST(Pool, OneWorkerRunsEverythingOnTheCaller) {
    TestArena arena(1 << 16);
    for (uint32 workers : {0u, 1u}) {
        OS_Pool* pool = os_startPool(arena.arena, workers);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(os_poolWorkers(pool), 1u);
        Coverage c = {};
        c.hits.assign(10, 0);
        c.workers = 1;
        os_parallelFor(pool, 10, 3, cover, &c);
        EXPECT_EQ(c.piecesRun[0], 4u);
        for (uint8_t hit : c.hits) EXPECT_EQ(hit, 1);
        os_stopPool(pool);
    }
}

// One piece per worker, each held until all of them have started: only
// possible when every worker runs one at once. Each records its thread.
struct Rendezvous {
    OS_AtomicInt32 arrived;
    bool allArrived[WORKERS];
    pid_t tids[WORKERS];
};

void meet(void* ctx, uint64 first, uint64 end, uint32 worker) {
    (void)first;
    (void)end;
    Rendezvous* r = (Rendezvous*)ctx;
    r->tids[worker] = (pid_t)syscall(SYS_gettid);
    os_atomicAddInt32(&r->arrived, 1);
    for (int i = 0; i < 10000 && os_atomicLoadInt32(&r->arrived) < (int32)WORKERS; i++) usleep(1000);
    r->allArrived[worker] = os_atomicLoadInt32(&r->arrived) == (int32)WORKERS;
}

TEST(Pool, StartFailsCleanlyWithoutRoomAndStopJoinsEveryWorker) {
    TestArena tiny(64);
    EXPECT_EQ(os_startPool(tiny.arena, WORKERS), nullptr);
    EXPECT_EQ(tiny.arena->head, 0u);

    TestArena arena(1 << 16);
    OS_Pool* pool = os_startPool(arena.arena, WORKERS);
    ASSERT_NE(pool, nullptr);
    Rendezvous r = {};
    os_parallelFor(pool, WORKERS, 1, meet, &r);
    for (uint32 w = 0; w < WORKERS; w++) EXPECT_TRUE(r.allArrived[w]) << "worker " << w;
    EXPECT_EQ(r.tids[0], (pid_t)syscall(SYS_gettid));  // worker 0 is the caller
    os_stopPool(pool);
    for (uint32 w = 1; w < WORKERS; w++) EXPECT_FALSE(threadStillExists(r.tids[w])) << "worker " << w;
}

// Each piece prints one line through println and formats in its own scratch
// arena; the caller has switched to standard error, so every line goes there.
void printPiece(void* ctx, uint64 first, uint64 end, uint32 worker) {
    (void)ctx;
    (void)worker;
    Scratch scratch = scratchStart(nullptr, 0);
    string text = strPrintf(scratch.arena, "piece %d-%d", (int)first, (int)end);
    println("%S", text);
    scratchEnd(scratch);
}

TEST_F(PoolFixture, JobsPrintWhereTheCallerPrints) {
    std::string out;
    std::string err = captureFd(2, [&] {
        out = captureFd(1, [&] {
            setStderr();
            os_parallelFor(pool, 64, 1, printPiece, nullptr);
            setStdout();
        });
    });
    EXPECT_EQ(out, "");
    std::vector<int> seen(64, 0);
    size_t lines = 0;
    for (size_t at = 0; at < err.size();) {
        size_t newline = err.find('\n', at);
        ASSERT_NE(newline, std::string::npos);
        int first = -1, end = -1;
        ASSERT_EQ(sscanf(err.c_str() + at, "piece %d-%d", &first, &end), 2) << err.substr(at, newline - at);
        ASSERT_TRUE(first >= 0 && first < 64 && end == first + 1);
        seen[first]++;
        lines++;
        at = newline + 1;
    }
    EXPECT_EQ(lines, 64u);
    for (int s : seen) EXPECT_EQ(s, 1);
}

}  // namespace
