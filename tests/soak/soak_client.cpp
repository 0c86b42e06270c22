// soak_client: a long, churning load on an echo server over [::1], every
// byte checked.
//
//   soak_client PORT [CLIENTS] [ROUND_TRIPS] [SECONDS] [SEED]
//
// Keeps CLIENTS (default 1000) connections open at once until ROUND_TRIPS
// (default 1,000,000) round trips came back verified, or fails once SECONDS
// (default 300) have passed. Each connection does round trips one after
// another, each a message of its own bytes (1 byte to 16 KiB, mostly small),
// and after a random number of them leaves and is replaced by a new one, so
// clients join and leave throughout. A client leaves in one of four ways:
// an orderly close; a half-close, after which the server must end the stream
// with nothing more; a reset after a finished round trip; a reset with its
// last message still in flight. A round trip that has not come back within
// 10 s counts as an error. Prints the figures on one line each; exits 0 only
// when the round trips were reached in time with no error.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const auto TRIP_LIMIT = std::chrono::seconds(10);
const size_t MAX_MESSAGE = 16384;

enum class Leave { Close, HalfClose, Reset, ResetInFlight, COUNT };
const char* const LEAVE_NAMES[] = {"close", "half-close", "reset", "reset-in-flight"};

enum class State { Connecting, Sending, Receiving, Draining };

struct Connection {
    int fd = -1;
    uint64_t serial = 0;  // unique per connection over the whole run
    uint32_t trip = 0;    // round trips finished
    uint32_t life = 0;    // round trips before it leaves
    Leave leave = Leave::Close;
    State state = State::Connecting;
    size_t length = 0;  // of the current message
    size_t sent = 0;
    size_t received = 0;
    uint32_t watched = 0;  // the events it is registered for
    Clock::time_point started;
};

struct Figures {
    uint64_t roundTrips = 0;
    uint64_t bytes = 0;
    uint64_t joins = 0;
    uint64_t leaves[(int)Leave::COUNT] = {};
    uint64_t mismatches = 0;     // a byte that is not the one sent, or one too many
    uint64_t brokenStreams = 0;  // ended or failed while a client still expected bytes
    uint64_t connectFailures = 0;
    uint64_t timeouts = 0;
    size_t peakOpen = 0;
    uint64_t errors() const { return mismatches + brokenStreams + connectFailures + timeouts; }
};

uint64_t rngState = 88172645463325252ull;
uint64_t nextRandom() {
    rngState ^= rngState << 13;
    rngState ^= rngState >> 7;
    rngState ^= rngState << 17;
    return rngState;
}

// Byte `i` of round trip `trip` of connection `serial`: different for every
// connection and trip, so an echo that went to the wrong client, or came
// from an earlier trip, does not match.
inline char expectedByte(uint64_t serial, uint32_t trip, size_t i) {
    uint64_t x = serial * 0x9E3779B97F4A7C15ull;
    x ^= (uint64_t)trip * 0xC2B2AE3D27D4EB4Full ^ i * 0x165667B19E3779F9ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return (char)(x >> 56);
}

// Mostly small messages, now and then a large one that takes several reads.
size_t messageLength() {
    uint64_t r = nextRandom();
    if (r % 100 == 0) return 1 + (r >> 8) % MAX_MESSAGE;
    return 1 + (r >> 8) % 256;
}

struct Soak {
    uint16_t port = 0;
    int epollFd = -1;
    std::vector<Connection> connections;
    uint64_t nextSerial = 1;
    size_t open = 0;
    Figures figures;
    char scratch[MAX_MESSAGE];
    char incoming[65536];

    // Registers the connection (level-triggered) for `events`, by its slot.
    void watch(Connection& c, uint32_t events) {
        if (c.watched == events) return;
        epoll_event e = {};
        e.events = events;
        e.data.u64 = (uint64_t)(&c - connections.data());
        epoll_ctl(epollFd, c.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e);
        c.watched = events;
    }

    // A new client in slot `c`.
    bool join(Connection& c) {
        c = Connection{};
        c.fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            figures.connectFailures++;
            return false;
        }
        int on = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in6 address = {};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        if (connect(c.fd, (sockaddr*)&address, sizeof address) != 0 && errno != EINPROGRESS) {
            figures.connectFailures++;
            close(c.fd);
            c.fd = -1;
            return false;
        }
        c.serial = nextSerial++;
        c.life = 1 + (uint32_t)(nextRandom() % 400);
        c.leave = (Leave)(nextRandom() % (uint64_t)Leave::COUNT);
        c.state = State::Connecting;
        c.started = Clock::now();
        watch(c, EPOLLOUT);
        figures.joins++;
        if (++open > figures.peakOpen) figures.peakOpen = open;
        return true;
    }

    void drop(Connection& c, bool reset) {
        if (reset) {
            linger option = {1, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        }
        close(c.fd);  // also takes it out of the epoll set
        c.fd = -1;
        open--;
    }

    // Leaves its own way and lets a new client take the slot.
    void leaveAndRejoin(Connection& c) {
        figures.leaves[(int)c.leave]++;
        if (c.leave == Leave::HalfClose) {
            shutdown(c.fd, SHUT_WR);
            c.state = State::Draining;  // the server must end the stream; rejoin then
            c.started = Clock::now();
            watch(c, EPOLLIN);
            return;
        }
        drop(c, c.leave != Leave::Close);
        join(c);
    }

    void startTrip(Connection& c) {
        c.length = messageLength();
        c.sent = 0;
        c.received = 0;
        c.state = State::Sending;
        c.started = Clock::now();
        send(c);
    }

    void send(Connection& c) {
        for (size_t i = c.sent; i < c.length; i++) scratch[i - c.sent] = expectedByte(c.serial, c.trip, i);
        ssize_t n = ::send(c.fd, scratch, c.length - c.sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return fail(c);
        if (n > 0) c.sent += (size_t)n;
        bool done = c.sent == c.length;
        if (done && c.leave == Leave::ResetInFlight && c.trip + 1 >= c.life) {
            // Leaves with its echo still on the way.
            figures.leaves[(int)c.leave]++;
            drop(c, true);
            join(c);
            return;
        }
        c.state = done ? State::Receiving : State::Sending;
        watch(c, done ? EPOLLIN : EPOLLOUT);
    }

    void fail(Connection& c) {
        figures.brokenStreams++;
        drop(c, false);
        join(c);
    }

    void receive(Connection& c) {
        for (int reads = 0; reads < 16; reads++) {
            ssize_t n = recv(c.fd, incoming, sizeof incoming, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (n <= 0) {
                if (c.state == State::Draining && n == 0) {
                    drop(c, false);
                    join(c);
                    return;
                }
                return fail(c);
            }
            if (c.state == State::Draining || c.received + (size_t)n > c.length) {
                figures.mismatches++;  // bytes nobody sent this client
                return fail(c);
            }
            for (ssize_t i = 0; i < n; i++) {
                if (incoming[i] != expectedByte(c.serial, c.trip, c.received + (size_t)i)) {
                    figures.mismatches++;
                    return fail(c);
                }
            }
            c.received += (size_t)n;
            figures.bytes += (uint64_t)n;
            if (c.received < c.length) continue;
            figures.roundTrips++;
            c.trip++;
            if (c.trip >= c.life) return leaveAndRejoin(c);
            return startTrip(c);
        }
    }

    void onReady(Connection& c, uint32_t events) {
        if (c.fd < 0) return;
        if (c.state == State::Connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                figures.connectFailures++;
                drop(c, false);
                join(c);
                return;
            }
            return startTrip(c);
        }
        if (c.state == State::Sending && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return send(c);
        if (events & (EPOLLIN | EPOLLERR | EPOLLHUP)) receive(c);
    }

    // Counts and replaces every connection whose round trip is overdue, and
    // fills the slots whose connect failed.
    void checkOverdue() {
        auto now = Clock::now();
        for (Connection& c : connections) {
            if (c.fd < 0) {
                join(c);
                continue;
            }
            if (now - c.started < TRIP_LIMIT) continue;
            figures.timeouts++;
            drop(c, true);
            join(c);
        }
    }
};

long argument(int argc, char** argv, int index, long fallback) {
    if (argc <= index) return fallback;
    char* end = nullptr;
    long value = strtol(argv[index], &end, 10);
    if (*argv[index] == 0 || *end != 0 || value < 0) {
        fprintf(stderr, "soak_client: bad argument '%s'\n", argv[index]);
        exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 6) {
        fprintf(stderr, "usage: soak_client PORT [CLIENTS] [ROUND_TRIPS] [SECONDS] [SEED]\n");
        return 2;
    }
    Soak soak;
    long port = argument(argc, argv, 1, 0);
    size_t clients = (size_t)argument(argc, argv, 2, 1000);
    uint64_t target = (uint64_t)argument(argc, argv, 3, 1000000);
    long seconds = argument(argc, argv, 4, 300);
    rngState ^= (uint64_t)argument(argc, argv, 5, 1) * 0x9E3779B97F4A7C15ull;
    if (port < 1 || port > 65535 || clients < 1) {
        fprintf(stderr, "soak_client: PORT must be 1 to 65535 and CLIENTS at least 1\n");
        return 2;
    }
    soak.port = (uint16_t)port;

    // One descriptor per client and a few more: take what the hard limit allows.
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < clients + 16) {
        fprintf(stderr, "soak_client: %zu clients need more than the %llu descriptors allowed\n", clients,
                (unsigned long long)limit.rlim_cur);
        return 2;
    }

    soak.epollFd = epoll_create1(EPOLL_CLOEXEC);
    soak.connections.resize(clients);
    for (Connection& c : soak.connections) soak.join(c);

    auto start = Clock::now();
    auto deadline = start + std::chrono::seconds(seconds);
    auto nextCheck = start + std::chrono::seconds(1);
    std::vector<epoll_event> ready(1024);
    while (soak.figures.roundTrips < target && Clock::now() < deadline) {
        int n = epoll_wait(soak.epollFd, ready.data(), (int)ready.size(), 100);
        for (int i = 0; i < n; i++) {
            Connection& c = soak.connections[(size_t)ready[i].data.u64];
            soak.onReady(c, ready[i].events);
        }
        if (Clock::now() >= nextCheck) {
            soak.checkOverdue();
            nextCheck = Clock::now() + std::chrono::seconds(1);
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (Connection& c : soak.connections) {
        if (c.fd >= 0) soak.drop(c, false);
    }

    const Figures& f = soak.figures;
    uint64_t leaves = 0;
    for (uint64_t l : f.leaves) leaves += l;
    bool reached = f.roundTrips >= target;
    printf("clients at once:   %zu (peak %zu)\n", clients, f.peakOpen);
    printf("round trips:       %llu verified (%llu bytes echoed)\n", (unsigned long long)f.roundTrips,
           (unsigned long long)f.bytes);
    printf("joins:             %llu\n", (unsigned long long)f.joins);
    printf("leaves:            %llu (", (unsigned long long)leaves);
    for (int i = 0; i < (int)Leave::COUNT; i++) {
        printf("%s%s %llu", i ? ", " : "", LEAVE_NAMES[i], (unsigned long long)f.leaves[i]);
    }
    printf(")\n");
    printf("duration:          %.1f s (%.0f round trips/s)\n", elapsed, f.roundTrips / elapsed);
    printf("errors:            %llu (mismatches %llu, broken streams %llu, connect failures %llu, timeouts %llu)\n",
           (unsigned long long)f.errors(), (unsigned long long)f.mismatches, (unsigned long long)f.brokenStreams,
           (unsigned long long)f.connectFailures, (unsigned long long)f.timeouts);
    printf("result:            %s\n", reached && f.errors() == 0 ? "PASS" : reached ? "FAIL (errors)" : "FAIL (time)");
    return reached && f.errors() == 0 ? 0 : 1;
}
