// Loads a file server the way the hostile cases of its limits do, over
// 127.0.0.1, for the full-size check that a plain client is still served:
//
//   http_hostile_clients PORT half COUNT SECONDS
//       COUNT connections that each send half a request ("GET / HTTP/1.1",
//       "Host: x", no empty line) and then nothing.
//   http_hostile_clients PORT head COUNT SECONDS
//       COUNT keep-alive connections that each send "HEAD /" every 5 s, at
//       phases spread over the 5 s, and read the answers; a connection the
//       server closes is opened again at its next turn.
//
// Prints "ready" once every connection is open (and, for head, answered
// once), then runs until SECONDS pass or standard input ends, and prints one
// line of counts: answers, connections the server closed, connections opened
// again, failed connects. Raises its descriptor limit to the hard limit.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

static double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

static int port;

// A blocking connect to 127.0.0.1:port, then non-blocking; -1 on failure.
static int open_connection() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
}

struct Conn {
    int fd = -1;
    double next = 0;  // head: when to send the next HEAD
    bool answered = false;
};

static const char HALF[] = "GET / HTTP/1.1\r\nHost: x\r\n";
static const char HEAD[] = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
static const double INTERVAL = 5.0;

int main(int argc, char** argv) {
    if (argc != 5 || (strcmp(argv[2], "half") != 0 && strcmp(argv[2], "head") != 0)) {
        fprintf(stderr, "usage: http_hostile_clients PORT half|head COUNT SECONDS\n");
        return 2;
    }
    port = atoi(argv[1]);
    bool head = strcmp(argv[2], "head") == 0;
    int count = atoi(argv[3]);
    double seconds = atof(argv[4]);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns((size_t)count);
    long answers = 0, closedByServer = 0, reopened = 0, failedConnects = 0;
    double start = now();

    auto watch = [&](size_t i) {
        epoll_event e = {};
        e.events = EPOLLIN;
        e.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, conns[i].fd, &e);
    };
    for (size_t i = 0; i < conns.size(); i++) {
        conns[i].fd = open_connection();
        if (conns[i].fd < 0) {
            fprintf(stderr, "http_hostile_clients: connect %zu failed: %s\n", i, strerror(errno));
            return 1;
        }
        watch(i);
        if (!head) {
            send(conns[i].fd, HALF, sizeof HALF - 1, MSG_NOSIGNAL);
        } else {
            send(conns[i].fd, HEAD, sizeof HEAD - 1, MSG_NOSIGNAL);
            conns[i].next = start + INTERVAL * (double)i / (double)count + INTERVAL;
        }
    }
    bool ready = false;
    size_t answeredOnce = 0;
    std::vector<epoll_event> events(1024);
    char buffer[65536];
    while (now() - start < seconds) {
        if (!ready && (!head || answeredOnce == conns.size())) {
            printf("ready\n");
            fflush(stdout);
            ready = true;
        }
        pollfd in = {0, POLLIN, 0};
        if (poll(&in, 1, 0) == 1 && read(0, buffer, sizeof buffer) <= 0) break;
        int n = epoll_wait(epoll, events.data(), (int)events.size(), 10);
        for (int k = 0; k < n; k++) {
            Conn& c = conns[events[k].data.u64];
            ssize_t got = recv(c.fd, buffer, sizeof buffer, 0);
            if (got > 0) {
                for (ssize_t j = 0; j + 3 < got; j++) {
                    if (memcmp(buffer + j, "\r\n\r\n", 4) == 0) answers++;
                }
                if (!c.answered) answeredOnce++;
                c.answered = true;
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            // Closed by the server: a head client opens it again at its next turn.
            closedByServer++;
            epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.fd = -1;
            if (!c.answered) answeredOnce++;
            c.answered = true;
        }
        if (!head) continue;
        double t = now();
        for (size_t i = 0; i < conns.size(); i++) {
            Conn& c = conns[i];
            if (t < c.next) continue;
            c.next += INTERVAL;
            if (c.fd < 0) {
                c.fd = open_connection();
                if (c.fd < 0) {
                    failedConnects++;
                    continue;
                }
                reopened++;
                watch(i);
            }
            send(c.fd, HEAD, sizeof HEAD - 1, MSG_NOSIGNAL);
        }
    }
    printf("answers %ld, closed by the server %ld, opened again %ld, failed connects %ld\n", answers, closedByServer,
           reopened, failedConnects);
    return 0;
}
