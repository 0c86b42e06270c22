// Integer parsing speed: parsePositiveInt32/Int64 against std::from_chars and
// strtoll over tables of 1 to 19 digit numbers (1 to 10 for 32 bits, every
// value in range so that each parser does the same successful work).
// Mixed: all lengths interleaved in a fixed random order. ByLength/N: N digits.
// per_parse is the time of one parse.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <string>
#include <vector>

#include "orveklib/core.h"

namespace {

const int PER_LENGTH = 64;

// Both fields point into the same std::string in Table::storage, so an Entry owns nothing and
// holds only while that storage stays unmodified.
struct Entry {
    string text;       // for the library
    const char* cstr;  // NUL-terminated, for strtoll
};

// Moving a Table keeps its entries valid, because the vector hands over its heap block. A copy's
// entries would still point into the source's storage.
struct Table {
    std::vector<std::string> storage;
    std::vector<Entry> mixed;
    std::vector<std::vector<Entry>> byLength;  // index: digit count
};

// PER_LENGTH numbers of each length from 1 to maxDigits, none above `maxValue`.
Table makeTable(int maxDigits, uint64 maxValue) {
    Table table;
    table.storage.reserve((size_t)maxDigits * PER_LENGTH);
    // The fixed seed gives the same numbers and the same order on every run, so results can be
    // compared.
    std::mt19937_64 random(12345);
    for (int digits = 1; digits <= maxDigits; digits++) {
        uint64 low = 1;
        for (int i = 1; i < digits; i++) low *= 10;
        // For 3 digits the range is 100 to 999. For 10 digits with INT32_MAX it is 1000000000 to
        // 2147483647. At 19 digits low * 10 - 1 still fits in uint64; a 20th digit would overflow
        // it.
        uint64 high = std::min(low * 10 - 1, maxValue);
        // Zero counts as a one-digit number. This must follow the computation of high, since 0 *
        // 10 - 1 would wrap round.
        if (digits == 1) low = 0;
        std::uniform_int_distribution<uint64> pick(low, high);
        for (int i = 0; i < PER_LENGTH; i++) table.storage.push_back(std::to_string(pick(random)));
    }
    // One extra slot lets the digit count be the index; slot 0 stays empty.
    table.byLength.resize((size_t)maxDigits + 1);
    // Pointers are taken only once storage is full, and through a reference: growth or a loop copy
    // would leave them dangling.
    for (const std::string& s : table.storage) {
        Entry e = {string{(char*)s.data(), s.size()}, s.c_str()};
        table.mixed.push_back(e);
        table.byLength[s.size()].push_back(e);
    }
    std::shuffle(table.mixed.begin(), table.mixed.end(), random);
    return table;
}

// Built on the first call, which happens while run's arguments are evaluated, so outside the timed
// loop.
const Table& table32() {
    static const Table table = makeTable(10, (uint64)INT32_MAX);
    return table;
}

const Table& table64() {
    static const Table table = makeTable(19, (uint64)INT64_MAX);
    return table;
}

inline int64 orvek32(const Entry& e) {
    return parsePositiveInt32(e.text).result;
}
inline int64 orvek64(const Entry& e) {
    return parsePositiveInt64(e.text).result;
}

inline int64 fromChars32(const Entry& e) {
    int32_t value = 0;
    std::from_chars(e.text.str, e.text.str + e.text.length, value);
    return value;
}

inline int64 fromChars64(const Entry& e) {
    int64_t value = 0;
    std::from_chars(e.text.str, e.text.str + e.text.length, value);
    return value;
}

// The same behind a call, as the library's parsers are (from_chars itself is a
// header template and is inlined into the timing loop).
__attribute__((noinline)) int64 fromChars32Called(const Entry& e) {
    return fromChars32(e);
}
__attribute__((noinline)) int64 fromChars64Called(const Entry& e) {
    return fromChars64(e);
}

inline int64 strtoll32(const Entry& e) {
    // The cast loses nothing, because table32 holds no value above INT32_MAX.
    return (int32)strtoll(e.cstr, nullptr, 10);
}
inline int64 strtoll64(const Entry& e) {
    return strtoll(e.cstr, nullptr, 10);
}

// Parse is a template argument, so each parser gets its own loop with a direct call that can be
// inlined.
template <int64 (*Parse)(const Entry&)>
void run(benchmark::State& state, const std::vector<Entry>& entries) {
    int64 sum = 0;
    for (auto _ : state) {
        for (const Entry& e : entries) sum += Parse(e);
        benchmark::DoNotOptimize(sum);
    }
    int64 parses = (int64)state.iterations() * (int64)entries.size();
    state.SetItemsProcessed(parses);
    // The rate flag multiplies by iterations and divides by time, and kInvert flips the result.
    // With 640 entries, 1000 iterations taking 1.28 ms give 2 ns per parse.
    state.counters["per_parse"] = benchmark::Counter(
        (double)entries.size(), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <int64 (*Parse)(const Entry&), const Table& (*Source)()>
void BM_Mixed(benchmark::State& state) {
    run<Parse>(state, Source().mixed);
}

template <int64 (*Parse)(const Entry&), const Table& (*Source)()>
void BM_ByLength(benchmark::State& state) {
    // The benchmark argument is the digit count and is not checked against the table's size.
    run<Parse>(state, Source().byLength[(size_t)state.range(0)]);
}

}  // namespace

BENCHMARK(BM_Mixed<orvek32, table32>)->Name("Int32/Mixed/parsePositiveInt32");
BENCHMARK(BM_Mixed<fromChars32, table32>)->Name("Int32/Mixed/from_chars");
BENCHMARK(BM_Mixed<fromChars32Called, table32>)->Name("Int32/Mixed/from_chars_called");
BENCHMARK(BM_Mixed<strtoll32, table32>)->Name("Int32/Mixed/strtoll");
BENCHMARK(BM_Mixed<orvek64, table64>)->Name("Int64/Mixed/parsePositiveInt64");
BENCHMARK(BM_Mixed<fromChars64, table64>)->Name("Int64/Mixed/from_chars");
BENCHMARK(BM_Mixed<fromChars64Called, table64>)->Name("Int64/Mixed/from_chars_called");
BENCHMARK(BM_Mixed<strtoll64, table64>)->Name("Int64/Mixed/strtoll");

// The upper bound must not exceed the maxDigits of table32, or byLength is indexed past its end.
BENCHMARK(BM_ByLength<orvek32, table32>)->Name("Int32/ByLength/parsePositiveInt32")->DenseRange(1, 10);
BENCHMARK(BM_ByLength<fromChars32, table32>)->Name("Int32/ByLength/from_chars")->DenseRange(1, 10);
BENCHMARK(BM_ByLength<fromChars32Called, table32>)->Name("Int32/ByLength/from_chars_called")->DenseRange(1, 10);
BENCHMARK(BM_ByLength<strtoll32, table32>)->Name("Int32/ByLength/strtoll")->DenseRange(1, 10);
// Likewise 19 matches table64.
BENCHMARK(BM_ByLength<orvek64, table64>)->Name("Int64/ByLength/parsePositiveInt64")->DenseRange(1, 19);
BENCHMARK(BM_ByLength<fromChars64, table64>)->Name("Int64/ByLength/from_chars")->DenseRange(1, 19);
BENCHMARK(BM_ByLength<fromChars64Called, table64>)->Name("Int64/ByLength/from_chars_called")->DenseRange(1, 19);
BENCHMARK(BM_ByLength<strtoll64, table64>)->Name("Int64/ByLength/strtoll")->DenseRange(1, 19);
