// Whole-file reads: os_readFile into an arena against read() into a
// page-aligned buffer that is reused (so already faulted in), for files of
// 0.4, 4 and 40 MB in the page cache. Both read the same file through the same descriptor path;
// the arena is rewound after every read, so its pages are warm too.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "orveklib/core.h"
#include "orveklib/os.h"

namespace {

// A file of `bytes` bytes of digit lines in a directory of its own (removed at exit).
const std::string& fileOf(size_t bytes) {
    static std::vector<std::pair<size_t, std::string>> made;
    for (const auto& m : made) {
        if (m.first == bytes) return m.second;
    }
    static std::string dir;
    if (dir.empty()) {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/file_bench.XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        dir = pattern;
        atexit([] {
            for (const auto& m : made) unlink(m.second.c_str());
            rmdir(dir.c_str());
        });
    }
    std::string path = dir + "/" + std::to_string(bytes);
    std::string text(bytes, '\n');
    unsigned seed = 20240603;
    for (size_t i = 0; i < bytes; i++) {
        seed = seed * 1103515245 + 12345;
        if (i % 101 != 100) text[i] = (char)('0' + (seed >> 16) % 10);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, text.data(), bytes) != (ssize_t)bytes || close(fd) != 0) abort();
    made.push_back({bytes, path});
    return made.back().second;
}

void readIntoReusedBuffer(benchmark::State& state) {
    size_t bytes = (size_t)state.range(0);
    const std::string& path = fileOf(bytes);
    // Page-aligned and faulted in before timing: malloc's large blocks start
    // 16 bytes past a page, where the kernel's copy runs far slower.
    char* buffer = (char*)aligned_alloc(4096, (bytes + 4095) & ~(size_t)4095);
    if (!buffer) abort();
    memset(buffer, 0, bytes);
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        size_t got = 0;
        while (got < bytes) {
            ssize_t n = read(fd, buffer + got, bytes - got);
            if (n <= 0) break;
            got += (size_t)n;
        }
        close(fd);
        if (got != bytes) state.SkipWithError("short read");
        benchmark::DoNotOptimize(buffer);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    free(buffer);
}

void readThroughOsReadFile(benchmark::State& state) {
    static bool ready = initialiseOrvekCore();
    if (!ready) state.SkipWithError("no scratch arenas");
    size_t bytes = (size_t)state.range(0);
    const std::string& path = fileOf(bytes);
    Arena* arena = arenaAlloc(64u << 20);
    string name = {(char*)path.c_str(), path.size()};
    for (auto _ : state) {
        FileReadResult r = os_readFile(arena, name);
        if (!r.valid || r.result.length != bytes) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(r.result.str);
        arenaFreeFrom(arena, 0);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * bytes));
    arenaFree(arena);
}

}  // namespace

BENCHMARK(readIntoReusedBuffer)
    ->Name("ReadFile/read_into_reused_buffer")
    ->Arg(400000)
    ->Arg(4000000)
    ->Arg(40000000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(readThroughOsReadFile)
    ->Name("ReadFile/os_readFile")
    ->Arg(400000)
    ->Arg(4000000)
    ->Arg(40000000)
    ->Unit(benchmark::kMicrosecond);
