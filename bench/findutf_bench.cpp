// findUTF over 1 MiB of mixed UTF-8 text, beside std::string::find over the
// same bytes. The pattern sits at the very end, so both scan everything.
#include "StringUtil.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {
const size_t MIB = 1 << 20;
const char* const PATTERN = "zz-end";

// ASCII words mixed with two-, three- and four-byte characters.
std::string mixed_text() {
    const char* const pieces[] = {"Tessary VPS ", "gr\xC3\xB6\xC3\x9F" "e ", "\xE4\xB8\xAD\xE6\x96\x87 ",
                                  "\xF0\x9F\x98\x80 ", "kvm64,-kvmclock ", "caf\xC3\xA9 "};
    std::string text;
    unsigned seed = 12345;
    const std::string tail = PATTERN;
    while (text.size() < MIB - tail.size() - 16) {
        seed = seed * 1103515245u + 12345u;
        text += pieces[(seed >> 16) % 6];
    }
    text.append(MIB - tail.size() - text.size(), ' ');
    return text + tail;
}

void BM_FindUTF(benchmark::State& state) {
    const std::string text = mixed_text();
    for (auto _ : state) {
        const unsigned long found = StringUtil::findUTF(text.data(), text.size(), PATTERN);
        if (found != text.size() - std::string(PATTERN).size()) state.SkipWithError("not found at the end");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_FindUTF);

void BM_StdStringFind(benchmark::State& state) {
    const std::string text = mixed_text();
    for (auto _ : state) {
        const std::string::size_type found = text.find(PATTERN);
        if (found != text.size() - std::string(PATTERN).size()) state.SkipWithError("not found at the end");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StdStringFind);
}  // namespace

BENCHMARK_MAIN();
