// Connections to any host with a time limit, peer texts, and datagram sockets,
// over loopback only. Resolver cases run in a child with its own user, mount
// and network namespaces, so that the resolver configuration they need is
// theirs alone (and its loopback the only network).
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ratio>
#include <string>
#include <vector>

#include "net_support.h"
#include "orveklib/os.h"
#include "support.h"

using namespace net;

namespace {

// Exercises socketConnectTo, the address and peer texts, and UDP sockets against listeners and
// sockets that the tests open themselves. Successful connections are followed to the accepting
// end; failures are checked for their error value, and some also for their duration or for what
// they leave behind. The two resolver cases hand a body to inOwnNamespaces, which forks; the child
// sends one text back over a pipe, and the macro below it turns that text into a pass, a failure
// or a skip. The last test watches a datagram socket in the server's event loop and unwatches it
// before closing it.
string cstr(const char* text) {
    return string{(char*)text, strlen(text)};
}

// A listening socket on [::] (IPv6 and IPv4) at a system-picked port.
int listenDualStack(int backlog = 16) {
    return listenLoopback(backlog, true);
}

// Writes `text` to `path`; false on failure.
bool writeText(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "w");
    if (!file) return false;
    bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
    // fclose stands first so that the file is closed even after a short write. Its result counts
    // too: a small text sits in the stdio buffer until then, so a refusal by a /proc file shows up
    // here.
    return fclose(file) == 0 && ok;
}

// The loopback interface up, in a fresh network namespace.
bool loopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request = {};
    strcpy(request.ifr_name, "lo");
    // The flags are read first so that setting IFF_UP keeps the others. A failed socket call needs
    // no check of its own, because ioctl on -1 fails and the result is false.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

// Runs `body` in a child that has namespaces of its own, with `resolvConf`
// and `nsswitch` bound over the system's files there. The body's text is
// empty on success, a failure's description otherwise; "skip: ..." when the
// namespaces cannot be made here.
std::string inOwnNamespaces(const std::string& resolvConf, const std::string& nsswitch,
                            const std::function<std::string()>& body) {
    std::string dir = makeTempDir();
    std::string resolvPath = dir + "/resolv.conf", nsswitchPath = dir + "/nsswitch.conf";
    if (!writeText(resolvPath, resolvConf) || !writeText(nsswitchPath, nsswitch)) return "cannot write the files";
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) return "no pipe";
    // Both ids are taken before the fork, because after unshare an unmapped process sees the
    // overflow id instead of its own.
    uid_t uid = getuid();
    gid_t gid = getgid();
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        // Does not return, so the code after a finish call runs only when its condition did not
        // hold. _exit skips the exit handlers and stdio buffers inherited from the parent, which
        // would otherwise run or be flushed twice.
        auto finish = [&](const std::string& text) {
            ssize_t ignored = write(channel[1], text.data(), text.size());
            (void)ignored;
            _exit(0);
        };
        // One call makes all three: the kernel creates the user namespace first, which gives an
        // unprivileged process the capabilities that the mount and network namespaces need.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) != 0)
            finish("skip: no user, mount and network namespaces here (" + std::string(strerror(errno)) + ")");
        // The order matters: an unprivileged process may write gid_map only after setgroups is
        // denied. With uid 1000 the map reads "0 1000 1", so id 0 inside stands for 1000 outside,
        // for a single id.
        bool mapped = writeText("/proc/self/setgroups", "deny") &&
                      writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                      writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        if (!mapped) finish("skip: the user namespace's ids cannot be mapped");
        // Makes the whole mount tree private, so that the two binds below do not spread to other
        // mount namespaces.
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        if (mount(resolvPath.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
            mount(nsswitchPath.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
            finish("skip: the resolver files cannot be bound over (" + std::string(strerror(errno)) + ")");
        if (!loopbackUp()) finish("skip: the namespace's loopback cannot be brought up");
        // The body's text goes out unchanged, so a body can also ask for a skip by returning a
        // text that starts with "skip: ".
        finish(body());
    }
    // While the parent holds its own copy of the write end, the loop below would not see the end
    // of the pipe.
    close(channel[1]);
    std::string text;
    char buffer[512];
    // Reading to the end comes before waitpid: a child blocked on a full pipe could not exit while
    // the parent waited for it.
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) text.append(buffer, (size_t)got);
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::filesystem::remove_all(dir);
    // A child killed by a signal may have written nothing, and an empty text would pass for
    // success.
    if (!WIFEXITED(status)) return "the child died";
    return text;
}

// A macro, since GTEST_SKIP has to return from the test itself. The rfind from position 0 matches
// only at the start, and substr(6) drops the six characters of "skip: ". Commas in a body must
// stand inside parentheses: braces do not protect them, and the preprocessor would split the
// argument there.
#define EXPECT_IN_OWN_NAMESPACES(resolv, nsswitch, body)                        \
    do {                                                                        \
        std::string outcome = inOwnNamespaces(resolv, nsswitch, body);          \
        if (outcome.rfind("skip: ", 0) == 0) GTEST_SKIP() << outcome.substr(6); \
        EXPECT_EQ(outcome, "");                                                 \
    } while (0)

// Milliseconds with their fraction, so that the comparisons with a time limit are not blurred by
// rounding.
double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(SocketConnectTo, ReachesAListenerByEveryKindOfHostAndPrintsNothing) {
    struct Case {
        const char* host;
        const char* peerPrefix;  // socketPeerText of the connection
    };
    // The IPv4-mapped host is expected in its plain IPv4 form, without brackets. An empty prefix
    // means that the family is left open.
    const Case cases[] = {
        {"::1", "[::1]:"},
        {"127.0.0.1", "127.0.0.1:"},
        {"::ffff:127.0.0.1", "127.0.0.1:"},
        // The system's hosts file decides the family; either reaches the dual-stack listener.
        {"localhost", ""},
    };
    int listener = listenDualStack();
    ASSERT_GE(listener, 0);
    uint16 port = portOf(listener);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        TestArena a(4096);
        SocketResult result = {};
        // Descriptor 2 is captured around the call alone, so any text in err came from the
        // connection attempt.
        std::string err = captureFd(2, [&] { result = socketConnectTo(a.arena, cstr(c.host), port, 2000); });
        EXPECT_EQ(err, "");
        ASSERT_TRUE(result.valid) << strerror(result.error);
        EXPECT_EQ(result.error, 0);
        EXPECT_FALSE(result.socket.closed);
        // Accepting after the connect works on one thread because the kernel completes the
        // handshake from the listener's backlog.
        int accepted = acceptWithin(listener);
        ASSERT_GE(accepted, 0);
        std::string peer = str(socketPeerText(a.arena, &result.socket));
        EXPECT_EQ(peer, std::string(c.peerPrefix).empty() ? peer : c.peerPrefix + std::to_string(port));
        // Blocking, as promised: a read waits for the bytes.
        ASSERT_TRUE(sendAll(accepted, "hi"));
        byte got[2];
        EXPECT_EQ(socketRead(&result.socket, got, 2), 2);
        // The flag is looked at directly, because the read above could also succeed on a
        // non-blocking socket once the bytes had arrived.
        EXPECT_EQ(fcntl(socketDescriptor(&result.socket), F_GETFL) & O_NONBLOCK, 0);
        close(accepted);
        socketClose(&result.socket);
    }
    close(listener);
}

TEST(SocketConnectTo, FailuresComeBackAsValuesWithNothingLeftOpen) {
    struct Case {
        const char* name;
        std::string host;
        bool listening;
        int error;
    };
    // The EINVAL cases have a listener waiting, so a host that was wrongly accepted could connect.
    // The NUL case is 8 bytes, 3 for "::1", 1 for the NUL and 4 for "junk"; cut at the NUL it
    // would name a reachable host.
    const Case cases[] = {
        {"refused on ::1", "::1", false, ECONNREFUSED},
        {"refused on 127.0.0.1", "127.0.0.1", false, ECONNREFUSED},
        {"empty host", "", true, EINVAL},
        {"host with a NUL", std::string("::1\0junk", 8), true, EINVAL},
        {"host longer than any name", std::string(2000, 'a'), true, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int listener = c.listening ? listenDualStack() : -1;
        uint16 port = c.listening ? portOf(listener) : freePort();
        TestArena a(4096);
        // Both marks are taken after the listener is open and before the attempt, so the
        // comparisons below show just what the attempt left behind.
        size_t head = a.arena->head;
        size_t descriptors = openDescriptorCount();
        SocketResult result = {};
        std::string err = captureFd(2, [&] { result = socketConnectTo(a.arena, view(c.host), port, 2000); });
        EXPECT_EQ(err, "");
        EXPECT_FALSE(result.valid);
        EXPECT_EQ(result.error, c.error) << strerror(result.error);
        EXPECT_EQ(socketDescriptor(&result.socket), -1);
        EXPECT_EQ(a.arena->head, head);
        EXPECT_EQ(openDescriptorCount(), descriptors);
        if (listener >= 0) close(listener);
    }
}

// A listener whose backlog is full and that never accepts drops further
// handshakes: the attempt ends at its timeout, not much after.
TEST(SocketConnectTo, APortThatNeverAnswersEndsAtTheTimeout) {
    for (const char* host : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        int listener = listenDualStack(0);
        ASSERT_GE(listener, 0);
        uint16 port = portOf(listener);
        // Fill the backlog: connections until one no longer completes.
        std::vector<int> fillers;
        // Even a backlog of 0 can admit a connection on Linux, so the loop goes on until a
        // connection is not writable within 200 ms, which means that its handshake is still
        // pending. That one is kept in fillers too, to be closed at the end.
        for (int i = 0; i < 16; i++) {
            int fd = connectLoopback(port, false);
            if (fd < 0) break;
            fillers.push_back(fd);
            if (!waitFor(fd, POLLOUT, 200)) break;
        }
        TestArena a(4096);
        const int32 timeoutMs = 300;
        auto start = Clock::now();
        SocketResult result = socketConnectTo(a.arena, cstr(host), port, timeoutMs);
        double took = msSince(start);
        EXPECT_FALSE(result.valid);
        EXPECT_EQ(result.error, ETIMEDOUT) << strerror(result.error);
        // With a limit of 300 ms the attempt has to take from 300 to 330 ms. Ending early is as
        // much a failure as ending late.
        EXPECT_GE(took, timeoutMs);
        EXPECT_LE(took, timeoutMs * 1.1);
        for (int fd : fillers) close(fd);
        close(listener);
    }
}

TEST(SocketConnectTo, ANameThatDoesNotResolveFailsWithTheResolversCode) {
    // Only the hosts file, which does not hold the name: an answer at once.
    EXPECT_IN_OWN_NAMESPACES("", "hosts: files\n", [] {
        // The arena is not freed, since the child's memory goes with it at _exit.
        Arena* arena = arenaAlloc(4096);
        SocketResult result = socketConnectTo(arena, STR("no-such-host.test"), 80, 5000);
        // Every return here has to be a std::string, because the lambda's return type is deduced
        // and a bare literal would conflict with the others.
        if (result.valid) return std::string("connected");
        if (result.error != ENOENT) return "error " + std::string(strerror(result.error));
        // Two codes are checked: error carries an errno value, and resolveError the getaddrinfo
        // code behind it.
        if (result.resolveError != EAI_NONAME) return "resolver code " + std::to_string(result.resolveError);
        return std::string();
    });
}

TEST(SocketConnectTo, AResolverThatNeverAnswersEndsAtTheTimeout) {
    // The child's resolver asks a local server that reads nothing and answers
    // nothing; the system resolver itself would wait several seconds.
    EXPECT_IN_OWN_NAMESPACES("nameserver 127.0.0.1\noptions timeout:5 attempts:2\n", "hosts: dns\n", [] {
        // The socket has to exist although nobody reads it: a query to a closed port would be
        // refused at once, and the resolver would fail instead of waiting.
        int silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 53 is privileged, but the child holds the capabilities of the user namespace that
        // owns this network namespace.
        if (bind(silent, (sockaddr*)&address, sizeof address) != 0)
            return "skip: port 53 of the namespace cannot be bound (" + std::string(strerror(errno)) + ")";
        Arena* arena = arenaAlloc(4096);
        const int32 timeoutMs = 300;
        auto start = Clock::now();
        SocketResult result = socketConnectTo(arena, STR("silent.test"), 80, timeoutMs);
        double took = msSince(start);
        if (result.valid) return std::string("connected");
        if (result.error != ETIMEDOUT) return "error " + std::string(strerror(result.error));
        // Accepts 300 to 330 ms, while the configured resolver would wait 5 seconds for a single
        // attempt.
        if (took < timeoutMs || took > timeoutMs * 1.1) return "took " + std::to_string(took) + " ms";
        // The abandoned request holds a slot; further attempts still get one.
        for (int i = 0; i < 3; i++) {
            // With the first request this makes four attempts that nobody answers. A different
            // error here would mean that an attempt failed before it came to waiting.
            result = socketConnectTo(arena, STR("silent.test"), 80, 20);
            if (result.error != ETIMEDOUT) return "again: " + std::string(strerror(result.error));
        }
        return std::string();
    });
}

TEST(SocketPeerText, ServerClientsFromBothFamiliesOnTheIPv6Listener) {
    Server s = serverInit(ServerInitInfo{0, 4, 1 << 20, 8});
    serverListen(&s);
    ASSERT_TRUE(s.listening);
    uint16 port = serverBoundPort(&s);
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        TestArena a(4096);
        SocketResult client = socketConnectTo(a.arena, cstr(host), port, 2000);
        ASSERT_TRUE(client.valid);
        Socket* accepted = nullptr;
        // Accepting is polled, up to 100 times with 2 ms between, so about 200 ms in all. A socket
        // whose handle is zero counts as nothing accepted yet.
        for (int i = 0; i < 100 && (!accepted || !accepted->handle); i++) {
            accepted = serverAccept(&s);
            if (!accepted->handle) usleep(2000);
        }
        ASSERT_TRUE(accepted && accepted->handle);
        std::string local = str(socketPeerText(a.arena, &client.socket));
        std::string peer = str(socketPeerText(a.arena, accepted));
        std::string family = host[0] == ':' ? "[::1]:" : "127.0.0.1:";
        EXPECT_EQ(local, family + std::to_string(port));
        // The client's own port is picked by the system, so only the start of the text can be
        // compared.
        EXPECT_EQ(peer.rfind(family, 0), 0u) << peer;
        // The record without an address is asked of the system.
        Socket bare = *accepted;
        // The address is cleared in a copy, so the server's record stays whole. The text must come
        // out the same either way.
        bare.address = nullptr;
        EXPECT_EQ(str(socketPeerText(a.arena, &bare)), peer);
        socketClose(&client.socket);
    }
    destroyServer(&s);
}

TEST(SocketAddress, TextInAndOut) {
    struct Case {
        const char* text;
        bool valid;
        const char* shown;
    };
    // The port 9 is added by the test. Host names are not looked up here, the shortened form
    // "1.2.3" is refused, and an invalid address gives an empty text.
    const Case cases[] = {
        {"::1", true, "[::1]:9"},
        {"127.0.0.1", true, "127.0.0.1:9"},
        {"::ffff:10.1.2.3", true, "10.1.2.3:9"},
        {"fe80::1", true, "[fe80::1]:9"},
        {"localhost", false, ""},
        {"1.2.3", false, ""},
        {"", false, ""},
    };
    TestArena a(4096);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SocketAddress address = socketAddressFromText(cstr(c.text), 9);
        EXPECT_EQ(address.valid, c.valid);
        EXPECT_EQ(str(socketAddressText(a.arena, address)), c.shown);
    }
}

// A bound UDP socket on `host`, port picked by the system.
Socket boundUdp(const char* host) {
    SocketResult opened = socketOpenUdp(socketAddressFromText(cstr(host), 0));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return.
    EXPECT_TRUE(opened.valid) << strerror(opened.error);
    return opened.socket;
}

// Waits until `socket` has a datagram, then receives it.
DatagramResult receiveWithin(Socket* socket, byte* dest, uint64 capacity) {
    // The wait's result is not needed: if nothing arrives within 2 seconds, the receive finds an
    // empty queue and reports that as its error.
    waitReadable(socketDescriptor(socket), 2000);
    return socketReceiveFrom(socket, dest, capacity);
}

TEST(Udp, RoundTripsTruncationAndAnEmptyQueue) {
    for (const char* host : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        Socket a = boundUdp(host), b = boundUdp(host);
        SocketAddress atA = socketLocalAddress(&a), atB = socketLocalAddress(&b);
        ASSERT_TRUE(atA.valid && atB.valid);
        byte buffer[2048];
        // Shows that an empty queue answers at once with EAGAIN instead of blocking, which the
        // checks after each datagram rely on.
        DatagramResult nothing = socketReceiveFrom(&a, buffer, sizeof buffer);
        EXPECT_FALSE(nothing.valid);
        EXPECT_EQ(nothing.error, EAGAIN);

        struct Case {
            size_t size;
            uint64 capacity;
        };
        // An empty datagram is still a valid one, unlike an empty queue. For 1200 bytes into 100,
        // size stays 1200, copied is 100 and truncated is set; with a capacity of 0 nothing is
        // copied, yet the datagram is used up.
        for (Case c : {Case{0, 2048}, Case{1, 2048}, Case{1200, 2048}, Case{1200, 100}, Case{1200, 0}}) {
            SCOPED_TRACE(c.size);
            SCOPED_TRACE(c.capacity);
            std::string data = pattern(c.size, (unsigned)c.capacity);
            ASSERT_EQ(socketSendTo(&b, atA, view(data)), (int64)c.size);
            DatagramResult got = receiveWithin(&a, buffer, c.capacity);
            ASSERT_TRUE(got.valid) << strerror(got.error);
            EXPECT_EQ(got.size, c.size);
            EXPECT_EQ(got.copied, c.size < c.capacity ? c.size : c.capacity);
            EXPECT_EQ(got.truncated, c.size > c.capacity);
            EXPECT_EQ(std::string(buffer, got.copied), data.substr(0, got.copied));
            // The sender is compared over 16 address bytes for both families, so IPv4 addresses
            // must have one consistent form in that field.
            EXPECT_EQ(memcmp(got.from.ip, atB.ip, 16), 0);
            EXPECT_EQ(got.from.port, atB.port);
            // The truncated rest is gone: the next receive finds nothing.
            EXPECT_EQ(socketReceiveFrom(&a, buffer, sizeof buffer).error, EAGAIN);
        }
        // An unbound socket sends from a port the system picks, and gets the answer.
        SocketResult unbound = socketOpenUdp(SocketAddress{});
        ASSERT_TRUE(unbound.valid);
        ASSERT_EQ(socketSendTo(&unbound.socket, atA, STR("ping")), 4);
        DatagramResult ping = receiveWithin(&a, buffer, sizeof buffer);
        ASSERT_TRUE(ping.valid);
        ASSERT_EQ(socketSendTo(&a, ping.from, STR("pong")), 4);
        DatagramResult pong = receiveWithin(&unbound.socket, buffer, sizeof buffer);
        ASSERT_TRUE(pong.valid);
        EXPECT_EQ(std::string(buffer, pong.copied), "pong");
        // The same empty address that opens an unbound socket is no destination: sending to it
        // returns -1.
        EXPECT_EQ(socketSendTo(&a, SocketAddress{}, STR("x")), -1);
        socketClose(&unbound.socket);
        socketClose(&a);
        socketClose(&b);
    }
}

TEST(Udp, TheServerLoopDeliversDatagramEventsApartFromItsClients) {
    Server s = serverInit(ServerInitInfo{0, 4, 1 << 20, 8});
    serverListen(&s);
    Socket a = boundUdp("::1"), sender = boundUdp("::1");
    // Events point back at this very object, as the check in the loop shows, so it has to stay in
    // place while it is watched.
    ASSERT_TRUE(serverWatchDatagrams(&s, &a));
    EXPECT_FALSE(serverWatchDatagrams(&s, nullptr));
    SocketAddress atA = socketLocalAddress(&a);
    ASSERT_EQ(socketSendTo(&sender, atA, STR("one")), 3);
    ASSERT_EQ(socketSendTo(&sender, atA, STR("two")), 3);
    byte buffer[64];
    std::vector<std::string> got;
    // Events of other types use up a round, hence ten rounds for two datagrams.
    for (int round = 0; round < 10 && got.size() < 2; round++) {
        ServerEvent* event = serverGetNextEventTimeout(&s, 2000);
        if (event->type != ServerEventType_Datagram) continue;
        EXPECT_EQ(event->tDatagram.socket, &a);
        // Level-triggered: one datagram per event, the next comes with the next event.
        DatagramResult one = socketReceiveFrom(event->tDatagram.socket, buffer, sizeof buffer);
        if (one.valid) got.push_back(std::string(buffer, one.copied));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(s.clients.length, 0u);
    EXPECT_TRUE(serverUnwatchDatagrams(&s, &a));
    ASSERT_EQ(socketSendTo(&sender, atA, STR("three")), 5);
    // Makes sure that the datagram has arrived, so the missing event below is due to the
    // unwatching and not to a late delivery.
    waitReadable(socketDescriptor(&a), 2000);
    EXPECT_EQ(serverGetNextEventTimeout(&s, 50)->type, ServerEventType_None);
    socketClose(&a);
    socketClose(&sender);
    destroyServer(&s);
}

}  // namespace
