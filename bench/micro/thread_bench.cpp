// The cost of a library thread against a bare pthread: the time to start and
// join one, and the memory each live thread holds (its stack and, once it
// borrows, its two scratch arenas: reserved address space, backed only where
// touched).
//
//   ThreadStartJoin/pthread          pthread_create + pthread_join of an empty entry
//   ThreadStartJoin/os_createThread  os_createThread + os_joinThread of the same
//   ThreadStartJoin/os_createThread_scratch  the entry formats in its scratch arena,
//                                    which maps (and at its end unmaps) the pair
//   ThreadMemory/...                 the same three, 32 threads alive at once:
//                                    counters rss_KiB and vm_KiB per thread
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "orveklib/core.h"
#include "orveklib/os.h"

namespace {

void* empty(void*) {
    return nullptr;
}

// Formats one line in the thread's first scratch arena, as a print would.
void* formatInScratch(void*) {
    Scratch s = scratchStart(nullptr, 0);
    string text = strPrintf(s.arena, "thread %d formats %S", 7, STR("here"));
    benchmark::DoNotOptimize(text.str);
    scratchEnd(s);
    return nullptr;
}

enum Kind { Bare, Library, LibraryScratch };

struct Started {
    pthread_t bare;
    OS_Thread library;
};

Started start(Kind kind, void* (*entry)(void*), void* ctx) {
    Started s = {};
    if (kind == Bare) {
        if (pthread_create(&s.bare, nullptr, entry, ctx) != 0) s.bare = 0;
    } else {
        s.library = os_createThread(entry, ctx);
    }
    return s;
}

bool join(Kind kind, Started s) {
    if (kind == Bare) return s.bare && pthread_join(s.bare, nullptr) == 0;
    return os_joinThread(s.library).valid;
}

void ThreadStartJoin(benchmark::State& state, Kind kind) {
    void* (*entry)(void*) = kind == LibraryScratch ? formatInScratch : empty;
    for (auto _ : state) {
        Started s = start(kind, entry, nullptr);
        if (!join(kind, s)) {
            state.SkipWithError("a thread could not be started or joined");
            break;
        }
    }
}

// VmRSS and VmSize of the process, in KiB.
void memoryKiB(long* rss, long* vm) {
    *rss = *vm = -1;
    FILE* status = fopen("/proc/self/status", "r");
    if (!status) return;
    char line[256];
    while (fgets(line, sizeof line, status)) {
        if (strncmp(line, "VmRSS:", 6) == 0) sscanf(line + 6, "%ld", rss);
        if (strncmp(line, "VmSize:", 7) == 0) sscanf(line + 7, "%ld", vm);
    }
    fclose(status);
}

// Holds its thread until `release` is set, after the optional scratch use.
struct Gate {
    std::atomic<int> ready;
    std::atomic<bool> release;
    bool useScratch;
};

void* waitAtGate(void* ctx) {
    Gate* gate = (Gate*)ctx;
    if (gate->useScratch) formatInScratch(nullptr);
    gate->ready.fetch_add(1);
    while (!gate->release.load()) sched_yield();
    return nullptr;
}

void ThreadMemory(benchmark::State& state, Kind kind) {
    const int count = 32;
    double rssTotal = 0, vmTotal = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        Gate gate;
        gate.ready.store(0);
        gate.release.store(false);
        gate.useScratch = kind == LibraryScratch;
        long rss0, vm0, rss1, vm1;
        memoryKiB(&rss0, &vm0);
        Started threads[count];
        for (int i = 0; i < count; i++) threads[i] = start(kind, waitAtGate, &gate);
        while (gate.ready.load() < count) sched_yield();
        memoryKiB(&rss1, &vm1);
        gate.release.store(true);
        for (int i = 0; i < count; i++) join(kind, threads[i]);
        rssTotal += (double)(rss1 - rss0) / count;
        vmTotal += (double)(vm1 - vm0) / count;
        rounds++;
    }
    state.counters["rss_KiB"] = rounds ? rssTotal / rounds : 0;
    state.counters["vm_KiB"] = rounds ? vmTotal / rounds : 0;
}

BENCHMARK_CAPTURE(ThreadStartJoin, pthread, Bare)->UseRealTime();
BENCHMARK_CAPTURE(ThreadStartJoin, os_createThread, Library)->UseRealTime();
BENCHMARK_CAPTURE(ThreadStartJoin, os_createThread_scratch, LibraryScratch)->UseRealTime();
BENCHMARK_CAPTURE(ThreadMemory, pthread, Bare)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(ThreadMemory, os_createThread, Library)->UseRealTime()->Iterations(20);
BENCHMARK_CAPTURE(ThreadMemory, os_createThread_scratch, LibraryScratch)->UseRealTime()->Iterations(20);

}  // namespace
