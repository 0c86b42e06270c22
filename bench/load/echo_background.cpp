// echo_background: the unfriendly background an echo server meets, for
// echo_stress.sh. On [::1]:PORT it opens
//   IDLE     connections that never send,
//   STALLED  connections that send without ever reading (each sends until the
//            kernel takes no more, then tries again every 100 ms), and
//   TRICKLE  connections that each send one byte per second, spread evenly
//            over the second, and read (and discard) what comes back,
// prints "ready" once all are connected, and keeps them so until SIGTERM or
// SECONDS have passed (a hard limit). Exits 1 when a connection fails.
//
//   echo_background PORT IDLE STALLED TRICKLE SECONDS
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t stopRequested = 0;

void onStop(int) {
    stopRequested = 1;
}

int connectTo(uint16_t port, int receiveBuffer) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

long parseCount(const char* text) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (!*text || *end || value < 0) {
        fprintf(stderr, "echo_background: \"%s\" is not a count\n", text);
        exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: echo_background PORT IDLE STALLED TRICKLE SECONDS\n");
        return 2;
    }
    uint16_t port = (uint16_t)parseCount(argv[1]);
    long idle = parseCount(argv[2]), stalled = parseCount(argv[3]), trickle = parseCount(argv[4]);
    auto deadline = Clock::now() + std::chrono::seconds(parseCount(argv[5]));
    signal(SIGTERM, onStop);
    signal(SIGINT, onStop);
    signal(SIGPIPE, SIG_IGN);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    std::vector<int> idleFds, stalledFds, trickleFds;
    for (long i = 0; i < idle + stalled + trickle; i++) {
        bool isStalled = i >= idle && i < idle + stalled;
        int fd = connectTo(port, isStalled ? 4096 : 0);
        if (fd < 0) {
            fprintf(stderr, "echo_background: connection %ld failed: %s\n", i, strerror(errno));
            return 1;
        }
        (i < idle ? idleFds : isStalled ? stalledFds : trickleFds).push_back(fd);
    }
    printf("ready idle=%ld stalled=%ld trickle=%ld\n", idle, stalled, trickle);
    fflush(stdout);

    static char chunk[65536];
    char sink[4096];
    size_t next = 0;  // the next trickle connection to send its byte
    auto start = Clock::now();
    auto lastStall = start - std::chrono::seconds(1);
    while (!stopRequested && Clock::now() < deadline) {
        auto now = Clock::now();
        if (now - lastStall >= std::chrono::milliseconds(100)) {
            lastStall = now;
            for (int fd : stalledFds) {
                while (send(fd, chunk, sizeof chunk, MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {}
            }
        }
        if (!trickleFds.empty()) {
            // Where the schedule says the sending should have got to by now.
            double elapsed = std::chrono::duration<double>(now - start).count();
            size_t due = (size_t)(elapsed * (double)trickleFds.size());
            for (; next < due; next++) {
                int fd = trickleFds[next % trickleFds.size()];
                if (send(fd, "t", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) {
                    fprintf(stderr, "echo_background: a trickling connection failed: %s\n", strerror(errno));
                    return 1;
                }
                recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            }
        }
        usleep(2000);
    }
    return 0;
}
