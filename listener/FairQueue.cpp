#include "FairQueue.h"

#include <arpa/inet.h>

#include <algorithm>

namespace {
in_addr_t prefix_of(in_addr_t address) { return address & htonl(0xffffff00u); }
}  // namespace

// Room for every record at once: the queue never allocates while it serves.
FairQueue::FairQueue() {
    peers_.reserve(TOTAL);
    networks_.reserve(TOTAL);
}

FairQueue::Connection FairQueue::admit(int fd, in_addr_t address, bool known) {
    Peer* own = find(address);
    const size_t ownCount = own == nullptr ? 0 : own->count;
    if (ownCount >= PER_ADDRESS) return refuse(own, fd, address);
    const in_addr_t prefix = prefix_of(address);
    Connection evicted = {-1, 0};
    bool room = true;
    if (!known && waitingNotKnown(prefix) >= PER_NETWORK) {
        room = makeRoom([prefix](const Peer& p) { return !p.known && prefix_of(p.address) == prefix; }, ownCount,
                        evicted);
    } else if (!known && waitingNotKnown_ >= TOTAL - RESERVED) {
        room = makeRoom([](const Peer& p) { return !p.known; }, ownCount, evicted);
    } else if (waiting_ >= TOTAL) {
        room = makeRoom([](const Peer&) { return true; }, ownCount, evicted);
    }
    if (!room) return refuse(own, fd, address);
    // Below TOTAL waiting now, so there are idle records to reuse. The
    // eviction never took own's last connection: it had fewer waiting.
    (void)network(address);
    Peer& peer = own != nullptr ? *own : record(address, known);
    if (peer.count > 0 && peer.known != known) {
        if (known) waitingNotKnown_ -= peer.count;
        if (!known) waitingNotKnown_ += peer.count;
    }
    peer.known = known;
    peer.entries[peer.count++] = {fd, ++arrivals_, true};
    ++waiting_;
    if (!known) ++waitingNotKnown_;
    return evicted;
}

FairQueue::Connection FairQueue::next() {
    Peer* chosen = lastTurnKnown_ ? nullptr : firstInLine([](const Peer& p) { return p.known; });
    if (chosen == nullptr) chosen = firstInLine([](const Peer&) { return true; });
    if (chosen == nullptr) return {-1, 0};
    chosen->lastServed = ++turns_;
    network(chosen->address).lastServed = turns_;
    lastTurnKnown_ = chosen->known;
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
        peers_.push_back(Peer{address, 0, known, 0, {}});
        return peers_.back();
    }
    Peer* reused = nullptr;
    for (Peer& peer : peers_) {
        if (peer.count == 0 && (reused == nullptr || peer.lastServed < reused->lastServed)) reused = &peer;
    }
    *reused = Peer{address, 0, known, 0, {}};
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
        networks_.push_back(Network{prefix, 0});
        return networks_.back();
    }
    Network* reused = nullptr;
    for (Network& network : networks_) {
        if (!hasWaiting(network) && (reused == nullptr || network.lastServed < reused->lastServed)) {
            reused = &network;
        }
    }
    *reused = Network{prefix, 0};
    return *reused;
}

bool FairQueue::hasWaiting(const Network& network) const {
    return std::any_of(peers_.begin(), peers_.end(),
                       [&](const Peer& p) { return p.count > 0 && prefix_of(p.address) == network.prefix; });
}

size_t FairQueue::waitingNotKnown(in_addr_t prefix) const {
    size_t count = 0;
    for (const Peer& peer : peers_) {
        if (!peer.known && prefix_of(peer.address) == prefix) count += peer.count;
    }
    return count;
}

// Closes the newest connection of the address in scope with most waiting
// (the one whose oldest came first among equals), if it has more than one
// and more than the newcomer's own address.
template <typename InScope>
bool FairQueue::makeRoom(InScope inScope, size_t ownCount, Connection& evicted) {
    Peer* most = nullptr;
    for (Peer& peer : peers_) {
        if (peer.count == 0 || !inScope(peer)) continue;
        if (most == nullptr || peer.count > most->count ||
            (peer.count == most->count && peer.entries[0].arrival < most->entries[0].arrival)) {
            most = &peer;
        }
    }
    if (most == nullptr || most->count < 2 || most->count <= ownCount) return false;
    most->lastServed = ++turns_;
    evicted = takeAt(*most, most->count - 1);
    return true;
}

// Of the addresses in scope with a connection waiting: the one of the
// network served longest ago, then the one served longest ago, then the one
// whose oldest connection came first.
template <typename InScope>
FairQueue::Peer* FairQueue::firstInLine(InScope inScope) {
    Peer* chosen = nullptr;
    uint64_t chosenNetwork = 0;
    for (Peer& peer : peers_) {
        if (peer.count == 0 || !inScope(peer)) continue;
        const uint64_t served = network(peer.address).lastServed;
        if (chosen == nullptr || served < chosenNetwork ||
            (served == chosenNetwork && (peer.lastServed < chosen->lastServed ||
                                         (peer.lastServed == chosen->lastServed &&
                                          peer.entries[0].arrival < chosen->entries[0].arrival)))) {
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
