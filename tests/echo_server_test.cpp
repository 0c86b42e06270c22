// The echo server example end to end: the built program on a loopback port,
// several clients at once, slow readers, clients that leave, and stopping it.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "echo_process.h"
#include "fault_clients.h"
#include "net_support.h"
#include "orveklib/core.h"
#include "support.h"

using namespace net;

namespace {

using faults::Client;
using faults::closeAll;
using faults::drive;
using faults::makeClient;
using faults::Script;

struct EchoServerTest : ::testing::Test {
    void SetUp() override {
        if (!*ORVEK_ECHO_SERVER_PATH) GTEST_SKIP() << "built without the examples";
    }
};

TEST_F(EchoServerTest, SeveralClientsAtOnceEachGetExactlyTheirOwnBytes) {
    uint16 port = freePort();
    EchoProcess server({std::to_string(port)});
    ASSERT_EQ(server.line,
              "echo_server: listening on [::]:" + std::to_string(port) + (testingIoUring() ? " on io_uring\n" : "\n"));

    // Sizes from one byte to several MiB, so some echoes outrun the socket buffers.
    const size_t sizes[] = {1, 64, 1000, 65536, 65537, 300000, 1 << 20, 5 << 20, 17, 4096, 250000, 3 << 20};
    std::vector<Client> peers;
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
        peers.push_back(makeClient(port, Script::Converse, sizes[i], (unsigned)i + 1));
        ASSERT_GE(peers.back().fd, 0);
    }
    drive(peers, 60);
    for (size_t i = 0; i < peers.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(peers[i].got.size(), peers[i].data.size());
        EXPECT_TRUE(peers[i].got == peers[i].data);
    }
    closeAll(peers);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

// A client that sends without reading fills the path back to it: the server
// stops reading it, serves everyone else meanwhile, and catches up once the
// client reads, the bytes it had left unread included.
TEST_F(EchoServerTest, AClientThatDoesNotReadHoldsUpNoOne) {
    EchoProcess server({"0"});
    uint16 port = server.port;
    ASSERT_NE(port, 0) << server.line;

    Client slow;
    slow.fd = connectLoopback(port);
    ASSERT_GE(slow.fd, 0);
    slow.data = pattern(64 << 20, 99);
    // Send until nothing more is taken for a while: every buffer on the way is full.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (slow.sentAt < slow.data.size() && msLeft(deadline) > 0) {
        if (!waitFor(slow.fd, POLLOUT, 200)) break;
        ssize_t n =
            send(slow.fd, slow.data.data() + slow.sentAt, slow.data.size() - slow.sentAt, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) slow.sentAt += (size_t)n;
    }
    ASSERT_LT(slow.sentAt, slow.data.size()) << "the path back never filled up";

    std::vector<Client> others;
    for (unsigned i = 0; i < 3; i++) {
        others.push_back(makeClient(port, Script::Converse, 100000, i));
        ASSERT_GE(others.back().fd, 0);
    }
    drive(others, 20);
    for (Client& p : others) EXPECT_TRUE(p.got == p.data);
    closeAll(others);

    // Now it reads, and sends the rest of its data.
    slow.data.resize(slow.sentAt + (8 << 20));
    std::vector<Client> alone = {slow};
    drive(alone, 60);
    EXPECT_EQ(alone[0].got.size(), alone[0].data.size());
    EXPECT_TRUE(alone[0].got == alone[0].data);
    closeAll(alone);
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
    std::vector<Client> peers(1);
    peers[0].fd = connectLoopback(port);
    peers[0].data = "still here";
    drive(peers, 10);
    EXPECT_EQ(peers[0].got, "still here");
    closeAll(peers);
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
    for (auto [signal, threads] :
         {std::pair{SIGINT, "1"}, std::pair{SIGTERM, "1"}, std::pair{SIGINT, "4"}, std::pair{SIGTERM, "4"}}) {
        SCOPED_TRACE(signal);
        SCOPED_TRACE(threads);
        EchoProcess server({"0", "--threads", threads});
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
        {{"0", "--threads"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"0", "--threads", "0"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"0", "--threads", "65"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"0", "--threads", "2x"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"0", "--idle-timeout", "-1"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"0", "--idle-timeout", "2147484"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"--idle-timeout", "5"}, 2, "usage: echo_server PORT [CLIENTS]"},
        {{"0", "--idle"}, 2, "usage: echo_server PORT [CLIENTS]"},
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

// Started with standard input and output closed, its sockets must not land
// there: the listening line goes nowhere and it serves as usual.
TEST_F(EchoServerTest, WithStandardInputAndOutputClosedItStartsAndEchoes) {
    uint16 port = freePort();
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(0);
        close(1);
        std::string portText = std::to_string(port);
        execl(ORVEK_ECHO_SERVER_PATH, ORVEK_ECHO_SERVER_PATH, portText.c_str(), (char*)nullptr);
        _exit(127);
    }
    int client = -1;
    for (int i = 0; i < 500 && client < 0; i++) {
        client = connectLoopback(port);
        if (client < 0) usleep(10000);
    }
    ASSERT_GE(client, 0);
    ASSERT_TRUE(sendAll(client, "hello"));
    EXPECT_EQ(receive(client, 5), "hello");
    close(client);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With a 1 s idle timeout: silent clients are closed after it, a client that
// keeps talking stays, and a client waiting behind a list full of silent ones
// is served once they are gone.
TEST_F(EchoServerTest, IdleClientsAreClosedAfterTheTimeout) {
    EchoProcess server({"0", "3", "--idle-timeout", "1"});
    ASSERT_NE(server.port, 0) << server.line;
    int active = connectLoopback(server.port);
    int silent[2] = {connectLoopback(server.port), connectLoopback(server.port)};
    ASSERT_TRUE(sendAll(active, "a"));
    ASSERT_EQ(receive(active, 1), "a");  // all three are listed by now: the list is full
    int waiting = connectLoopback(server.port);
    ASSERT_TRUE(sendAll(waiting, "w"));
    EXPECT_FALSE(waitReadable(waiting, 300));

    auto until = Clock::now() + std::chrono::milliseconds(3500);
    int exchanges = 0;
    while (Clock::now() < until) {
        ASSERT_TRUE(sendAll(active, "x"));
        ASSERT_EQ(receive(active, 1, 2000), "x") << "after " << exchanges;
        exchanges++;
        usleep(200000);
    }
    for (int fd : silent) {
        ASSERT_TRUE(waitReadable(fd, 0));  // ended well before now
        char c;
        EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0);
        close(fd);
    }
    EXPECT_EQ(receive(waiting, 1, 2000), "w");
    close(waiting);
    close(active);
    EXPECT_EQ(server.stop(), 0);
}

TEST_F(EchoServerTest, WithoutAnIdleTimeoutASilentClientStays) {
    EchoProcess server({"0", "--idle-timeout", "0"});
    ASSERT_NE(server.port, 0) << server.line;
    int silent = connectLoopback(server.port);
    EXPECT_FALSE(waitReadable(silent, 2500));
    ASSERT_TRUE(sendAll(silent, "late"));
    EXPECT_EQ(receive(silent, 4), "late");
    close(silent);
    EXPECT_EQ(server.stop(), 0);
}

// Several loops: every client gets exactly its bytes back, and connections
// land on more than one loop. With room for one client per loop, as many
// clients are served at once as loops received connections.
TEST_F(EchoServerTest, SeveralLoopsEchoEveryByteAndShareTheConnections) {
    EchoProcess server({"0", "--threads", "4"});
    ASSERT_NE(server.port, 0) << server.line;
    std::vector<Client> clients;
    for (unsigned i = 0; i < 48; i++) {
        size_t size = i % 3 == 0 ? 1 << 20 : 40000 + 997 * i;
        clients.push_back(makeClient(server.port, Script::Converse, size, 70 + i));
    }
    drive(clients, 60);
    for (size_t i = 0; i < clients.size(); i++) EXPECT_TRUE(clients[i].verified()) << i;
    closeAll(clients);
    EXPECT_EQ(server.stop(), 0);

    EchoProcess narrow({"0", "1", "--threads", "4"});
    ASSERT_NE(narrow.port, 0) << narrow.line;
    std::vector<int> peers;
    for (int i = 0; i < 16; i++) {
        int fd = connectLoopback(narrow.port, /*blocking=*/false);
        ASSERT_GE(fd, 0);
        peers.push_back(fd);
    }
    // Those beyond a loop's one place wait in its backlog (or for their
    // handshake) and get no answer.
    usleep(300000);
    for (int fd : peers) {
        if (waitFor(fd, POLLOUT, 0)) send(fd, "?", 1, MSG_NOSIGNAL);
    }
    usleep(700000);
    int served = 0;
    for (int fd : peers) {
        char c = 0;
        if (waitReadable(fd, 0) && recv(fd, &c, 1, MSG_DONTWAIT) == 1 && c == '?') served++;
    }
    EXPECT_GT(served, 1);
    EXPECT_LE(served, 4);
    for (int fd : peers) close(fd);
    EXPECT_EQ(narrow.stop(), 0);
}

}  // namespace
