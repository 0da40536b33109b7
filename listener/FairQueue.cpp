#include "FairQueue.h"

#include <algorithm>

namespace {
// Whether a's turn comes before b's: the address served longer ago first,
// then the one whose oldest connection came first.
template <typename Peer>
bool firstInLine(const Peer& a, const Peer& b) {
    if (a.lastServed != b.lastServed) return a.lastServed < b.lastServed;
    return a.entries[0].arrival < b.entries[0].arrival;
}
}  // namespace

// Room for every record at once: the queue never allocates while it serves.
FairQueue::FairQueue() { peers_.reserve(TOTAL); }

FairQueue::Connection FairQueue::admit(int fd, in_addr_t address) {
    Peer* own = find(address);
    const size_t ownCount = own == nullptr ? 0 : own->count;
    if (ownCount >= PER_ADDRESS) return {fd, address};
    Connection evicted = {-1, 0};
    if (waiting_ >= TOTAL) {
        Peer* most = mostWaiting();
        if (most->count <= ownCount) return {fd, address};
        evicted = takeOldest(*most);
    }
    Peer& peer = own != nullptr ? *own : record(address);
    peer.entries[peer.count++] = {fd, ++arrivals_, true};
    ++waiting_;
    return evicted;
}

FairQueue::Connection FairQueue::next() {
    Peer* chosen = nullptr;
    for (Peer& peer : peers_) {
        if (peer.count > 0 && (chosen == nullptr || firstInLine(peer, *chosen))) chosen = &peer;
    }
    if (chosen == nullptr) return {-1, 0};
    chosen->lastServed = ++handOffs_;
    return takeOldest(*chosen);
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
FairQueue::Peer& FairQueue::record(in_addr_t address) {
    if (peers_.size() < TOTAL) {
        peers_.push_back(Peer{address, 0, 0, {}});
        return peers_.back();
    }
    Peer* reused = nullptr;
    for (Peer& peer : peers_) {
        if (peer.count == 0 && (reused == nullptr || peer.lastServed < reused->lastServed)) reused = &peer;
    }
    *reused = Peer{address, 0, 0, {}};
    return *reused;
}

// Of the addresses with most waiting, the one whose oldest came first.
FairQueue::Peer* FairQueue::mostWaiting() {
    Peer* most = nullptr;
    for (Peer& peer : peers_) {
        if (peer.count == 0) continue;
        if (most == nullptr || peer.count > most->count ||
            (peer.count == most->count && peer.entries[0].arrival < most->entries[0].arrival)) {
            most = &peer;
        }
    }
    return most;
}

FairQueue::Connection FairQueue::takeOldest(Peer& peer) { return takeAt(peer, 0); }

FairQueue::Connection FairQueue::takeAt(Peer& peer, size_t index) {
    const Connection taken = {peer.entries[index].fd, peer.address};
    std::copy(peer.entries + index + 1, peer.entries + peer.count, peer.entries + index);
    --peer.count;
    --waiting_;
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
