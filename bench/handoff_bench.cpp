// How long tessgate takes to hand a connection to a worker, against a bare
// fork+execv of the same worker; and how much memory an idle tessgate holds.
// Runs tessgate on port 8433 inside private network and mount namespaces
// (needs root).
#include "BenchListener.h"
#include "ProgramRun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using tessbench::PROBE;
const char* const BARE_SPAWN = TESS_BINARY_DIR "/bench/bare_spawn";

double seconds(const timespec& t) { return t.tv_sec + t.tv_nsec / 1e9; }

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return seconds(t);
}

double readStamp(int fd) {
    timespec stamp = {};
    if (::read(fd, &stamp, sizeof stamp) != static_cast<ssize_t>(sizeof stamp)) return -1;
    return seconds(stamp);
}

// The bare reference, a small C program of its own: one fork+execv of the
// probe per request, answering the seconds from fork to the probe's stamp.
class BareSpawner {
public:
    BareSpawner() {
        int request[2];
        int answer[2];
        (void)!::pipe(request);
        (void)!::pipe(answer);
        pid_ = tesstest::startProgram({BARE_SPAWN, PROBE}, [&] {
            ::dup2(request[0], 0);
            ::dup2(answer[1], 1);
            ::close_range(3, ~0U, 0);
        });
        ::close(request[0]);
        ::close(answer[1]);
        request_ = request[1];
        answer_ = answer[0];
    }
    ~BareSpawner() {
        ::close(request_);
        ::close(answer_);
        ::waitpid(pid_, nullptr, 0);
    }

    double latency() const {
        double seconds = -1;
        if (::write(request_, "x", 1) != 1 || ::read(answer_, &seconds, sizeof seconds) != sizeof seconds) return -1;
        return seconds;
    }

private:
    pid_t pid_;
    int request_;
    int answer_;
};

struct ClientTimes {
    double handOff;    // from the connection being established to the worker's stamp
    double endToEnd;   // from the client's connect call to the worker's stamp
};

// One client's connection. The kernel completes the handshake on its own,
// whatever the listener is doing: connect returns with the connection
// waiting to be accepted, and the hand-off starts there.
ClientTimes connectLatency() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(8433);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const double start = now();
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const double established = now();
    const double stamp = readStamp(fd);
    ::close(fd);
    return {stamp - established, stamp - start};
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One iteration is one connection handed to a fresh worker, and one bare
// fork+execv of the same worker right after it.
void BM_HandOff(benchmark::State& state) {
    tessbench::Listener listener;
    BareSpawner spawner;
    std::vector<double> handoff;
    std::vector<double> endToEnd;
    std::vector<double> bare;
    // The listener pauses a second after every hand-off. Both are measured
    // after the same idle time: a start right after another one finds the
    // processor awake and its caches warm, and is markedly quicker.
    const auto idle = std::chrono::milliseconds(1100);
    for (auto _ : state) {
        std::this_thread::sleep_for(idle);
        const ClientTimes client = connectLatency();
        handoff.push_back(client.handOff);
        endToEnd.push_back(client.endToEnd);
        std::this_thread::sleep_for(idle);
        bare.push_back(spawner.latency());
        state.SetIterationTime(handoff.back());
    }
    state.counters["handoff_median_us"] = median(handoff) * 1e6;
    state.counters["connect_to_worker_median_us"] = median(endToEnd) * 1e6;
    state.counters["bare_median_us"] = median(bare) * 1e6;
    state.counters["ratio"] = median(handoff) / median(bare);
}
BENCHMARK(BM_HandOff)->Iterations(40)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_IdleListenerMemory(benchmark::State& state) {
    long kib = 0;
    for (auto _ : state) {
        tessbench::Listener listener;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kib = listener.peakResidentKiB();
    }
    state.counters["VmHWM_KiB"] = static_cast<double>(kib);
}
BENCHMARK(BM_IdleListenerMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
