// Throughput of the solver's line kernels in one run: foldDigits (the vector
// form this build selects: SSE2 on x86-64, NEON on aarch64) against
// foldDigitsBytes (the byte loop), alternating rounds over the same lines in
// memory, so that no file reading or splitting is counted. Prints the median
// MB/s of each with the spread (lowest to highest) and the median ratio, per
// line shape. Then the whole-text kernels (joltageAddText, every one this
// processor runs, in turn each round) over the same shapes with their
// newlines, against the byte loop. Exits 1 when any two disagree on a total.
//
//   day3_kernels [ROUNDS] [MEGABYTES]     (defaults 15 and 32)
//
// Under an emulator (make test-aarch64's qemu-aarch64) the figures are the
// emulator's, not a processor's.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "day3/day3.h"
#include "orveklib/core.h"

namespace {

uint64 rngState = 20240603;

// splitmix64, as bench/ratios/gen_digits.c.
uint64 next() {
    uint64 z = (rngState += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct Shape {
    const char* name;
    size_t width;
    bool rareTop;  // one 9 in a line of 1 to 8, at a random place
};

double seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

typedef size_t Kernel(JoltageScan* scan, const char* bytes, size_t length);

int64 run(Kernel* kernel, const std::vector<string>& lines) {
    int64 total = 0;
    for (const string& line : lines) {
        JoltageScan scan = {0, 0};
        kernel(&scan, line.str, line.length);
        total += scan.best;
    }
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    size_t megabytes = argc > 2 ? (size_t)atol(argv[2]) : 32;
    if (rounds < 1 || megabytes < 1) {
        fprintf(stderr, "usage: day3_kernels [ROUNDS] [MEGABYTES]\n");
        return 2;
    }
    const Shape shapes[] = {
        {"100-digit lines", 100, false},
        {"10,000-digit lines, one 9", 10000, true},
    };
    int status = 0;
    for (const Shape& shape : shapes) {
        size_t count = megabytes * 1000000 / (shape.width + 1);
        std::string text(count * shape.width, '0');
        for (size_t l = 0; l < count; l++) {
            char* line = &text[l * shape.width];
            for (size_t i = 0; i < shape.width; i++)
                line[i] = (char)(shape.rareTop ? '1' + next() % 8 : '0' + next() % 10);
            if (shape.rareTop) line[next() % shape.width] = '9';
        }
        std::vector<string> lines(count);
        for (size_t l = 0; l < count; l++) lines[l] = string{&text[l * shape.width], shape.width};

        double mb = (double)text.size() / 1e6;
        std::vector<double> vector, bytes, ratios;
        int64 want = run(foldDigitsBytes, lines);
        for (int r = 0; r < rounds; r++) {
            double t0 = seconds();
            int64 a = run(foldDigits, lines);
            double t1 = seconds();
            int64 b = run(foldDigitsBytes, lines);
            double t2 = seconds();
            if (a != want || b != want) {
                fprintf(stderr, "day3_kernels: %s: totals %lld and %lld, expected %lld\n", shape.name, (long long)a,
                        (long long)b, (long long)want);
                status = 1;
            }
            vector.push_back(mb / (t1 - t0));
            bytes.push_back(mb / (t2 - t1));
            ratios.push_back((t2 - t1) / (t1 - t0));
        }
        auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
        auto hi = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
        printf(
            "%s (%.0f MB, %d rounds): vector %.0f MB/s (%.0f-%.0f), byte loop %.0f MB/s (%.0f-%.0f), "
            "vector/byte loop %.2fx (%.2f-%.2f)\n",
            shape.name, mb, rounds, median(vector), lo(vector), hi(vector), median(bytes), lo(bytes), hi(bytes),
            median(ratios), lo(ratios), hi(ratios));
    }

    // The whole-text kernels: the lines with their newlines in 128 KiB texts,
    // as the solver reads them, each kernel this processor runs in turn per
    // round, against the byte loop.
    std::vector<JoltageKernel> kernels;
    for (int k = 0; k < JoltageKernel_count; k++) {
        if (joltageKernelRuns((JoltageKernel)k)) kernels.push_back((JoltageKernel)k);
    }
    for (const Shape& shape : shapes) {
        size_t count = megabytes * 1000000 / (shape.width + 1);
        std::string text;
        text.reserve(count * (shape.width + 1));
        for (size_t l = 0; l < count; l++) {
            size_t from = text.size();
            for (size_t i = 0; i < shape.width; i++)
                text += (char)(shape.rareTop ? '1' + next() % 8 : '0' + next() % 10);
            if (shape.rareTop) text[from + next() % shape.width] = '9';
            text += '\n';
        }
        auto total = [&](JoltageKernel kernel) {
            JoltageCounter counter = joltageCounterStart();
            counter.kernel = kernel;
            const size_t piece = 128 * 1024;
            for (size_t at = 0; at < text.size(); at += piece) {
                joltageAddText(&counter, string{&text[at], std::min(piece, text.size() - at)});
            }
            joltageEndText(&counter);
            return counter.total.total;
        };
        int64 want = total(JoltageKernel_bytes);
        std::vector<std::vector<double>> speed(kernels.size()), ratios(kernels.size());
        for (int r = 0; r < rounds; r++) {
            std::vector<double> took(kernels.size());
            for (size_t k = 0; k < kernels.size(); k++) {
                double t0 = seconds();
                int64 got = total(kernels[k]);
                took[k] = seconds() - t0;
                if (got != want) {
                    fprintf(stderr, "day3_kernels: %s: %s total %lld, expected %lld\n", shape.name,
                            joltageKernelName(kernels[k]), (long long)got, (long long)want);
                    status = 1;
                }
                speed[k].push_back((double)text.size() / 1e6 / took[k]);
            }
            for (size_t k = 0; k < kernels.size(); k++) ratios[k].push_back(took[k] / took[0]);
        }
        printf("texts of %s (%.0f MB, %d rounds):\n", shape.name, (double)text.size() / 1e6, rounds);
        for (size_t k = 0; k < kernels.size(); k++) {
            auto& v = speed[k];
            printf("  %-9s %6.0f MB/s (%.0f-%.0f), %.3fx the byte loop's time (%.3f-%.3f)\n",
                   joltageKernelName(kernels[k]), median(v), *std::min_element(v.begin(), v.end()),
                   *std::max_element(v.begin(), v.end()), median(ratios[k]),
                   *std::min_element(ratios[k].begin(), ratios[k].end()),
                   *std::max_element(ratios[k].begin(), ratios[k].end()));
        }
    }
    return status;
}
