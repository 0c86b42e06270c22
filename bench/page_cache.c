/* The page-cache state of a file, and dropping it, for benches that time a
 * file as written (its pages cached) and as re-read (read from the device):
 *     page_cache state FILE   ->   the percentage of its pages in the cache
 *     page_cache drop FILE    ->   writes its dirty pages back (fsync) and
 *                                  drops its pages (POSIX_FADV_DONTNEED)
 * The state comes from mincore over a mapping that is never touched, so
 * asking does not bring a page in. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "state") != 0 && strcmp(argv[1], "drop") != 0)) {
        fprintf(stderr, "usage: page_cache state|drop FILE\n");
        return 2;
    }
    int fd = open(argv[2], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        perror(argv[2]);
        return 1;
    }
    if (strcmp(argv[1], "drop") == 0) {
        if (fsync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
            perror("page_cache drop");
            return 1;
        }
        return 0;
    }
    size_t size = (size_t)st.st_size;
    if (size == 0) {
        printf("100\n");
        return 0;
    }
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    size_t pages = (size + page - 1) / page;
    void* map = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
    unsigned char* in = malloc(pages);
    if (map == MAP_FAILED || !in || mincore(map, size, in) != 0) {
        perror("page_cache state");
        return 1;
    }
    size_t cached = 0;
    for (size_t i = 0; i < pages; i++) cached += in[i] & 1;
    printf("%.0f\n", 100.0 * (double)cached / (double)pages);
    return 0;
}
