/* Writes LINES lines of WIDTH pseudo-random decimal digits, each ended by a
 * newline, to standard output; the same SEED always gives the same bytes:
 *     gen_digits SEED LINES WIDTH > file */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static uint64_t state;

/* splitmix64: small, fast and well mixed, plenty for test data. */
static uint64_t next(void) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: gen_digits SEED LINES WIDTH\n");
        return 2;
    }
    state = strtoull(argv[1], NULL, 10);
    long lines = strtol(argv[2], NULL, 10);
    long width = strtol(argv[3], NULL, 10);
    char* line = malloc((size_t)width + 1);
    if (!line) return 1;
    for (long n = 0; n < lines; n++) {
        for (long i = 0; i < width; i++) line[i] = (char)('0' + next() % 10);
        line[width] = '\n';
        if (fwrite(line, 1, (size_t)width + 1, stdout) != (size_t)width + 1) return 1;
    }
    free(line);
    return fflush(stdout) == 0 ? 0 : 1;
}
