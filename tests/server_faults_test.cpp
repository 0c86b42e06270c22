// The epoll server and the socket functions under faults, driven directly: an
// echo loop written against the library in this thread, with misbehaving
// loopback clients, more clients than the list holds, no descriptors left for
// an accept, and a server arena too small for every accept. Whatever happens,
// no client that stays connected loses a byte or gets another's, and the
// server goes on accepting.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault_clients.h"
#include "net_support.h"
#include "orveklib/os.h"
#include "orveklib/os_linux_internal.h"
#include "support.h"

using namespace faults;
using net::destroyServer;
using net::fdOf;
using net::stateOf;

namespace {

// An application's echo loop on the library: accepts everything waiting,
// reads each client until it has nothing more, sends every byte back (keeping
// what the kernel does not take until the client can take it), and hangs up
// clients at the end of their stream (once their echo is out) or on failure.
// As the library asks, a caller retries accepting itself: a connection left
// waiting after a failed accept raises no new event.
struct EchoLoop {
    Server s = {};
    uint16 port = 0;
    TestArena reads{1 << 20};
    std::map<SocketHandle*, std::string> pending;
    std::set<SocketHandle*> ending;  // end of stream seen; hung up once the echo is out
    int accepted = 0, refused = 0, failedAccepts = 0, hangups = 0;
    int lastAcceptError = 0;
    bool retryAccept = false;  // an accept failed for want of something a hang-up frees

    EchoLoop() = default;
    EchoLoop(const EchoLoop&) = delete;
    EchoLoop& operator=(const EchoLoop&) = delete;
    ~EchoLoop() { destroyServer(&s); }

    void start(int32 clients, int32 maxEvents, int64 memory) {
        port = net::listenOnFreePort(&s, clients, maxEvents, memory);
        ASSERT_TRUE(s.listening);
    }

    Socket* find(SocketHandle* handle) {
        for (size_t i = 0; i < s.clients.length; i++) {
            if (s.clients.data[i].handle == handle) return &s.clients.data[i];
        }
        return nullptr;
    }

    void acceptAll() {
        for (int i = 0; i < 100000; i++) {
            bool full = s.clients.length == s.clients.capacity;
            size_t listed = s.clients.length;
            errno = 0;
            Socket* client = serverAccept(&s);
            ASSERT_NE(client, nullptr);
            if (client->handle) {
                EXPECT_EQ(s.clients.length, listed + 1);
                EXPECT_EQ(client, &s.clients.data[listed]);
                EXPECT_FALSE(client->closed);
                accepted++;
                continue;
            }
            EXPECT_EQ(s.clients.length, listed);  // nothing listed for a null handle
            if (errno == 0 && full) {
                refused++;  // accepted and closed at once: the list is full
                continue;
            }
            retryAccept = errno != EAGAIN;
            if (retryAccept) {
                failedAccepts++;
                lastAcceptError = errno;
            }
            return;
        }
    }

    void hangup(SocketHandle* handle) {
        Socket* client = find(handle);
        ASSERT_NE(client, nullptr);
        Socket copy = *client;  // the slot is reused by the hang-up
        size_t listed = s.clients.length;
        EXPECT_TRUE(serverHangupClient(&s, client));
        EXPECT_EQ(s.clients.length, listed - 1);
        socketClose(&copy);
        pending.erase(handle);
        ending.erase(handle);
        hangups++;
        if (retryAccept) acceptAll();
    }

    // Sends what is pending for `handle`; hangs up on failure, and at the end
    // of a stream once everything is out.
    void flush(SocketHandle* handle) {
        std::string& out = pending[handle];
        while (!out.empty()) {
            Socket* client = find(handle);
            int64 sent = socketWriteStr(client, string{out.data(), out.size()});
            if (sent > 0) {
                out.erase(0, (size_t)sent);
                continue;
            }
            if (sent == -1 && (errno == EAGAIN || errno == EINTR)) {
                EXPECT_FALSE(client->closed);  // a full send buffer is no failure
                return;
            }
            EXPECT_TRUE(client->closed);
            return hangup(handle);
        }
        if (ending.count(handle)) hangup(handle);
    }

    void serve(Socket* client) {
        SocketHandle* handle = client->handle;
        for (int i = 0; i < 100000; i++) {
            Arena* arena = reads.arena;
            arena->head = 0;
            errno = 0;
            StringResult r = socketReadStr(arena, find(handle));
            if (r.valid) {
                pending[handle].append(r.result.str, r.result.length);
                flush(handle);
                if (!find(handle)) return;
                continue;
            }
            EXPECT_EQ(arena->head, 0u);  // a read that got nothing leaves the arena as it was
            if (errno == EAGAIN) return;
            if (errno != 0) return hangup(handle);  // failed (reset): the echo has nowhere to go
            ending.insert(handle);                  // end of stream
            return flush(handle);
        }
    }

    void handle(ServerEvent* event) {
        ASSERT_NE(event, nullptr);
        if (event->type == ServerEventType_AcceptClient) return acceptAll();
        if (event->type != ServerEventType_ClientMessage) return;
        int32 id = event->tClientMessage.clientId;
        ASSERT_GE(id, 0);
        ASSERT_LT((size_t)id, s.clients.length);
        ASSERT_EQ(event->tClientMessage.client, &s.clients.data[id]);
        serve(event->tClientMessage.client);
    }

    // Waits up to `waitMs` for the server to have work, then does all of it
    // that needs no waiting: queued and ready events, and pending output the
    // kernel now takes.
    void pump(int waitMs) {
        EPollServerEvents* state = stateOf(&s);
        if (state->uring) {
            pumpRing(waitMs);
            return;
        }
        std::vector<pollfd> set = {pollfd{state->epollFd, POLLIN, 0}};
        std::vector<SocketHandle*> writers;
        for (auto& [handle, out] : pending) {
            if (out.empty()) continue;
            set.push_back(pollfd{fdOf(handle), POLLOUT, 0});
            writers.push_back(handle);
        }
        if (state->userEvents.length == 0 && poll(set.data(), set.size(), waitMs) <= 0) return;
        for (size_t i = 0; i < writers.size(); i++) {
            if (set[i + 1].revents && find(writers[i])) flush(writers[i]);
        }
        for (int i = 0; i < 100000; i++) {
            if (state->userEvents.length == 0 && !net::waitFor(state->epollFd, POLLIN, 0)) break;
            handle(serverGetNextEvent(&s));
        }
    }

    // pump on io_uring: its ring is told what to do only by a wait, so the
    // wait is the library's own (writers with pending output are retried
    // every millisecond meanwhile). True when anything happened.
    bool pumpRing(int waitMs) {
        bool writing = false;
        for (auto& [handle, out] : pending) writing = writing || !out.empty();
        std::vector<SocketHandle*> writers;
        for (auto& [handle, out] : pending) {
            if (!out.empty()) writers.push_back(handle);
        }
        for (SocketHandle* handle : writers) {
            if (find(handle)) flush(handle);
        }
        ServerEvent* event = serverGetNextEventTimeout(&s, writing && waitMs > 1 ? 1 : waitMs);
        bool any = event->type != ServerEventType_None;
        for (int i = 0; i < 100000 && event->type != ServerEventType_None; i++) {
            handle(event);
            event = serverGetNextEventTimeout(&s, 0);
        }
        return any;
    }

    // Pumps until nothing happens for `quietMs`, at most `maxMs`.
    void settle(int quietMs = 50, int maxMs = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(maxMs);
        if (stateOf(&s)->uring) {
            while (msLeft(deadline) > 0 && pumpRing(quietMs)) {}
            return;
        }
        while (msLeft(deadline) > 0) {
            EPollServerEvents* state = stateOf(&s);
            bool work = state->userEvents.length > 0 || net::waitFor(state->epollFd, POLLIN, quietMs);
            if (!work) return;
            pump(0);
        }
    }

    std::function<void(int)> server() {
        return [this](int waitMs) { pump(waitMs); };
    }

    // The listed clients have distinct, real descriptors, all still open.
    void expectSaneList() {
        std::set<SocketHandle*> seen;
        for (size_t i = 0; i < s.clients.length; i++) {
            SocketHandle* h = s.clients.data[i].handle;
            EXPECT_NE(h, nullptr);
            EXPECT_TRUE(seen.insert(h).second);
            EXPECT_NE(fcntl(fdOf(h), F_GETFD), -1);
        }
    }
};

const std::vector<Mix> EVERY_SCRIPT = {
    {Script::Converse, 4, 150000},
    {Script::OneByte, 2, 200},
    {Script::Flood, 1, 8 << 20},
    {Script::HalfClose, 2, 300000},
    {Script::FloodHalfClose, 1, 6 << 20},
    {Script::Reset, 3, 300000},
    {Script::Silent, 2, 5000},
    {Script::ConnectClose, 2, 0},
    {Script::Converse, 2, 1},
};

// Every script at once, for several rounds on one server: with several
// events per wait, hang-ups land while events of other clients are queued.
TEST(ServerFaults, MisbehavingClientsLeaveTheOthersWhole) {
    for (int32 maxEvents : {1, 64}) {
        SCOPED_TRACE(maxEvents);
        EchoLoop loop;
        loop.start(64, maxEvents, 1 << 20);
        int connected = 0;
        for (unsigned round = 0; round < 3; round++) {
            SCOPED_TRACE(round);
            std::vector<Client> clients = connectMix(loop.port, EVERY_SCRIPT, 100 * round + 1);
            connected += (int)clients.size();
            drive(clients, 60, loop.server());
            loop.settle();
            for (size_t i = 0; i < clients.size(); i++) {
                EXPECT_TRUE(clients[i].verified()) << i << ": " << scriptName(clients[i].script) << ", "
                                                   << clients[i].got.size() << " of " << clients[i].data.size();
            }
            // Every client left, so every one was hung up, and nothing stays listed.
            EXPECT_EQ(loop.s.clients.length, 0u);
            EXPECT_EQ(loop.hangups, connected);
            EXPECT_TRUE(loop.pending.empty());
        }
        EXPECT_EQ(loop.accepted, connected);
        EXPECT_EQ(loop.refused + loop.failedAccepts, 0);
        EXPECT_TRUE(freshClientEchoedWhole(loop.port, 1000, 77, 10, loop.server()));
    }
}

// Beyond the list's capacity every connection is accepted and closed at once,
// wave after wave, while the listed clients' traffic goes on.
TEST(ServerFaults, ConnectionsBeyondTheListAreClosedAndTheListedOnesServed) {
    EchoLoop loop;
    loop.start(3, 16, 1 << 20);
    std::vector<Client> listed = connectIdle(loop.port, 3);
    loop.settle();
    ASSERT_EQ(loop.s.clients.length, 3u);
    // The backlog is the capacity, 3: four connections fit in the kernel's queue at once.
    for (unsigned wave = 0; wave < 5; wave++) {
        SCOPED_TRACE(wave);
        newConversation(listed, 200000, 10 * wave + 1);
        std::vector<Client> all = listed;
        std::vector<Client> extra = connectMix(loop.port, {{Script::Converse, 4, 20000}}, 10 * wave + 5);
        all.insert(all.end(), extra.begin(), extra.end());
        drive(all, 20, loop.server());
        for (size_t i = 0; i < all.size(); i++) {
            if (i < 3) {
                EXPECT_TRUE(all[i].verified()) << i;
                continue;
            }
            EXPECT_TRUE(all[i].ended || all[i].broken) << i << ": an extra connection was served";
            EXPECT_EQ(all[i].got, "") << i;
        }
        std::copy(all.begin(), all.begin() + 3, listed.begin());
        EXPECT_EQ(loop.s.clients.length, 3u);
        loop.expectSaneList();
    }
    EXPECT_EQ(loop.refused, 20);
    // One listed client leaves: the next connection takes its place.
    close(listed[0].fd);
    listed.erase(listed.begin());
    loop.settle();
    EXPECT_EQ(loop.s.clients.length, 2u);
    EXPECT_TRUE(freshClientEchoedWhole(loop.port, 5000, 99, 10, loop.server()));
    closeAll(listed);
}

// Lowers the soft descriptor limit for as long as it lives.
struct DescriptorLimit {
    rlimit saved = {};
    explicit DescriptorLimit(rlim_t soft) {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
};

// The descriptor the next open would get: below it every descriptor is in use.
int lowestFreeDescriptor() {
    int fd = fcntl(0, F_DUPFD, 0);
    if (fd >= 0) close(fd);
    return fd;
}

// With the limit at the lowest free descriptor, every accept fails with EMFILE:
// the connection stays waiting and nothing is listed or registered. The
// listed clients go on being served, and once descriptors are free (the
// limit raised again, or listed clients gone) the waiting connections are
// accepted and served, and new ones raise their event as before.
TEST(ServerFaults, WithoutDescriptorsTheServerKeepsItsClientsAndAcceptsOnceSomeAreFree) {
    SKIP_ON_IO_URING(
        "the multishot accept takes the waiting connections before the limit is lowered "
        "(EchoFaultsTest.OutOfDescriptors* covers the limit on io_uring)");
    for (bool byHangup : {false, true}) {
        SCOPED_TRACE(byHangup ? "listed clients leave" : "the limit is raised again");
        EchoLoop loop;
        loop.start(16, 8, 1 << 20);
        std::vector<Client> listed = connectIdle(loop.port, 3);
        loop.settle();
        ASSERT_EQ(loop.s.clients.length, 3u);
        // Connected, but not yet accepted: this process has no descriptor to spare after this.
        std::vector<Client> waiting = connectIdle(loop.port, 2);
        {
            DescriptorLimit limit((rlim_t)lowestFreeDescriptor());
            loop.settle();
            EXPECT_EQ(loop.failedAccepts, 1);
            EXPECT_EQ(loop.lastAcceptError, EMFILE);
            EXPECT_EQ(loop.s.clients.length, 3u);
            loop.expectSaneList();
            for (int round = 0; round < 3; round++) {
                newConversation(listed, 100000, 10 * round + 1);
                drive(listed, 10, loop.server());
                for (const Client& c : listed) EXPECT_TRUE(c.verified()) << round;
            }
            // Nothing is accepted behind the caller's back, and nothing was lost.
            EXPECT_EQ(loop.accepted, 3);
            if (byHangup) {
                // One client leaves: its descriptor and this process's end of it are free again.
                close(listed[0].fd);
                listed.erase(listed.begin());
                loop.settle();
            }
        }
        // The edge was spent on the failed accept: the caller retries on its own.
        if (!byHangup) loop.acceptAll();
        EXPECT_EQ(loop.accepted, 5);
        loop.expectSaneList();
        std::vector<Client> everyone = listed;
        everyone.insert(everyone.end(), waiting.begin(), waiting.end());
        newConversation(everyone, 50000, 300);
        drive(everyone, 10, loop.server());
        for (size_t i = 0; i < everyone.size(); i++) EXPECT_TRUE(everyone[i].verified()) << i;
        EXPECT_TRUE(freshClientEchoedWhole(loop.port, 1000, 400, 10, loop.server()));
        closeAll(everyone);
    }
}

// A server arena with room for only two client addresses: later clients are
// listed without an address and served all the same; with the list full as
// well, the refusal still hands back a record (from the arena while it has
// room for one, else a fixed one). Nothing is written past the arena's end.
TEST(ServerFaults, AServerArenaTooSmallForEveryAcceptStillServesAndStaysInside) {
    const int32 capacity = 6;
    Server probe = net::testServerInit(ServerInitInfo{(int16)net::freePort(), capacity, 1 << 20, 8});
    ASSERT_NE(probe.arena, nullptr);
    size_t initial = probe.arena->head;
    destroyServer(&probe);

    // Left over after two address records: none for a third, and none or one Socket record.
    for (size_t slack : {(size_t)3, (size_t)27}) {
        SCOPED_TRACE(slack);
        EchoLoop loop;
        loop.start(capacity, 8, (int64)(initial + 2 * sizeof(sockaddr_in6) + slack));
        ASSERT_EQ(loop.s.arena->head, initial);
        std::vector<Client> listed = connectIdle(loop.port, capacity);
        loop.settle();
        ASSERT_EQ(loop.s.clients.length, (size_t)capacity);
        for (size_t i = 0; i < (size_t)capacity; i++) {
            const sockaddr_in6* address = (const sockaddr_in6*)loop.s.clients.data[i].address;
            if (i >= 2) {
                EXPECT_EQ(address, nullptr) << i;
                continue;
            }
            ASSERT_NE(address, nullptr);
            EXPECT_EQ(address->sin6_family, AF_INET6);
            EXPECT_EQ(memcmp(&address->sin6_addr, &in6addr_loopback, sizeof(in6_addr)), 0);
        }
        for (unsigned wave = 0; wave < 3; wave++) {
            newConversation(listed, 100000, 10 * wave + 1);
            std::vector<Client> all = listed;
            std::vector<Client> extra = connectMix(loop.port, {{Script::Converse, 3, 1000}}, 10 * wave + 7);
            all.insert(all.end(), extra.begin(), extra.end());
            drive(all, 20, loop.server());
            for (size_t i = 0; i < all.size(); i++) {
                if (i < (size_t)capacity) {
                    EXPECT_TRUE(all[i].verified()) << i;
                } else {
                    EXPECT_TRUE(all[i].ended || all[i].broken) << i;
                    EXPECT_EQ(all[i].got, "") << i;
                }
            }
            std::copy(all.begin(), all.begin() + capacity, listed.begin());
        }
        EXPECT_EQ(loop.refused, 9);
        Arena* arena = loop.s.arena;
        EXPECT_LE(arena->head, arena->capacity);
        // The rest of the arena's last page, past its end, is as the mapping made it.
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        byte* mappingEnd = (byte*)arena + (sizeof(Arena) + arena->capacity + page - 1) / page * page;
        for (byte* p = arena->memory + arena->capacity; p < mappingEnd; p++) ASSERT_EQ(*p, 0);
        // A client leaves; the next one is listed without an address and served.
        close(listed[0].fd);
        listed.erase(listed.begin());
        loop.settle();
        EXPECT_TRUE(freshClientEchoedWhole(loop.port, 20000, 500, 10, loop.server()));
        closeAll(listed);
    }
}

// A readiness watcher or listening socket the system refuses (here: no
// descriptor for it) gives the refused configuration's result, with the
// failed call's errno, and keeps nothing open.
TEST(ServerFaults, ServerInitReportsARefusedWatcherOrSocket) {
    struct Case {
        const char* name;
        int freeDescriptors;
    };
    const Case cases[] = {{"no descriptor for the watcher", 0}, {"none for the listening socket", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16 port = net::freePort();
        size_t descriptors = net::openDescriptorCount();
        Server s = {};
        int error = 0;
        {
            DescriptorLimit limit((rlim_t)(lowestFreeDescriptor() + c.freeDescriptors));
            errno = 0;
            s = net::testServerInit(ServerInitInfo{(int16)port, 4, 1 << 20, 4});
            error = errno;
        }
        EXPECT_EQ(error, EMFILE);
        EXPECT_EQ(s.events, nullptr);
        EXPECT_EQ(s.arena, nullptr);
        EXPECT_EQ(net::openDescriptorCount(), descriptors);
        serverListen(&s);
        EXPECT_FALSE(s.listening);
        EXPECT_EQ(net::connectLoopback(port), -1);
    }
}

// serverAcceptAll takes the whole queue in one call: up to a full list (the
// rest wait for a place), and, with no descriptor free, by accepting and
// closing each waiting connection on the reserve descriptor, so that none is
// stranded. Afterwards the reserve is back and a new connection is taken.
TEST(ServerFaults, AcceptAllTakesTheWholeQueue) {
    struct Case {
        const char* name;
        int32 capacity;
        int queued;
        bool noDescriptors;
        uint32 accepted;  // by the first call
        int ended;        // peers whose connection the server closed
    };
    const Case cases[] = {
        {"room for all", 8, 5, false, 5, 0},
        {"a full list", 3, 4, false, 3, 0},  // the backlog (3) queues 4
        {"no descriptor free", 8, 3, true, 0, 3},
        {"a thousand waiting", 1024, 1000, false, 1000, 0},
        {"a thousand waiting, no descriptor free", 1024, 1000, true, 0, 1000},
    };
    // The thousand rows hold two descriptors per connection at most.
    rlimit limit = {};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 2200 && limit.rlim_max >= 2200) {
        limit.rlim_cur = 2200;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.queued > 100 && limit.rlim_cur < 2200) {
            printf("%s: not run, the descriptor limit (%llu) cannot hold a thousand connections\n", c.name,
                   (unsigned long long)limit.rlim_cur);
            continue;
        }
        Server s = {};
        uint16 port = net::listenOnFreePort(&s, c.capacity, 8, 1 << 20);
        ASSERT_NE(port, 0);
        EXPECT_EQ(serverAcceptAll(&s), 0u);  // nothing waits: sets the reserve aside
        EXPECT_EQ(errno, EAGAIN);
        std::vector<int> peers;
        for (int i = 0; i < c.queued; i++) peers.push_back(net::connectLoopback(port));
        ASSERT_TRUE(net::waitAcceptable(&s));
        uint32 accepted = 0;
        if (c.noDescriptors) {
            DescriptorLimit limit((rlim_t)lowestFreeDescriptor());
            accepted = serverAcceptAll(&s);
        } else {
            accepted = serverAcceptAll(&s);
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(s.clients.length, (size_t)c.accepted);
        // A closed connection's end of stream arrives at once on loopback; one
        // short wait covers them all.
        usleep(100000);
        int ended = 0;
        for (int fd : peers) {
            char byte;
            if (recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ended++;
        }
        EXPECT_EQ(ended, c.ended);
        // A place freed in a full list takes the next waiting connection; a
        // fresh connection is accepted in every case.
        if (s.clients.length == (size_t)c.capacity) {
            Socket gone = s.clients.data[0];
            ASSERT_TRUE(serverHangupClient(&s, &s.clients.data[0]));
            socketClose(&gone);
            EXPECT_EQ(serverAcceptAll(&s), 1u);
        }
        size_t listed = s.clients.length;
        if (listed < (size_t)c.capacity) {
            peers.push_back(net::connectLoopback(port));
            ASSERT_TRUE(net::waitAcceptable(&s));
            EXPECT_EQ(serverAcceptAll(&s), 1u);
        }
        // The reserve is one descriptor of the server, closed with it.
        int reserve = stateOf(&s)->spareFd - 1;
        EXPECT_NE(fcntl(reserve, F_GETFD), -1);
        destroyServer(&s);
        EXPECT_EQ(fcntl(reserve, F_GETFD), -1);
        for (int fd : peers) close(fd);
    }
}

// The calls that take a client do nothing for a null one and say so.
TEST(ServerFaults, ANullClientIsRefusedByEveryClientCall) {
    Server s = {};
    ASSERT_NE(net::listenOnFreePort(&s, 2, 4, 1 << 20), 0);
    EXPECT_FALSE(serverHangupClient(&s, nullptr));
    EXPECT_FALSE(serverRequeueClient(&s, nullptr));
    EXPECT_FALSE(serverWatchWritable(&s, nullptr, true));
    destroyServer(&s);
}

}  // namespace
