// Calendar time to Unix time: unixTimeFromTimestamp against the C library's
// timegm (which takes the C library's zone lock on every call), on one thread
// and, where the machine has more than 8 CPUs, on 8 threads at once. Each
// iteration converts the next of 4096 records of dates from 1900 to 2100;
// items_per_second counts conversions over all threads, in real time.
//
//   CalendarToUnix/timegm/threads:N                 timegm on a copy of the record
//   CalendarToUnix/unixTimeFromTimestamp/threads:N  the library's conversion
//
// bench/time_ratios.sh runs this in alternating rounds and reports the ratios.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <vector>

#include "orveklib/core.h"

namespace {

const size_t RECORDS = 4096;

const std::vector<Timestamp>& records() {
    static const std::vector<Timestamp> all = [] {
        std::vector<Timestamp> out(RECORDS);
        std::mt19937 random(2026);
        for (Timestamp& t : out) {
            t = Timestamp{};
            t.tm_year = 0 + (int)(random() % 201);
            t.tm_mon = (int)(random() % 12);
            t.tm_mday = 1 + (int)(random() % 28);
            t.tm_hour = (int)(random() % 24);
            t.tm_min = (int)(random() % 60);
            t.tm_sec = (int)(random() % 60);
        }
        return out;
    }();
    return all;
}

void timegmPeer(benchmark::State& state) {
    const std::vector<Timestamp>& all = records();
    size_t i = (size_t)state.thread_index() * 97;
    for (auto _ : state) {
        Timestamp copy = all[i++ % RECORDS];  // timegm normalises its argument in place
        benchmark::DoNotOptimize(timegm(&copy));
    }
    state.SetItemsProcessed(state.iterations());
}

void libraryConversion(benchmark::State& state) {
    const std::vector<Timestamp>& all = records();
    size_t i = (size_t)state.thread_index() * 97;
    for (auto _ : state) {
        benchmark::DoNotOptimize(unixTimeFromTimestamp(all[i++ % RECORDS]));
    }
    state.SetItemsProcessed(state.iterations());
}

// One thread always; 8 only where there are more than 8 CPUs, so that the
// threads do not share one.
bool registerAll() {
    records();
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<int> counts = {1};
    if (cpus > 8) counts.push_back(8);
    for (int threads : counts) {
        benchmark::RegisterBenchmark("CalendarToUnix/timegm", timegmPeer)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("CalendarToUnix/unixTimeFromTimestamp", libraryConversion)
            ->Threads(threads)
            ->UseRealTime();
    }
    return true;
}

const bool registered = registerAll();

}  // namespace
