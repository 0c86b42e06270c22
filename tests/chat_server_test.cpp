// The chat server example end to end over loopback: lines reach every other
// client whole and in order, a client that stops reading is closed once its
// queue passes the limit while the others get everything, quiet clients time
// out, and the stop signals end it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "net_support.h"
#include "orveklib/core.h"
#include "server_process.h"
#include "support.h"

using namespace net;

namespace {

const char* const LISTENING = "chat_server: listening on [::]:";

struct Chat : ServerProcess {
    explicit Chat(const std::vector<std::string>& args) : ServerProcess(ORVEK_CHAT_SERVER_PATH, LISTENING, args) {}

    // Waits until it has accepted `more` connections beyond `before` descriptors.
    bool accepted(size_t before, size_t more) { return awaitDescriptors(before + more, true); }

    // The largest resident size it has had, in KiB (VmHWM).
    long peakKib() {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
        }
        return -1;
    }
};

// A blocking client whose receive buffer is `receiveBuffer` bytes (0: the
// default) from before the connection, so that the window stays small.
int connectWithBuffer(uint16 port, int receiveBuffer) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in6 address = loopback(port);
    if (connect(fd, (sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Numbered lines, `bytes` of them in all (the last one cut to fit, newline kept).
std::string numberedLines(size_t bytes) {
    std::string text;
    for (size_t n = 0; text.size() < bytes; n++) {
        char line[96];
        snprintf(line, sizeof line, "line %08zu from the sender, padded to a typical length ............\n", n);
        text += line;
    }
    text.resize(bytes);
    text.back() = '\n';
    return text;
}

// Reads every reader to `expected.size()` bytes (or until `timeoutMs`),
// checking each byte against `expected` as it comes. The count each got.
std::vector<size_t> readAll(const std::vector<int>& readers, const std::string& expected, int timeoutMs,
                            std::string* mismatch) {
    int epollFd = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < readers.size(); i++) {
        fcntl(readers[i], F_SETFL, fcntl(readers[i], F_GETFL) | O_NONBLOCK);
        epoll_event registration = {};
        registration.events = EPOLLIN;
        registration.data.u64 = i;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, readers[i], &registration);
    }
    std::vector<size_t> got(readers.size(), 0);
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<char> buffer(1 << 16);
    epoll_event reports[256];
    while (done < readers.size() && msLeft(deadline) > 0) {
        int count = epoll_wait(epollFd, reports, 256, msLeft(deadline));
        for (int r = 0; r < count; r++) {
            size_t i = reports[r].data.u64;
            ssize_t n = recv(readers[i], buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, readers[i], nullptr);
                done++;
                continue;
            }
            if (mismatch->empty() &&
                (got[i] + (size_t)n > expected.size() || memcmp(buffer.data(), expected.data() + got[i], (size_t)n))) {
                *mismatch = "reader " + std::to_string(i) + " differs after byte " + std::to_string(got[i]);
            }
            got[i] += (size_t)n;
            if (got[i] >= expected.size()) {
                epoll_ctl(epollFd, EPOLL_CTL_DEL, readers[i], nullptr);
                done++;
            }
        }
    }
    close(epollFd);
    return got;
}

struct Fds {
    std::vector<int> fds;
    ~Fds() {
        for (int fd : fds) close(fd);
    }
};

TEST(ChatServer, LinesGoToEveryOtherClientWholeAndInOrder) {
    Chat chat({"0"});
    ASSERT_NE(chat.port, 0) << chat.line;
    Fds c;
    size_t before = chat.openDescriptors();
    for (int i = 0; i < 3; i++) c.fds.push_back(connectLoopback(chat.port));
    ASSERT_TRUE(chat.accepted(before, 3));
    // A line in pieces is sent on once it ends; two lines in one send stay two.
    ASSERT_TRUE(sendAll(c.fds[0], "hel"));
    usleep(20000);
    ASSERT_TRUE(sendAll(c.fds[0], "lo\nsecond\nthird wi"));
    ASSERT_TRUE(sendAll(c.fds[1], "from b\n"));
    for (int other : {1, 2}) {
        SCOPED_TRACE(other);
        std::string got = receive(c.fds[other], other == 1 ? 13 : 20, 5000);
        EXPECT_TRUE(got.find("hello\nsecond\n") != std::string::npos) << got;
        EXPECT_EQ(got.find("third"), std::string::npos);
    }
    EXPECT_EQ(receive(c.fds[0], 7, 5000), "from b\n");
    // The sender hears nothing of its own.
    EXPECT_FALSE(waitReadable(c.fds[1], 50));
    EXPECT_EQ(chat.stop(SIGTERM), 0);
}

TEST(ChatServer, AClientThatStopsReadingIsClosedAndTheOthersGetEverything) {
    Chat chat({"0", "--queue-limit", "65536"});
    ASSERT_NE(chat.port, 0) << chat.line;
    Fds c;
    size_t before = chat.openDescriptors();
    int sender = connectLoopback(chat.port), reader = connectLoopback(chat.port);
    int quiet = connectWithBuffer(chat.port, 4096);
    c.fds = {sender, reader, quiet};
    ASSERT_TRUE(chat.accepted(before, 3));
    // More than the kernel's buffers on both sides and the queue can hold.
    std::string stream = numberedLines(24 << 20);
    std::thread sending([&] { sendAll(sender, stream); });
    std::string mismatch;
    std::vector<size_t> got = readAll({reader}, stream, 60000, &mismatch);
    sending.join();
    EXPECT_EQ(mismatch, "");
    EXPECT_EQ(got[0], stream.size());
    // The quiet client finds its connection ended after what reached it.
    std::string rest = receive(quiet, stream.size(), 10000);
    EXPECT_LT(rest.size(), stream.size());
    EXPECT_EQ(rest, stream.substr(0, rest.size()));
    EXPECT_EQ(chat.stop(SIGINT), 0);
}

TEST(ChatServer, AThousandClientsOneNeverReadingAllTheOthersGetEveryLineInBoundedMemory) {
    const int clients = 1000;
    const size_t bytes = 256 << 10;
    Chat chat({"0", "--clients", "1024", "--pool", std::to_string(64 << 20), "--queue-limit", "65536"});
    ASSERT_NE(chat.port, 0) << chat.line;
    Fds c;
    size_t before = chat.openDescriptors();
    int sender = connectLoopback(chat.port);
    int quiet = connectWithBuffer(chat.port, 4096);
    c.fds = {sender, quiet};
    std::vector<int> readers;
    for (int i = 2; i < clients; i++) {
        int fd = connectLoopback(chat.port);
        ASSERT_GE(fd, 0) << "client " << i;
        readers.push_back(fd);
        c.fds.push_back(fd);
    }
    ASSERT_TRUE(chat.accepted(before, clients));
    std::string stream = numberedLines(bytes);
    std::thread sending([&] { sendAll(sender, stream); });
    std::string mismatch;
    std::vector<size_t> got = readAll(readers, stream, 100000, &mismatch);
    sending.join();
    EXPECT_EQ(mismatch, "");
    size_t complete = 0;
    for (size_t n : got) complete += n == stream.size();
    EXPECT_EQ(complete, readers.size());
    long peak = chat.peakKib();
    printf("chat_server: %d clients, %zu bytes to each of %zu readers, server peak resident %ld KiB\n", clients, bytes,
           readers.size(), peak);
    RecordProperty("server_peak_kib", std::to_string(peak));
    // The pool (64 MiB) bounds the queues; the rest is the program and its tables.
    EXPECT_LT(peak, 64 * 1024 + 48 * 1024);
    EXPECT_EQ(chat.stop(SIGTERM), 0);
}

TEST(ChatServer, QuietClientsTimeOutAndTalkingOnesStay) {
    Chat chat({"0", "--idle-timeout", "1"});
    ASSERT_NE(chat.port, 0) << chat.line;
    Fds c;
    size_t before = chat.openDescriptors();
    int quiet = connectLoopback(chat.port), talking = connectLoopback(chat.port);
    c.fds = {quiet, talking};
    ASSERT_TRUE(chat.accepted(before, 2));
    auto start = Clock::now();
    for (int i = 0; i < 6; i++) {
        usleep(300000);
        ASSERT_TRUE(sendAll(talking, "still here\n"));
    }
    // By now (1.8 s) the quiet one is gone: it read the lines and then the end.
    std::string got = receive(quiet, 1 << 20, 3000);
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
    EXPECT_EQ(got.find("still here\n"), 0u);
    char byte;
    EXPECT_TRUE(waitReadable(quiet, 0) && recv(quiet, &byte, 1, MSG_DONTWAIT) == 0);
    ASSERT_TRUE(sendAll(talking, "hello?\n"));
    EXPECT_FALSE(waitReadable(talking, 50));  // nobody left to hear it, and it is not closed
    EXPECT_EQ(chat.stop(SIGTERM), 0);
}

TEST(ChatServer, BadArgumentsGiveTheUsageAndStatusTwo) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{},
                                               {"x"},
                                               {"0", "--clients"},
                                               {"0", "--clients", "0"},
                                               {"0", "--pool", "100"},
                                               {"0", "--queue-limit", "8192"},
                                               {"1", "2"},
                                               {"0", "--clients", "100000", "--pool", "4096"}}) {
        RunResult result = runProgram(ORVEK_CHAT_SERVER_PATH, args, ".");
        EXPECT_EQ(result.status, 2);
        EXPECT_NE(result.err.find("chat_server"), std::string::npos);
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
