// Clients that completed a request lately, as the listener learns it from
// its workers: the worker's peer is known at the hand-off, and its exit
// status 0 says it answered. The reference worker also ends with 0 when its
// client sent nothing (gone, or silent until the request time-out), so only
// a connection whose request was already waiting when it was handed over
// counts: a silent connection never makes its address known.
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
    // A worker ended with the status waitpid gave.
    void ended(pid_t pid, int status, time_t now);
    bool knows(in_addr_t address, time_t now) const;

private:
    struct Worker {
        pid_t pid;  // 0: free
        in_addr_t address;
    };
    struct Client {
        in_addr_t address;
        time_t served;
        bool used;
    };

    Worker workers_[CAPACITY] = {};
    Client clients_[CAPACITY] = {};
};

#endif
