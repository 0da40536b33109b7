// Connections accepted but not yet handed to a worker, kept per client
// address. Turns go first to the /24 network served least recently, then,
// within it, to its address served least recently, so that neither one
// address nor one network that opens connections without end delays any
// other by more than a hand-off or so. Clients that completed a request in
// the last few minutes ("known" here) keep places of their own and every
// other turn, so that a flood from more networks than there are places does
// not shut them out; known clients take those turns in the order they
// became known, so that a crowd that has just learnt to ask as they do is
// served after them. Each address, each network (known clients' and the
// others' apart) and all of them together may keep only so many waiting,
// and a full queue makes room in the network holding most, so a flood costs
// a few descriptors and no more, and one network cannot take every place.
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
    // Connections that one /24 network may keep waiting, of clients not
    // known, and of known clients apart.
    static constexpr size_t PER_NETWORK = 16;

    struct Connection {
        int fd;              // -1: none
        in_addr_t address;   // network byte order
    };

    FairQueue();

    // Queues the connection, or gives the one to close unserved instead.
    // knownSince: when a known client became known (any clock, the same for
    // every call). With every place taken, a network holding at least two
    // more than the newcomer's gives its newest connection of the address
    // with most waiting (of the client known last among equals). Otherwise,
    // and when its address, its network or the places it may take are full,
    // the newest connection of the address there with more than one waiting
    // and more than the newcomer's own, or (for a known newcomer) of one
    // that became known after it or is not known; else the newcomer itself.
    // Only then is an address's only connection closed to make room. A
    // connection closed unserved counts as its address's turn.
    Connection admit(int fd, in_addr_t address, bool known, long long knownSince = 0);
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
        long long knownSince;  // when known
        size_t count;
        Entry entries[PER_ADDRESS];
    };
    // A /24 network's place in the turns, kept and reused as a Peer's.
    struct Network {
        in_addr_t prefix;
        uint64_t lastServed;
        size_t waiting;  // connections of its addresses
    };

    Peer* find(in_addr_t address);
    Peer& record(in_addr_t address, bool known);
    Network& network(in_addr_t address);
    size_t waitingIn(in_addr_t prefix, bool known) const;
    size_t waitingIn(in_addr_t prefix) const;
    bool makeRoomInFullestNetwork(in_addr_t ownPrefix, Connection& evicted);
    template <typename InScope>
    bool makeRoom(InScope inScope, const Peer* own, long long ownRank, Connection& evicted);
    template <typename InScope, typename Yields>
    Peer* victim(InScope inScope, Yields yields);
    Connection evict(Peer& peer);
    template <typename InScope>
    Peer* firstInLine(InScope inScope, bool knownFirst);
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
