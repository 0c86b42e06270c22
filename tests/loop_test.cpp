// The server loop's own services over real loopback connections: timers,
// signals, a wake-up from another thread, per-client output queues with their
// limits, and client ids that stay true across hang-ups.
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
        s = serverInit(info);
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
    Server unusable = serverInit(ServerInitInfo{0, 4, 1 << 20, 0});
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
        // The other client is served as before.
        EXPECT_TRUE(serverSend(&loop.s, &loop.s.clients.data[0], STR("still here")));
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

}  // namespace
