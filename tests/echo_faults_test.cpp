// The echo server example under faults, end to end: the built program with
// misbehaving clients, more clients than it serves at once, and too few
// descriptors for everyone who connects. No client that stays connected
// loses a byte or gets another's, the server never crashes, and it goes on
// accepting.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "echo_process.h"
#include "fault_clients.h"
#include "net_support.h"
#include "support.h"

using namespace faults;

namespace {

struct EchoFaultsTest : ::testing::Test {
    void SetUp() override {
        if (!*ORVEK_ECHO_SERVER_PATH) GTEST_SKIP() << "built without the examples";
    }
};

// Whether the server answers the bytes `c` sends now within `ms`.
bool answersWithin(Client& c, int ms) {
    std::string probe = "are you there";
    if (!net::sendAll(c.fd, probe)) return false;
    c.got = net::receive(c.fd, probe.size(), ms);
    return c.got == probe;
}

// Every script at once, round after round, on one server; the floods outrun
// every buffer on the way, so the server holds output back while the
// half-closes and resets arrive.
TEST_F(EchoFaultsTest, MisbehavingClientsLeaveTheOthersWhole) {
    EchoProcess server({"0"});
    ASSERT_NE(server.port, 0);
    const std::vector<Mix> mix = {
        {Script::Converse, 6, 200000},
        {Script::OneByte, 3, 300},
        {Script::Flood, 2, 24 << 20},
        {Script::HalfClose, 3, 400000},
        {Script::FloodHalfClose, 2, 16 << 20},
        {Script::Reset, 4, 2 << 20},
        {Script::Silent, 3, 5000},
        {Script::ConnectClose, 3, 0},
        {Script::Converse, 3, 1},
    };
    for (unsigned round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        std::vector<Client> clients = connectMix(server.port, mix, 100 * round + 1);
        drive(clients, 90);
        for (size_t i = 0; i < clients.size(); i++) {
            EXPECT_TRUE(clients[i].verified())
                << i << ": " << scriptName(clients[i].script) << ", " << clients[i].got.size() << " of "
                << clients[i].data.size() << " back, " << clients[i].sentAt << " sent";
        }
        ASSERT_TRUE(server.running());
        EXPECT_TRUE(freshClientEchoedWhole(server.port, 70000, 1000 + round, 30));
    }
    EXPECT_EQ(server.stop(), 0);
}

// With room for three clients, further connections wait their turn in the
// backlog; the three go on being served, and each newcomer, once a place is
// free, gets back everything it sent while it waited.
TEST_F(EchoFaultsTest, ClientsBeyondTheLimitWaitAndTheListedOnesAreServed) {
    EchoProcess server({"0", "3"});
    ASSERT_NE(server.port, 0);
    std::vector<Client> listed = connectIdle(server.port, 3);
    ASSERT_TRUE(allEchoedWhole(listed, 1000, 1, 30));

    std::vector<Client> waiting;
    for (int i = 0; i < 3; i++) {
        waiting.push_back(idleClient(server.port));
        ASSERT_TRUE(net::sendAll(waiting.back().fd, pattern(30000, 50 + i)));
    }
    for (int round = 0; round < 3; round++) EXPECT_TRUE(allEchoedWhole(listed, 150000, 10 * round + 2, 30)) << round;
    for (Client& c : waiting) EXPECT_FALSE(net::waitReadable(c.fd, 100)) << "served beyond the limit";

    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        close(listed[0].fd);
        listed.erase(listed.begin());
        // The first in line is accepted, and its early bytes come back first.
        EXPECT_EQ(net::receive(waiting[i].fd, 30000, 5000), pattern(30000, 50 + i));
        for (size_t j = i + 1; j < waiting.size(); j++) EXPECT_FALSE(net::waitReadable(waiting[j].fd, 50));
        listed.push_back(waiting[i]);
        EXPECT_TRUE(allEchoedWhole(listed, 50000, 100 + i, 30));
    }
    closeAll(listed);
    EXPECT_EQ(server.stop(), 0);
}

// With a descriptor limit the server cannot raise, accepts start to fail
// (EMFILE) once the served clients have taken every descriptor. They go on
// being served; a connection beyond is taken with the server's reserve
// descriptor and closed at once, so that the queue never stalls behind it,
// and once a served client leaves a newcomer is served again.
TEST_F(EchoFaultsTest, OutOfDescriptorsItServesItsClientsAndClosesNewcomersUntilOneLeaves) {
    EchoProcess server({"0"}, 24);
    ASSERT_NE(server.port, 0);
    std::vector<Client> served;
    Client turnedAway;
    for (int i = 0; i < 64 && turnedAway.fd < 0; i++) {
        Client c = idleClient(server.port);
        ASSERT_GE(c.fd, 0);
        if (answersWithin(c, 2000)) {
            served.push_back(c);
        } else {
            turnedAway = c;
        }
    }
    ASSERT_GE(turnedAway.fd, 0) << "the limit was never reached";
    ASSERT_GE(served.size(), 3u);
    // Turned away: its connection ends, with nothing echoed.
    EXPECT_EQ(turnedAway.got, "");
    char byte;
    EXPECT_TRUE(net::waitReadable(turnedAway.fd, 2000) && recv(turnedAway.fd, &byte, 1, MSG_DONTWAIT) <= 0);
    // So is another one that comes meanwhile, whose event finds no descriptor either.
    Client another = idleClient(server.port);
    EXPECT_FALSE(answersWithin(another, 500));
    for (int round = 0; round < 3; round++) EXPECT_TRUE(allEchoedWhole(served, 100000, 10 * round + 1, 30)) << round;

    // One leaves: once the server has closed its side, a newcomer is served again.
    size_t open = server.openDescriptors();
    close(served[0].fd);
    served.erase(served.begin());
    ASSERT_TRUE(server.awaitDescriptors(open - 1, false));
    EXPECT_TRUE(freshClientEchoedWhole(server.port, 10000, 600, 30));
    EXPECT_TRUE(allEchoedWhole(served, 100000, 500, 30));
    close(turnedAway.fd);
    close(another.fd);
    closeAll(served);
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
