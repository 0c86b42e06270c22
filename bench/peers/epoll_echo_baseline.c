/* epoll_echo_baseline: the plainest single-threaded epoll echo server, the
 * yardstick echo_load.sh measures echo_server against.
 *
 *   epoll_echo_baseline PORT [--edge-triggered] [--reuse-port]
 *
 * --reuse-port sets SO_REUSEPORT, so that N processes started on one port
 * make the N-loop baseline (the kernel spreads connections over them).
 * PORT 0 picks a free port; the first line names it. Level-triggered (the
 * default): one read of up to 64 KiB per readiness report, written back at
 * once. With --edge-triggered, registration is EPOLLIN | EPOLLET, as in the
 * library's server, so every report is read until EAGAIN: one read more per
 * report, which is the price of edge triggering and not of the library.
 * What the kernel does not take of an echo waits in the connection's buffer;
 * the connection then waits for writability instead of input until it is out.
 * SIGINT or SIGTERM end it with status 0. */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUFFER_SIZE 65536
#define MAX_EVENTS 256

/* The buffer comes first and the record is page-aligned: the kernel copies
 * received bytes into a page-aligned buffer fastest. */
struct connection {
    char buffer[BUFFER_SIZE];
    int fd;
    size_t start, end; /* pending output: buffer[start, end) */
};

static volatile sig_atomic_t stopRequested = 0;
static unsigned triggerMode = 0; /* 0 or EPOLLET */

static void onStop(int signal) {
    (void)signal;
    stopRequested = 1;
}

static void drop(int epollFd, struct connection* c) {
    epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    free(c);
}

static void watch(int epollFd, int op, struct connection* c, unsigned events) {
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = events | triggerMode;
    e.data.ptr = c;
    epoll_ctl(epollFd, op, c->fd, &e);
}

/* Sends the pending bytes; 0 when all are out, 1 when some wait, -1 on failure. */
static int flush(struct connection* c) {
    while (c->start < c->end) {
        ssize_t n = send(c->fd, c->buffer + c->start, c->end - c->start, MSG_NOSIGNAL);
        if (n > 0) {
            c->start += (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return 1;
        } else if (n < 0 && errno != EINTR) {
            return -1;
        }
    }
    c->start = c->end = 0;
    return 0;
}

/* Reads and echoes: once when level-triggered, until EAGAIN when edge-
 * triggered. -1 when the connection ended or failed. */
static int serve(int epollFd, struct connection* c) {
    for (;;) {
        ssize_t got = read(c->fd, c->buffer, BUFFER_SIZE);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (got <= 0) return -1;
        c->start = 0;
        c->end = (size_t)got;
        int state = flush(c);
        if (state < 0) return -1;
        if (state > 0) {
            watch(epollFd, EPOLL_CTL_MOD, c, EPOLLOUT);
            return 0;
        }
        if (!triggerMode) return 0;
    }
}

int main(int argc, char** argv) {
    int reusePort = 0;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--edge-triggered") == 0) {
            triggerMode = EPOLLET;
        } else if (strcmp(argv[i], "--reuse-port") == 0) {
            reusePort = 1;
        } else {
            argc = 0;
        }
    }
    if (argc < 2) {
        fprintf(stderr, "usage: epoll_echo_baseline PORT [--edge-triggered] [--reuse-port]\n");
        return 2;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStop;
    sigaction(SIGINT, &action, NULL);
    sigaction(SIGTERM, &action, NULL);
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    int listener = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in6 address;
    memset(&address, 0, sizeof address);
    address.sin6_family = AF_INET6;
    address.sin6_port = htons((unsigned short)atoi(argv[1]));
    address.sin6_addr = in6addr_any;
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reusePort) setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 4096) != 0) {
        perror("epoll_echo_baseline: listen");
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, (struct sockaddr*)&address, &length);
    printf("epoll_echo_baseline: listening on [::]:%d\n", ntohs(address.sin6_port));
    fflush(stdout);

    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = EPOLLIN | triggerMode;
    e.data.ptr = NULL; /* the listener */
    epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &e);

    struct epoll_event events[MAX_EVENTS];
    while (!stopRequested) {
        int n = epoll_wait(epollFd, events, MAX_EVENTS, -1);
        for (int i = 0; i < n; i++) {
            struct connection* c = events[i].data.ptr;
            if (!c) {
                int fd;
                while ((fd = accept4(listener, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                    struct connection* fresh = aligned_alloc(4096, (sizeof *fresh + 4095) / 4096 * 4096);
                    if (!fresh) {
                        close(fd);
                        continue;
                    }
                    fresh->fd = fd;
                    fresh->start = fresh->end = 0;
                    watch(epollFd, EPOLL_CTL_ADD, fresh, EPOLLIN);
                }
                continue;
            }
            if (c->start < c->end) {
                /* Writable again: send the rest, then go back to reading (the
                 * modification reports input that is already there). */
                int state = flush(c);
                if (state < 0) drop(epollFd, c);
                if (state == 0) watch(epollFd, EPOLL_CTL_MOD, c, EPOLLIN);
                continue;
            }
            if (serve(epollFd, c) < 0) drop(epollFd, c);
        }
    }
    close(listener);
    return 0;
}
