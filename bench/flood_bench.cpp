// How long a client waits for tessgate while others flood it: ten requests
// in a row from 127.0.0.2 while one address (127.0.0.9), or many
// (127.0.1.0 and on), open connections at a steady rate, each closed at once
// or held open and silent for ten seconds; or while 100 addresses each hold
// one silent connection and open another at once when it is closed, in one
// /24 network, in 100 networks (the client served once before), or in 100
// networks that AllowFrom leaves out; or while a polite crowd of 64 known
// addresses keeps one request each waiting (BM_PoliteCrowd). Also the
// processor time the listener spends on the flood. A case with a goal that misses it makes the program
// end with status 2. Runs tessgate on port 8433 inside private network and
// mount namespaces (needs root).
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
const double ALLOWED_GOAL_SECONDS = 1.2;
const double ALLOWED_GOAL_CPU_PERCENT = 10;

// Seconds until the worker's stamp and the end of the connection came back;
// -1 when the connection was refused or closed without it.
double request(bool withRequest = false, const std::string& source = "127.0.0.2") {
    const auto start = std::chrono::steady_clock::now();
    const int fd = tesstest::connectFrom(source, 8433);
    if (fd < 0) return -1;
    if (withRequest) (void)!::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, 0);
    struct timeval silence = {15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &silence, sizeof silence);
    const std::string answer = tesstest::readAll(fd);
    if (answer.size() != sizeof(struct timespec)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the client met in one case's requests.
struct Asked {
    std::vector<double> waits;
    int failed = 0;
    double cpu = 0;  // the listener's, in seconds
    double wall = 0;
};

// The client's requests, once the flood has taken every place it may.
Asked askWhileFlooded(const tessbench::Listener& listener, bool withRequest) {
    Asked asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double cpuBefore = listener.cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < REQUESTS; ++i) {
        const double seconds = request(withRequest);
        if (seconds < 0) {
            ++asked.failed;
        } else {
            asked.waits.push_back(seconds);
        }
    }
    asked.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    asked.cpu = listener.cpuSeconds() - cpuBefore;
    return asked;
}

// The counters of a case; a goal below 0 is none. A missed goal is counted
// and named on standard error.
void report(benchmark::State& state, const std::string& what, const Asked& asked, const tessbench::Listener& listener,
            double goalSeconds, double goalCpuPercent) {
    std::vector<double> waits = asked.waits;
    std::sort(waits.begin(), waits.end());
    const int failed = asked.failed;
    const double cpu = asked.cpu;
    const double wall = asked.wall;
    const double limit = goalSeconds < 0 ? GOAL_SECONDS : goalSeconds;
    const auto within = std::count_if(waits.begin(), waits.end(), [limit](double s) { return s < limit; });
    const double cpuPercent = 100 * cpu / wall;
    state.counters["failed"] = failed;
    state.counters["within_goal"] = static_cast<double>(within);
    state.counters["median_s"] = waits.empty() ? -1 : waits[waits.size() / 2];
    state.counters["max_s"] = waits.empty() ? -1 : waits.back();
    state.counters["listener_cpu_pct"] = cpuPercent;
    state.counters["listener_VmHWM_KiB"] = static_cast<double>(listener.peakResidentKiB());
    const bool missed = (goalSeconds >= 0 && within < REQUESTS) || (goalCpuPercent >= 0 && cpuPercent >= goalCpuPercent);
    if (missed) {
        ++tessbench::missedGoals;
        std::fprintf(stderr, "GOAL MISSED: %s: %ld of %d within %.1f s, listener at %.1f%% of a core\n",
                     what.c_str(), static_cast<long>(within), REQUESTS, limit, cpuPercent);
    }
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
    Asked asked;
    for (auto _ : state) {
        tesstest::Flood flood(sources, 8433, rate, held, std::chrono::seconds(10));
        asked = askWhileFlooded(listener, false);
        state.SetIterationTime(asked.wall);
    }
    const std::string what = "flood of " + std::to_string(rate) + "/s from " + std::to_string(addresses);
    report(state, what, asked, listener, addresses == 1 ? GOAL_SECONDS : -1, -1);
}
BENCHMARK(BM_Flood)
    ->ArgNames({"rate", "held", "addresses"})
    ->ArgsProduct({{2, 20, 200}, {0, 1}, {1}})
    ->Args({200, 0, 254})
    ->Args({200, 1, 254})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

enum Squatting { ONE_NETWORK, MANY_NETWORKS, NOT_ALLOWED };

// Argument: where the 100 squatting addresses are (Squatting).
void BM_Squatters(benchmark::State& state) {
    const auto where = static_cast<Squatting>(state.range(0));
    std::vector<std::string> sources;
    for (int n = 0; n < 100; ++n) {
        sources.push_back(where == ONE_NETWORK ? tesstest::loopbackAddress(256 + n)
                                               : "127." + std::to_string(1 + n) + ".0.1");
    }
    tessbench::Listener listener(where == NOT_ALLOWED ? "AllowFrom=127.0.0.2\n" : "");
    // Served once before, its request there before its turn.
    if (where == MANY_NETWORKS) (void)request(true);
    Asked asked;
    for (auto _ : state) {
        tesstest::Squatters squatters(sources, 8433);
        asked = askWhileFlooded(listener, where == MANY_NETWORKS);
        state.SetIterationTime(asked.wall);
        state.counters["closings_per_s"] = static_cast<double>(squatters.closings()) / (asked.wall + 1.5);
    }
    report(state, "100 squatters, where=" + std::to_string(where), asked, listener,
           where == NOT_ALLOWED ? ALLOWED_GOAL_SECONDS : GOAL_SECONDS,
           where == NOT_ALLOWED ? ALLOWED_GOAL_CPU_PERCENT : -1);
}
BENCHMARK(BM_Squatters)
    ->ArgName("where")
    ->DenseRange(ONE_NETWORK, NOT_ALLOWED)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A polite crowd: 64 addresses, in one /24 or spread over four, each asks
// as the platform does: the client at 127.0.0.2 (the platform's) is
// answered, then each address of the crowd in turn, a minute or so; the
// crowd then keeps one request each waiting and asks again as soon as it is
// answered, while the platform asks. Argument: the crowd's /24s.
void BM_PoliteCrowd(benchmark::State& state) {
    const int networks = static_cast<int>(state.range(0));
    std::vector<std::string> sources;
    for (int n = 0; n < 64; ++n) {
        sources.push_back("127.0." + std::to_string(1 + n % networks) + "." + std::to_string(10 + n / networks));
    }
    tessbench::Listener listener;
    (void)request(true);
    int crowdKnown = 0;
    for (const std::string& source : sources) crowdKnown += request(true, source) >= 0;
    state.counters["crowd_known"] = crowdKnown;
    Asked asked;
    for (auto _ : state) {
        tesstest::Squatters crowd(sources, 8433, true);
        asked = askWhileFlooded(listener, true);
        state.SetIterationTime(asked.wall);
        state.counters["closings_per_s"] = static_cast<double>(crowd.closings()) / (asked.wall + 1.5);
    }
    report(state, "polite crowd of 64 in " + std::to_string(networks) + " /24", asked, listener, GOAL_SECONDS, -1);
}
BENCHMARK(BM_PoliteCrowd)
    ->ArgName("networks")
    ->Arg(1)
    ->Arg(4)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
