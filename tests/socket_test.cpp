// Client sockets over real loopback connections: connecting, reading into a
// buffer or an arena, sending, and how each failure shows.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net_support.h"
#include "orveklib/os.h"
#include "orveklib/os_linux_internal.h"
#include "support.h"

using namespace net;

namespace {

// Descriptors a test opened itself, closed however it ends.
struct Fds {
    int fds[8];
    int count = 0;
    int add(int fd) {
        fds[count++] = fd;
        return fd;
    }
    ~Fds() {
        for (int i = 0; i < count; i++) {
            if (fds[i] >= 0) close(fds[i]);
        }
    }
};

const sockaddr_in6* peerOf(const Socket& s) {
    return (const sockaddr_in6*)s.address;
}

TEST(SocketConnect, BlockingAndNonBlockingToAListenerAndToAClosedPort) {
    struct Case {
        const char* name;
        bool blocking;
        bool listening;
        bool closed;   // expected
        bool errconn;  // one "errconn: ..." line expected on standard error
    };
    const Case cases[] = {
        {"blocking, listener", true, true, false, false},
        {"blocking, nothing listens", true, false, true, true},
        {"non-blocking, listener", false, true, false, false},
        // The refusal arrives after connect returned: an attempt still under way.
        {"non-blocking, nothing listens", false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fds fds;
        int listener = c.listening ? fds.add(listenLoopback()) : -1;
        uint16 port = c.listening ? portOf(listener) : freePort();
        TestArena a(4096);
        Socket s = {};
        size_t descriptors = openDescriptorCount();
        int error = 0;
        std::string err = captureFd(2, [&] {
            s = socketConnect(a.arena, SocketConnectInfo{STR("::1"), port, c.blocking});
            error = errno;
        });

        EXPECT_EQ(s.closed, c.closed);
        if (c.errconn) {
            EXPECT_EQ(err, "errconn: Connection refused\n");
        } else {
            EXPECT_EQ(err, "");
        }
        int fd = fdOf(s.handle);
        if (c.closed) {
            // A failed attempt keeps no descriptor and leaves the connect's reason.
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(error, ECONNREFUSED);
            EXPECT_EQ(openDescriptorCount(), descriptors);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ((fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, !c.blocking);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }

        // The peer record and then the NUL-terminated text, both in the arena.
        const sockaddr_in6* peer = peerOf(s);
        ASSERT_EQ((const void*)peer, (const void*)a.arena->memory);
        EXPECT_EQ(peer->sin6_family, AF_INET6);
        EXPECT_EQ(peer->sin6_port, htons(port));
        EXPECT_EQ(memcmp(&peer->sin6_addr, &in6addr_loopback, sizeof(in6_addr)), 0);
        EXPECT_EQ(peer->sin6_flowinfo, 0u);
        EXPECT_EQ(peer->sin6_scope_id, 0u);
        EXPECT_STREQ(a.arena->memory + sizeof(sockaddr_in6), "::1");
        EXPECT_EQ(a.arena->head, sizeof(sockaddr_in6) + 4);

        if (c.listening) {
            EXPECT_GE(fds.add(acceptWithin(listener)), 0);
        } else if (!c.blocking) {
            ASSERT_TRUE(waitFor(fd, POLLOUT, 5000));
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            EXPECT_EQ(error, ECONNREFUSED);
        }

        bool closedBefore = s.closed;
        socketClose(&s);
        EXPECT_EQ(s.closed, closedBefore);
        if (fd >= 0) {
            EXPECT_EQ(fcntl(fd, F_GETFD), -1);
        }
    }
}

// Retrying a refused connect, as the guide's client does, leaks nothing.
TEST(SocketConnect, RefusedRetriesKeepNoDescriptors) {
    uint16 port = freePort();
    size_t descriptors = openDescriptorCount();
    captureFd(2, [&] {
        for (int i = 0; i < 20; i++) {
            TestArena a(4096);
            Socket s = socketConnect(a.arena, SocketConnectInfo{STR("::1"), port, true});
            EXPECT_TRUE(s.closed);
            socketClose(&s);
        }
    });
    EXPECT_EQ(openDescriptorCount(), descriptors);
}

// Text that does not convert would leave the all-zero address, which reaches
// this host: no attempt is made, so a listener on every address sees nothing.
TEST(SocketConnect, AddressTextThatDoesNotConvertMakesNoAttempt) {
    Fds fds;
    int listener = fds.add(listenLoopback(16, /*any=*/true));
    ASSERT_GE(listener, 0);
    uint16 port = portOf(listener);
    // A NUL inside the length would end the text early for the conversion.
    const std::string texts[] = {"127.0.0.1",
                                 "localhost",
                                 "",
                                 "::1::",
                                 "::1 ",
                                 "fe80::1%lo",
                                 "12345::",
                                 std::string("::1\0garbage", 11),
                                 std::string("::1\0", 4),
                                 std::string("\0::1", 4)};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        TestArena a(4096);
        size_t descriptors = openDescriptorCount();
        Socket s = {};
        int error = 0;
        std::string err = captureFd(2, [&] {
            s = socketConnect(a.arena, SocketConnectInfo{string{(char*)text.data(), text.size()}, port, true});
            error = errno;
        });
        EXPECT_TRUE(s.closed);
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ(err, "errconn: Invalid argument\n");
        EXPECT_EQ(fdOf(s.handle), -1);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        EXPECT_FALSE(waitReadable(listener, 50));
        // The request itself is kept, as for any connect.
        ASSERT_NE(s.address, nullptr);
        EXPECT_EQ(memcmp(a.arena->memory + sizeof(sockaddr_in6), text.data(), text.size()), 0);
        socketClose(&s);  // closes nothing
    }
}

TEST(SocketConnect, ArenaWithoutRoomWritesNothingAndMarksClosed) {
    Fds fds;
    int listener = fds.add(listenLoopback());
    uint16 port = portOf(listener);
    // No room for the record; room for it but not the text; all but the NUL.
    const size_t capacities[] = {0, sizeof(sockaddr_in6) - 1, sizeof(sockaddr_in6) + 1, sizeof(sockaddr_in6) + 3};
    for (size_t capacity : capacities) {
        SCOPED_TRACE(capacity);
        TestArena a(capacity);
        // The rest of the arena's page is mapped: any write past capacity shows there.
        byte* past = a.arena->memory + capacity;
        size_t pastLength = (size_t)sysconf(_SC_PAGESIZE) - sizeof(Arena) - capacity;
        memset(past, 0x5A, pastLength);
        size_t descriptors = openDescriptorCount();
        Socket s = {};
        std::string err = captureFd(2, [&] { s = socketConnect(a.arena, SocketConnectInfo{STR("::1"), port, true}); });
        EXPECT_TRUE(s.closed);
        EXPECT_EQ(s.address, nullptr);
        EXPECT_EQ(fdOf(s.handle), -1);
        EXPECT_EQ(err, "");
        EXPECT_EQ(a.arena->head, 0u);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        bool untouched = true;
        for (size_t i = 0; i < pastLength; i++) untouched = untouched && past[i] == 0x5A;
        EXPECT_TRUE(untouched);
        EXPECT_FALSE(waitReadable(listener, 20));
    }
}

// A connected pair: `writer` a plain blocking client, `reader` the accepted
// end, wrapped in a Socket record the way the server lists its clients.
struct Pair : ::testing::Test {
    Fds fds;
    int listener = -1;
    int writer = -1;
    Socket reader = {};

    void connectPair(int receiveBuffer = 0) {
        listener = fds.add(listenLoopback(16, false, receiveBuffer));
        ASSERT_GE(listener, 0);
        writer = fds.add(connectLoopback(portOf(listener)));
        ASSERT_GE(writer, 0);
        int accepted = fds.add(acceptWithin(listener));
        ASSERT_GE(accepted, 0);
        reader = Socket{nullptr, handleOf(accepted), false};
    }
    void SetUp() override { connectPair(); }
};

TEST_F(Pair, SocketReadReturnsTheCountThenZeroAtEndOfStream) {
    ASSERT_TRUE(sendAll(writer, "0123456789"));
    ASSERT_TRUE(waitUnread(fdOf(reader.handle), 10));
    byte buffer[64];
    EXPECT_EQ(socketRead(&reader, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(socketRead(&reader, buffer, sizeof buffer), 6);
    EXPECT_EQ(std::string(buffer, 6), "456789");
    shutdown(writer, SHUT_WR);
    ASSERT_TRUE(waitReadable(fdOf(reader.handle)));
    EXPECT_EQ(socketRead(&reader, buffer, sizeof buffer), 0);
    EXPECT_FALSE(reader.closed);
}

TEST_F(Pair, SocketReadStrKeepsExactlyTheBytesRead) {
    TestArena a(1 << 20);
    pushSize(a.arena, 3);  // an arbitrary start
    size_t before = a.arena->head;
    ASSERT_TRUE(sendAll(writer, "ten bytes!"));
    ASSERT_TRUE(waitUnread(fdOf(reader.handle), 10));
    StringResult r = socketReadStr(a.arena, &reader);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(str(r.result), "ten bytes!");
    EXPECT_EQ(r.result.str, a.arena->memory + before);
    EXPECT_EQ(a.arena->head, before + 10);
}

// A large receive buffer on the accepted end lets 300000 bytes wait at once.
struct WidePair : Pair {
    void SetUp() override { connectPair(1 << 20); }
};

TEST_F(WidePair, SocketReadStrWithMoreWaitingLeavesTheRestForTheNextRead) {
    std::string data = pattern(300000, 1);
    ASSERT_TRUE(sendAll(writer, data));
    ASSERT_TRUE(waitUnread(fdOf(reader.handle), (int)data.size()));
    TestArena a(1 << 20);
    StringResult first = socketReadStr(a.arena, &reader);
    ASSERT_TRUE(first.valid);
    EXPECT_EQ(first.result.length, 262144u);
    EXPECT_EQ(a.arena->head, 262144u);
    StringResult second = socketReadStr(a.arena, &reader);
    ASSERT_TRUE(second.valid);
    EXPECT_EQ(second.result.length, data.size() - 262144);
    EXPECT_EQ(a.arena->head, data.size());
    EXPECT_EQ(str(first.result) + str(second.result), data);
}

TEST_F(Pair, SocketReadStrAfterThePeerClosedIsInvalidAndLeavesTheArena) {
    close(writer);
    fds.fds[1] = -1;
    ASSERT_TRUE(waitReadable(fdOf(reader.handle)));
    TestArena a(1 << 20);
    pushSize(a.arena, 5);
    StringResult r = socketReadStr(a.arena, &reader);
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.result.length, 0u);
    EXPECT_EQ(r.result.str, a.arena->memory + 5);
    EXPECT_EQ(a.arena->head, 5u);
    EXPECT_FALSE(reader.closed);
}

TEST_F(Pair, SocketReadStrWithoutRoomForAFullReadReadsNothing) {
    ASSERT_TRUE(sendAll(writer, "0123456789"));
    ASSERT_TRUE(waitUnread(fdOf(reader.handle), 10));
    // One byte short of the 262144 a read needs, at the start and further up.
    for (size_t used : {(size_t)0, (size_t)1000}) {
        TestArena a(used + 262143);
        pushSize(a.arena, used);
        StringResult r = socketReadStr(a.arena, &reader);
        EXPECT_FALSE(r.valid);
        EXPECT_EQ(r.result.length, 0u);
        EXPECT_EQ(a.arena->head, used);
    }
    // The bytes are still waiting for a read that has room.
    TestArena a(262144);
    StringResult r = socketReadStr(a.arena, &reader);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(str(r.result), "0123456789");
}

TEST_F(Pair, SendsArriveAndAnEmptySendIsZero) {
    Socket sender = Socket{nullptr, handleOf(writer), false};
    EXPECT_EQ(socketWriteStr(&sender, string{nullptr, 0}), 0);
    EXPECT_EQ(socketWriteStr(&sender, STR("")), 0);
    EXPECT_EQ(socketWriteStr(&sender, STR("abc")), 3);
    byte bytes[] = {'d', 'e'};
    EXPECT_EQ(socketWrite(&sender, bytes, 2), 2);
    EXPECT_FALSE(sender.closed);
    EXPECT_EQ(receive(fdOf(reader.handle), 5), "abcde");
}

// Both senders: the first send after the reset fails with the reset, the next
// with a broken pipe, whose signal would end the process.
TEST_F(Pair, SendAfterThePeerResetFailsAndMarksClosed) {
    for (bool useStr : {false, true}) {
        SCOPED_TRACE(useStr ? "socketWriteStr" : "socketWrite");
        if (useStr) connectPair();
        Socket sender = Socket{nullptr, handleOf(writer), false};
        closeWithReset(fdOf(reader.handle));
        ASSERT_TRUE(waitFor(writer, POLLIN | POLLERR | POLLHUP, 5000));
        byte bytes[] = "hello";
        for (int attempt = 0; attempt < 2; attempt++) {
            int64 sent = useStr ? socketWriteStr(&sender, STR("hello")) : socketWrite(&sender, bytes, 5);
            EXPECT_EQ(sent, -1);
        }
        EXPECT_TRUE(sender.closed);
        // Already closed above; keep the fixture from closing a reused number.
        for (int i = 0; i < fds.count; i++) {
            if (fds.fds[i] == fdOf(reader.handle)) fds.fds[i] = -1;
        }
    }
}

TEST_F(Pair, ASendThatWouldBlockDoesNotMarkClosed) {
    fcntl(writer, F_SETFL, fcntl(writer, F_GETFL) | O_NONBLOCK);
    Socket sender = Socket{nullptr, handleOf(writer), false};
    std::string chunk = pattern(65536, 2);
    int64 sent = 0;
    int error = 0;
    // Loopback buffers hold a few MiB at most; the bound is far above that.
    for (int i = 0; i < 100000; i++) {
        sent = socketWriteStr(&sender, view(chunk));
        if (sent == -1) {
            error = errno;
            break;
        }
    }
    ASSERT_EQ(sent, -1);
    EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK);
    EXPECT_FALSE(sender.closed);
}

// The zero-filled record is no connection: closing it leaves descriptor 0 (the
// standard input) open.
TEST(SocketClose, ANullHandleClosesNothing) {
    int saved = dup(0);
    if (saved < 0) {
        // No standard input: put one there, so that a close of it would show.
        ASSERT_EQ(open("/dev/null", O_RDONLY), 0);
    }
    Socket none = {};
    socketClose(&none);
    EXPECT_NE(fcntl(0, F_GETFD), -1);
    if (saved >= 0) {
        dup2(saved, 0);
        close(saved);
    }
}

}  // namespace
