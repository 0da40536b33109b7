// The walk of /proc meets processes that end while it reads them: each is
// left out, never an error of the walk. Installers under load died of it
// (an exception from a stream buffer whose read failed with ESRCH).
#include "PortOwner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Processes of a moment each, one after another, for as long as it runs.
pid_t startChurn() {
    const pid_t churn = ::fork();
    if (churn == 0) {
        for (;;) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::usleep(200);
                ::_exit(0);
            }
            if (child > 0) ::waitpid(child, nullptr, 0);
        }
    }
    return churn;
}

TEST(PortOwner, ProcessesEndingWhileTheWalkReadsThemAreLeftOut) {
    std::vector<pid_t> churns;
    for (int i = 0; i < 8; ++i) {
        const pid_t churn = startChurn();
        ASSERT_GT(churn, 0);
        churns.push_back(churn);
    }
    const tesslib::port::PortOwner owner("/nonexistent/tesskit");
    std::string failure;
    for (int scan = 0; scan < 400 && failure.empty(); ++scan) {
        try {
            if (!owner.listeners().empty()) failure = "a listener of an installation that does not exist";
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }
    for (const pid_t churn : churns) {
        ::kill(churn, SIGKILL);
        ::waitpid(churn, nullptr, 0);
    }
    EXPECT_EQ(failure, "");
}

}  // namespace
