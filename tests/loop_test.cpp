// The server loop's own services over real loopback connections: timers,
// signals, a wake-up from another thread, per-client output queues with their
// limits, client ids that stay true across hang-ups, receive buffers, the
// spin before sleeping and the backends.
#include <gtest/gtest.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ratio>
#include <string>
#include <thread>
#include <vector>

#include "net_support.h"
#include "orveklib/os.h"
#include "orveklib/os_linux_internal.h"
#include "support.h"

using namespace net;

namespace {

// A listening server on a system-picked port with the loop services
// configured; peers connected from plain sockets. Released at the end.
struct Loop {
    Server s = {};
    uint16 port = 0;
    std::vector<int> peers;

    explicit Loop(ServerInitInfo info) {
        s = testServerInit(info);
        serverListen(&s);
        EXPECT_TRUE(s.listening);
        port = serverBoundPort(&s);
    }
    ~Loop() {
        destroyServer(&s);
        for (int fd : peers) close(fd);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The next event of type `type` within `ms`, skipping others; null when none came.
    ServerEvent* nextOf(ServerEventType type, int ms = 5000) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        for (int left; (left = msLeft(deadline)) > 0;) {
            ServerEvent* event = serverGetNextEventTimeout(&s, left);
            if (event->type == type) return event;
        }
        return nullptr;
    }

    // A connected peer and its listed client.
    Socket* connectClient(int* peer) {
        *peer = connectLoopback(port);
        peers.push_back(*peer);
        for (int i = 0; i < 200; i++) {
            Socket* client = serverAccept(&s);
            if (client->handle) return client;
            usleep(1000);
        }
        return nullptr;
    }
};

ServerInitInfo withTimers(int32 timers) {
    ServerInitInfo info = {0, 4, 1 << 20, 16};
    info.maxTimers = timers;
    return info;
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(ServerTimers, FireInDeadlineOrderNeverEarlyThroughBothWaits) {
    Loop loop(withTimers(8));
    struct Case {
        uint64 delayMs;
        intptr_t tag;
    };
    // Equal deadlines come in the order they were added.
    const Case cases[] = {{30, 3}, {10, 1}, {20, 2}, {0, 0}, {30, 4}};
    auto start = Clock::now();
    for (const Case& c : cases) EXPECT_NE(serverAddTimer(&loop.s, c.delayMs, 0, (void*)c.tag).generation, 0u);
    for (intptr_t expected = 0; expected <= 4; expected++) {
        SCOPED_TRACE(expected);
        // The plain wait as well as the timed one wakes for a timer.
        WaitGuard guard(5000);
        ServerEvent* event = expected % 2 ? serverGetNextEvent(&loop.s) : serverGetNextEventTimeout(&loop.s, 5000);
        ASSERT_EQ(event->type, ServerEventType_Timer);
        EXPECT_EQ((intptr_t)event->tTimer.userData, expected);
        uint64 delay = expected == 0 ? 0 : expected == 4 ? 30 : (uint64)expected * 10;
        EXPECT_GE(msSince(start), (double)delay);
        // A fired one-shot timer is no longer pending.
        EXPECT_FALSE(serverCancelTimer(&loop.s, event->tTimer.timer));
    }
    EXPECT_EQ(serverGetNextEventTimeout(&loop.s, 20)->type, ServerEventType_None);
}

TEST(ServerTimers, RepeatingAndCancelledFromInsideAnotherTimersEvent) {
    Loop loop(withTimers(8));
    auto start = Clock::now();
    ServerTimerId repeating = serverAddTimer(&loop.s, 5, 5, (void*)1);
    ServerTimerId canceller = serverAddTimer(&loop.s, 30, 0, (void*)2);
    ServerTimerId victim = serverAddTimer(&loop.s, 40, 0, (void*)3);
    int repeats = 0;
    for (int i = 0; i < 100; i++) {
        ServerEvent* event = serverGetNextEventTimeout(&loop.s, 100);
        if (event->type == ServerEventType_None) break;
        ASSERT_EQ(event->type, ServerEventType_Timer);
        intptr_t tag = (intptr_t)event->tTimer.userData;
        if (tag == 1) {
            repeats++;
            // Never early: the nth comes at least n periods after the start.
            EXPECT_GE(msSince(start), 5.0 * repeats);
            if (repeats == 4) {
                EXPECT_TRUE(serverCancelTimer(&loop.s, repeating));
            }
        }
        if (tag == 2) {
            EXPECT_TRUE(serverCancelTimer(&loop.s, victim));
        }
        EXPECT_NE(tag, 3);
    }
    EXPECT_EQ(repeats, 4);
    EXPECT_FALSE(serverCancelTimer(&loop.s, repeating));
    EXPECT_FALSE(serverCancelTimer(&loop.s, canceller));
    EXPECT_FALSE(serverCancelTimer(&loop.s, ServerTimerId{}));
    EXPECT_FALSE(serverCancelTimer(&loop.s, ServerTimerId{7, 1}));
}

TEST(ServerTimers, ACancelReachesATimerAlreadyDueInTheSameRound) {
    Loop loop(withTimers(8));
    serverAddTimer(&loop.s, 1, 0, (void*)1);
    ServerTimerId second = serverAddTimer(&loop.s, 1, 0, (void*)2);
    usleep(5000);
    ServerEvent* first = loop.nextOf(ServerEventType_Timer);
    ASSERT_TRUE(first);
    EXPECT_EQ((intptr_t)first->tTimer.userData, 1);
    EXPECT_TRUE(serverCancelTimer(&loop.s, second));
    EXPECT_EQ(serverGetNextEventTimeout(&loop.s, 20)->type, ServerEventType_None);
}

TEST(ServerTimers, AHundredThousandPendingHalfCancelledTheRestDeliveredOnceInOrder) {
    const int32 count = 100000;
    Loop loop(withTimers(count));
    std::vector<ServerTimerId> ids(count);
    // Delays of 0 to 9 ms in a shuffled pattern; within one delay the order of adding.
    auto delayOf = [](int32 i) { return (uint64)((i * 7) % 10); };
    auto start = Clock::now();
    for (int32 i = 0; i < count; i++) {
        ids[i] = serverAddTimer(&loop.s, delayOf(i), 0, (void*)(intptr_t)i);
        ASSERT_NE(ids[i].generation, 0u);
    }
    EXPECT_EQ(serverAddTimer(&loop.s, 1, 0, nullptr).generation, 0u) << "the table is full";
    for (int32 i = 1; i < count; i += 2) ASSERT_TRUE(serverCancelTimer(&loop.s, ids[i]));
    std::vector<int32> lastOfDelay(10, -1);
    std::vector<bool> seen(count, false);
    int32 delivered = 0;
    while (delivered < count / 2) {
        ServerEvent* event = serverGetNextEventTimeout(&loop.s, 1000);
        ASSERT_EQ(event->type, ServerEventType_Timer);
        int32 i = (int32)(intptr_t)event->tTimer.userData;
        ASSERT_EQ(i % 2, 0);
        ASSERT_FALSE(seen[i]);
        seen[i] = true;
        uint64 delay = delayOf(i);
        ASSERT_GT(i, lastOfDelay[delay]);
        lastOfDelay[delay] = i;
        delivered++;
    }
    EXPECT_GE(msSince(start), 9.0);
    EXPECT_EQ(serverGetNextEventTimeout(&loop.s, 20)->type, ServerEventType_None);
    // Every place is free again.
    for (int32 i = 0; i < count; i++) ASSERT_NE(serverAddTimer(&loop.s, 1000, 0, nullptr).generation, 0u);
}

TEST(ServerTimers, NoneConfiguredMeansNoTimers) {
    Loop loop(ServerInitInfo{0, 4, 1 << 20, 16});
    EXPECT_EQ(serverAddTimer(&loop.s, 0, 0, nullptr).generation, 0u);
    Server unusable = testServerInit(ServerInitInfo{0, 4, 1 << 20, 0});
    EXPECT_EQ(serverAddTimer(&unusable, 0, 0, nullptr).generation, 0u);
    EXPECT_FALSE(serverWatchSignal(&unusable, SIGUSR1));
}

TEST(ServerSignals, ASignalArrivingWhileTheLoopWaitsIsAnEvent) {
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    {
        Loop loop(ServerInitInfo{0, 4, 1 << 20, 16});
        EXPECT_FALSE(serverWatchSignal(&loop.s, SIGKILL));
        EXPECT_FALSE(serverWatchSignal(&loop.s, 0));
        ASSERT_TRUE(serverWatchSignal(&loop.s, SIGUSR1));
        ASSERT_TRUE(serverWatchSignal(&loop.s, SIGUSR2));
        pid_t loopThread = (pid_t)syscall(SYS_gettid);
        // To this thread: the signal is blocked here and read from the signalfd.
        std::thread sender([&] {
            usleep(30000);
            syscall(SYS_tgkill, getpid(), loopThread, SIGUSR2);
            syscall(SYS_tgkill, getpid(), loopThread, SIGUSR1);
        });
        std::vector<int32> got;
        for (int i = 0; i < 2; i++) {
            ServerEvent* event = loop.nextOf(ServerEventType_Signal);
            if (event) got.push_back(event->tSignal.signal);
        }
        sender.join();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (std::vector<int32>{SIGUSR1, SIGUSR2}));
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(ServerWake, AnotherThreadWakesTheWaitingLoop) {
    Loop loop(ServerInitInfo{0, 4, 1 << 20, 16});
    std::thread waker([&] {
        usleep(20000);
        serverWake(&loop.s);
    });
    WaitGuard guard(5000);
    ServerEvent* event = serverGetNextEvent(&loop.s);
    waker.join();
    EXPECT_EQ(event->type, ServerEventType_Wake);
    EXPECT_EQ(serverGetNextEventTimeout(&loop.s, 20)->type, ServerEventType_None);

    // Wakes that come before the loop waits again are one event.
    std::thread twice([&] {
        serverWake(&loop.s);
        serverWake(&loop.s);
    });
    twice.join();
    EXPECT_EQ(serverGetNextEvent(&loop.s)->type, ServerEventType_Wake);
    EXPECT_EQ(serverGetNextEventTimeout(&loop.s, 20)->type, ServerEventType_None);
}

ServerInitInfo withQueues(int64 pool, int64 limit) {
    ServerInitInfo info = {0, 8, 1 << 20, 16};
    info.outputPool = pool;
    info.outputLimit = limit;
    return info;
}

// Makes the client's send buffer small, so that a little output fills the
// kernel's side. (The peer's receive buffer stays: shrinking it on an open
// connection stalls some network stacks.)
void shrinkBuffers(Socket* client) {
    int small = 4096;
    setsockopt(socketDescriptor(client), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

TEST(ServerSend, QueuedOutputGoesOutInOrderAndADrainedEventSaysSo) {
    Loop loop(withQueues(16 << 20, 0));
    int peer;
    Socket* client = loop.connectClient(&peer);
    ASSERT_TRUE(client);
    shrinkBuffers(client);
    std::string data = pattern(8 << 20, 3);
    // In uneven pieces, so that some go straight out and the rest queue behind.
    for (size_t at = 0; at < data.size();) {
        size_t piece = std::min<size_t>(data.size() - at, 1000 + at % 7777);
        ASSERT_TRUE(serverSend(&loop.s, client, string{(char*)data.data() + at, piece}));
        at += piece;
    }
    EXPECT_GT(serverQueuedBytes(&loop.s, client), 0u);
    EXPECT_LT(serverOutputPoolFree(&loop.s), (uint64)(16 << 20));
    ServerClientId id = serverClientId(client);
    std::string got;
    std::thread reader([&] { got = receive(peer, data.size(), 10000); });
    ServerEvent* drained = loop.nextOf(ServerEventType_ClientDrained, 10000);
    reader.join();
    ASSERT_TRUE(drained) << got.size() << " bytes came, " << serverQueuedBytes(&loop.s, client) << " queued";
    EXPECT_EQ(drained->tClientWritable.client, client);
    EXPECT_EQ(drained->tClientWritable.id.generation, id.generation);
    EXPECT_EQ(serverQueuedBytes(&loop.s, client), 0u);
    EXPECT_TRUE(got == data) << "got " << got.size() << " bytes";
    EXPECT_EQ(serverOutputPoolFree(&loop.s), (uint64)(16 << 20) / OUTPUT_CHUNK_SIZE * OUTPUT_CHUNK_BYTES);
    // The library's writable reports are off again: no writable event without a watch.
    EXPECT_EQ(serverGetNextEventTimeout(&loop.s, 20)->type, ServerEventType_None);
}

TEST(ServerSend, PastItsLimitAClientIsClosedAtTheNextRoundWithTheReason) {
    struct Case {
        const char* name;
        int64 pool;
        int64 limit;
        ServerCloseReason reason;
    };
    const Case cases[] = {
        {"queue limit", 1 << 20, 64 << 10, ServerCloseReason_QueueLimit},
        {"pool used up", 16 << 10, 1 << 20, ServerCloseReason_PoolFull},
        {"no pool at all", 0, 0, ServerCloseReason_QueueLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loop loop(withQueues(c.pool, c.limit));
        int quietPeer, otherPeer;
        Socket* quiet = loop.connectClient(&quietPeer);
        ASSERT_TRUE(quiet);
        quiet->userData = (void*)0x51;
        Socket* other = loop.connectClient(&otherPeer);
        ASSERT_TRUE(other);
        ServerClientId otherId = serverClientId(other);
        shrinkBuffers(quiet);
        ServerClientId quietId = serverClientId(quiet);
        std::string chunk(8192, 'q');
        bool taken = true;
        for (int i = 0; i < 1000 && taken; i++) taken = serverSend(&loop.s, quiet, view(chunk));
        ASSERT_FALSE(taken);
        // Refused from then on, but still listed until the next round.
        EXPECT_FALSE(serverSend(&loop.s, quiet, STR("x")));
        EXPECT_EQ(loop.s.clients.length, 2u);
        EXPECT_EQ(serverQueuedBytes(&loop.s, quiet), 0u);
        ServerEvent* closed = loop.nextOf(ServerEventType_ClientClosed);
        ASSERT_TRUE(closed);
        EXPECT_EQ(closed->tClientClosed.reason, c.reason);
        EXPECT_EQ(closed->tClientClosed.userData, (void*)0x51);
        EXPECT_EQ(closed->tClientClosed.id.slot, quietId.slot);
        EXPECT_EQ(closed->tClientClosed.id.generation, quietId.generation);
        EXPECT_EQ(loop.s.clients.length, 1u);
        EXPECT_EQ(serverClientById(&loop.s, quietId), nullptr);
        EXPECT_EQ(serverClientById(&loop.s, otherId), &loop.s.clients.data[0]);
        // The peer sees its connection end once it reads what came.
        std::string rest = receive(quietPeer, 100 << 20, 5000);
        EXPECT_FALSE(waitFor(quietPeer, POLLIN, 0) && recv(quietPeer, nullptr, 0, MSG_DONTWAIT) != 0);
        // The other client is served as before (on io_uring the loop sends it at its next turn).
        EXPECT_TRUE(serverSend(&loop.s, &loop.s.clients.data[0], STR("still here")));
        if (testingIoUring()) serverGetNextEventTimeout(&loop.s, 0);
        EXPECT_EQ(receive(otherPeer, 10), "still here");
    }
}

TEST(ServerSend, AFailedSendOfQueuedOutputClosesTheClient) {
    Loop loop(withQueues(1 << 20, 0));
    int peer;
    Socket* client = loop.connectClient(&peer);
    ASSERT_TRUE(client);
    shrinkBuffers(client);
    std::string chunk(8192, 'z');
    for (int i = 0; i < 16; i++) ASSERT_TRUE(serverSend(&loop.s, client, view(chunk)));
    ASSERT_GT(serverQueuedBytes(&loop.s, client), 0u);
    closeWithReset(peer);
    loop.peers.clear();
    ServerEvent* closed = loop.nextOf(ServerEventType_ClientClosed);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->tClientClosed.reason, ServerCloseReason_SendFailed);
    EXPECT_TRUE(closed->tClientClosed.error == ECONNRESET || closed->tClientClosed.error == EPIPE)
        << strerror(closed->tClientClosed.error);
    EXPECT_EQ(loop.s.clients.length, 0u);
}

TEST(ServerSend, TheApplicationsOwnWritableWatchStillGetsItsEvents) {
    Loop loop(withQueues(1 << 20, 0));
    int peer;
    Socket* client = loop.connectClient(&peer);
    ASSERT_TRUE(client);
    ASSERT_TRUE(serverWatchWritable(&loop.s, client, true));
    EXPECT_TRUE(loop.nextOf(ServerEventType_ClientWritable));
    ASSERT_TRUE(serverWatchWritable(&loop.s, client, false));
    EXPECT_EQ(serverGetNextEventTimeout(&loop.s, 20)->type, ServerEventType_None);
}

TEST(ServerClientIds, AnIdNamesItsClientWhereverTheListMovesItAndNobodyOnceGone) {
    Loop loop(ServerInitInfo{0, 3, 1 << 20, 16});
    int peers[4];
    Socket* a = loop.connectClient(&peers[0]);
    ASSERT_TRUE(a);
    ServerClientId idA = serverClientId(a);
    Socket* b = loop.connectClient(&peers[1]);
    ASSERT_TRUE(b);
    ServerClientId idB = serverClientId(b);
    Socket* c = loop.connectClient(&peers[2]);
    ASSERT_TRUE(c);
    ServerClientId idC = serverClientId(c);
    EXPECT_NE(idA.slot, idB.slot);
    EXPECT_EQ(serverClientId(nullptr).generation, 0u);

    Socket copy = loop.s.clients.data[0];
    ASSERT_TRUE(serverHangupClient(&loop.s, &loop.s.clients.data[0]));
    socketClose(&copy);
    EXPECT_EQ(serverClientById(&loop.s, idA), nullptr);
    EXPECT_EQ(serverClientById(&loop.s, idB), &loop.s.clients.data[0]);
    EXPECT_EQ(serverClientById(&loop.s, idC), &loop.s.clients.data[1]);

    // A newcomer takes the freed place, under a new generation.
    Socket* d = loop.connectClient(&peers[3]);
    ASSERT_TRUE(d);
    ServerClientId idD = serverClientId(d);
    EXPECT_EQ(idD.slot, idA.slot);
    EXPECT_NE(idD.generation, idA.generation);
    EXPECT_EQ(serverClientById(&loop.s, idA), nullptr);
    EXPECT_EQ(serverClientById(&loop.s, idD), d);
    EXPECT_EQ(serverClientById(&loop.s, ServerClientId{}), nullptr);
    EXPECT_EQ(serverClientById(&loop.s, ServerClientId{99, 1}), nullptr);

    // Events carry the id.
    ASSERT_TRUE(sendAll(peers[2], "c"));
    ServerEvent* message = loop.nextOf(ServerEventType_ClientMessage);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->tClientMessage.id.slot, idC.slot);
    EXPECT_EQ(message->tClientMessage.id.generation, idC.generation);
    EXPECT_EQ(serverClientById(&loop.s, message->tClientMessage.id), message->tClientMessage.client);
}

ServerInitInfo withReceiveBuffers(int32 buffers, int32 size) {
    ServerInitInfo info = {0, 8, 1 << 20, 16};
    info.receiveBuffers = buffers;
    info.receiveBufferSize = size;
    info.outputPool = 4 << 20;
    info.outputLimit = 1 << 20;
    return info;
}

// Takes every received piece of a message event into `into`, giving each
// buffer back; true once the stream has ended.
bool takeAll(Server* s, ServerEvent* event, std::string* into) {
    for (int i = 0; i < 100000; i++) {
        ServerReceived got = serverTakeReceived(s, event);
        if (!got.buffer) return got.ended;
        EXPECT_GT(got.bytes.length, 0u);
        into->append(got.bytes.str, got.bytes.length);
        serverReturnReceived(s, &got);
        EXPECT_EQ(got.buffer, 0u);
    }
    return false;
}

// Far more bytes than the buffers hold, so that every buffer is out and back
// many times (on io_uring the receive runs out of buffers and starts again);
// small buffers, so that one piece never holds the whole.
TEST(ServerReceive, BytesComeInTheBuffersInOrderUntilTheEndOfTheStream) {
    for (int32 buffers : {1, 4, 64}) {
        SCOPED_TRACE(buffers);
        Loop loop(withReceiveBuffers(buffers, 4096));
        int peer;
        Socket* client = loop.connectClient(&peer);
        ASSERT_TRUE(client);
        ServerClientId id = serverClientId(client);
        std::string data = pattern(3 << 20, (unsigned)buffers);
        std::thread sender([&] {
            sendAll(peer, data);
            shutdown(peer, SHUT_WR);
        });
        std::string got;
        bool ended = false;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!ended && msLeft(deadline) > 0) {
            ServerEvent* event = serverGetNextEventTimeout(&loop.s, 100);
            if (event->type != ServerEventType_ClientMessage) continue;
            EXPECT_EQ(event->tClientMessage.id.slot, id.slot);
            ended = takeAll(&loop.s, event, &got);
            // On epoll each take reads: what is left waits for the next turn.
            if (!ended) serverRequeueClient(&loop.s, event->tClientMessage.client);
        }
        sender.join();
        EXPECT_TRUE(ended);
        EXPECT_EQ(got.size(), data.size());
        EXPECT_TRUE(got == data);
        // Anything else than a message of a client read through buffers takes nothing.
        ServerEvent none = {};
        none.type = ServerEventType_Timer;
        EXPECT_EQ(serverTakeReceived(&loop.s, &none).buffer, 0u);
        EXPECT_EQ(serverTakeReceived(nullptr, &none).buffer, 0u);
    }
}

// Without receive buffers the clients are read with socketRead as before:
// the take calls give nothing and leave the bytes where they are.
TEST(ServerReceive, ClientsOfAServerWithoutBuffersAreReadAsBefore) {
    Loop loop(ServerInitInfo{0, 4, 1 << 20, 8});
    int peer;
    Socket* client = loop.connectClient(&peer);
    ASSERT_TRUE(client);
    ASSERT_TRUE(sendAll(peer, "plain"));
    ServerEvent* event = loop.nextOf(ServerEventType_ClientMessage);
    ASSERT_TRUE(event);
    ServerReceived got = serverTakeReceived(&loop.s, event);
    EXPECT_EQ(got.buffer, 0u);
    EXPECT_FALSE(got.ended);
    char bytes[16];
    EXPECT_EQ(socketRead(event->tClientMessage.client, bytes, sizeof bytes), 5);
}

// A client that sends without pause is served a few pieces per turn and waits
// behind the others: a quiet client's one byte comes through while it floods.
TEST(ServerReceive, AFloodingClientWaitsBehindAQuietOne) {
    Loop loop(withReceiveBuffers(256, 4096));
    int floodPeer, quietPeer;
    Socket* flood = loop.connectClient(&floodPeer);
    ASSERT_TRUE(flood);
    ServerClientId floodId = serverClientId(flood);
    Socket* quiet = loop.connectClient(&quietPeer);
    ASSERT_TRUE(quiet);
    ServerClientId quietId = serverClientId(quiet);
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        std::string chunk = pattern(64 << 10, 3);
        for (int i = 0; i < 20000 && !stop; i++) {
            if (!waitFor(floodPeer, POLLOUT, 100)) continue;
            if (send(floodPeer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
        }
    });
    // The flood is under way before the quiet client speaks.
    std::string sink;
    size_t floodEvents = 0;
    for (int i = 0; i < 10000 && floodEvents < 64; i++) {
        ServerEvent* event = serverGetNextEventTimeout(&loop.s, 100);
        if (event->type != ServerEventType_ClientMessage) continue;
        floodEvents++;
        takeAll(&loop.s, event, &sink);
        sink.clear();
        serverRequeueClient(&loop.s, event->tClientMessage.client);
    }
    ASSERT_EQ(floodEvents, 64u);
    ASSERT_TRUE(sendAll(quietPeer, "q"));
    // Once the byte has arrived it is served within a few turns of the flood.
    usleep(20000);
    size_t before = 0;
    bool served = false;
    for (int i = 0; i < 10000 && !served; i++) {
        ServerEvent* event = serverGetNextEventTimeout(&loop.s, 100);
        if (event->type != ServerEventType_ClientMessage) continue;
        bool isQuiet = event->tClientMessage.id.slot == quietId.slot;
        EXPECT_TRUE(isQuiet || event->tClientMessage.id.slot == floodId.slot);
        std::string got;
        takeAll(&loop.s, event, &got);
        if (isQuiet && got == "q") served = true;
        if (!isQuiet) before++;
        serverRequeueClient(&loop.s, event->tClientMessage.client);
    }
    stop = true;
    flooder.join();
    EXPECT_TRUE(served);
    EXPECT_LT(before, 64u) << "the flood's events before the quiet client's";
}

// A peer that sends but never reads what it is sent: its echo fills its
// queue, nothing more is received from it (its own window then stops it) and
// it is not closed; another client is echoed meanwhile; once the peer reads,
// it gets every byte.
TEST(ServerReceive, APeerThatDoesNotReadIsSlowedDownNotClosed) {
    Loop loop(withReceiveBuffers(64, 16384));
    int slowPeer, otherPeer;
    Socket* slow = loop.connectClient(&slowPeer);
    ASSERT_TRUE(slow);
    Socket* other = loop.connectClient(&otherPeer);
    ASSERT_TRUE(other);
    ServerClientId slowId = serverClientId(slow);
    std::string data = pattern(16 << 20, 8);
    size_t sent = 0;
    // The events of one turn (up to a bound), each message echoed.
    auto echoRound = [&](int ms) {
        for (int e = 0; e < 64; e++) {
            ServerEvent* event = serverGetNextEventTimeout(&loop.s, e == 0 ? ms : 0);
            if (event->type == ServerEventType_None) return;
            if (event->type == ServerEventType_ClientClosed) ADD_FAILURE() << "closed: " << event->tClientClosed.reason;
            if (event->type != ServerEventType_ClientMessage) continue;
            Socket* client = event->tClientMessage.client;
            for (int i = 0; i < 100; i++) {
                ServerReceived got = serverTakeReceived(&loop.s, event);
                if (!got.buffer) break;
                EXPECT_TRUE(serverSend(&loop.s, client, got.bytes));
                serverReturnReceived(&loop.s, &got);
            }
            serverRequeueClient(&loop.s, client);
        }
    };
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (sent < data.size() && msLeft(deadline) > 0) {
        ssize_t n = send(slowPeer, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += (size_t)n;
        echoRound(n > 0 ? 0 : 5);
        if (n <= 0 && !waitFor(slowPeer, POLLOUT, 200)) {
            // Stuck: settle, and see that it stays stuck.
            for (int i = 0; i < 20; i++) echoRound(10);
            if (!waitFor(slowPeer, POLLOUT, 200)) break;
        }
    }
    ASSERT_LT(sent, data.size()) << "the path back never filled up";
    ASSERT_TRUE(serverClientById(&loop.s, slowId));
    EXPECT_LE(serverQueuedBytes(&loop.s, serverClientById(&loop.s, slowId)), 1u << 20);
    // Another client is served meanwhile.
    ASSERT_TRUE(sendAll(otherPeer, "other"));
    std::string echoed;
    for (int i = 0; i < 200 && echoed.size() < 5; i++) {
        echoRound(10);
        char bytes[16];
        ssize_t n = recv(otherPeer, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) echoed.append(bytes, (size_t)n);
    }
    EXPECT_EQ(echoed, "other");
    // Reading now, the slow peer gets every byte it sent.
    std::string back;
    data.resize(sent);
    deadline = Clock::now() + std::chrono::seconds(20);
    while (back.size() < sent && msLeft(deadline) > 0) {
        echoRound(0);
        char bytes[65536];
        ssize_t n = recv(slowPeer, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0) back.append(bytes, (size_t)n);
        if (n <= 0) waitFor(slowPeer, POLLIN, 2);
    }
    EXPECT_EQ(back.size(), sent);
    EXPECT_TRUE(back == data);
}

// With a spin the loop still waits as long as it is told and delivers what
// comes: the option changes how it waits, not what it hands out.
TEST(ServerSpin, WaitsTimersAndMessagesAreAsWithoutIt) {
    ServerInitInfo info = withTimers(2);
    info.spinMicroseconds = 2000;
    Loop loop(info);
    int peer;
    Socket* client = loop.connectClient(&peer);
    ASSERT_TRUE(client);
    auto start = Clock::now();
    EXPECT_EQ(serverGetNextEventTimeout(&loop.s, 30)->type, ServerEventType_None);
    EXPECT_GE(msSince(start), 30.0);
    serverAddTimer(&loop.s, 20, 0, (void*)7);
    ServerEvent* timer = loop.nextOf(ServerEventType_Timer);
    ASSERT_TRUE(timer);
    EXPECT_EQ(timer->tTimer.userData, (void*)7);
    for (int round = 0; round < 3; round++) {
        ASSERT_TRUE(sendAll(peer, "s"));
        ServerEvent* message = loop.nextOf(ServerEventType_ClientMessage);
        ASSERT_TRUE(message);
        char byte = 0;
        EXPECT_EQ(socketRead(message->tClientMessage.client, &byte, 1), 1);
    }
}

// serverConnectionWaiting sees a connection before serverAccept takes it,
// on the listening socket or (io_uring) already taken by the accept.
TEST(ServerAccepting, AWaitingConnectionIsSeenUntilItIsAccepted) {
    Loop loop(ServerInitInfo{0, 4, 1 << 20, 8});
    EXPECT_FALSE(serverConnectionWaiting(&loop.s));
    int peer = connectLoopback(loop.port);
    loop.peers.push_back(peer);
    ASSERT_TRUE(loop.nextOf(ServerEventType_AcceptClient));
    EXPECT_TRUE(serverConnectionWaiting(&loop.s));
    ASSERT_EQ(serverAcceptAll(&loop.s), 1u);
    EXPECT_FALSE(serverConnectionWaiting(&loop.s));
    EXPECT_FALSE(serverConnectionWaiting(nullptr));
}

// Installs a filter that refuses io_uring_setup with EPERM, as a sandbox
// does; everything else is allowed. False when the system refuses the filter.
bool refuseIoUring() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {(unsigned short)(sizeof code / sizeof code[0]), code};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Where io_uring is refused the server asked for it runs on epoll, says so,
// and serves: in a child process, whose filter goes with it.
TEST(ServerBackend, WhereIoUringIsRefusedTheServerRunsOnEpollAndSaysSo) {
    ChildResult child = runInChild(
        [] {
            if (!refuseIoUring()) return 10;
            ServerInitInfo info = {0, 2, 1 << 20, 4};
            info.backend = ServerBackend_IoUring;
            info.receiveBuffers = 4;
            Server s = serverInit(info);
            serverListen(&s);
            if (!s.listening) return 11;
            if (serverBackendInUse(&s) != ServerBackend_Epoll) return 12;
            int peer = connectLoopback(serverBoundPort(&s));
            if (peer < 0 || serverGetNextEventTimeout(&s, 5000)->type != ServerEventType_AcceptClient) return 13;
            if (serverAcceptAll(&s) != 1 || !sendAll(peer, "e")) return 14;
            ServerEvent* event = serverGetNextEventTimeout(&s, 5000);
            ServerReceived got = serverTakeReceived(&s, event);
            if (event->type != ServerEventType_ClientMessage || str(got.bytes) != "e") return 15;
            return 0;
        },
        false);
    SKIP_UNLESS_RAN(child);
    // The emulator of the cross build, for one, keeps its process from installing filters.
    if (child.status == 10) GTEST_SKIP() << "the system refuses a seccomp filter here";
    EXPECT_EQ(child.status, 0);
}

// Asked for io_uring where the build and the kernel have it, a server runs on
// it; the default stays epoll.
TEST(ServerBackend, TheBackendInUseIsTheOneAskedForWhereThereIsOne) {
    ServerInitInfo info = {0, 2, 1 << 20, 4};
    Server plain = serverInit(info);
    EXPECT_EQ(serverBackendInUse(&plain), ServerBackend_Epoll);
    destroyServer(&plain);
    info.backend = ServerBackend_IoUring;
    Server uring = serverInit(info);
#if ORVEK_HAVE_URING_TESTS
    EXPECT_EQ(serverBackendInUse(&uring), ServerBackend_IoUring);
#else
    EXPECT_EQ(serverBackendInUse(&uring), ServerBackend_Epoll);
#endif
    destroyServer(&uring);
    Server unusable = serverInit(ServerInitInfo{0, 1, 1 << 20, 0});
    EXPECT_EQ(serverBackendInUse(&unusable), ServerBackend_Epoll);
}

}  // namespace
