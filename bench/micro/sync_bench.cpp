// The library's locks and worker pool against their peers, each pair in the
// same run (bench/sync_ratios.sh runs it in alternating rounds):
//
//   Mutex.UncontendedOneThread/{pthread,orvek}
//                                       lock and unlock in a process of one thread
//   Mutex.Uncontended/{pthread,orvek}   the same once other threads have existed
//   Mutex.Contended8/{pthread,orvek}    8 threads incrementing one counter
//                                       under the lock (time per increment)
//   Pool.Sum1GiB/{one_thread,std_threads_per_job,orvek_pool}
//                                       a sum over 1 GiB of uint64 with 8
//                                       workers: one thread alone, 8
//                                       std::threads made for the job, the pool
//   Pool.EmptyJob/orvek_pool            os_parallelFor of 8 empty pieces on 8
//                                       workers: the cost of one dispatch
//   Pool.Idle/orvek_pool                processor time an idle pool of 8
//                                       workers uses in one second (counters
//                                       cpu_ms and settled_cpu_ms; 0 is the target)
//
// The figures for 8 threads count only where nproc exceeds 8: with fewer
// processors these benchmarks are skipped, saying why.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"

namespace {

const uint32 THREADS = 8;

bool enoughProcessors(benchmark::State& state) {
    if (sysconf(_SC_NPROCESSORS_ONLN) > (long)THREADS) return true;
    state.SkipWithError("needs more than 8 processors (nproc)");
    return false;
}

// ---------------------------------------------------------------------------
// Mutex

pthread_mutex_t peerMutex = PTHREAD_MUTEX_INITIALIZER;
OS_Mutex orvekMutex;
uint64 guarded;

enum Lock { Pthread, Orvek };

inline void lock(Lock kind) {
    if (kind == Pthread) pthread_mutex_lock(&peerMutex);
    else os_lockMutex(&orvekMutex);
}

inline void unlock(Lock kind) {
    if (kind == Pthread) pthread_mutex_unlock(&peerMutex);
    else os_unlockMutex(&orvekMutex);
}

// The C library's mutex takes a shortcut while the process has one thread
// (and so does ours); the first pair runs then, the second once another
// thread has existed, as in any program that needs a lock.
void Uncontended(benchmark::State& state, Lock kind, bool otherThreads) {
    static bool threadMade = false;
    if (otherThreads && !threadMade) {
        std::thread([] {}).join();
        threadMade = true;
    }
    for (auto _ : state) {
        lock(kind);
        guarded++;
        unlock(kind);
    }
    benchmark::DoNotOptimize(guarded);
}

// Benchmark's own threads: 8 of them share the lock; the time reported is the
// wall time per increment of all of them together.
void Contended(benchmark::State& state, Lock kind) {
    if (!enoughProcessors(state)) return;
    for (auto _ : state) {
        lock(kind);
        guarded++;
        unlock(kind);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(Uncontended, pthread, Pthread, false)->Name("Mutex.UncontendedOneThread/pthread");
BENCHMARK_CAPTURE(Uncontended, orvek, Orvek, false)->Name("Mutex.UncontendedOneThread/orvek");
BENCHMARK_CAPTURE(Uncontended, pthread, Pthread, true)->Name("Mutex.Uncontended/pthread");
BENCHMARK_CAPTURE(Uncontended, orvek, Orvek, true)->Name("Mutex.Uncontended/orvek");
BENCHMARK_CAPTURE(Contended, pthread, Pthread)->Name("Mutex.Contended8/pthread")->Threads(THREADS)->UseRealTime();
BENCHMARK_CAPTURE(Contended, orvek, Orvek)->Name("Mutex.Contended8/orvek")->Threads(THREADS)->UseRealTime();

// ---------------------------------------------------------------------------
// Pool

const uint64 SUM_BYTES = 1ull << 30;
const uint64 SUM_COUNT = SUM_BYTES / sizeof(uint64);

// The 1 GiB, touched once so that no run pays for its page faults.
uint64* sumData() {
    static uint64* data = nullptr;
    if (!data) {
        data = (uint64*)os_alloc(SUM_BYTES);
        if (data) {
            for (uint64 i = 0; i < SUM_COUNT; i++) data[i] = i * 2654435761u;
        }
    }
    return data;
}

uint64 sumRange(const uint64* data, uint64 first, uint64 end) {
    uint64 a = 0, b = 0, c = 0, d = 0;
    const uint64* at = data + first;
    uint64 n = end - first;
    for (; n >= 4; n -= 4, at += 4) {
        a += at[0];
        b += at[1];
        c += at[2];
        d += at[3];
    }
    for (; n > 0; n--) a += *at++;
    return a + b + c + d;
}

struct SumJob {
    const uint64* data;
    uint64 partial[THREADS * 8];  // one cache line per worker
};

void sumPiece(void* ctx, uint64 first, uint64 end, uint32 worker) {
    SumJob* job = (SumJob*)ctx;
    job->partial[worker * 8] += sumRange(job->data, first, end);
}

OS_Pool* sharedPool() {
    static OS_Pool* pool = nullptr;
    if (!pool) {
        static Arena* arena = arenaAlloc(1 << 16);
        pool = os_startPool(arena, THREADS);
    }
    return pool;
}

enum SumKind { OneThread, StdThreadsPerJob, OrvekPool };

void Sum(benchmark::State& state, SumKind kind) {
    if (kind != OneThread && !enoughProcessors(state)) return;
    const uint64* data = sumData();
    if (!data) {
        state.SkipWithError("cannot map 1 GiB");
        return;
    }
    const uint64 expected = sumRange(data, 0, SUM_COUNT);
    for (auto _ : state) {
        uint64 total = 0;
        if (kind == OneThread) {
            total = sumRange(data, 0, SUM_COUNT);
        } else if (kind == StdThreadsPerJob) {
            uint64 partial[THREADS] = {};
            std::vector<std::thread> threads;
            for (uint32 t = 0; t < THREADS; t++) {
                threads.emplace_back([&, t] {
                    uint64 first = SUM_COUNT / THREADS * t,
                           end = t + 1 == THREADS ? SUM_COUNT : first + SUM_COUNT / THREADS;
                    partial[t] = sumRange(data, first, end);
                });
            }
            for (std::thread& thread : threads) thread.join();
            for (uint64 p : partial) total += p;
        } else {
            SumJob job = {};
            job.data = data;
            // Pieces of 1 MiB: small enough to even out the workers' speeds.
            os_parallelFor(sharedPool(), SUM_COUNT, (1 << 20) / sizeof(uint64), sumPiece, &job);
            for (uint32 w = 0; w < THREADS; w++) total += job.partial[w * 8];
        }
        if (total != expected) {
            state.SkipWithError("wrong sum");
            return;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)SUM_BYTES);
}

BENCHMARK_CAPTURE(Sum, one_thread, OneThread)
    ->Name("Pool.Sum1GiB/one_thread")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sum, std_threads_per_job, StdThreadsPerJob)
    ->Name("Pool.Sum1GiB/std_threads_per_job")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sum, orvek_pool, OrvekPool)
    ->Name("Pool.Sum1GiB/orvek_pool")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void emptyPiece(void*, uint64, uint64, uint32) {}

void EmptyJob(benchmark::State& state) {
    if (!enoughProcessors(state)) return;
    OS_Pool* pool = sharedPool();
    for (auto _ : state) os_parallelFor(pool, THREADS, 1, emptyPiece, nullptr);
}
BENCHMARK(EmptyJob)->Name("Pool.EmptyJob/orvek_pool")->UseRealTime()->Unit(benchmark::kMicrosecond);

double processCpuMilliseconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// One job to wake every worker, then a second of nothing: what the process
// spends meanwhile (the sleeping caller spends nothing) is the idle pool's.
// cpu_ms counts from the job's end, so it includes the workers' spin before
// they sleep (7 of at most 50 microseconds); settled_cpu_ms counts a second
// that starts 100 ms later.
void Idle(benchmark::State& state) {
    if (!enoughProcessors(state)) return;
    OS_Pool* pool = sharedPool();
    double spent = 0, settled = 0;
    for (auto _ : state) {
        os_parallelFor(pool, THREADS * 4, 1, emptyPiece, nullptr);
        double before = processCpuMilliseconds();
        usleep(1000000);
        spent += processCpuMilliseconds() - before;
        os_parallelFor(pool, THREADS * 4, 1, emptyPiece, nullptr);
        usleep(100000);
        before = processCpuMilliseconds();
        usleep(1000000);
        settled += processCpuMilliseconds() - before;
    }
    state.counters["cpu_ms"] = spent / (double)state.iterations();
    state.counters["settled_cpu_ms"] = settled / (double)state.iterations();
}
BENCHMARK(Idle)->Name("Pool.Idle/orvek_pool")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
