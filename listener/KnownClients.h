// Clients that completed a request lately, as the listener learns it from
// its workers: the worker's peer is known at the hand-off, and its exit
// status 0 says it answered. The reference worker also ends with 0 when its
// client sent nothing (gone, or silent until the request time-out), so only
// a connection whose request was already waiting when it was handed over
// counts: a silent connection never makes its address known. A client stays
// known as long as it completes a request within KEPT_SECONDS of its last,
// and keeps the time it became known: the order of the known clients' turns.
#ifndef TESSGATE_KNOWNCLIENTS_H
#define TESSGATE_KNOWNCLIENTS_H

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

class KnownClients {
public:
    // How long a completed request keeps its address known.
    static const time_t KEPT_SECONDS = 300;
    // Addresses remembered, and workers followed, at once.
    static constexpr size_t CAPACITY = 64;

    // A worker was started for the address; requestWaiting: its request had
    // come before the hand-off.
    void started(pid_t pid, in_addr_t address, bool requestWaiting);
    // A worker ended with the status waitpid gave. A newly known client
    // takes a free or lapsed place, else one of the /24 network remembered
    // most often: that of its client known last, so that a crowd of one
    // network makes room among itself, and never for a client known longer.
    void ended(pid_t pid, int status, time_t now);
    // When the known address became known; -1 when it is not known.
    time_t knownSince(in_addr_t address, time_t now) const;

private:
    struct Worker {
        pid_t pid;  // 0: free
        in_addr_t address;
    };
    struct Client {
        in_addr_t address;
        time_t served;
        time_t since;
        bool used;
    };

    const Client* find(in_addr_t address, time_t now) const;
    Client& place(time_t now);

    Worker workers_[CAPACITY] = {};
    Client clients_[CAPACITY] = {};
};

#endif
