// strSplit throughput over 1 MiB of lines of 100 digits: split on "\n" (the
// one-byte separator, found with memchr) and, for comparison, the same text
// with CRLF endings split on "\r\n" (a longer separator: memchr finds each
// '\r', memcmp checks the rest), beside the peer, a string_view + memchr
// loop. The arena is rewound after each split; bytes_per_second counts the
// input bytes. For the ratio, alternate and repeat:
//   string_bench --benchmark_repetitions=11 --benchmark_enable_random_interleaving=true
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "orveklib/core.h"

namespace {

const size_t INPUT_BYTES = 1 << 20;
const size_t LINE_DIGITS = 100;

// Lines of random digits, each ended by `ending`, up to INPUT_BYTES bytes.
std::string makeLines(const std::string& ending) {
    std::mt19937 random(2024);
    std::string text;
    text.reserve(INPUT_BYTES + LINE_DIGITS + ending.size());
    while (text.size() + LINE_DIGITS + ending.size() <= INPUT_BYTES) {
        for (size_t i = 0; i < LINE_DIGITS; i++) text += (char)('0' + random() % 10);
        text += ending;
    }
    return text;
}

void splitLines(benchmark::State& state, const std::string& ending) {
    std::string text = makeLines(ending);
    string input = {text.data(), text.size()};
    string separator = {(char*)ending.data(), ending.size()};
    Arena* arena = arenaAlloc(8 << 20);
    if (!arena) {
        state.SkipWithError("arenaAlloc failed");
        return;
    }
    size_t pieces = 0;
    for (auto _ : state) {
        StringList lines = strSplit(arena, separator, input);
        benchmark::DoNotOptimize(lines.data);
        pieces = lines.length;
        arenaFreeFrom(arena, 0);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
    state.counters["lines"] = (double)pieces;
    arenaFree(arena);
}

// The peer: the same lines as std::string_view pieces found with memchr, in a
// vector that keeps its capacity from one split to the next.
void splitWithMemchr(benchmark::State& state) {
    std::string text = makeLines("\n");
    std::vector<std::string_view> lines;
    for (auto _ : state) {
        lines.clear();
        const char* at = text.data();
        const char* end = at + text.size();
        for (;;) {
            const char* hit = (const char*)memchr(at, '\n', (size_t)(end - at));
            lines.emplace_back(at, (size_t)((hit ? hit : end) - at));
            if (!hit) break;
            at = hit + 1;
        }
        benchmark::DoNotOptimize(lines.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * text.size()));
    state.counters["lines"] = (double)lines.size();
}

void splitOnNewline(benchmark::State& state) {
    splitLines(state, "\n");
}

void splitOnCrLf(benchmark::State& state) {
    splitLines(state, "\r\n");
}

}  // namespace

BENCHMARK(splitWithMemchr)->Name("Split/string_view_memchr");
BENCHMARK(splitOnNewline)->Name("Split/one_byte_separator");
BENCHMARK(splitOnCrLf)->Name("Split/two_byte_separator");
