// Connections accepted but not yet handed to a worker, kept per client
// address. Turns go to the address served least recently, so one address
// that opens connections without end delays any other by one hand-off at
// most; each address, and all of them together, may keep only so many
// waiting, so such a flood costs a few descriptors and no more.
#ifndef TESSGATE_FAIRQUEUE_H
#define TESSGATE_FAIRQUEUE_H

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class FairQueue {
public:
    // The platform's host may hold this many connections at once, and none
    // of them may be refused; nothing tells its address from another.
    static constexpr size_t PER_ADDRESS = 4;
    // Waiting connections of all addresses together. At one hand-off a
    // second the last of them waits about a minute, longer than clients do.
    static constexpr size_t TOTAL = 64;

    struct Connection {
        int fd;              // -1: none
        in_addr_t address;   // network byte order
    };

    FairQueue();

    // Queues the connection and gives the one to close unserved instead, if
    // any: the newcomer when its address already has PER_ADDRESS waiting, or
    // when all TOTAL places are taken and no address has more waiting than
    // its own; otherwise the oldest of the address with most waiting.
    Connection admit(int fd, in_addr_t address);
    // Takes the oldest connection of the address served least recently
    // (never served first; oldest connection first among equals); fd -1 when
    // none waits.
    Connection next();
    // Forgets a connection that was closed while it waited.
    void remove(int fd);
    // Stops reporting the connection to forEachWatched.
    void unwatch(int fd);

    bool empty() const { return waiting_ == 0; }

    // Calls visit(fd) for each waiting connection still watched for its
    // client going away.
    template <typename Visit>
    void forEachWatched(Visit visit) const {
        for (const Peer& peer : peers_) {
            for (size_t i = 0; i < peer.count; ++i) {
                if (peer.entries[i].watched) visit(peer.entries[i].fd);
            }
        }
    }

private:
    struct Entry {
        int fd;
        uint64_t arrival;
        bool watched;
    };
    // An address and its waiting connections, oldest first. Kept after its
    // last one has gone, so that an address that keeps coming back keeps its
    // place in the turns; the record of the one served longest ago is reused.
    struct Peer {
        in_addr_t address;
        uint64_t lastServed;  // 0: never
        size_t count;
        Entry entries[PER_ADDRESS];
    };

    Peer* find(in_addr_t address);
    Peer& record(in_addr_t address);
    Peer* mostWaiting();
    Connection takeOldest(Peer& peer);
    Connection takeAt(Peer& peer, size_t index);
    bool locate(int fd, Peer*& peer, size_t& index);

    std::vector<Peer> peers_;
    size_t waiting_ = 0;
    uint64_t arrivals_ = 0;
    uint64_t handOffs_ = 0;
};

#endif
