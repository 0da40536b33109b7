// The main of the benchmarks that run tessgate on port 8433: they enter
// private mount and network namespaces first, as the isolated tests do.
#include "BenchListener.h"
#include "Isolation.h"

#include <benchmark/benchmark.h>

#include <errno.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string error = tesstest::enterPrivateNamespaces();
    if (!error.empty()) {
        std::fprintf(stderr, "%s needs root for its private namespaces: %s\n", program_invocation_short_name,
                     error.c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (tessbench::missedGoals == 0) return 0;
    std::fprintf(stderr, "%s: %d goals missed\n", program_invocation_short_name, tessbench::missedGoals);
    return 2;
}
