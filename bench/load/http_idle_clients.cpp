// Holds many idle keep-alive HTTP connections, for measuring what a server
// spends on each: opens COUNT connections to 127.0.0.1:PORT, sends one GET of
// PATH on each and reads its whole response, prints "ready" once every
// connection is idle, then keeps them open until standard input ends or
// SECONDS pass. Exits 1 if a connection fails or a response does not complete.
//
//   http_idle_clients PORT COUNT PATH SECONDS
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

static double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// Whether the bytes hold a whole response head and the body it announces.
static bool complete(const std::string& got) {
    size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t at = got.find("Content-Length: ");
    if (at == std::string::npos || at > end) return false;
    return got.size() >= end + 4 + strtoull(got.c_str() + at + 16, nullptr, 10);
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: http_idle_clients PORT COUNT PATH SECONDS\n");
        return 2;
    }
    int port = atoi(argv[1]);
    int count = atoi(argv[2]);
    std::string request = std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    double seconds = atof(argv[4]);
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    double deadline = now() + 60;
    // In batches of 100, so that the server's backlog never overflows.
    for (int start = 0; start < count; start += 100) {
        int end = start + 100 < count ? start + 100 : count;
        std::vector<std::string> got(end - start);
        for (int i = start; i < end; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0 || connect(fd, (sockaddr*)&address, sizeof address) != 0 ||
                send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) {
                fprintf(stderr, "http_idle_clients: connection %d failed: %s\n", i, strerror(errno));
                return 1;
            }
            fds.push_back(fd);
        }
        for (int i = start; i < end; i++) {
            char buffer[8192];
            while (!complete(got[i - start])) {
                pollfd p = {fds[i], POLLIN, 0};
                int left = (int)((deadline - now()) * 1000);
                if (left <= 0 || poll(&p, 1, left) != 1) {
                    fprintf(stderr, "http_idle_clients: response %d did not complete\n", i);
                    return 1;
                }
                ssize_t n = recv(fds[i], buffer, sizeof buffer, 0);
                if (n <= 0) {
                    fprintf(stderr, "http_idle_clients: connection %d ended\n", i);
                    return 1;
                }
                got[i - start].append(buffer, (size_t)n);
            }
        }
    }
    printf("ready\n");
    fflush(stdout);
    pollfd in = {0, POLLIN, 0};
    poll(&in, 1, (int)(seconds * 1000));
    for (int fd : fds) close(fd);
    return 0;
}
