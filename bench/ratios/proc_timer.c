/* Runs a program a number of times in the current directory, its standard
 * output sent to /dev/null, and prints the mean wall time of one run in
 * nanoseconds and the largest peak resident set of any run in KiB:
 *     proc_timer RUNS PROGRAM [ARGS...]   ->   "NS_PER_RUN MAXRSS_KIB"
 * Fails (status 1) when a run cannot start or does not exit with status 0.
 * posix_spawn (vfork-like in glibc) keeps the launcher's own cost small and the
 * same for every program it times. */
#define _GNU_SOURCE
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <fcntl.h>

extern char** environ;

static long long nowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: proc_timer RUNS PROGRAM [ARGS...]\n");
        return 2;
    }
    long runs = strtol(argv[1], NULL, 10);
    if (runs < 1) runs = 1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    long maxRss = 0;
    long long start = nowNs();
    for (long r = 0; r < runs; r++) {
        pid_t pid;
        if (posix_spawn(&pid, argv[2], &actions, NULL, argv + 2, environ) != 0) {
            perror(argv[2]);
            return 1;
        }
        int status;
        struct rusage usage;
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "proc_timer: %s did not exit with status 0\n", argv[2]);
            return 1;
        }
        if (usage.ru_maxrss > maxRss) maxRss = usage.ru_maxrss;
    }
    long long elapsed = nowNs() - start;
    printf("%lld %ld\n", elapsed / runs, maxRss);
    return 0;
}
