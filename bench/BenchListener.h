// tessgate started for a benchmark from a scratch directory, on port 8433 of
// the private network namespace, with the probe (handoff_probe.c) as its
// worker: each connection gets the worker's clock stamp and is closed.
#ifndef TESSBENCH_BENCHLISTENER_H
#define TESSBENCH_BENCHLISTENER_H

#include "LocalPort.h"
#include "ProgramRun.h"
#include "Wait.h"

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tessbench {

// The worker of the listener and of the bare launcher alike (handoff_probe.c).
const char* const PROBE = TESS_BINARY_DIR "/bench/handoff_probe";

// Goals a benchmark found missed: its program then ends with status 2.
inline int missedGoals = 0;

class Listener {
public:
    // settings: more lines of the configuration file.
    explicit Listener(const std::string& settings = "") {
        char dir[] = "/tmp/tess-handoff-XXXXXX";
        dir_ = ::mkdtemp(dir);
        (void)::chmod(dir_.c_str(), 0755);  // its workers run as the workers' user
        (void)!::symlink(TESS_RUN_DIR "/tessgate", (dir_ + "/tessgate").c_str());
        (void)!::symlink(PROBE, (dir_ + "/tessworker").c_str());
        std::ofstream(dir_ + "/webserver.cfg.ini") << "InternalLogLevel=2\n" << settings;
        pid_ = tesstest::startProgram({dir_ + "/tessgate"}, [] { (void)!std::freopen("/dev/null", "w", stdout); });
        tesstest::waitFor([] { return tesstest::isListening(8433); });
    }
    ~Listener() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        (void)!std::system(("rm -rf " + dir_).c_str());
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    long peakResidentKiB() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
        }
        return -1;
    }

    // Processor time the listener itself has used (user and system).
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // Fields after "(comm) ": state is the first, utime the 12th, stime the 13th.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 1; i <= 13 && fields >> field; ++i) {
            if (i >= 12) ticks += std::atof(field.c_str());
        }
        return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    std::string dir_;
    pid_t pid_;
};

}  // namespace tessbench

#endif
