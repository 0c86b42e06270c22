// Allocation speed: pushSize against malloc and std::pmr::monotonic_buffer_resource.
//
// All three run the same batch pattern: BATCH allocations of one size, then the
// whole batch is given back, as an arena is used (a group of allocations
// released together). For the arena that is one rewind (arenaFreeFrom), for
// the monotonic resource release(), and for malloc a free of every block:
// timing malloc without free would grow the heap without bound and measure
// page faults, and a malloc/free pair per iteration would only measure the
// allocator handing the same block back. malloc's trimming is turned off, so
// that freed memory stays mapped as the arena's does. Nothing writes into the
// blocks; all three reuse the same memory from batch to batch, so no page
// faults are timed.
//
// The monotonic resource is timed twice: called on its own type, which the
// compiler inlines as it does pushSize, and through std::pmr::memory_resource*,
// as polymorphic allocators and pmr containers call it. pushSize returns
// unaligned bytes, so the resource is asked for an alignment of 1; malloc
// always aligns to 16. per_alloc is the time of one allocation, its share of
// the batch's release included.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <cstddef>
#include <memory_resource>
#include <vector>

#include "orveklib/core.h"

namespace {

const size_t BATCH = 1000;

void setCounters(benchmark::State& state) {
    state.counters["per_alloc"] = benchmark::Counter((double)(state.iterations() * BATCH),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void pushSizeBatch(benchmark::State& state) {
    size_t size = (size_t)state.range(0);
    Arena* arena = arenaAlloc(BATCH * size);
    if (!arena) {
        state.SkipWithError("arenaAlloc failed");
        return;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < BATCH; i++) benchmark::DoNotOptimize(pushSize(arena, size));
        arenaFreeFrom(arena, 0);
    }
    setCounters(state);
    arenaFree(arena);
}

void mallocBatch(benchmark::State& state) {
    size_t size = (size_t)state.range(0);
    std::vector<void*> blocks(BATCH);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    for (auto _ : state) {
        for (size_t i = 0; i < BATCH; i++) {
            blocks[i] = malloc(size);
            benchmark::DoNotOptimize(blocks[i]);
        }
        for (size_t i = 0; i < BATCH; i++) free(blocks[i]);
    }
    setCounters(state);
}

void pmrMonotonicBatch(benchmark::State& state) {
    size_t size = (size_t)state.range(0);
    // An initial buffer that holds a whole batch and no upstream, so the
    // resource never reaches the heap while timed, as the arena never does.
    std::vector<std::byte> initial(BATCH * size);
    std::pmr::monotonic_buffer_resource resource(initial.data(), initial.size(), std::pmr::null_memory_resource());
    for (auto _ : state) {
        for (size_t i = 0; i < BATCH; i++) benchmark::DoNotOptimize(resource.allocate(size, 1));
        resource.release();
    }
    setCounters(state);
}

void pmrInterfaceBatch(benchmark::State& state) {
    size_t size = (size_t)state.range(0);
    std::vector<std::byte> initial(BATCH * size);
    std::pmr::monotonic_buffer_resource resource(initial.data(), initial.size(), std::pmr::null_memory_resource());
    std::pmr::memory_resource* through = &resource;
    benchmark::DoNotOptimize(through);  // a pointer the compiler cannot see through
    for (auto _ : state) {
        for (size_t i = 0; i < BATCH; i++) benchmark::DoNotOptimize(through->allocate(size, 1));
        resource.release();
    }
    setCounters(state);
}

}  // namespace

BENCHMARK(pushSizeBatch)->Name("Alloc/pushSize")->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(mallocBatch)->Name("Alloc/malloc")->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(pmrMonotonicBatch)->Name("Alloc/pmr_monotonic")->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(pmrInterfaceBatch)->Name("Alloc/pmr_via_memory_resource")->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
