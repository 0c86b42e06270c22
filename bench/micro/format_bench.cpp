// Formatting speed over a table of formats: strPrintf into an arena (rewound
// every iteration) against the C library's snprintf into the same place of an
// arena like it, with the same values, and against {fmt}'s format_to there;
// %S is compared with snprintf's "%.*s" and {fmt}'s string_view over the same
// bytes. Each row is a group Format.<row> with the variants snprintf (first,
// so the ratios bench/run.sh and bench/format_ratios.sh print are over
// snprintf's time), strPrintf and fmt.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "orveklib/core.h"

namespace {

std::string letters(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + i % 26);
    return s;
}

const std::string SHORT_TEXT = "orveklib";
const std::string LONG_TEXT = letters(2000);

string view(const std::string& s) {
    return string{(char*)s.data(), s.size()};
}

// One row: the same text made each way into `out` (at least 4 KiB); {fmt}'s
// format_to returns where its text ends.
struct Row {
    const char* name;
    int (*snprintfRow)(char* out, size_t size);
    string (*strPrintfRow)(Arena* arena);
    char* (*fmtRow)(char* out);
};

std::string_view sv(const std::string& s) {
    return std::string_view(s.data(), s.size());
}

volatile int VALUE = 123456;
volatile double REAL = 3.14159265358979;

const Row ROWS[] = {
    {"int-dash-string",
     [](char* out, size_t size) {
         return snprintf(out, size, "%d-%.*s", VALUE, (int)SHORT_TEXT.size(), SHORT_TEXT.data());
     },
     [](Arena* a) { return strPrintf(a, "%d-%S", VALUE, view(SHORT_TEXT)); },
     [](char* out) { return fmt::format_to(out, "{}-{}", VALUE, sv(SHORT_TEXT)); }},
    {"short-cstring", [](char* out, size_t size) { return snprintf(out, size, "%s", SHORT_TEXT.c_str()); },
     [](Arena* a) { return strPrintf(a, "%s", SHORT_TEXT.c_str()); },
     [](char* out) { return fmt::format_to(out, "{}", SHORT_TEXT.c_str()); }},
    {"long-cstring", [](char* out, size_t size) { return snprintf(out, size, "%s", LONG_TEXT.c_str()); },
     [](Arena* a) { return strPrintf(a, "%s", LONG_TEXT.c_str()); },
     [](char* out) { return fmt::format_to(out, "{}", LONG_TEXT.c_str()); }},
    {"short-string",
     [](char* out, size_t size) { return snprintf(out, size, "%.*s", (int)SHORT_TEXT.size(), SHORT_TEXT.data()); },
     [](Arena* a) { return strPrintf(a, "%S", view(SHORT_TEXT)); },
     [](char* out) { return fmt::format_to(out, "{}", sv(SHORT_TEXT)); }},
    {"long-string",
     [](char* out, size_t size) { return snprintf(out, size, "%.*s", (int)LONG_TEXT.size(), LONG_TEXT.data()); },
     [](Arena* a) { return strPrintf(a, "%S", view(LONG_TEXT)); },
     [](char* out) { return fmt::format_to(out, "{}", sv(LONG_TEXT)); }},
    {"integers",
     [](char* out, size_t size) {
         return snprintf(out, size, "%d %u %x %lld %zu", VALUE, 4000000000u, 0xbeefu, -1234567890123ll, (size_t)VALUE);
     },
     [](Arena* a) {
         return strPrintf(a, "%d %u %x %lld %zu", VALUE, 4000000000u, 0xbeefu, -1234567890123ll, (size_t)VALUE);
     },
     [](char* out) {
         return fmt::format_to(out, "{} {} {:x} {} {}", VALUE, 4000000000u, 0xbeefu, -1234567890123ll, (size_t)VALUE);
     }},
    {"floats", [](char* out, size_t size) { return snprintf(out, size, "%f %.3e %g", REAL, REAL * 1e10, REAL); },
     [](Arena* a) { return strPrintf(a, "%f %.3e %g", REAL, REAL * 1e10, REAL); },
     [](char* out) { return fmt::format_to(out, "{:f} {:.3e} {:g}", REAL, REAL * 1e10, REAL); }},
    {"mixed",
     [](char* out, size_t size) {
         return snprintf(out, size, "%s %d %.*s %x %llu | request from %s took %d ms, %.*s", "GET", VALUE,
                         (int)SHORT_TEXT.size(), SHORT_TEXT.data(), 0xdeadu, 18446744073709551615ull, "2001:db8::1", 42,
                         (int)SHORT_TEXT.size(), SHORT_TEXT.data());
     },
     [](Arena* a) {
         return strPrintf(a, "%s %d %S %x %llu | request from %s took %d ms, %S", "GET", VALUE, view(SHORT_TEXT),
                          0xdeadu, 18446744073709551615ull, "2001:db8::1", 42, view(SHORT_TEXT));
     },
     [](char* out) {
         return fmt::format_to(out, "{} {} {} {:x} {} | request from {} took {} ms, {}", "GET", VALUE, sv(SHORT_TEXT),
                               0xdeadu, 18446744073709551615ull, "2001:db8::1", 42, sv(SHORT_TEXT));
     }},
};

// The arena every row writes into; null, with the benchmark skipped, when it
// cannot be had.
Arena* destinationArena(benchmark::State& state) {
    Arena* arena = arenaAlloc(1 << 20);
    if (!arena) state.SkipWithError("arenaAlloc failed");
    return arena;
}

// snprintf writes where strPrintf does, at the bottom of an arena of the same
// size, so both meet the same alignment and caching of the destination.
void viaSnprintf(benchmark::State& state, const Row* row) {
    Arena* arena = destinationArena(state);
    if (!arena) return;
    for (auto _ : state) {
        int n = row->snprintfRow((char*)arena->memory, 4096);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    arenaFree(arena);
}

void viaStrPrintf(benchmark::State& state, const Row* row) {
    Arena* arena = destinationArena(state);
    if (!arena) return;
    char expected[4096];
    int n = row->snprintfRow(expected, sizeof expected);
    string first = row->strPrintfRow(arena);
    if (n < 0 || first.length != (size_t)n || memcmp(first.str, expected, first.length) != 0) {
        state.SkipWithError("strPrintf and snprintf made different texts");
        arenaFree(arena);
        return;
    }
    arenaFreeFrom(arena, 0);
    for (auto _ : state) {
        string out = row->strPrintfRow(arena);
        benchmark::DoNotOptimize(out.str);
        benchmark::ClobberMemory();
        arenaFreeFrom(arena, 0);
    }
    arenaFree(arena);
}

// {fmt}'s format_to writes where the others do, after a check that its text
// is snprintf's.
void viaFmt(benchmark::State& state, const Row* row) {
    Arena* arena = destinationArena(state);
    if (!arena) return;
    char expected[4096];
    int n = row->snprintfRow(expected, sizeof expected);
    char* out = (char*)arena->memory;
    char* end = row->fmtRow(out);
    if (n < 0 || end - out != n || memcmp(out, expected, (size_t)n) != 0) {
        state.SkipWithError("{fmt} and snprintf made different texts");
        arenaFree(arena);
        return;
    }
    for (auto _ : state) {
        char* e = row->fmtRow(out);
        benchmark::DoNotOptimize(e);
        benchmark::ClobberMemory();
    }
    arenaFree(arena);
}

int registerRows() {
    for (const Row& row : ROWS) {
        std::string group = std::string("Format.") + row.name;
        benchmark::RegisterBenchmark((group + "/snprintf").c_str(), viaSnprintf, &row);
        benchmark::RegisterBenchmark((group + "/strPrintf").c_str(), viaStrPrintf, &row);
        benchmark::RegisterBenchmark((group + "/fmt").c_str(), viaFmt, &row);
    }
    return 0;
}

const int REGISTERED = registerRows();

}  // namespace
