// A main for a fuzz target where libFuzzer is not available (a cross build
// run under emulation, g++ builds): runs the target's check over every file
// of the given corpus directories, then over COUNT inputs of seeded
// pseudo-random bytes (0 to 4096 of them, as the fuzz runs' -max_len). No
// coverage guidance: the same inputs every run. A failed check aborts.
//
//   TARGET_replay COUNT [CORPUS_DIR...]
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint64_t state = 1;

// splitmix64, as bench/ratios/gen_digits.c.
uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void run(const std::string& input) {
    LLVMFuzzerTestOneInput((const uint8_t*)input.data(), input.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s COUNT [CORPUS_DIR...]\n", argv[0]);
        return 2;
    }
    long count = strtol(argv[1], nullptr, 10);
    size_t files = 0;
    for (int a = 2; a < argc; a++) {
        DIR* dir = opendir(argv[a]);
        if (!dir) {
            fprintf(stderr, "%s: cannot open %s\n", argv[0], argv[a]);
            return 1;
        }
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream in(std::string(argv[a]) + "/" + entry->d_name, std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            run(bytes.str());
            files++;
        }
        closedir(dir);
    }
    std::string input;
    for (long i = 0; i < count; i++) {
        input.resize(next() % 4097);
        for (char& c : input) c = (char)next();
        run(input);
    }
    printf("%s: %zu corpus files and %ld generated inputs checked\n", argv[0], files, count);
    return 0;
}
