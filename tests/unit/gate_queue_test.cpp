// The listener's choice of the next connection to hand over, of those to
// close unserved, and the report of the latter, driven directly.
#include "AllowList.h"
#include "FairQueue.h"
#include "KnownClients.h"
#include "UnservedLog.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

in_addr_t address(const std::string& dotted) { return ::inet_addr(dotted.c_str()); }

in_addr_t numbered(int n) { return htonl(0x7f000000u + 0x10000u + static_cast<unsigned>(n)); }

// The descriptors next() hands over, in order, until the queue is empty.
std::vector<int> drain(FairQueue& queue) {
    std::vector<int> order;
    for (FairQueue::Connection c = queue.next(); c.fd >= 0; c = queue.next()) order.push_back(c.fd);
    return order;
}

TEST(FairQueueTest, TurnsGoToTheAddressServedLeastRecently) {
    FairQueue queue;
    const in_addr_t flood = address("127.0.0.9");
    const in_addr_t client = address("127.0.0.2");
    for (int fd = 10; fd < 14; ++fd) EXPECT_EQ(-1, queue.admit(fd, flood, false).fd);
    EXPECT_EQ(10, queue.next().fd);
    // Came after three of the flood's, served before them.
    EXPECT_EQ(-1, queue.admit(20, client, false).fd);
    EXPECT_EQ(20, queue.next().fd);
    EXPECT_EQ(-1, queue.admit(21, client, false).fd);
    EXPECT_EQ((std::vector<int>{11, 21, 12, 13}), drain(queue));
    // An address whose connections all went keeps its place in the turns:
    // served last, it waits behind one that came after it.
    EXPECT_EQ(-1, queue.admit(14, flood, false).fd);
    EXPECT_EQ(-1, queue.admit(22, client, false).fd);
    EXPECT_EQ(-1, queue.admit(23, address("127.0.0.3"), false).fd);
    queue.remove(23);  // its client left
    EXPECT_EQ((std::vector<int>{22, 14}), drain(queue));
}

// 127.0.network.host: one /24 for each network number.
in_addr_t inNetwork(int network, int host) {
    return htonl(0x7f000000u + (static_cast<unsigned>(network) << 8) + static_cast<unsigned>(host));
}

TEST(FairQueueTest, ClosesTheSurplusNeverTheConnectionDueNextNorAnAddresssOnlyOne) {
    const int perAddress = static_cast<int>(FairQueue::PER_ADDRESS);
    FairQueue queue;
    // One address over its limit: the newcomer itself.
    for (int i = 0; i < perAddress; ++i) ASSERT_EQ(-1, queue.admit(i, inNetwork(1, 1), false).fd);
    EXPECT_EQ(99, queue.admit(99, inNetwork(1, 1), false).fd);
    // One network over its limit: the newest of its address with most
    // waiting, and then, with one each, the newcomer.
    for (int h = 2; h < 14; ++h) ASSERT_EQ(-1, queue.admit(100 + h, inNetwork(1, h), false).fd);
    EXPECT_EQ(perAddress - 1, queue.admit(200, inNetwork(1, 20), false).fd);
    EXPECT_EQ(2, queue.admit(201, inNetwork(1, 21), false).fd);
    EXPECT_EQ(1, queue.admit(202, inNetwork(1, 22), false).fd);
    EXPECT_EQ(203, queue.admit(203, inNetwork(1, 23), false).fd) << "an address's only one was closed";
    // Other networks fill the places of clients not known, one each.
    const int others = static_cast<int>(FairQueue::TOTAL - FairQueue::RESERVED - FairQueue::PER_NETWORK);
    for (int n = 0; n < others; ++n) ASSERT_EQ(-1, queue.admit(300 + n, inNetwork(2 + n, 1), false).fd);
    EXPECT_EQ(400, queue.admit(400, inNetwork(200, 1), false).fd);
    // A known client still finds a place; the reserved ones full, too.
    for (int n = 0; n < static_cast<int>(FairQueue::RESERVED); ++n) {
        EXPECT_EQ(-1, queue.admit(500 + n, inNetwork(100 + n, 1), true).fd) << n;
    }
    // Every place taken: the network holding most gives its last comers,
    // while it holds two more than the newcomer's.
    EXPECT_EQ(202, queue.admit(600, inNetwork(250, 1), true).fd);
    EXPECT_EQ(201, queue.admit(601, inNetwork(251, 1), false).fd);
    // The connection due next was never the one closed: 0 is handed over.
    std::vector<int> order = drain(queue);
    EXPECT_EQ(FairQueue::TOTAL, order.size());
    EXPECT_NE(order.end(), std::find(order.begin(), order.end(), 0));
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order.end(), std::adjacent_find(order.begin(), order.end()));
}

// A connection closed unserved counts as its address's turn, whether it was
// the newcomer refused or the newest of another address closed to make room:
// an address that keeps coming back over its limit goes behind the others.
TEST(FairQueueTest, AConnectionClosedUnservedCountsAsItsAddresssTurn) {
    FairQueue refused;
    const int perAddress = static_cast<int>(FairQueue::PER_ADDRESS);
    for (int fd = 0; fd < perAddress; ++fd) ASSERT_EQ(-1, refused.admit(fd, inNetwork(1, 1), false).fd);
    ASSERT_EQ(-1, refused.admit(50, inNetwork(2, 1), false).fd);
    ASSERT_EQ(99, refused.admit(99, inNetwork(1, 1), false).fd);
    EXPECT_EQ(50, refused.next().fd) << "the refused address kept its turn";

    FairQueue evicted;
    ASSERT_EQ(-1, evicted.admit(0, inNetwork(1, 1), false).fd);
    ASSERT_EQ(-1, evicted.admit(1, inNetwork(1, 1), false).fd);
    const int others = static_cast<int>(FairQueue::PER_NETWORK) - 2;
    for (int h = 0; h < others; ++h) ASSERT_EQ(-1, evicted.admit(10 + h, inNetwork(1, 10 + h), false).fd);
    ASSERT_EQ(1, evicted.admit(99, inNetwork(1, 99), false).fd);
    EXPECT_EQ(10, evicted.next().fd) << "the address closed to make room kept its turn";
}

TEST(FairQueueTest, TurnsAlternateBetweenNetworksAndKnownClientsHaveEveryOtherTurn) {
    FairQueue queue;
    for (int h = 0; h < 8; ++h) queue.admit(h, inNetwork(1, h), false);
    queue.admit(20, inNetwork(2, 1), false);
    queue.admit(21, inNetwork(2, 1), false);
    EXPECT_EQ((std::vector<int>{0, 20, 1, 21, 2, 3}), (std::vector<int>{queue.next().fd, queue.next().fd,
                                                                        queue.next().fd, queue.next().fd,
                                                                        queue.next().fd, queue.next().fd}));
    FairQueue known;
    for (int n = 0; n < 8; ++n) known.admit(n, inNetwork(10 + n, 1), false);
    known.admit(30, inNetwork(1, 1), true);
    known.admit(31, inNetwork(1, 1), true);
    EXPECT_EQ((std::vector<int>{30, 0, 31, 1}),
              (std::vector<int>{known.next().fd, known.next().fd, known.next().fd, known.next().fd}));
}

// Silent clients from many addresses, each holding one connection and
// reconnecting at once whenever one is closed unserved, while hand-offs go
// on; a handed-off connection stays with its worker. The turn in which the
// client's connection is handed over, or 0 when it never is.
int clientsTurn(const std::vector<in_addr_t>& attackers, in_addr_t client, bool known) {
    FairQueue queue;
    int fd = 1000;
    std::vector<in_addr_t> closed = attackers;
    bool clientWaits = false;
    int clientFd = -1;
    for (int turn = 1; turn <= 20; ++turn) {
        // Reconnections until every attacker waits or has been closed 10
        // times in this second; the client (re)connects among the first.
        for (int round = 0; round < 10 && !closed.empty(); ++round) {
            std::vector<in_addr_t> again;
            if (!clientWaits && turn > 2) {
                clientFd = ++fd;
                const FairQueue::Connection refused = queue.admit(clientFd, client, known);
                clientWaits = refused.fd != clientFd;
                if (refused.fd >= 0 && refused.fd != clientFd) again.push_back(refused.address);
            }
            for (const in_addr_t address : closed) {
                const FairQueue::Connection refused = queue.admit(++fd, address, false);
                if (refused.fd >= 0 && refused.address == client) clientWaits = false;
                if (refused.fd >= 0 && refused.address != client) again.push_back(refused.address);
            }
            closed = again;
        }
        const FairQueue::Connection next = queue.next();
        if (clientWaits && next.fd == clientFd) return turn - 2;
        if (next.fd >= 0 && next.address != client) closed.push_back(next.address);  // served: it comes back
    }
    return 0;
}

TEST(FairQueueTest, AClientIsServedWithinItsSecondTurnDuringAFloodFromManyAddresses) {
    std::vector<in_addr_t> oneNetwork, manyNetworks;
    for (int n = 0; n < 100; ++n) {
        oneNetwork.push_back(inNetwork(1, n));
        manyNetworks.push_back(inNetwork(10 + n, 1));
    }
    const int inOne = clientsTurn(oneNetwork, inNetwork(2, 2), false);
    EXPECT_TRUE(inOne >= 1 && inOne <= 2) << inOne;
    const int known = clientsTurn(manyNetworks, inNetwork(2, 2), true);
    EXPECT_TRUE(known >= 1 && known <= 2) << known;
}

// A crowd that asks as the platform does: each address completed one
// request a minute after the platform's, then keeps one waiting and asks
// again as soon as it is answered, reconnecting at once when it is closed
// unserved. The platform asks ten times in a row. The turns (hand-offs, one
// a second) each of its requests waited, -1 for one closed unserved.
std::vector<int> platformWaits(const std::vector<in_addr_t>& crowd, in_addr_t platform) {
    KnownClients known;
    FairQueue queue;
    pid_t pid = 0;
    time_t now = 1000;
    const auto answered = [&](in_addr_t a) {
        known.started(++pid, a, true);
        known.ended(pid, 0, now);
    };
    answered(platform);
    now += 60;
    for (const in_addr_t a : crowd) {
        answered(a);
        ++now;
    }
    int fd = 1000, platformFd = -1, waited = 0;
    std::vector<in_addr_t> asking = crowd;
    std::vector<int> waits;
    const auto admit = [&](in_addr_t a) {
        const time_t since = known.knownSince(a, now);
        const FairQueue::Connection refused = queue.admit(++fd, a, since >= 0, since);
        if (a == platform) platformFd = fd;
        if (refused.fd < 0) return;
        if (refused.address != platform) asking.push_back(refused.address);
        if (refused.address == platform) {
            waits.push_back(-1);
            platformFd = -1;
        }
    };
    for (int turn = 0; turn < 200 && waits.size() < 10; ++turn, ++now) {
        if (platformFd < 0 && turn > 0) {
            admit(platform);
            waited = 0;
        }
        for (int round = 0; round < 10 && !asking.empty(); ++round) {
            const std::vector<in_addr_t> again = std::move(asking);
            asking.clear();
            for (const in_addr_t a : again) admit(a);
        }
        const FairQueue::Connection next = queue.next();
        if (platformFd >= 0) ++waited;
        answered(next.address);
        if (next.fd >= 0 && next.fd == platformFd) {
            waits.push_back(waited);
            platformFd = -1;
        } else if (next.fd >= 0) {
            asking.push_back(next.address);
        }
    }
    return waits;
}

// Within 3 s: served at the second hand-off after it came, at the latest.
TEST(FairQueueTest, APoliteCrowdOfOneNetworkOrFourDoesNotShutThePlatformOut) {
    std::vector<in_addr_t> oneNetwork, fourNetworks;
    for (int h = 0; h < 64; ++h) {
        oneNetwork.push_back(inNetwork(1, 10 + h));
        fourNetworks.push_back(inNetwork(1 + h % 4, 10 + h / 4));
    }
    for (const auto& crowd : {oneNetwork, fourNetworks}) {
        for (const in_addr_t platform : {inNetwork(122, 1), inNetwork(1, 1)}) {
            std::vector<int> waits = platformWaits(crowd, platform);
            const auto late = std::count_if(waits.begin(), waits.end(), [](int w) { return w < 1 || w > 2; });
            EXPECT_EQ(10u, waits.size());
            EXPECT_EQ(0, late) << "crowd of " << (crowd == oneNetwork ? 1 : 4) << " /24, platform in "
                               << (platform == inNetwork(1, 1) ? "the crowd's" : "its own") << ": "
                               << ::testing::PrintToString(waits);
        }
    }
}

TEST(FairQueueTest, OnlyWatchedConnectionsAreVisited) {
    FairQueue queue;
    for (int fd = 3; fd < 6; ++fd) queue.admit(fd, address("127.0.0.2"), false);
    queue.unwatch(4);
    std::vector<int> watched;
    queue.forEachWatched([&](int fd) { watched.push_back(fd); });
    EXPECT_EQ((std::vector<int>{3, 5}), watched);
    EXPECT_EQ((std::vector<int>{3, 4, 5}), drain(queue));  // but all are handed over
}

TEST(UnservedLogTest, TheFirstAtOnceThenOneLineAMinuteWithEveryOneCounted) {
    const std::string prefix =
        "Closed 1 connection unserved, not allowed or no place to wait (4 per address, 16 per network, 64 in all): ";
    UnservedLog log;
    EXPECT_EQ(-1, log.dueIn(100));
    EXPECT_EQ("", log.take(100));
    log.count(address("127.0.0.9"));
    EXPECT_EQ(prefix + "127.0.0.9 (1)", log.take(100));
    EXPECT_EQ(-1, log.dueIn(101));
    log.count(address("127.0.0.9"));
    log.count(address("127.0.0.3"));
    log.count(address("127.0.0.9"));
    EXPECT_EQ("", log.take(159));
    EXPECT_EQ(1, log.dueIn(159));
    EXPECT_EQ("Closed 3 connections unserved, not allowed or no place to wait (4 per address, 16 per network, 64 in all): "
              "127.0.0.9 (2), 127.0.0.3 (1)",
              log.take(160));
    // Many addresses: the first few are named, the rest summed up.
    for (int n = 0; n < 12; ++n) log.count(numbered(n));
    log.count(numbered(11));
    const std::string line = log.take(220);
    EXPECT_EQ(0u, line.find("Closed 13 connections unserved")) << line;
    EXPECT_NE(std::string::npos, line.find(": 127.1.0.0 (1), 127.1.0.1 (1), ")) << line;
    EXPECT_NE(std::string::npos, line.find(", 127.1.0.7 (1), other addresses (5)")) << line;
    EXPECT_EQ(std::string::npos, line.find("127.1.0.8")) << line;
}

// Entries as an owner may write them: each one read or left out alone, and
// a list of nothing but typos lets nobody in.
TEST(AllowListTest, ReadsEachEntryAloneAndNeverOpensTheDoorForATypo) {
    struct Case {
        const char* settings;
        bool everybody;
        std::vector<std::string> allowed, refused, unreadable;
    };
    const std::vector<Case> cases = {
        {"InternalLogLevel=2\n", true, {"10.0.0.1", "192.168.1.1"}, {}, {}},
        {"AllowFrom=\n", true, {"10.0.0.1"}, {}, {}},
        {"AllowFrom=10.0.0.1,192.168.122.0/24\n", false, {"10.0.0.1", "192.168.122.0", "192.168.122.255"},
         {"10.0.0.2", "192.168.123.1"}, {}},
        {" AllowFrom = 10.0.0.1 , 10.1.2.3/8\tx\n", false, {"10.0.0.1", "10.200.0.1"}, {"11.0.0.1"}, {"x"}},
        {"AllowFrom=10.0.0.1/33,10.0.0.256,10.1,::1,10.0.0.1/,10.0.0.1/024\n", false, {}, {"10.0.0.1", "0.0.0.0"},
         {"10.0.0.1/33", "10.0.0.256", "10.1", "::1", "10.0.0.1/", "10.0.0.1/024"}},
        {"AllowFrom=0.0.0.0/0\nAllowFrom=10.0.0.1\n", false, {"8.8.8.8"}, {}, {}},
    };
    for (const Case& c : cases) {
        const AllowList list = AllowList::fromSettings(c.settings);
        EXPECT_EQ(c.everybody, list.everybody()) << c.settings;
        for (const std::string& a : c.allowed) EXPECT_TRUE(list.allows(address(a))) << c.settings << a;
        for (const std::string& a : c.refused) EXPECT_FALSE(list.allows(address(a))) << c.settings << a;
        EXPECT_EQ(c.unreadable, list.unreadable()) << c.settings;
    }
}

// Only a worker that ended with 0 on a request that had come makes its
// client known, and only for so long.
TEST(KnownClientsTest, OnlyAnsweredRequestsMakeAClientKnown) {
    KnownClients clients;
    const in_addr_t answered = address("10.0.0.1"), silent = address("10.0.0.2"), failed = address("10.0.0.3");
    clients.started(101, answered, true);
    clients.started(102, silent, false);
    clients.started(103, failed, true);
    clients.ended(101, 0, 1000);
    clients.ended(102, 0, 1000);
    clients.ended(103, 1 << 8, 1000);
    EXPECT_EQ(1000, clients.knownSince(answered, 1000 + KnownClients::KEPT_SECONDS));
    EXPECT_EQ(-1, clients.knownSince(answered, 1001 + KnownClients::KEPT_SECONDS));
    EXPECT_EQ(-1, clients.knownSince(silent, 1000));
    EXPECT_EQ(-1, clients.knownSince(failed, 1000));
    // Known again after a lapse: from then on.
    clients.started(104, answered, true);
    clients.ended(104, 0, 2000);
    EXPECT_EQ(2000, clients.knownSince(answered, 2000));
    clients.started(105, answered, true);
    clients.ended(105, 0, 2100);
    EXPECT_EQ(2000, clients.knownSince(answered, 2100));
}

}  // namespace
