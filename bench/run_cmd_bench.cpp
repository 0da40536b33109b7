// Cost of run_cmd_with_ret over the bare popen/pclose it wraps, for a command
// that does nothing, at the default log level (no trace records written).
// Compare the two wall-clock times of one run; the child processes dominate,
// so real time is what counts.
#include "Common.h"
#include "LogSettings.h"
#include "MLog.h"

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

void BM_BarePopenPclose(benchmark::State& state) {
    for (auto _ : state) {
        FILE* stream = ::popen("true", "r");
        if (stream == nullptr) {
            state.SkipWithError("popen failed");
            break;
        }
        ::pclose(stream);
    }
}
BENCHMARK(BM_BarePopenPclose)->UseRealTime();

void BM_RunCmdWithRet(benchmark::State& state) {
    G_LOG_LEVEL = 2;
    MLog::getInstance(G_LOG_LEVEL, G_LOG_ABS_PATH);
    for (auto _ : state) benchmark::DoNotOptimize(Common::run_cmd_with_ret("true"));
}
BENCHMARK(BM_RunCmdWithRet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
