// How long a client waits for tessgate while others flood it: ten requests
// in a row from 127.0.0.2 while one address (127.0.0.9), or many
// (127.0.1.0 and on), open connections at a steady rate, each closed at once
// or held open and silent for two seconds. Also the processor time the
// listener spends on the flood. Runs tessgate on port 8433 inside private
// network and mount namespaces (needs root).
#include "BenchListener.h"
#include "Flood.h"
#include "ProgramRun.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

const int REQUESTS = 10;
const double GOAL_SECONDS = 3;

// Seconds until the worker's stamp and the end of the connection came back;
// -1 when the connection was refused or closed without it.
double request() {
    const auto start = std::chrono::steady_clock::now();
    const int fd = tesstest::connectFrom("127.0.0.2", 8433);
    if (fd < 0) return -1;
    struct timeval silence = {15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
    const std::string answer = tesstest::readAll(fd);
    if (answer.size() != sizeof(struct timespec)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Arguments: connections a second, held (1) or closed at once (0), number
// of flooding addresses.
void BM_Flood(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const bool held = state.range(1) != 0;
    const int addresses = static_cast<int>(state.range(2));
    std::vector<std::string> sources;
    for (int n = 0; n < addresses; ++n) sources.push_back(addresses == 1 ? "127.0.0.9" : tesstest::loopbackAddress(256 + n));
    tessbench::Listener listener;
    std::vector<double> waits;
    int failed = 0;
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        tesstest::Flood flood(sources, 8433, rate, held);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const double cpuBefore = listener.cpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < REQUESTS; ++i) {
            const double seconds = request();
            if (seconds < 0) {
                ++failed;
            } else {
                waits.push_back(seconds);
            }
        }
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = listener.cpuSeconds() - cpuBefore;
        state.SetIterationTime(wall);
    }
    std::sort(waits.begin(), waits.end());
    state.counters["failed"] = failed;
    state.counters["within_3s"] =
        static_cast<double>(std::count_if(waits.begin(), waits.end(), [](double s) { return s < GOAL_SECONDS; }));
    state.counters["median_s"] = waits.empty() ? -1 : waits[waits.size() / 2];
    state.counters["max_s"] = waits.empty() ? -1 : waits.back();
    state.counters["listener_cpu_pct"] = 100 * cpu / wall;
    state.counters["listener_VmHWM_KiB"] = static_cast<double>(listener.peakResidentKiB());
}
BENCHMARK(BM_Flood)
    ->ArgNames({"rate", "held", "addresses"})
    ->ArgsProduct({{2, 20, 200}, {0, 1}, {1}})
    ->Args({200, 0, 254})
    ->Args({200, 1, 254})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
