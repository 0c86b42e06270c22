// The epoll TCP server over real loopback connections: configuration, accept,
// the order and contents of delivered events, hang-ups and what they do to the
// events still queued, and configurations that cannot be served.
#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "net_support.h"
#include "orveklib/os.h"
#include "orveklib/os_linux.h"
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

    // Connects a peer and takes it through the accept event; returns the peer.
    int acceptPeer() {
        int peer = connectPeer();
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(waitReadable(listenFd()));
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
    start(4, 8);
    int a = acceptPeer();
    acceptPeer();
    int c = acceptPeer();
    connectPeer();
    ASSERT_TRUE(waitReadable(listenFd()));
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
    ASSERT_TRUE(waitReadable(listenFd()));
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

// The int16 carries the port's 16 bits; Server.port keeps the sign-widened value.
TEST(ServerPort, APortAbove32767IsGivenAsItsNegativeInt16) {
    std::vector<uint16> ports = {40000, freePort()};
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
        Server s = serverInit(ServerInitInfo{(int16)port, 2, 1 << 20, 4});
        serverListen(&s);
        if (!s.listening && port == 40000) {
            destroyServer(&s);
            printf("port 40000 is taken on this machine; its case is skipped\n");
            continue;
        }
        ASSERT_TRUE(s.listening);
        EXPECT_EQ(s.port, (uint32)(int32)(int16)port);
        if (port == 40000) {
            EXPECT_EQ(s.port, 4294941760u);
        }
        EXPECT_EQ(portOf(fdOf(s.handle)), port);
        int peer = connectLoopback(port);
        EXPECT_GE(peer, 0);
        {
            WaitGuard guard(5000);
            EXPECT_EQ(serverGetNextEvent(&s)->type, ServerEventType_AcceptClient);
        }
        close(peer);
        destroyServer(&s);
    }
}

// Every accept pushes one address record; a full list pushes a Socket record
// too, after up to 4 bytes that align it.
TEST_F(ServerTest, EachAcceptGrowsTheArenaByAnAddressRecord) {
    start(2, 4);
    for (int i = 0; i < 3; i++) {
        connectPeer();
        ASSERT_TRUE(waitReadable(listenFd()));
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
        size_t descriptors = openDescriptorCount();
        ASSERT_EQ(f.next()->type, ServerEventType_AcceptClient);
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
        Server s = serverInit(ServerInitInfo{(int16)port, c.clients, c.memory, c.maxEvents});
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
        Server probe = serverInit(ServerInitInfo{(int16)freePort(), clients, 1 << 20, maxEvents});
        ASSERT_NE(probe.arena, nullptr);
        int64 needed = (int64)probe.arena->head;
        destroyServer(&probe);
        Server exact = serverInit(ServerInitInfo{(int16)freePort(), clients, needed, maxEvents});
        EXPECT_NE(exact.events, nullptr);
        serverListen(&exact);
        EXPECT_TRUE(exact.listening);
        destroyServer(&exact);
        Server shortOne = serverInit(ServerInitInfo{(int16)freePort(), clients, needed - 1, maxEvents});
        EXPECT_EQ(shortOne.events, nullptr);
    }
}

// A bind that fails (the port is taken) must not lead to listening on a port
// the system picks.
TEST(ServerBind, AfterAFailedBindTheServerDoesNotListen) {
    int taken = listenLoopback(4, /*any=*/true);
    ASSERT_GE(taken, 0);
    uint16 port = portOf(taken);
    Server s = serverInit(ServerInitInfo{(int16)port, 4, 1 << 20, 4});
    serverListen(&s);
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(portOf(fdOf(s.handle)), 0);  // unbound and not listening anywhere
    destroyServer(&s);
    close(taken);
}

}  // namespace
