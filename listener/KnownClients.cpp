/*
 * Pairs worker starts with their exits by pid to learn which addresses were served. A start notes
 * pid and address, and a clean exit moves the address to the client table that lookups read.
 */
#include "KnownClients.h"

#include <sys/wait.h>

void KnownClients::started(pid_t pid, in_addr_t address, bool requestWaiting) {
    if (!requestWaiting) return;
    for (Worker& worker : workers_) {
        if (worker.pid == 0) {
            worker = {pid, address};
            return;
        }
    }
}

// A free place, else that of the client served longest ago, takes a new one.
void KnownClients::ended(pid_t pid, int status, time_t now) {
    for (Worker& worker : workers_) {
        if (worker.pid != pid) continue;
        worker.pid = 0;
        // The place is free already, so a failed worker gives its own back too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;
        Client* slot = &clients_[0];
        for (Client& client : clients_) {
            if (client.used && client.address == worker.address) {
                slot = &client;
                break;
            }
            // A free place, once found, is kept, but the search goes on: the address may come
            // later.
            if (slot->used && (!client.used || client.served < slot->served)) slot = &client;
        }
        *slot = {worker.address, now, true};
        return;
    }
}

bool KnownClients::knows(in_addr_t address, time_t now) const {
    for (const Client& client : clients_) {
        if (client.used && client.address == address) return now - client.served <= KEPT_SECONDS;
    }
    return false;
}
