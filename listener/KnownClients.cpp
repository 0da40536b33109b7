/*
 * Two fixed tables carry an address from hand-off to known: started() notes the worker's pid and
 * address, ended() finds the pid again and stamps the address on success, and knownSince() reads
 * the stamp. Nothing sweeps out old clients; each look compares the time last served with
 * KEPT_SECONDS, and a lapsed entry stays until place() reuses it or its address returns.
 */
#include "KnownClients.h"

#include <arpa/inet.h>
#include <sys/wait.h>

namespace {
in_addr_t prefix_of(in_addr_t address) { return address & htonl(0xffffff00u); }
}  // namespace

void KnownClients::started(pid_t pid, in_addr_t address, bool requestWaiting) {
    if (!requestWaiting) return;
    // With every slot taken the worker goes unfollowed, and its end changes nothing here.
    for (Worker& worker : workers_) {
        if (worker.pid == 0) {
            worker = {pid, address};
            return;
        }
    }
}

void KnownClients::ended(pid_t pid, int status, time_t now) {
    for (Worker& worker : workers_) {
        if (worker.pid != pid) continue;
        worker.pid = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
        for (Client& client : clients_) {
            if (!client.used || client.address != worker.address) continue;
            // Served at 1000, a client back at 1300 keeps its since; at 1301 it has lapsed and
            // starts over as newly known.
            if (now - client.served > KEPT_SECONDS) client.since = now;
            client.served = now;
            return;
        }
        place(now) = {worker.address, now, now, true};
        return;
    }
}

// A free or lapsed place, else that of the client known last in the network
// with most places.
KnownClients::Client& KnownClients::place(time_t now) {
    for (Client& client : clients_) {
        if (!client.used || now - client.served > KEPT_SECONDS) return client;
    }
    // Every place is used and current from here on, so unused entries cannot distort the counts.
    size_t most = 0;
    Client* chosen = &clients_[0];
    for (Client& client : clients_) {
        size_t inNetwork = 0;
        for (const Client& other : clients_) inNetwork += prefix_of(other.address) == prefix_of(client.address);
        if (inNetwork > most || (inNetwork == most && client.since > chosen->since)) {
            most = inNetwork;
            chosen = &client;
        }
    }
    return *chosen;
}

const KnownClients::Client* KnownClients::find(in_addr_t address, time_t now) const {
    for (const Client& client : clients_) {
        if (client.used && client.address == address) return now - client.served <= KEPT_SECONDS ? &client : nullptr;
    }
    return nullptr;
}

time_t KnownClients::knownSince(in_addr_t address, time_t now) const {
    const Client* client = find(address, now);
    return client == nullptr ? -1 : client->since;
}
