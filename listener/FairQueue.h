// Connections accepted but not yet handed to a worker, kept per client
// address. Turns go first to the /24 network served least recently, then,
// within it, to its address served least recently, so that neither one
// address nor one network that opens connections without end delays any
// other by more than a hand-off or so. Clients that completed a request in
// the last few minutes ("known" here) keep places of their own and every
// other turn, so that a flood from more networks than there are places does
// not shut them out. Each address, each network and all of them together
// may keep only so many waiting, so a flood costs a few descriptors and no
// more.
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
    // Places that only known clients may take.
    static constexpr size_t RESERVED = 16;
    // Connections of clients not known that one /24 network may keep waiting.
    static constexpr size_t PER_NETWORK = 16;

    struct Connection {
        int fd;              // -1: none
        in_addr_t address;   // network byte order
    };

    FairQueue();

    // Queues the connection, or gives the one to close unserved instead:
    // the newcomer itself when its address, its network (clients not known
    // only) or the places it may take are full and no other address there
    // has more than one waiting and more than its own; otherwise the newest
    // connection of the address with most waiting. The connection due next
    // of an address, and so an address's only one, is never closed to make
    // room. A connection closed unserved counts as its address's turn.
    Connection admit(int fd, in_addr_t address, bool known);
    // Takes the oldest connection of the address whose turn it is (see
    // above: never served first; oldest connection first among equals); fd
    // -1 when none waits.
    Connection next();
    // Forgets a connection that was closed while it waited.
    void remove(int fd);
    // Stops reporting the connection to forEachWatched.
    void unwatch(int fd);

    bool empty() const { return waiting_ == 0; }
    size_t size() const { return waiting_; }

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
        bool known;
        size_t count;
        Entry entries[PER_ADDRESS];
    };
    // A /24 network's place in the turns, kept and reused as a Peer's.
    struct Network {
        in_addr_t prefix;
        uint64_t lastServed;
    };

    Peer* find(in_addr_t address);
    Peer& record(in_addr_t address, bool known);
    Network& network(in_addr_t address);
    bool hasWaiting(const Network& network) const;
    size_t waitingNotKnown(in_addr_t prefix) const;
    template <typename InScope>
    bool makeRoom(InScope inScope, size_t ownCount, Connection& evicted);
    template <typename InScope>
    Peer* firstInLine(InScope inScope);
    Connection refuse(Peer* own, int fd, in_addr_t address);
    Connection takeAt(Peer& peer, size_t index);
    bool locate(int fd, Peer*& peer, size_t& index);

    std::vector<Peer> peers_;
    std::vector<Network> networks_;
    size_t waiting_ = 0;
    size_t waitingNotKnown_ = 0;
    uint64_t arrivals_ = 0;
    uint64_t turns_ = 0;
    bool lastTurnKnown_ = false;
};

#endif
