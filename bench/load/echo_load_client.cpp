// echo_load_client: drives an echo server on the loopback interface and checks
// every byte it sends back.
//
//   echo_load_client PORT CONNECTIONS ROUND_TRIPS SIZE [THREADS]
//
// Opens CONNECTIONS connections to [::1]:PORT, then on every connection does
// ROUND_TRIPS round trips one after another: send SIZE bytes (a pattern unique
// to the connection and the round trip), receive SIZE bytes, compare them.
// The connections are spread over THREADS threads (default: up to 4), each
// with an epoll loop of its own, so the server and not the client sets the
// pace. Prints one line of figures; exits 0 only when every round trip came
// back complete and identical, 1 otherwise (nothing is retried).
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// No run may take longer than this; an unfinished run fails.
const auto RUN_LIMIT = std::chrono::seconds(300);

struct Connection {
    int fd = -1;
    uint32_t id = 0;
    uint32_t trip = 0;    // round trips finished
    size_t sent = 0;      // bytes of the current round trip sent
    size_t received = 0;  // and received back
    bool wantsOutput = false;
    std::vector<char> payload;
    Clock::time_point started;
};

struct Totals {
    uint64_t completed = 0;
    uint64_t mismatches = 0;
    uint64_t failures = 0;  // connections that ended, failed or ran out of time
    std::vector<uint32_t> latenciesUs;
};

// The bytes of round trip `trip` on connection `id`: different on every trip,
// so that an echo of an earlier trip or of another connection does not match.
void fillPayload(std::vector<char>& payload, uint32_t id, uint32_t trip) {
    uint64_t x = ((uint64_t)id << 32 | trip) * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < payload.size(); i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        payload[i] = (char)x;
    }
}

int connectTo(uint16_t port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    if (fd < 0 || connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void watch(int epollFd, int op, Connection* c) {
    epoll_event e = {};
    e.events = EPOLLIN | (c->wantsOutput ? (uint32_t)EPOLLOUT : 0u);
    e.data.ptr = c;
    epoll_ctl(epollFd, op, c->fd, &e);
}

// Sends what the kernel takes of the current round trip; false on failure.
bool pushOut(int epollFd, Connection* c) {
    while (c->sent < c->payload.size()) {
        ssize_t n = send(c->fd, c->payload.data() + c->sent, c->payload.size() - c->sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c->sent += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    bool wants = c->sent < c->payload.size();
    if (wants != c->wantsOutput) {
        c->wantsOutput = wants;
        watch(epollFd, EPOLL_CTL_MOD, c);
    }
    return true;
}

bool beginTrip(int epollFd, Connection* c) {
    fillPayload(c->payload, c->id, c->trip);
    c->sent = c->received = 0;
    c->started = Clock::now();
    return pushOut(epollFd, c);
}

// Runs every round trip of `connections` on this thread.
void runConnections(std::vector<Connection>& connections, uint32_t trips, Totals& totals, std::atomic<int>& ready,
                    const std::atomic<bool>& go, Clock::time_point deadline) {
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    for (Connection& c : connections) watch(epollFd, EPOLL_CTL_ADD, &c);
    std::vector<char> incoming(1 << 20);
    size_t active = connections.size();
    ready.fetch_add(1);
    while (!go.load()) std::this_thread::yield();

    auto finish = [&](Connection* c, bool failed) {
        if (failed) totals.failures++;
        epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
        active--;
    };
    for (Connection& c : connections) {
        if (!beginTrip(epollFd, &c)) finish(&c, true);
    }
    std::vector<epoll_event> events(256);
    while (active > 0) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        int n = epoll_wait(epollFd, events.data(), (int)events.size(), std::min(left, 1000));
        for (int i = 0; i < n; i++) {
            Connection* c = (Connection*)events[i].data.ptr;
            if (c->trip >= trips) continue;
            if ((events[i].events & EPOLLOUT) && !pushOut(epollFd, c)) {
                finish(c, true);
                continue;
            }
            if (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            size_t want = std::min(incoming.size(), c->payload.size() - c->received);
            ssize_t got = recv(c->fd, incoming.data(), want, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (got <= 0 || (size_t)got > c->sent - c->received) {
                // The stream ended or failed, or more came back than was sent.
                if (got > 0) totals.mismatches++;
                finish(c, true);
                continue;
            }
            if (memcmp(incoming.data(), c->payload.data() + c->received, (size_t)got) != 0) {
                totals.mismatches++;
                finish(c, true);
                continue;
            }
            c->received += (size_t)got;
            if (c->received < c->payload.size()) continue;
            auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->started).count();
            totals.latenciesUs.push_back((uint32_t)took);
            totals.completed++;
            if (++c->trip == trips) {
                finish(c, false);
            } else if (!beginTrip(epollFd, c)) {
                finish(c, true);
            }
        }
    }
    totals.failures += active;  // out of time
    close(epollFd);
}

uint64_t parseCount(const char* text, const char* what) {
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (!*text || *end || value == 0) {
        fprintf(stderr, "echo_load_client: %s must be a positive number, not \"%s\"\n", what, text);
        exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: echo_load_client PORT CONNECTIONS ROUND_TRIPS SIZE [THREADS]\n");
        return 2;
    }
    uint16_t port = (uint16_t)parseCount(argv[1], "PORT");
    size_t connectionCount = parseCount(argv[2], "CONNECTIONS");
    uint32_t trips = (uint32_t)parseCount(argv[3], "ROUND_TRIPS");
    size_t size = parseCount(argv[4], "SIZE");
    size_t threadCount = argc == 6 ? parseCount(argv[5], "THREADS") : std::min<size_t>(connectionCount, 4);
    threadCount = std::min(threadCount, connectionCount);

    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Every connection is open before the clock starts.
    std::vector<std::vector<Connection>> groups(threadCount);
    for (size_t i = 0; i < connectionCount; i++) {
        Connection c;
        c.id = (uint32_t)i;
        c.fd = connectTo(port);
        if (c.fd < 0) {
            fprintf(stderr, "echo_load_client: connection %zu to [::1]:%u failed: %s\n", i, port, strerror(errno));
            return 1;
        }
        c.payload.resize(size);
        groups[i % threadCount].push_back(std::move(c));
    }

    std::vector<Totals> totals(threadCount);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto deadline = Clock::now() + RUN_LIMIT;
    std::vector<std::thread> threads;
    for (size_t t = 0; t < threadCount; t++) {
        threads.emplace_back(runConnections, std::ref(groups[t]), trips, std::ref(totals[t]), std::ref(ready),
                             std::cref(go), deadline);
    }
    while (ready.load() < (int)threadCount) std::this_thread::yield();
    auto start = Clock::now();
    go.store(true);
    for (std::thread& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    Totals all;
    for (Totals& t : totals) {
        all.completed += t.completed;
        all.mismatches += t.mismatches;
        all.failures += t.failures;
        all.latenciesUs.insert(all.latenciesUs.end(), t.latenciesUs.begin(), t.latenciesUs.end());
    }
    for (auto& group : groups) {
        for (Connection& c : group) close(c.fd);
    }
    uint64_t expected = (uint64_t)connectionCount * trips;
    uint32_t p50 = 0, p99 = 0;
    if (!all.latenciesUs.empty()) {
        auto& v = all.latenciesUs;
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        p50 = v[v.size() / 2];
        size_t at99 = std::min(v.size() - 1, (size_t)(v.size() * 0.99));
        std::nth_element(v.begin(), v.begin() + at99, v.end());
        p99 = v[at99];
    }
    // The client's own CPU time: with `threads` threads it is the limit only
    // when this comes near threads x seconds.
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    double cpu =
        usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    printf(
        "connections=%zu round_trips=%u size=%zu completed=%llu expected=%llu mismatches=%llu failures=%llu "
        "seconds=%.4f round_trips_per_second=%.0f p50_us=%u p99_us=%u threads=%zu client_cpu_seconds=%.3f\n",
        connectionCount, trips, size, (unsigned long long)all.completed, (unsigned long long)expected,
        (unsigned long long)all.mismatches, (unsigned long long)all.failures, seconds, all.completed / seconds, p50,
        p99, threadCount, cpu);
    return all.completed == expected && all.mismatches == 0 && all.failures == 0 ? 0 : 1;
}
