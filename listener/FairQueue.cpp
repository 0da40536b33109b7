#include "FairQueue.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>

namespace {
in_addr_t prefix_of(in_addr_t address) { return address & htonl(0xffffff00u); }

// Clients not known rank after every known one.
const long long NOT_KNOWN_RANK = LLONG_MAX;
}  // namespace

// Room for every record at once: the queue never allocates while it serves.
FairQueue::FairQueue() {
    peers_.reserve(TOTAL);
    networks_.reserve(TOTAL);
}

FairQueue::Connection FairQueue::admit(int fd, in_addr_t address, bool known, long long knownSince) {
    Peer* own = find(address);
    const size_t ownCount = own == nullptr ? 0 : own->count;
    if (ownCount >= PER_ADDRESS) return refuse(own, fd, address);
    const in_addr_t prefix = prefix_of(address);
    const long long ownRank = known ? knownSince : NOT_KNOWN_RANK;
    const auto anywhere = [](const Peer&) { return true; };
    Connection evicted = {-1, 0};
    bool room = true;
    if (waitingIn(prefix, known) >= PER_NETWORK) {
        room = makeRoom([prefix, known](const Peer& p) { return p.known == known && prefix_of(p.address) == prefix; },
                        own, ownRank, evicted);
    } else if (!known && waitingNotKnown_ >= TOTAL - RESERVED) {
        room = makeRoom([](const Peer& p) { return !p.known; }, own, ownRank, evicted);
    } else if (waiting_ >= TOTAL) {
        // Known for longer weighs only within the newcomer's network: a
        // known crowd elsewhere must not close other clients' only ones.
        room = makeRoomInFullestNetwork(prefix, evicted) ||
               makeRoom([prefix](const Peer& p) { return prefix_of(p.address) == prefix; }, own, ownRank,
                        evicted) ||
               makeRoom(anywhere, own, NOT_KNOWN_RANK, evicted);
    }
    if (!room) return refuse(own, fd, address);
    // Below TOTAL waiting now, so there are idle records to reuse. No
    // eviction takes own's connections.
    Network& net = network(address);
    Peer& peer = own != nullptr ? *own : record(address, known);
    if (peer.count > 0 && peer.known != known) {
        if (known) waitingNotKnown_ -= peer.count;
        if (!known) waitingNotKnown_ += peer.count;
    }
    peer.known = known;
    peer.knownSince = knownSince;
    peer.entries[peer.count++] = {fd, ++arrivals_, true};
    ++net.waiting;
    ++waiting_;
    if (!known) ++waitingNotKnown_;
    return evicted;
}

FairQueue::Connection FairQueue::next() {
    // A turn is the known clients' when the one before was not theirs,
    // whoever it went to: a crowd of known clients taking the other turns
    // must not make every turn one in which they are not told apart.
    Peer* chosen = lastTurnKnown_ ? nullptr : firstInLine([](const Peer& p) { return p.known; }, true);
    lastTurnKnown_ = chosen != nullptr;
    if (chosen == nullptr) chosen = firstInLine([](const Peer&) { return true; }, false);
    if (chosen == nullptr) return {-1, 0};
    chosen->lastServed = ++turns_;
    network(chosen->address).lastServed = turns_;
    return takeAt(*chosen, 0);
}

void FairQueue::remove(int fd) {
    Peer* peer;
    size_t index;
    if (locate(fd, peer, index)) takeAt(*peer, index);
}

void FairQueue::unwatch(int fd) {
    Peer* peer;
    size_t index;
    if (locate(fd, peer, index)) peer->entries[index].watched = false;
}

FairQueue::Peer* FairQueue::find(in_addr_t address) {
    for (Peer& peer : peers_) {
        if (peer.address == address) return &peer;
    }
    return nullptr;
}

// A record for an address that has none: a new one while there is room,
// else the idle one served longest ago. With fewer than TOTAL connections
// waiting, one of TOTAL records is always idle.
FairQueue::Peer& FairQueue::record(in_addr_t address, bool known) {
    if (peers_.size() < TOTAL) {
        peers_.push_back(Peer{address, 0, known, 0, 0, {}});
        return peers_.back();
    }
    Peer* reused = nullptr;
    for (Peer& peer : peers_) {
        if (peer.count == 0 && (reused == nullptr || peer.lastServed < reused->lastServed)) reused = &peer;
    }
    *reused = Peer{address, 0, known, 0, 0, {}};
    return *reused;
}

// The address's network, given a record as the address is given one (every
// waiting address's network has one).
FairQueue::Network& FairQueue::network(in_addr_t address) {
    const in_addr_t prefix = prefix_of(address);
    for (Network& network : networks_) {
        if (network.prefix == prefix) return network;
    }
    if (networks_.size() < TOTAL) {
        networks_.push_back(Network{prefix, 0, 0});
        return networks_.back();
    }
    Network* reused = nullptr;
    for (Network& network : networks_) {
        if (network.waiting == 0 && (reused == nullptr || network.lastServed < reused->lastServed)) {
            reused = &network;
        }
    }
    *reused = Network{prefix, 0, 0};
    return *reused;
}

size_t FairQueue::waitingIn(in_addr_t prefix, bool known) const {
    size_t count = 0;
    for (const Peer& peer : peers_) {
        if (peer.known == known && prefix_of(peer.address) == prefix) count += peer.count;
    }
    return count;
}

size_t FairQueue::waitingIn(in_addr_t prefix) const {
    for (const Network& network : networks_) {
        if (network.prefix == prefix) return network.waiting;
    }
    return 0;
}

// With every place taken: the network with most waiting gives one, if it
// has at least two more than the newcomer's, so that any number of
// addresses in one network hold no more than another network's share.
bool FairQueue::makeRoomInFullestNetwork(in_addr_t ownPrefix, Connection& evicted) {
    in_addr_t fullest = ownPrefix;
    size_t most = 0;
    for (const Network& network : networks_) {
        if (network.waiting > most) {
            fullest = network.prefix;
            most = network.waiting;
        }
    }
    if (most < waitingIn(ownPrefix) + 2) return false;
    Peer* chosen = victim([fullest](const Peer& p) { return prefix_of(p.address) == fullest; },
                          [](const Peer&) { return true; });
    evicted = evict(*chosen);
    return true;
}

// Closes the newest connection of the address in scope with most waiting
// that has more than one and more than the newcomer's own address, or that
// ranks after the newcomer (became known later, or is not known).
template <typename InScope>
bool FairQueue::makeRoom(InScope inScope, const Peer* own, long long ownRank, Connection& evicted) {
    const size_t ownCount = own == nullptr ? 0 : own->count;
    Peer* chosen = victim(inScope, [own, ownCount, ownRank](const Peer& p) {
        return &p != own && ((p.count > 1 && p.count > ownCount) || (p.known ? p.knownSince : NOT_KNOWN_RANK) > ownRank);
    });
    if (chosen == nullptr) return false;
    evicted = evict(*chosen);
    return true;
}

// Of the addresses in scope that may yield one: the one with most waiting,
// then the one that became known last (clients not known after all), then
// the one whose oldest connection came first, or with one each, the one
// that came last, so that the connection due next stays.
template <typename InScope, typename Yields>
FairQueue::Peer* FairQueue::victim(InScope inScope, Yields yields) {
    const auto rank = [](const Peer& p) { return p.known ? p.knownSince : NOT_KNOWN_RANK; };
    Peer* chosen = nullptr;
    for (Peer& peer : peers_) {
        if (peer.count == 0 || !inScope(peer) || !yields(peer)) continue;
        if (chosen == nullptr || peer.count > chosen->count ||
            (peer.count == chosen->count &&
             (rank(peer) > rank(*chosen) ||
              (rank(peer) == rank(*chosen) &&
               (peer.count == 1) != (peer.entries[0].arrival < chosen->entries[0].arrival))))) {
            chosen = &peer;
        }
    }
    return chosen;
}

FairQueue::Connection FairQueue::evict(Peer& peer) {
    peer.lastServed = ++turns_;
    return takeAt(peer, peer.count - 1);
}

// Of the addresses in scope with a connection waiting: with knownFirst,
// the one that became known first; then the one of the network served
// longest ago, then the one served longest ago, then the one whose oldest
// connection came first.
template <typename InScope>
FairQueue::Peer* FairQueue::firstInLine(InScope inScope, bool knownFirst) {
    Peer* chosen = nullptr;
    uint64_t chosenNetwork = 0;
    for (Peer& peer : peers_) {
        if (peer.count == 0 || !inScope(peer)) continue;
        const uint64_t served = network(peer.address).lastServed;
        const bool earlier = knownFirst && chosen != nullptr && peer.knownSince < chosen->knownSince;
        const bool same = !knownFirst || chosen == nullptr || peer.knownSince == chosen->knownSince;
        if (chosen == nullptr || earlier ||
            (same && (served < chosenNetwork ||
                      (served == chosenNetwork && (peer.lastServed < chosen->lastServed ||
                                                   (peer.lastServed == chosen->lastServed &&
                                                    peer.entries[0].arrival < chosen->entries[0].arrival)))))) {
            chosen = &peer;
            chosenNetwork = served;
        }
    }
    return chosen;
}

FairQueue::Connection FairQueue::refuse(Peer* own, int fd, in_addr_t address) {
    if (own != nullptr) own->lastServed = ++turns_;
    return {fd, address};
}

FairQueue::Connection FairQueue::takeAt(Peer& peer, size_t index) {
    const Connection taken = {peer.entries[index].fd, peer.address};
    std::copy(peer.entries + index + 1, peer.entries + peer.count, peer.entries + index);
    --peer.count;
    --network(peer.address).waiting;
    --waiting_;
    if (!peer.known) --waitingNotKnown_;
    return taken;
}

bool FairQueue::locate(int fd, Peer*& peer, size_t& index) {
    for (Peer& candidate : peers_) {
        for (size_t i = 0; i < candidate.count; ++i) {
            if (candidate.entries[i].fd == fd) {
                peer = &candidate;
                index = i;
                return true;
            }
        }
    }
    return false;
}
