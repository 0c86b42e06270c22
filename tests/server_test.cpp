// The epoll TCP server over real loopback connections: configuration, accept,
// the order and contents of delivered events, hang-ups and what they do to the
// events still queued, and configurations that cannot be served.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "net_support.h"
#include "orveklib/os.h"
#include "orveklib/os_linux_internal.h"
#include "support.h"

using namespace net;

namespace {

// A listening server on a free port, with peers connected from plain sockets.
// Everything is released when it goes out of scope.
struct Harness {
    Server s = {};
    uint16 port = 0;
    std::vector<int> peers;

    Harness() = default;
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
    ~Harness() {
        destroyServer(&s);
        for (int fd : peers) close(fd);
    }

    void start(int32 clients, int32 maxEvents, int64 memory = 1 << 20) {
        port = listenOnFreePort(&s, clients, maxEvents, memory);
        ASSERT_TRUE(s.listening);
    }

    // Listens on a port the system picks (port 0).
    void startOnAnyPort(int32 clients, int32 maxEvents, bool reusePort = false) {
        destroyServer(&s);
        s = testServerInit(ServerInitInfo{0, clients, 1 << 20, maxEvents, reusePort});
        serverListen(&s);
        ASSERT_TRUE(s.listening);
        port = serverBoundPort(&s);
        ASSERT_NE(port, 0);
    }
    int listenFd() { return fdOf(s.handle); }

    int connectPeer() {
        int fd = connectLoopback(port);
        if (fd >= 0) peers.push_back(fd);
        return fd;
    }

    // The next event; a wait that would never end is cut off as a failed one.
    ServerEvent* next() {
        WaitGuard guard(5000);
        return serverGetNextEvent(&s);
    }

    // The next event within `ms` milliseconds (None when nothing came).
    ServerEvent* within(int ms) {
        WaitGuard guard(ms + 5000);
        return serverGetNextEventTimeout(&s, ms);
    }

    // The events that come until `quietMs` pass without one, as (type, id, handle).
    std::vector<std::tuple<ServerEventType, int32, SocketHandle*>> drain(int quietMs = 50) {
        std::vector<std::tuple<ServerEventType, int32, SocketHandle*>> got;
        for (int i = 0; i < 100; i++) {
            ServerEvent* event = within(quietMs);
            if (event->type == ServerEventType_None) break;
            Socket* client = event->tClientMessage.client;
            got.emplace_back(event->type, event->tClientMessage.clientId, client ? client->handle : nullptr);
        }
        return got;
    }

    // Connects a peer and takes it through the accept event; returns the peer.
    int acceptPeer() {
        int peer = connectPeer();
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(waitAcceptable(&s));
        EXPECT_EQ(next()->type, ServerEventType_AcceptClient);
        size_t before = s.clients.length;
        Socket* client = serverAccept(&s);
        EXPECT_NE(client->handle, nullptr);
        EXPECT_EQ(s.clients.length, before + 1);
        EXPECT_EQ(client, &s.clients.data[before]);
        return peer;
    }

    // Sends one byte from `peer` and waits until listed client `id` can read it,
    // so that readiness reports come in the order the test makes them.
    void input(int peer, size_t id, char byteValue) {
        ASSERT_EQ(send(peer, &byteValue, 1, MSG_NOSIGNAL), 1);
        ASSERT_TRUE(waitReadable(fdOf(s.clients.data[id].handle)));
    }
};

struct ServerTest : ::testing::Test, Harness {};

void expectMessage(ServerEvent* event, Server* s, int32 id) {
    ASSERT_EQ(event->type, ServerEventType_ClientMessage);
    EXPECT_EQ(event->tClientMessage.clientId, id);
    EXPECT_EQ(event->tClientMessage.client, &s->clients.data[id]);
}

TEST_F(ServerTest, ServerInitFillsTheRecordAndTheArena) {
    start(3, 5);
    const sockaddr_in6* address = (const sockaddr_in6*)s.address;
    EXPECT_EQ(address->sin6_family, AF_INET6);
    EXPECT_EQ(address->sin6_port, htons(port));
    EXPECT_EQ(memcmp(&address->sin6_addr, &in6addr_any, sizeof(in6_addr)), 0);
    EXPECT_EQ(portOf(listenFd()), port);
    EXPECT_NE(fcntl(listenFd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(s.clients.length, 0u);
    EXPECT_EQ(s.clients.capacity, 3u);
    EPollServerEvents* state = stateOf(&s);
    EXPECT_EQ((void*)state, (void*)s.arena->memory);
    EXPECT_EQ(state->maxEvents, 5);
    EXPECT_EQ(state->userEvents.capacity, 5u);
    EXPECT_EQ(state->userEvents.length, 0u);
    EXPECT_FALSE(state->err);
    // Every allocation in the server's own arena, nothing beyond the five.
    byte* end = s.arena->memory + s.arena->head;
    EXPECT_EQ((byte*)(s.clients.data + 3), end);
    EXPECT_LT((byte*)state->events, (byte*)state->userEvents.data);
    EXPECT_LT((byte*)state->userEvents.data, (byte*)s.address);
}

// Reports for the listening socket, then client 0, then client 2, in one wait:
// handed out last report first; the call after the last one waits anew.
TEST_F(ServerTest, TheEventsOfOneWaitComeOutLastReportFirst) {
    SKIP_ON_IO_URING("the order of one wait's reports (io_uring hands completions out in their order)");
    start(4, 8);
    int a = acceptPeer();
    acceptPeer();
    int c = acceptPeer();
    connectPeer();
    ASSERT_TRUE(waitAcceptable(&s));
    input(a, 0, 'a');
    input(c, 2, 'c');

    EPollServerEvents* state = stateOf(&s);
    ServerEvent* first = next();
    EXPECT_EQ(state->numEvents, 3);
    expectMessage(first, &s, 2);
    EXPECT_EQ(state->userEvents.length, 2u);
    expectMessage(next(), &s, 0);
    EXPECT_EQ(next()->type, ServerEventType_AcceptClient);
    EXPECT_EQ(state->userEvents.length, 0u);

    input(a, 0, 'A');
    expectMessage(next(), &s, 0);
    EXPECT_EQ(state->numEvents, 1);
    // The event's client is the connection with the input.
    TestArena arena(1 << 20);
    StringResult got = socketReadStr(arena.arena, &s.clients.data[0]);
    ASSERT_TRUE(got.valid);
    EXPECT_EQ(str(got.result), "aA");
}

TEST_F(ServerTest, WithOneEventPerWaitEveryCallWaits) {
    start(4, 1);
    int a = acceptPeer();
    int b = acceptPeer();
    connectPeer();
    ASSERT_TRUE(waitAcceptable(&s));
    input(a, 0, 'a');
    input(b, 1, 'b');
    // Each wait collects the oldest report, so they come out in readiness order.
    EXPECT_EQ(next()->type, ServerEventType_AcceptClient);
    EXPECT_EQ(stateOf(&s)->numEvents, 1);
    expectMessage(next(), &s, 0);
    EXPECT_EQ(stateOf(&s)->numEvents, 1);
    expectMessage(next(), &s, 1);
    EXPECT_EQ(stateOf(&s)->numEvents, 1);
}

TEST_F(ServerTest, InputOnADescriptorNoListedClientHasIsNone) {
    start(2, 4);
    int a = acceptPeer();
    s.clients.length = 0;  // still registered, no longer listed
    ASSERT_EQ(send(a, "x", 1, MSG_NOSIGNAL), 1);
    ServerEvent* event = next();
    EXPECT_EQ(event->type, ServerEventType_None);
    EXPECT_EQ(event->tClientMessage.clientId, 0);
    EXPECT_EQ(event->tClientMessage.client, nullptr);
    s.clients.length = 1;
}

TEST_F(ServerTest, AFailedWaitDeliversNoneAndTheNextCallWaitsAgain) {
    start(2, 4);
    int a = acceptPeer();
    ServerEvent* event;
    {
        WaitGuard interrupt(50);  // nothing is ready: the signal ends the wait
        event = serverGetNextEvent(&s);
    }
    EXPECT_EQ(event->type, ServerEventType_None);
    EXPECT_TRUE(stateOf(&s)->err);
    EXPECT_EQ(stateOf(&s)->numEvents, 0);
    EXPECT_EQ(stateOf(&s)->userEvents.length, 0u);
    input(a, 0, 'a');
    expectMessage(next(), &s, 0);
}

TEST_F(ServerTest, HangingUpTheMiddleOfThreeKeepsTheOthersInOrder) {
    start(3, 4);
    acceptPeer();
    acceptPeer();
    acceptPeer();
    Socket a = s.clients.data[0], b = s.clients.data[1], c = s.clients.data[2];

    EXPECT_TRUE(serverHangupClient(&s, &s.clients.data[1]));
    ASSERT_EQ(s.clients.length, 2u);
    EXPECT_EQ(s.clients.data[0].handle, a.handle);
    EXPECT_EQ(s.clients.data[1].handle, c.handle);
    // The same handle again: the epoll instance no longer holds it.
    EXPECT_FALSE(serverHangupClient(&s, &b));
    EXPECT_EQ(s.clients.length, 2u);
    socketClose(&b);

    // A client whose descriptor is already closed cannot be taken off: it stays.
    socketClose(&s.clients.data[1]);
    EXPECT_FALSE(serverHangupClient(&s, &s.clients.data[1]));
    EXPECT_EQ(s.clients.length, 2u);
    s.clients.length = 1;  // keep the teardown from closing it twice
}

// Three clients report input in the order 2, 1, 0, so client 0's event comes
// first and the other two stay queued while one client is hung up.
TEST(ServerQueue, AHangupAdjustsTheEventsStillQueued) {
    SKIP_ON_IO_URING("the order of one wait's reports");
    struct Case {
        int removed;
        ServerEventType slot1;  // expected next: the event queued for client 1
        int32 slot1Id;
        ServerEventType slot0;  // then the one queued for client 2
        int32 slot0Id;
    };
    const Case cases[] = {
        {1, ServerEventType_None, 0, ServerEventType_ClientMessage, 1},
        {0, ServerEventType_ClientMessage, 0, ServerEventType_ClientMessage, 1},
        {2, ServerEventType_ClientMessage, 1, ServerEventType_None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed);
        Harness f;
        f.start(3, 8);
        int peers[3];
        for (int& peer : peers) peer = f.acceptPeer();
        SocketHandle* handles[3];
        for (int i = 0; i < 3; i++) handles[i] = f.s.clients.data[i].handle;
        f.input(peers[2], 2, '2');
        f.input(peers[1], 1, '1');
        f.input(peers[0], 0, '0');
        expectMessage(f.next(), &f.s, 0);
        ASSERT_EQ(stateOf(&f.s)->userEvents.length, 2u);

        Socket gone = f.s.clients.data[c.removed];
        ASSERT_TRUE(serverHangupClient(&f.s, &f.s.clients.data[c.removed]));
        socketClose(&gone);

        ServerEvent* e1 = f.next();
        EXPECT_EQ(e1->type, c.slot1);
        ServerEvent* e0 = f.next();
        EXPECT_EQ(e0->type, c.slot0);
        for (auto [event, id, from] : {std::tuple{e1, c.slot1Id, 1}, std::tuple{e0, c.slot0Id, 2}}) {
            if (event->type == ServerEventType_None) {
                EXPECT_EQ(event->tClientMessage.client, nullptr);
                continue;
            }
            // It names the entry that now holds the client that had the input.
            expectMessage(event, &f.s, id);
            EXPECT_EQ(event->tClientMessage.client->handle, handles[from]);
            char got = 0;
            EXPECT_EQ(socketRead(event->tClientMessage.client, &got, 1), 1);
            EXPECT_EQ(got, (char)('0' + from));
        }
    }
}

// The int16 carries the port's 16 bits; Server.port keeps the sign-widened
// value. Returns false (nothing checked) when the port cannot be listened on.
bool listensAndAccepts(uint16 port) {
    Server s = testServerInit(ServerInitInfo{(int16)port, 2, 1 << 20, 4});
    serverListen(&s);
    if (!s.listening) {
        destroyServer(&s);
        return false;
    }
    EXPECT_EQ(s.port, (uint32)(int32)(int16)port);
    EXPECT_EQ(portOf(fdOf(s.handle)), port);
    EXPECT_EQ(serverBoundPort(&s), port);
    int peer = connectLoopback(port);
    EXPECT_GE(peer, 0);
    {
        WaitGuard guard(5000);
        EXPECT_EQ(serverGetNextEvent(&s)->type, ServerEventType_AcceptClient);
    }
    close(peer);
    destroyServer(&s);
    return true;
}

TEST(ServerPort, APortAbove32767IsGivenAsItsNegativeInt16) {
    EXPECT_EQ((uint32)(int32)(int16)40000, 4294941760u);
    if (!listensAndAccepts(40000)) GTEST_SKIP() << "port 40000 is taken on this machine";
}

TEST(ServerPort, PortsBelow32768ListenAsGiven) {
    std::vector<uint16> ports = {freePort()};
    for (uint16 candidate = 20000; candidate < 20200; candidate++) {
        int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 address = loopback(candidate);
        address.sin6_addr = in6addr_any;
        bool free = bind(probe, (sockaddr*)&address, sizeof address) == 0;
        close(probe);
        if (free) {
            ports.push_back(candidate);
            break;
        }
    }
    for (uint16 port : ports) {
        SCOPED_TRACE(port);
        EXPECT_TRUE(listensAndAccepts(port));
    }
}

// Every accept pushes one address record; a full list pushes a Socket record
// too, after up to 4 bytes that align it.
TEST_F(ServerTest, EachAcceptGrowsTheArenaByAnAddressRecord) {
    start(2, 4);
    for (int i = 0; i < 3; i++) {
        connectPeer();
        ASSERT_TRUE(waitAcceptable(&s));
        size_t before = s.arena->head;
        Socket* client = serverAccept(&s);
        size_t grown = s.arena->head - before;
        if (i < 2) {
            EXPECT_EQ(grown, sizeof(sockaddr_in6));
            EXPECT_EQ((void*)client->address, (void*)(s.arena->memory + before));
            EXPECT_EQ(((const sockaddr_in6*)client->address)->sin6_family, AF_INET6);
        } else {
            size_t top = (size_t)(uintptr_t)(s.arena->memory + before + sizeof(sockaddr_in6));
            size_t padding = (8 - top % 8) % 8;
            EXPECT_LE(padding, 4u);
            EXPECT_EQ(grown, sizeof(sockaddr_in6) + padding + sizeof(Socket));
            EXPECT_EQ((byte*)client, s.arena->memory + s.arena->head - sizeof(Socket));
        }
    }
    // Nothing waiting: the record is still pushed, nothing is listed.
    size_t before = s.arena->head;
    size_t listed = s.clients.length;
    Socket* none = serverAccept(&s);
    EXPECT_EQ(none->handle, nullptr);
    EXPECT_EQ(s.arena->head - before, sizeof(sockaddr_in6));
    EXPECT_EQ(s.clients.length, listed);
}

TEST_F(ServerTest, AnAcceptWithNothingWaitingListsAndRegistersNothing) {
    start(2, 4);
    Socket* none = serverAccept(&s);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->handle, nullptr);
    EXPECT_EQ(none->address, nullptr);
    EXPECT_FALSE(none->closed);
    EXPECT_EQ(s.clients.length, 0u);
    // The listening socket still raises its event for the next connection.
    connectPeer();
    EXPECT_EQ(next()->type, ServerEventType_AcceptClient);
}

// With the list full (capacity 0 or 1) the connection is accepted and closed
// at once; the caller gets a zero-filled record.
TEST(ServerFullList, AConnectionBeyondTheListIsClosedAtOnce) {
    for (int32 capacity : {0, 1}) {
        SCOPED_TRACE(capacity);
        Harness f;
        f.start(capacity, 4);
        if (capacity == 1) f.acceptPeer();
        int peer = f.connectPeer();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(f.next()->type, ServerEventType_AcceptClient);
        // io_uring's multishot accept has taken the connection already.
        size_t descriptors = openDescriptorCount() - (testingIoUring() ? 1 : 0);
        Socket* refused = serverAccept(&f.s);
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->handle, nullptr);
        EXPECT_EQ(refused->address, nullptr);
        EXPECT_FALSE(refused->closed);
        EXPECT_EQ(f.s.clients.length, (size_t)capacity);
        EXPECT_EQ(openDescriptorCount(), descriptors);  // the accepted one is gone again
        // The peer sees the end of the stream.
        char got;
        ASSERT_TRUE(waitReadable(peer));
        EXPECT_EQ(recv(peer, &got, 1, MSG_DONTWAIT), 0);
    }
}

// The backlog is the list's capacity: Linux completes backlog + 1 handshakes
// before anyone accepts, and drops further attempts.
TEST(ServerBacklog, TheBacklogIsTheClientCapacity) {
    for (int32 capacity : {0, 2}) {
        SCOPED_TRACE(capacity);
        Harness f;
        f.start(capacity, 4);
        int established = 0;
        for (int i = 0; i < capacity + 2; i++) {
            int peer = connectLoopback(f.port, /*blocking=*/false);
            ASSERT_GE(peer, 0);
            if (waitFor(peer, POLLOUT, 300)) established++;
            f.peers.push_back(peer);
        }
        EXPECT_EQ(established, capacity + 1);
    }
}

// Configurations the server cannot serve: nothing is kept open, and every
// operation is safe and answers at once.
TEST(ServerBadConfiguration, EveryLaterOperationIsSafe) {
    struct Case {
        const char* name;
        int32 clients;
        int64 memory;
        int32 maxEvents;
    };
    const Case cases[] = {
        {"no events per wait", 4, 1 << 20, 0},
        {"negative events per wait", 4, 1 << 20, -3},
        {"negative client capacity", -1, 1 << 20, 4},
        {"negative memory", 4, -1, 4},
        {"no memory", 4, 0, 4},
        {"memory for the state record only", 4, (int64)sizeof(EPollServerEvents), 4},
        {"more events than memory", 4, 1 << 20, INT32_MAX},
        {"an arena the system cannot map", 4, 1ll << 62, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint16 port = freePort();
        size_t descriptors = openDescriptorCount();
        Server s = testServerInit(ServerInitInfo{(int16)port, c.clients, c.memory, c.maxEvents});
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_EQ(s.events, nullptr);
        EXPECT_EQ(s.arena, nullptr);
        serverListen(&s);
        EXPECT_FALSE(s.listening);
        for (int i = 0; i < 2; i++) {
            WaitGuard guard(5000);
            ServerEvent* event = serverGetNextEvent(&s);
            ASSERT_NE(event, nullptr);
            EXPECT_EQ(event->type, ServerEventType_None);
            event->type = ServerEventType_AcceptClient;  // a caller's write does not carry over
        }
        Socket* none = serverAccept(&s);
        ASSERT_NE(none, nullptr);
        EXPECT_EQ(none->handle, nullptr);
        Socket other = {nullptr, handleOf(0), false};
        EXPECT_FALSE(serverHangupClient(&s, &other));
        serverClose(&s);
        EXPECT_EQ(connectLoopback(port), -1);
    }
}

// The five initial allocations, alignment included, are all a server needs to
// start; one byte less and it cannot be served.
TEST(ServerBadConfiguration, MemoryForExactlyTheInitialAllocationsIsEnough) {
    for (auto [clients, maxEvents] : {std::pair{0, 1}, std::pair{3, 7}, std::pair{64, 256}}) {
        SCOPED_TRACE(maxEvents);
        Server probe = testServerInit(ServerInitInfo{(int16)freePort(), clients, 1 << 20, maxEvents});
        ASSERT_NE(probe.arena, nullptr);
        int64 needed = (int64)probe.arena->head;
        destroyServer(&probe);
        Server exact = testServerInit(ServerInitInfo{(int16)freePort(), clients, needed, maxEvents});
        EXPECT_NE(exact.events, nullptr);
        serverListen(&exact);
        EXPECT_TRUE(exact.listening);
        destroyServer(&exact);
        Server shortOne = testServerInit(ServerInitInfo{(int16)freePort(), clients, needed - 1, maxEvents});
        EXPECT_EQ(shortOne.events, nullptr);
    }
}

// A bind that fails (the port is taken) must not lead to listening on a port
// the system picks.
TEST(ServerBind, AfterAFailedBindTheServerDoesNotListen) {
    int taken = listenLoopback(4, /*any=*/true);
    ASSERT_GE(taken, 0);
    uint16 port = portOf(taken);
    Server s = testServerInit(ServerInitInfo{(int16)port, 4, 1 << 20, 4});
    serverListen(&s);
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(portOf(fdOf(s.handle)), 0);  // unbound and not listening anywhere
    destroyServer(&s);
    close(taken);
}

// ---------------------------------------------------------------------------
// Report translation, writable events, time limits, putting clients back,
// accessors and the listening socket's options.

TEST(ServerReports, EachFlagCombinationStandsForItsEvents) {
    struct Case {
        const char* name;
        uint32 flags;
        bool listening;
        EPollReportMeaning expected;  // accept, message, writable, peerClosed
    };
    const Case cases[] = {
        {"listener input", EPOLLIN, true, {true, false, false, false}},
        {"listener input with an error", EPOLLIN | EPOLLERR, true, {true, false, false, false}},
        {"listener error only", EPOLLERR, true, {false, false, false, false}},
        {"listener writable", EPOLLOUT, true, {false, false, false, false}},
        {"input", EPOLLIN, false, {false, true, false, false}},
        {"input, peer shut its side", EPOLLIN | EPOLLRDHUP, false, {false, true, false, true}},
        {"input and hang-up", EPOLLIN | EPOLLHUP, false, {false, true, false, true}},
        {"reset", EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP, false, {false, true, false, true}},
        {"error only", EPOLLERR, false, {false, false, false, false}},
        {"hang-up only", EPOLLHUP, false, {false, false, false, false}},
        {"error and hang-up", EPOLLERR | EPOLLHUP, false, {false, false, false, false}},
        {"peer shutdown without input", EPOLLRDHUP, false, {false, false, false, false}},
        {"writable", EPOLLOUT, false, {false, false, true, false}},
        {"input and writable", EPOLLIN | EPOLLOUT, false, {false, true, true, false}},
        {"writable with an error", EPOLLOUT | EPOLLERR, false, {false, false, true, false}},
        {"nothing", 0, false, {false, false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EPollReportMeaning got = epollReportMeaning(c.flags, c.listening);
        EXPECT_EQ(got.accept, c.expected.accept);
        EXPECT_EQ(got.message, c.expected.message);
        EXPECT_EQ(got.writable, c.expected.writable);
        EXPECT_EQ(got.peerClosed, c.expected.peerClosed);
    }
}

// A blocking peer with a small receive buffer, so that a few sends fill the path.
int connectSmallPeer(uint16 port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in6 address = loopback(port);
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends until the kernel takes no more; the count sent.
size_t fillUntilWouldBlock(Socket* client) {
    static char chunk[65536];
    size_t total = 0;
    for (int i = 0; i < 100000; i++) {
        int64 sent = socketWrite(client, chunk, sizeof chunk);
        if (sent > 0) {
            total += (size_t)sent;
            continue;
        }
        EXPECT_EQ(sent, -1);
        EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
        break;
    }
    return total;
}

// Reads what is there without waiting; the count.
size_t readAvailable(int fd) {
    char buffer[65536];
    size_t total = 0;
    for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got <= 0) return total;
        total += (size_t)got;
    }
}

TEST_F(ServerTest, AWatchedClientThatBlockedIsWritableOnceItsPeerReads) {
    startOnAnyPort(2, 8);
    int peer = connectSmallPeer(port);
    ASSERT_GE(peer, 0);
    peers.push_back(peer);
    ASSERT_EQ(next()->type, ServerEventType_AcceptClient);
    Socket* client = serverAccept(&s);
    ASSERT_NE(client->handle, nullptr);
    int size = 4096;
    setsockopt(socketDescriptor(client), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

    for (bool watched : {true, false}) {
        SCOPED_TRACE(watched);
        size_t sent = fillUntilWouldBlock(&s.clients.data[0]);
        ASSERT_GT(sent, 0u);
        ASSERT_TRUE(serverWatchWritable(&s, &s.clients.data[0], watched));
        EXPECT_EQ(within(100)->type, ServerEventType_None);  // still full: nothing to report
        size_t read = 0;
        bool writable = false;
        auto deadline = Clock::now() + std::chrono::seconds(5);
        while (read < sent && msLeft(deadline) > 0) {
            read += readAvailable(peer);
            ServerEvent* event = within(10);
            if (event->type == ServerEventType_ClientWritable) {
                writable = true;
                EXPECT_EQ(event->tClientWritable.clientId, 0);
                EXPECT_EQ(event->tClientWritable.client, &s.clients.data[0]);
            } else {
                EXPECT_EQ(event->type, ServerEventType_None);
            }
        }
        EXPECT_EQ(read, sent);
        EXPECT_EQ(writable, watched);
        EXPECT_EQ(within(50)->type, ServerEventType_None);
    }
}

// Two clients with room to write, one watched: only it reports writability,
// and input on it while watched comes as two events, the message first.
TEST_F(ServerTest, OnlyTheWatchedClientIsReportedWritable) {
    SKIP_ON_IO_URING("one report carries input and writability together");
    start(2, 8);
    int a = acceptPeer();
    int b = acceptPeer();
    SocketHandle* watched = s.clients.data[0].handle;
    ASSERT_TRUE(serverWatchWritable(&s, &s.clients.data[0], true));
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_tuple(ServerEventType_ClientWritable, 0, watched));

    input(b, 1, 'b');
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_tuple(ServerEventType_ClientMessage, 1, s.clients.data[1].handle));

    input(a, 0, 'a');
    got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_tuple(ServerEventType_ClientMessage, 0, watched));
    EXPECT_EQ(got[1], std::make_tuple(ServerEventType_ClientWritable, 0, watched));

    // Switched off, input is a message only.
    ASSERT_TRUE(serverWatchWritable(&s, &s.clients.data[0], false));
    input(a, 0, 'A');
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_tuple(ServerEventType_ClientMessage, 0, watched));

    Socket none = {};
    EXPECT_FALSE(serverWatchWritable(&s, &none, true));
}

// Both clients watched and with input: one wait gives each a message and a
// writable event. After the messages, one client is hung up: its writable
// event is dropped and the other's names the entry that now holds it.
TEST(ServerQueue, AHangupAdjustsQueuedWritableEvents) {
    for (int removed : {0, 1}) {
        SCOPED_TRACE(removed);
        Harness f;
        f.start(2, 8);
        int peers[2] = {f.acceptPeer(), f.acceptPeer()};
        SocketHandle* handles[2] = {f.s.clients.data[0].handle, f.s.clients.data[1].handle};
        ASSERT_TRUE(serverWatchWritable(&f.s, &f.s.clients.data[0], true));
        ASSERT_TRUE(serverWatchWritable(&f.s, &f.s.clients.data[1], true));
        f.input(peers[0], 0, '0');
        f.input(peers[1], 1, '1');
        EXPECT_EQ(f.next()->type, ServerEventType_ClientMessage);
        EXPECT_EQ(f.next()->type, ServerEventType_ClientMessage);

        Socket gone = f.s.clients.data[removed];
        ASSERT_TRUE(serverHangupClient(&f.s, &f.s.clients.data[removed]));
        socketClose(&gone);
        auto got = f.drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], std::make_tuple(ServerEventType_ClientWritable, 0, handles[1 - removed]));
    }
}

TEST_F(ServerTest, AWaitWithATimeLimitEndsWithNoneOrTheTraffic) {
    start(2, 4);
    int a = acceptPeer();
    struct Case {
        int32 timeoutMs;
        int sendAfterMs;  // -1: no traffic
    };
    const Case cases[] = {{0, -1}, {150, -1}, {400, -1}, {3000, 50}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        SCOPED_TRACE(c.sendAfterMs);
        std::thread sender;
        if (c.sendAfterMs == 0) {
            input(a, 0, 'x');
        } else if (c.sendAfterMs > 0) {
            sender = std::thread([a, c] {
                blockAlarm();
                usleep((useconds_t)c.sendAfterMs * 1000);
                send(a, "y", 1, MSG_NOSIGNAL);
            });
        }
        auto began = Clock::now();
        ServerEvent* event = within(c.timeoutMs);
        auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        if (sender.joinable()) sender.join();
        if (c.sendAfterMs < 0) {
            EXPECT_EQ(event->type, ServerEventType_None);
            EXPECT_GE(tookMs, c.timeoutMs);
            EXPECT_LT(tookMs, c.timeoutMs + 1000);  // generous: the machine is shared
            EXPECT_FALSE(stateOf(&s)->err);         // a timeout is no failed wait
        } else {
            expectMessage(event, &s, 0);
            if (c.timeoutMs > 0) {
                EXPECT_LT(tookMs, c.timeoutMs);
            }
            char buffer[4];
            EXPECT_EQ(socketRead(&s.clients.data[0], buffer, sizeof buffer), 1);
        }
    }
}

// Clients 0 and 1 are put back while the wait's events of clients 1 and 2 are
// queued: the put-back events come after those, in the order they were put
// back, and a client put back twice comes once.
TEST_F(ServerTest, AClientPutBackIsServedAfterTheEventsAlreadyQueued) {
    start(3, 8);
    int a = acceptPeer();
    int b = acceptPeer();
    int c = acceptPeer();
    input(b, 1, 'b');
    input(c, 2, 'c');
    ServerEvent* first = next();
    ASSERT_EQ(first->type, ServerEventType_ClientMessage);
    int32 firstId = first->tClientMessage.clientId;
    EXPECT_TRUE(serverRequeueClient(&s, &s.clients.data[1]));
    EXPECT_TRUE(serverRequeueClient(&s, &s.clients.data[0]));
    EXPECT_TRUE(serverRequeueClient(&s, &s.clients.data[1]));
    EXPECT_EQ(stateOf(&s)->pending.length, 2u);
    expectMessage(next(), &s, firstId == 1 ? 2 : 1);  // the other report of the wait
    // New input before the next wait: its report comes before the put-back ones.
    input(c, 2, 'C');
    expectMessage(next(), &s, 2);
    expectMessage(next(), &s, 1);
    ServerEvent* again = next();
    expectMessage(again, &s, 0);
    EXPECT_FALSE(again->tClientMessage.peerClosed);
    EXPECT_EQ(within(50)->type, ServerEventType_None);

    // Put back again once served; not listed: refused.
    EXPECT_TRUE(serverRequeueClient(&s, &s.clients.data[0]));
    expectMessage(next(), &s, 0);
    Socket none = {};
    EXPECT_FALSE(serverRequeueClient(&s, &none));
    (void)a;
}

// A client put back makes the next wait return at once (a timeout of 0),
// however long the caller would wait: its event is ready already. Without one
// the wait runs with the caller's time.
TEST_F(ServerTest, AClientPutBackCutsTheNextWaitShort) {
    start(2, 4);
    acceptPeer();
    for (int32 timeoutMs : {-1, 5000}) {
        SCOPED_TRACE(timeoutMs);
        ASSERT_TRUE(serverRequeueClient(&s, &s.clients.data[0]));
        WaitGuard guard(10000);
        expectMessage(serverGetNextEventTimeout(&s, timeoutMs), &s, 0);
        EXPECT_EQ(stateOf(&s)->lastWaitMs, 0);
    }
    EXPECT_EQ(within(30)->type, ServerEventType_None);
    EXPECT_GT(stateOf(&s)->lastWaitMs, 0);
}

// A put-back event remembers that the peer closed, and a hang-up drops the
// removed client's put-back event and moves later clients' events down.
TEST(ServerQueue, PutBackEventsFollowHangupsAndKeepPeerClosed) {
    for (int removed : {-1, 0, 1, 2}) {
        SCOPED_TRACE(removed);
        Harness f;
        f.start(3, 8);
        int peers[3];
        for (int& peer : peers) peer = f.acceptPeer();
        ASSERT_EQ(shutdown(peers[1], SHUT_WR), 0);
        ServerEvent* closing = f.next();
        expectMessage(closing, &f.s, 1);
        EXPECT_TRUE(closing->tClientMessage.peerClosed);
        SocketHandle* handle = f.s.clients.data[1].handle;
        ASSERT_TRUE(serverRequeueClient(&f.s, &f.s.clients.data[1]));
        if (removed >= 0) {
            Socket gone = f.s.clients.data[removed];
            ASSERT_TRUE(serverHangupClient(&f.s, &f.s.clients.data[removed]));
            socketClose(&gone);
        }
        ServerEvent* event = f.within(50);
        if (removed == 1) {
            EXPECT_EQ(event->type, ServerEventType_None);
            continue;
        }
        int32 id = removed == 0 ? 0 : 1;
        expectMessage(event, &f.s, id);
        EXPECT_EQ(event->tClientMessage.client->handle, handle);
        EXPECT_TRUE(event->tClientMessage.peerClosed);
    }
}

TEST(ServerInput, APeerThatShutsItsSideIsReportedClosed) {
    for (bool shut : {false, true}) {
        SCOPED_TRACE(shut);
        Harness f;
        f.start(1, 4);
        int peer = f.acceptPeer();
        ASSERT_EQ(send(peer, "data", 4, MSG_NOSIGNAL), 4);
        if (shut) {
            ASSERT_EQ(shutdown(peer, SHUT_WR), 0);
        }
        ASSERT_TRUE(waitUnread(fdOf(f.s.clients.data[0].handle), 4));
        usleep(20000);  // the shutdown reaches the socket too
        ServerEvent* event = f.next();
        expectMessage(event, &f.s, 0);
        EXPECT_EQ(event->tClientMessage.peerClosed, shut);
    }
}

// The table that maps a report's descriptor to its client stays right as
// clients leave in any order: every remaining client's input names it.
TEST(ServerLookup, ReportsNameTheirClientAfterHangupsInAnyOrder) {
    struct Case {
        const char* name;
        std::vector<int> leave;  // positions in the list at the time of leaving
    };
    const Case cases[] = {
        {"the first, repeatedly", {0, 0, 0}},
        {"the last, repeatedly", {9, 8, 7}},
        {"from the middle", {4, 4, 2, 5}},
        {"every other one", {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness f;
        f.start(10, 16);
        std::vector<int> peers;
        for (int i = 0; i < 10; i++) peers.push_back(f.acceptPeer());
        for (int at : c.leave) {
            Socket gone = f.s.clients.data[at];
            ASSERT_TRUE(serverHangupClient(&f.s, &f.s.clients.data[at]));
            socketClose(&gone);
            peers.erase(peers.begin() + at);
        }
        ASSERT_EQ(f.s.clients.length, peers.size());
        // The table itself must agree: a stale entry would still be answered
        // right, by a search of the whole list for every report.
        EPollServerEvents* state = stateOf(&f.s);
        for (size_t i = 0; i < f.s.clients.length; i++) {
            EXPECT_EQ(state->slots[fdOf(f.s.clients.data[i].handle)].listedAs, (int32)i + 1);
        }
        for (size_t i = 0; i < peers.size(); i++) {
            f.input(peers[i], i, 'x');
            expectMessage(f.next(), &f.s, (int32)i);
            char got;
            EXPECT_EQ(socketRead(&f.s.clients.data[i], &got, 1), 1);
        }
    }
}

TEST_F(ServerTest, UserDataMovesWithItsClientAndStartsNull) {
    start(3, 4);
    int markers[3];
    for (int i = 0; i < 3; i++) {
        acceptPeer();
        EXPECT_EQ(s.clients.data[i].userData, nullptr);
        s.clients.data[i].userData = &markers[i];
    }
    Socket gone = s.clients.data[1];
    ASSERT_TRUE(serverHangupClient(&s, &s.clients.data[1]));
    socketClose(&gone);
    EXPECT_EQ(s.clients.data[0].userData, &markers[0]);
    EXPECT_EQ(s.clients.data[1].userData, &markers[2]);
    // The slot freed at the end held client 2's value; a new client starts clean.
    acceptPeer();
    EXPECT_EQ(s.clients.data[2].userData, nullptr);
}

TEST_F(ServerTest, AccessorsGiveThePickedPortAndTheDescriptors) {
    startOnAnyPort(2, 4);
    EXPECT_EQ(serverBoundPort(&s), portOf(listenFd()));
    acceptPeer();
    int fd = socketDescriptor(&s.clients.data[0]);
    EXPECT_EQ(fd, fdOf(s.clients.data[0].handle));
    EXPECT_GT(fd, 2);
    // Accepted descriptors are non-blocking and closed on exec.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(listenFd(), F_GETFD) & FD_CLOEXEC, 0);

    Socket none = {};
    Socket minusOne = {nullptr, handleOf(-1), true};
    EXPECT_EQ(socketDescriptor(&none), -1);
    EXPECT_EQ(socketDescriptor(&minusOne), -1);
    Server unusable = testServerInit(ServerInitInfo{0, 1, 1 << 20, 0});
    EXPECT_EQ(serverBoundPort(&unusable), 0);
}

TEST(ServerClose, ClosesTheListeningSocketOfALiveServer) {
    Harness f;
    f.start(2, 4);
    int fd = f.listenFd();
    serverClose(&f.s);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(connectLoopback(f.port), -1);
    f.s.handle = handleOf(-1);  // the teardown closes nothing more
}

// The server closes first, so its side of the connection lingers in
// TIME_WAIT on the port: a new server must bind there at once all the same.
TEST(ServerRestart, ListensAgainOnThePortRightAfterAStopWithAClient) {
    Harness first;
    first.start(2, 4);
    uint16 port = first.port;
    int peer = first.acceptPeer();
    first.input(peer, 0, 'x');
    char got;
    ASSERT_EQ(socketRead(&first.s.clients.data[0], &got, 1), 1);  // unread input would make the close a reset
    Socket client = first.s.clients.data[0];
    socketClose(&client);
    first.s.clients.length = 0;
    serverClose(&first.s);
    first.s.handle = handleOf(-1);
    ASSERT_TRUE(waitReadable(peer));
    EXPECT_EQ(recv(peer, &got, 1, 0), 0);
    first.peers.clear();
    close(peer);  // the server's side of it is now in TIME_WAIT

    Server again = testServerInit(ServerInitInfo{(int16)port, 2, 1 << 20, 4});
    serverListen(&again);
    EXPECT_TRUE(again.listening);
    EXPECT_EQ(serverBoundPort(&again), port);
    destroyServer(&again);
}

// Two live servers share a port only when both ask for it; then the kernel
// spreads connections over both.
TEST(ServerReusePort, TwoServersShareAPortOnlyWhenBothAsk) {
    struct Case {
        bool first, second;
        bool secondListens;
    };
    const Case cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        SCOPED_TRACE(c.second);
        Harness a;
        a.startOnAnyPort(64, 64, c.first);
        Harness b;
        b.s = testServerInit(ServerInitInfo{(int16)a.port, 64, 1 << 20, 64, c.second});
        serverListen(&b.s);
        EXPECT_EQ(b.s.listening, c.secondListens);
        if (!b.s.listening) continue;
        for (int i = 0; i < 32; i++) ASSERT_GE(a.connectPeer(), 0);
        int acceptedBy[2] = {0, 0};
        Harness* servers[2] = {&a, &b};
        for (int i = 0; i < 2; i++) {
            for (int round = 0; round < 64; round++) {
                ServerEvent* event = servers[i]->within(50);
                if (event->type == ServerEventType_None) break;
                while (serverAccept(&servers[i]->s)->handle) acceptedBy[i]++;
            }
        }
        EXPECT_EQ(acceptedBy[0] + acceptedBy[1], 32);
        EXPECT_GT(acceptedBy[0], 0);
        EXPECT_GT(acceptedBy[1], 0);
    }
}

// A connection whose registration the epoll instance refuses is handled as
// one beyond a full list: closed at once, never listed.
TEST_F(ServerTest, AConnectionThatCannotBeRegisteredIsClosedAtOnce) {
    SKIP_ON_IO_URING("it refuses the registration through the epoll descriptor");
    start(2, 4);
    int peer = connectPeer();
    ASSERT_TRUE(waitAcceptable(&s));
    EPollServerEvents* state = stateOf(&s);
    int epollFd = state->epollFd;
    state->epollFd = -1;
    size_t descriptors = openDescriptorCount();
    Socket* refused = serverAccept(&s);
    state->epollFd = epollFd;
    EXPECT_EQ(refused->handle, nullptr);
    EXPECT_EQ(s.clients.length, 0u);
    EXPECT_EQ(openDescriptorCount(), descriptors);
    char got;
    ASSERT_TRUE(waitReadable(peer));
    EXPECT_EQ(recv(peer, &got, 1, MSG_DONTWAIT), 0);
}

}  // namespace
