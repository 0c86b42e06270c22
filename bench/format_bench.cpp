// Formatting speed: strPrintf of "%d-%S" into an arena (measuring pass, then
// the writing pass) against snprintf of "%d-%.*s" into a stack buffer, with the
// same int and the same 8 bytes of text. The arena is rewound every iteration.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include "orveklib/core.h"

namespace {

const char TEXT[] = "orveklib";

void strPrintfIntString(benchmark::State& state) {
    Arena* arena = arenaAlloc(1 << 20);
    if (!arena) {
        state.SkipWithError("arenaAlloc failed");
        return;
    }
    string text = {(char*)TEXT, sizeof TEXT - 1};
    int value = 123456;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        string out = strPrintf(arena, "%d-%S", value, text);
        benchmark::DoNotOptimize(out.str);
        arenaFreeFrom(arena, 0);
    }
    arenaFree(arena);
}

void snprintfIntString(benchmark::State& state) {
    char buffer[64];
    int value = 123456;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        int n = snprintf(buffer, sizeof buffer, "%d-%.*s", value, (int)(sizeof TEXT - 1), TEXT);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer);
    }
}

}  // namespace

BENCHMARK(strPrintfIntString)->Name("Format/strPrintf");
BENCHMARK(snprintfIntString)->Name("Format/snprintf");
