// Clients that flood a local port: connections opened at a steady rate from
// loopback source addresses, each closed at once or held open and silent.
#ifndef TESSTEST_FLOOD_H
#define TESSTEST_FLOOD_H

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tesstest {

// A connection to the port on 127.0.0.1 from the source address (any in
// 127/8); -1 when it failed.
int connectFrom(const std::string& source, int port);
// The same, begun without waiting for the handshake (a non-blocking socket).
int beginConnectFrom(const std::string& source, int port);

// The address 127.0.X.Y for the number 256 * X + Y, for floods from many.
std::string loopbackAddress(int number);

class Flood {
public:
    // Starts opening rate connections a second, from each of the sources in
    // turn, until destroyed. A held one stays open for hold (or until the
    // flood ends) and never sends a byte.
    Flood(std::vector<std::string> sources, int port, int rate, bool held,
          std::chrono::milliseconds hold = std::chrono::milliseconds(2000));
    ~Flood();
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

private:
    void run();

    const std::vector<std::string> sources_;
    const int port_;
    const int rate_;
    const bool held_;
    const std::chrono::milliseconds hold_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Silent clients that each hold one connection from their own address and
// open another at once whenever theirs is closed or refused, as long as
// they live. Connections are opened without waiting for the handshake, so a
// client whose SYNs are dropped holds a pending one. Asking, they are a
// polite crowd instead: each sends a request as soon as it is connected and
// asks again as soon as it is answered.
class Squatters {
public:
    Squatters(std::vector<std::string> sources, int port, bool asking = false);
    ~Squatters();
    Squatters(const Squatters&) = delete;
    Squatters& operator=(const Squatters&) = delete;

    // Connections closed on them unanswered so far.
    unsigned long closings() const { return closings_; }
    // Sources answered at least once so far.
    size_t answered() const { return answered_; }

private:
    void run();

    const std::vector<std::string> sources_;
    const int port_;
    const bool asking_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> closings_{0};
    std::atomic<size_t> answered_{0};
    std::thread thread_;
};

}  // namespace tesstest

#endif
