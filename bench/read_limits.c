/* What the machine itself allows, for the figures of a file-reading bench:
 *     read_limits pread FILE THREADS   ->   seconds to pread all of FILE with
 *         THREADS threads, each its share of contiguous 1 MiB reads into a
 *         buffer of its own (a cached file: the kernel's copy speed)
 *     read_limits sum MEGABYTES THREADS   ->   seconds to add up MEGABYTES of
 *         memory already in place, 8 bytes at a time, with THREADS threads
 *         (the memory's own bandwidth)
 * Prints the seconds and GB/s: "SECONDS GBPS". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { BLOCK = 1 << 20 };

struct Share {
    int fd;
    const uint64_t* words;
    uint64_t from, to; /* bytes, or words for a sum */
    uint64_t result;
};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static void* readShare(void* arg) {
    struct Share* s = arg;
    char* buffer = aligned_alloc(64, BLOCK);
    for (uint64_t at = s->from; at < s->to;) {
        size_t want = s->to - at < BLOCK ? (size_t)(s->to - at) : BLOCK;
        ssize_t got = pread(s->fd, buffer, want, (off_t)at);
        if (got <= 0) break;
        s->result += (unsigned char)buffer[0];
        at += (uint64_t)got;
    }
    free(buffer);
    return NULL;
}

static void* sumShare(void* arg) {
    struct Share* s = arg;
    uint64_t a = 0, b = 0, c = 0, d = 0;
    uint64_t i = s->from;
    for (; i + 4 <= s->to; i += 4) {
        a += s->words[i];
        b += s->words[i + 1];
        c += s->words[i + 2];
        d += s->words[i + 3];
    }
    for (; i < s->to; i++) a += s->words[i];
    s->result = a + b + c + d;
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4 || (strcmp(argv[1], "pread") != 0 && strcmp(argv[1], "sum") != 0)) {
        fprintf(stderr, "usage: read_limits pread FILE THREADS | read_limits sum MEGABYTES THREADS\n");
        return 2;
    }
    int threads = atoi(argv[3]);
    if (threads < 1 || threads > 256) return 2;
    struct Share shares[256];
    uint64_t bytes;
    int fd = -1;
    uint64_t* words = NULL;
    uint64_t count;
    if (strcmp(argv[1], "pread") == 0) {
        fd = open(argv[2], O_RDONLY);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            perror(argv[2]);
            return 1;
        }
        bytes = (uint64_t)st.st_size;
        count = bytes;
    } else {
        bytes = (uint64_t)atol(argv[2]) << 20;
        count = bytes / 8;
        words = malloc(bytes);
        if (!words) return 1;
        for (uint64_t i = 0; i < count; i++) words[i] = i;
    }
    /* Shares of whole blocks (words for a sum), the last one taking the rest. */
    uint64_t unit = fd >= 0 ? BLOCK : 1;
    uint64_t units = (count + unit - 1) / unit;
    pthread_t ids[256];
    double t0 = now();
    for (int t = 0; t < threads; t++) {
        uint64_t from = units * (uint64_t)t / (uint64_t)threads * unit;
        uint64_t to = units * (uint64_t)(t + 1) / (uint64_t)threads * unit;
        shares[t] = (struct Share){fd, words, from, to < count ? to : count, 0};
        pthread_create(&ids[t], NULL, fd >= 0 ? readShare : sumShare, &shares[t]);
    }
    uint64_t check = 0;
    for (int t = 0; t < threads; t++) {
        pthread_join(ids[t], NULL);
        check += shares[t].result;
    }
    double seconds = now() - t0;
    printf("%.4f %.2f\n", seconds, (double)bytes / seconds / 1e9);
    return check == 1 ? 3 : 0; /* keeps the sums from being optimised away */
}
