// strSplit throughput over 1 MiB of lines of 100 digits: split on "\n" (the
// one-byte separator, found with memchr) and, for comparison, the same text
// with CRLF endings split on "\r\n" (a longer separator: memchr finds each
// '\r', memcmp checks the rest). The arena is rewound after each split; bytes_per_second counts
// the input bytes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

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

void splitOnNewline(benchmark::State& state) {
    splitLines(state, "\n");
}

void splitOnCrLf(benchmark::State& state) {
    splitLines(state, "\r\n");
}

}  // namespace

BENCHMARK(splitOnNewline)->Name("Split/one_byte_separator");
BENCHMARK(splitOnCrLf)->Name("Split/two_byte_separator");
