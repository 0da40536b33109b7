// The listener's choice of the next connection to hand over, of those to
// close unserved, and the report of the latter, driven directly.
#include "FairQueue.h"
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
    for (int fd = 10; fd < 14; ++fd) EXPECT_EQ(-1, queue.admit(fd, flood).fd);
    EXPECT_EQ(10, queue.next().fd);
    // Came after three of the flood's, served before them.
    EXPECT_EQ(-1, queue.admit(20, client).fd);
    EXPECT_EQ(20, queue.next().fd);
    EXPECT_EQ(-1, queue.admit(21, client).fd);
    EXPECT_EQ((std::vector<int>{11, 21, 12, 13}), drain(queue));
    // An address whose connections all went keeps its place in the turns:
    // served last, it waits behind one that came after it.
    EXPECT_EQ(-1, queue.admit(14, flood).fd);
    EXPECT_EQ(-1, queue.admit(22, client).fd);
    EXPECT_EQ(-1, queue.admit(23, address("127.0.0.3")).fd);
    queue.remove(23);  // its client left
    EXPECT_EQ((std::vector<int>{22, 14}), drain(queue));
}

TEST(FairQueueTest, ClosesTheSurplusOfAnAddressAndOfTheWhole) {
    const int perAddress = static_cast<int>(FairQueue::PER_ADDRESS);
    const int total = static_cast<int>(FairQueue::TOTAL);
    FairQueue fours;
    // Every place taken, PER_ADDRESS from each address: fd 100 * a + i.
    for (int a = 0; a < total / perAddress; ++a) {
        for (int i = 0; i < perAddress; ++i) ASSERT_EQ(-1, fours.admit(100 * a + i, numbered(a)).fd);
    }
    // Over the limit of its own address: the newcomer itself.
    EXPECT_EQ(9999, fours.admit(9999, numbered(0)).fd);
    // A new address takes the place of the oldest of those with most.
    const FairQueue::Connection evicted = fours.admit(5000, numbered(500));
    EXPECT_EQ(0, evicted.fd);
    EXPECT_EQ(numbered(0), evicted.address);
    EXPECT_EQ(100, fours.admit(5001, numbered(500)).fd);
    // No more than TOTAL waited, and each was handed over once.
    std::vector<int> order = drain(fours);
    EXPECT_EQ(FairQueue::TOTAL, order.size());
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order.end(), std::adjacent_find(order.begin(), order.end()));

    FairQueue ones;
    for (int a = 0; a < total; ++a) ASSERT_EQ(-1, ones.admit(a, numbered(a)).fd);
    // Its own address has as many as any other: the newcomer goes.
    EXPECT_EQ(1000, ones.admit(1000, numbered(7)).fd);
    EXPECT_EQ(0, ones.admit(1001, numbered(900)).fd);
    EXPECT_EQ(FairQueue::TOTAL, drain(ones).size());
}

TEST(FairQueueTest, OnlyWatchedConnectionsAreVisited) {
    FairQueue queue;
    for (int fd = 3; fd < 6; ++fd) queue.admit(fd, address("127.0.0.2"));
    queue.unwatch(4);
    std::vector<int> watched;
    queue.forEachWatched([&](int fd) { watched.push_back(fd); });
    EXPECT_EQ((std::vector<int>{3, 5}), watched);
    EXPECT_EQ((std::vector<int>{3, 4, 5}), drain(queue));  // but all are handed over
}

TEST(UnservedLogTest, TheFirstAtOnceThenOneLineAMinuteWithEveryOneCounted) {
    const std::string prefix =
        "Closed 1 connection unserved, more than 4 waiting from one address or 64 in all: ";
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
    EXPECT_EQ("Closed 3 connections unserved, more than 4 waiting from one address or 64 in all: "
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

}  // namespace
