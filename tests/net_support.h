// Loopback helpers for the socket, server and echo server tests: free ports,
// raw peer sockets, bounded waits, and a server's state and teardown. Every wait has a time limit; nothing here
// talks to anything but ::1.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "orveklib/os.h"
#include "orveklib/os_linux_internal.h"

using namespace orvek;  // as support.h: plain names in both modes

namespace net {

using Clock = std::chrono::steady_clock;

// Milliseconds until `deadline`, 0 once it has passed: a poll timeout.
inline int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? (int)left : 0;
}

// A socket handle's descriptor and back: the library's own conversions.
inline int fdOf(SocketHandle* handle) {
    return orvek::descriptorOf(handle);
}
using orvek::handleOf;

inline sockaddr_in6 loopback(uint16 port) {
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return address;
}

inline uint16 portOf(int fd) {
    sockaddr_in6 address = {};
    socklen_t length = sizeof address;
    if (getsockname(fd, (sockaddr*)&address, &length) != 0) return 0;
    return ntohs(address.sin6_port);
}

// A port that nothing listens on right now: bound on [::1]:0, read back, closed.
inline uint16 freePort() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address = loopback(0);
    bind(fd, (sockaddr*)&address, sizeof address);
    uint16 port = portOf(fd);
    close(fd);
    return port;
}

// A listening socket on [::1] (or [::] with `any`) at a system-picked port; -1 on failure.
inline int listenLoopback(int backlog = 16, bool any = false, int receiveBuffer = 0) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in6 address = loopback(0);
    if (any) address.sin6_addr = in6addr_any;
    if (bind(fd, (sockaddr*)&address, sizeof address) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A blocking client connected to [::1]:port; -1 on failure.
inline int connectLoopback(uint16 port, bool blocking = true) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in6 address = loopback(port);
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0 && !(errno == EINPROGRESS && !blocking)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Whether `fd` reports any of `events` within `timeoutMs`.
inline bool waitFor(int fd, short events, int timeoutMs) {
    pollfd entry = {fd, events, 0};
    return poll(&entry, 1, timeoutMs) == 1;
}

inline bool waitReadable(int fd, int timeoutMs = 5000) {
    return waitFor(fd, POLLIN, timeoutMs);
}

// Accepts one connection within `timeoutMs`; -1 otherwise.
inline int acceptWithin(int listener, int timeoutMs = 5000) {
    if (!waitReadable(listener, timeoutMs)) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Writes all of `data` to a blocking descriptor.
inline bool sendAll(int fd, const std::string& data) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t sent = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += (size_t)sent;
    }
    return true;
}

// Reads until `count` bytes came, the stream ended or `timeoutMs` passed.
inline std::string receive(int fd, size_t count, int timeoutMs = 5000) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !waitReadable(fd, (int)left.count())) break;
        size_t want = count - out.size() < sizeof buffer ? count - out.size() : sizeof buffer;
        ssize_t got = recv(fd, buffer, want, MSG_DONTWAIT);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            break;
        }
        out.append(buffer, (size_t)got);
    }
    return out;
}

// Waits until `fd` holds at least `count` unread bytes; false after `timeoutMs`.
inline bool waitUnread(int fd, int count, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int unread = 0;
        if (ioctl(fd, FIONREAD, &unread) == 0 && unread >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        usleep(1000);
    }
}

// Closes with an immediate reset instead of an orderly end.
inline void closeWithReset(int fd) {
    linger option = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close(fd);
}

inline size_t openDescriptorCount() {
    size_t count = 0;
    for (int fd = 0; fd < 4096; fd++) {
        if (fcntl(fd, F_GETFD) != -1) count++;
    }
    return count;
}

// Interrupts whatever the thread is waiting in after `ms` milliseconds, so that
// a server wait that never ends becomes a failed wait instead of a hung test.
// The handler does nothing and is installed without SA_RESTART.
struct WaitGuard {
    explicit WaitGuard(int ms) {
        struct sigaction action = {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous);
        itimerval timer = {};
        timer.it_value.tv_sec = ms / 1000;
        timer.it_value.tv_usec = (ms % 1000) * 1000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~WaitGuard() {
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous, nullptr);
    }
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;
    struct sigaction previous;
};

// The Linux layer's state behind a server.
inline EPollServerEvents* stateOf(Server* s) {
    return (EPollServerEvents*)s->events;
}

// Waits until a connection waits for `s`'s serverAccept: on the listening
// socket, or (io_uring) already taken by the server's multishot accept, which
// makes its ring readable.
inline bool waitAcceptable(Server* s, int timeoutMs = 5000) {
    pollfd entries[2] = {{(int)(intptr_t)s->handle, POLLIN, 0}, {-1, POLLIN, 0}};
    if (stateOf(s) && stateOf(s)->uring) entries[1].fd = stateOf(s)->uringFd;
    return poll(entries, 2, timeoutMs) > 0;
}

// Releases what a test's server holds, which the library itself never does:
// its listed clients, its listening socket, its epoll descriptor and its arena.
inline void destroyServer(Server* s) {
    if (!s->events) return;
    for (size_t i = 0; i < s->clients.length; i++) socketClose(&s->clients.data[i]);
    serverClose(s);
    close(stateOf(s)->epollFd);
    if (stateOf(s)->uring) close(stateOf(s)->uringFd);
    if (stateOf(s)->wakeFd != -1) close(stateOf(s)->wakeFd);
    if (stateOf(s)->signalFd != -1) close(stateOf(s)->signalFd);
    arenaFree(stateOf(s)->tables);
    arenaFree(s->arena);
    s->events = nullptr;
}

// The backend the server tests run on: io_uring when ORVEK_TEST_SERVER_BACKEND
// says so (the second run of every server test, label server), else epoll.
inline ServerBackend testServerBackend() {
    const char* backend = getenv("ORVEK_TEST_SERVER_BACKEND");
    return backend && strcmp(backend, "io_uring") == 0 ? ServerBackend_IoUring : ServerBackend_Epoll;
}
inline bool testingIoUring() {
    return testServerBackend() == ServerBackend_IoUring;
}

// Skips a case that checks what epoll alone does (the order of one wait's
// reports, its descriptor), saying why.
#define SKIP_ON_IO_URING(why)                                             \
    do {                                                                  \
        if (net::testingIoUring()) GTEST_SKIP() << "epoll only: " << why; \
    } while (0)

// serverInit on the tests' backend, unless `info` names one. A usable server
// asked for io_uring that runs on epoll fails the test: a fallback would hide
// the backend under test.
inline Server testServerInit(ServerInitInfo info) {
    if (info.backend == ServerBackend_Epoll) info.backend = testServerBackend();
    Server s = serverInit(info);
    if (s.events && info.backend == ServerBackend_IoUring) {
        EXPECT_EQ(serverBackendInUse(&s), ServerBackend_IoUring) << "io_uring was asked for, the server runs on epoll";
    }
    return s;
}

// Makes `s` a server listening on a port free at run time (tries a few in
// case one gets taken meanwhile); returns the port, 0 if it never listened.
inline uint16 listenOnFreePort(Server* s, int32 clients, int32 maxEvents, int64 memory) {
    uint16 port = 0;
    for (int attempt = 0; attempt < 20 && !s->listening; attempt++) {
        destroyServer(s);
        port = freePort();
        *s = testServerInit(ServerInitInfo{(int16)port, clients, memory, maxEvents});
        serverListen(s);
    }
    return s->listening ? port : 0;
}

}  // namespace net
