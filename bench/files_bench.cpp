// Cost of listing a directory of 10,000 files as FILE_STAT records, against a
// bare opendir/readdir/stat loop over the same directory in the same run.
#include "Common.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {
// The directory is filled with this many files, the lister's result is checked against it and the
// ratio line prints it, so one change keeps all three in step.
const int FILE_COUNT = 10000;
// Both names must equal the function names passed to BENCHMARK below, because printRatio looks the
// times up by them. After renaming only the function, the ratio line would silently vanish.
const char* const BARE_LOOP = "BM_BareStatLoop";
const char* const LISTER = "BM_FileStatLister";

std::string g_dir;

// Returns an empty string when the directory or one of its files cannot be created; main tests for
// that and stops before running a benchmark.
std::string make_directory_of_files() {
    char pattern[] = "/tmp/tess-files-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return "";
    const std::string dir = pattern;
    for (int i = 0; i < FILE_COUNT; ++i) {
        const std::string path = dir + "/file" + std::to_string(i) + (i % 2 == 0 ? ".Txt" : ".log");
        FILE* file = std::fopen(path.c_str(), "w");
        if (file == nullptr) return "";
        std::fputs("x", file);
        std::fclose(file);
    }
    return dir;
}

// FTW_DEPTH visits the files before the directory holding them, so the directory is already empty
// when remove reaches it. FTW_PHYS keeps the walk from following symbolic links.
void remove_directory(const std::string& dir) {
    ::nftw(dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
           FTW_DEPTH | FTW_PHYS);
}

void BM_BareStatLoop(benchmark::State& state) {
    char path[PATH_MAX];
    // Directory and slash are copied once and each entry overwrites only the name behind them. The
    // 28 characters of the scratch path put the slash at index 28 and names from index 29.
    const size_t prefix = g_dir.size() + 1;
    std::memcpy(path, g_dir.c_str(), g_dir.size());
    path[g_dir.size()] = '/';
    for (auto _ : state) {
        size_t listed = 0;
        DIR* stream = ::opendir(g_dir.c_str());
        struct stat st;
        while (const struct dirent* entry = ::readdir(stream)) {
            // Passes over "." and ".."; the created files all start with "file", so none of them
            // is lost.
            if (entry->d_name[0] == '.') continue;
            std::strncpy(path + prefix, entry->d_name, sizeof path - prefix - 1);
            path[sizeof path - 1] = '\0';
            if (::stat(path, &st) == 0) ++listed;
        }
        ::closedir(stream);
        benchmark::DoNotOptimize(listed);
    }
}

void BM_FileStatLister(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<FILE_STAT> entries;
        Common::get_files_in_dir(g_dir, false, entries);
        // A wrong count marks the run as failed, and RatioReporter then leaves it out of the
        // ratio.
        if (entries.size() != static_cast<size_t>(FILE_COUNT)) state.SkipWithError("incomplete listing");
        benchmark::DoNotOptimize(entries.data());
    }
}

BENCHMARK(BM_BareStatLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileStatLister)->Unit(benchmark::kMillisecond);

// Prints the usual table and keeps the times of each benchmark for the ratio:
// the mean over its repetitions (also when only aggregates are reported).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            Times& times = times_[run.run_name.function_name];
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean") {
                // A reported mean replaces whatever was summed so far. Its count of 1 lets mean()
                // divide it unchanged, and fromMean stops later single runs from being added to
                // it.
                times = Times{run.GetAdjustedRealTime(), run.GetAdjustedCPUTime(), 1, true};
            } else if (run.run_type == Run::RT_Iteration && !times.fromMean) {
                // Repetitions are summed here and divided in mean(): 10, 12 and 14 ms give 36 with
                // count 3, so 12 ms.
                times.real += run.GetAdjustedRealTime();
                times.cpu += run.GetAdjustedCPUTime();
                ++times.count;
            }
        }
    }

    void printRatio() const {
        const auto bare = times_.find(BARE_LOOP);
        const auto lister = times_.find(LISTER);
        // A filter on the command line can leave out either benchmark, and an entry can exist with
        // count 0 when only other aggregates came in. Without both times there is no ratio to
        // print.
        if (bare == times_.end() || lister == times_.end() || bare->second.count == 0 || lister->second.count == 0) {
            return;
        }
        const Times b = bare->second.mean();
        const Times l = lister->second.mean();
        std::printf("%d files: bare loop %.3f ms real (%.3f ms CPU), FILE_STAT lister %.3f ms real (%.3f ms CPU); "
                    "ratio %.2f real, %.2f CPU\n",
                    FILE_COUNT, b.real, b.cpu, l.real, l.cpu, l.real / b.real, l.cpu / b.cpu);
    }

private:
    struct Times {
        double real = 0;
        double cpu = 0;
        int count = 0;
        bool fromMean = false;

        Times mean() const { return Times{real / count, cpu / count, 1, fromMean}; }
    };

    std::map<std::string, Times> times_;
};
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Both benchmarks read g_dir, so it has to be set before they run and removed only afterwards.
    g_dir = make_directory_of_files();
    if (g_dir.empty()) {
        std::perror("cannot prepare the directory of files");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio();
    remove_directory(g_dir);
    benchmark::Shutdown();
    return 0;
}
