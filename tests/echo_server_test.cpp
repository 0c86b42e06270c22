// The echo server example end to end: the built program on a loopback port,
// several clients at once, slow readers, clients that leave, and stopping it.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "echo_process.h"
#include "fault_clients.h"
#include "net_support.h"
#include "support.h"

using namespace net;

namespace {

using faults::pattern;

// One client of a conversation: what it sends and what came back.
struct Peer {
    int fd = -1;
    std::string sent;
    size_t sentAt = 0;
    std::string got;
    bool ended = false;  // the server closed the connection
};

// Sends each peer's data and collects its echo, all at once, until every peer
// has its bytes back or the deadline passes. Single-threaded and bounded.
void converse(std::vector<Peer>& peers, int seconds) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<pollfd> set(peers.size());
    for (int round = 0; round < 1000000 && msLeft(deadline) > 0; round++) {
        size_t busy = 0;
        for (size_t i = 0; i < peers.size(); i++) {
            Peer& p = peers[i];
            bool writing = !p.ended && p.sentAt < p.sent.size();
            bool reading = !p.ended && p.got.size() < p.sent.size();
            set[i] = pollfd{reading || writing ? p.fd : -1, (short)((reading ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0};
            busy += reading || writing;
        }
        if (busy == 0) return;
        if (poll(set.data(), set.size(), msLeft(deadline)) <= 0) continue;
        for (size_t i = 0; i < peers.size(); i++) {
            Peer& p = peers[i];
            if (set[i].revents & POLLOUT) {
                ssize_t n = send(p.fd, p.sent.data() + p.sentAt, p.sent.size() - p.sentAt, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) p.sentAt += (size_t)n;
            }
            if (set[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[65536];
                ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n > 0) p.got.append(buffer, (size_t)n);
                if (n == 0) p.ended = true;
            }
        }
    }
}

struct EchoServerTest : ::testing::Test {
    void SetUp() override {
        if (!*ORVEK_ECHO_SERVER_PATH) GTEST_SKIP() << "built without the examples";
    }
};

TEST_F(EchoServerTest, SeveralClientsAtOnceEachGetExactlyTheirOwnBytes) {
    uint16 port = freePort();
    EchoProcess server({std::to_string(port)});
    ASSERT_EQ(server.line, "echo_server: listening on [::]:" + std::to_string(port) + "\n");

    // Sizes from one byte to several MiB, so some echoes outrun the socket buffers.
    const size_t sizes[] = {1, 64, 1000, 65536, 65537, 300000, 1 << 20, 5 << 20, 17, 4096, 250000, 3 << 20};
    std::vector<Peer> peers;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        Peer p;
        p.fd = connectLoopback(port);
        ASSERT_GE(p.fd, 0);
        p.sent = pattern(sizes[i], (unsigned)i + 1);
        peers.push_back(p);
    }
    converse(peers, 60);
    for (size_t i = 0; i < peers.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peers[i].got.size(), peers[i].sent.size());
        EXPECT_TRUE(peers[i].got == peers[i].sent);
        close(peers[i].fd);
    }
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A client that sends without reading fills the path back to it: the server
// stops reading it, serves everyone else meanwhile, and catches up once the
// client reads, the bytes it had left unread included.
TEST_F(EchoServerTest, AClientThatDoesNotReadHoldsUpNoOne) {
    EchoProcess server({"0"});
    uint16 port = server.port;
    ASSERT_NE(port, 0) << server.line;

    Peer slow;
    slow.fd = connectLoopback(port);
    ASSERT_GE(slow.fd, 0);
    slow.sent = pattern(64 << 20, 99);
    // Send until nothing more is taken for a while: every buffer on the way is full.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (slow.sentAt < slow.sent.size() && msLeft(deadline) > 0) {
        if (!waitFor(slow.fd, POLLOUT, 200)) break;
        ssize_t n = send(slow.fd, slow.sent.data() + slow.sentAt, slow.sent.size() - slow.sentAt,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) slow.sentAt += (size_t)n;
    }
    ASSERT_LT(slow.sentAt, slow.sent.size()) << "the path back never filled up";

    std::vector<Peer> others(3);
    for (size_t i = 0; i < others.size(); i++) {
        others[i].fd = connectLoopback(port);
        ASSERT_GE(others[i].fd, 0);
        others[i].sent = pattern(100000, (unsigned)i);
    }
    converse(others, 20);
    for (Peer& p : others) {
        EXPECT_TRUE(p.got == p.sent);
        close(p.fd);
    }

    // Now it reads, and sends the rest of its data.
    slow.sent.resize(slow.sentAt + (8 << 20));
    std::vector<Peer> alone = {slow};
    converse(alone, 60);
    EXPECT_EQ(alone[0].got.size(), alone[0].sent.size());
    EXPECT_TRUE(alone[0].got == alone[0].sent);
    close(slow.fd);
    EXPECT_EQ(server.stop(SIGINT), 0);
}

// Clients that end their stream, or reset it, are hung up; the server goes on.
TEST_F(EchoServerTest, ClientsThatLeaveAreHungUp) {
    EchoProcess server({"0"});
    uint16 port = server.port;
    ASSERT_NE(port, 0) << server.line;
    for (int round = 0; round < 3; round++) {
        int orderly = connectLoopback(port);
        int reset = connectLoopback(port);
        ASSERT_GE(orderly, 0);
        ASSERT_GE(reset, 0);
        ASSERT_TRUE(sendAll(reset, pattern(200000, 5)));
        closeWithReset(reset);
        ASSERT_TRUE(sendAll(orderly, "bye"));
        shutdown(orderly, SHUT_WR);
        // The echo, then the end of the stream: the server closed its side.
        EXPECT_EQ(receive(orderly, 4), "bye");
        close(orderly);
    }
    std::vector<Peer> peers(1);
    peers[0].fd = connectLoopback(port);
    peers[0].sent = "still here";
    converse(peers, 10);
    EXPECT_EQ(peers[0].got, "still here");
    close(peers[0].fd);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// With room for one client, the next waits in the backlog until the first leaves.
TEST_F(EchoServerTest, AConnectionBeyondTheClientLimitWaitsItsTurn) {
    EchoProcess server({"0", "1"});
    uint16 port = server.port;
    ASSERT_NE(port, 0) << server.line;
    int first = connectLoopback(port);
    ASSERT_TRUE(sendAll(first, "one"));
    EXPECT_EQ(receive(first, 3), "one");
    int second = connectLoopback(port);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(sendAll(second, "two"));
    EXPECT_FALSE(waitReadable(second, 300));
    close(first);
    EXPECT_EQ(receive(second, 3), "two");
    close(second);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST_F(EchoServerTest, StopsCleanlyOnSigintAndSigterm) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        EchoProcess server({"0"});
        uint16 port = server.port;
        ASSERT_NE(port, 0) << server.line;
        // A client still connected does not keep it running.
        int client = connectLoopback(port);
        ASSERT_TRUE(sendAll(client, "x"));
        EXPECT_EQ(receive(client, 1), "x");
        EXPECT_EQ(server.stop(signal), 0);
        EXPECT_EQ(receive(client, 1), "");  // its connection was closed
        close(client);
    }
}

TEST_F(EchoServerTest, RefusesBadArgumentsAndATakenPort) {
    int taken = listenLoopback(4, /*any=*/true);
    ASSERT_GE(taken, 0);
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* err;
    };
    const Case cases[] = {
        {{}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"http"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"65536"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"80x"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"0", "0"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"0", "1", "2"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{std::to_string(portOf(taken))}, 1, "echo_server: cannot listen on port "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        RunResult r = runProgram(ORVEK_ECHO_SERVER_PATH, c.args, "/");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    close(taken);
}

}  // namespace
