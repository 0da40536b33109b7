// The package must run on a guest that has none of the build machine's
// libraries: here the system's log4cplus and C++ runtime are hidden, the
// package is installed on a private /usr/local and a request goes through
// tessgate and tessworker.
#include "Isolation.h"
#include "LocalPort.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "Wait.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

namespace {
namespace fs = std::filesystem;

const std::string INSTALLED = "/usr/local/tesskit";
const char* const SHIPPED_LIBRARIES[] = {"liblog4cplus-2.0.so.3", "libstdc++.so.6", "libgcc_s.so.1"};

// Reads until the wanted text has arrived or the stream ends.
std::string readUntil(int fd, const std::string& wanted) {
    std::string text;
    char buffer[1024];
    ssize_t got;
    while (text.find(wanted) == std::string::npos && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// The banner comes before the socket listens: give the listener a moment.
std::string request(const std::string& text) {
    int fd = -1;
    tesstest::waitFor([&] { return (fd = tesstest::connectToLocalPort(8433)) >= 0; }, std::chrono::seconds(30));
    if (fd < 0) return "";
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        return "";
    }
    return tesstest::readAll(fd);
}

// The mapped files of a process that come from the given library.
std::string mappedPathsOf(pid_t pid, const std::string& library) {
    std::istringstream maps(tesstest::readFile("/proc/" + std::to_string(pid) + "/maps"));
    std::string line;
    std::string paths;
    while (std::getline(maps, line)) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(library) != std::string::npos) paths += line.substr(slash) + "\n";
    }
    return paths;
}

// Binds /dev/null over the system's copy, as if the guest had none. The
// copy is the one this test program itself runs with.
void hideSystemLibrary(const std::string& name) {
    std::istringstream paths(mappedPathsOf(::getpid(), name));
    std::string path;
    ASSERT_TRUE(std::getline(paths, path)) << name << " is not mapped by the test program";
    tesstest::bindMount("/dev/null", path);
}

TEST(PackageOnGuest, ProgramsRunWithOnlyTheLibrariesTheyShip) {
    tesstest::mountTmpfs("/usr/local");
    fs::copy(std::string(TESS_STAGE_DIR) + "/tesskit", INSTALLED, fs::copy_options::recursive);
    for (const char* library : SHIPPED_LIBRARIES) hideSystemLibrary(library);

    int output = -1;
    const pid_t gate = tesstest::startWithOutput({INSTALLED + "/run/tessgate"}, output,
                                                 [] { ::dup2(STDOUT_FILENO, STDERR_FILENO); });
    ASSERT_GT(gate, 0);
    EXPECT_NE(readUntil(output, "Welcome").find("tessgate v1.2.1"), std::string::npos);

    const std::string answer = request("GET /index.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
    EXPECT_NE(answer.find(tesstest::readFile(INSTALLED + "/run/web/index.html")), std::string::npos) << answer;
    for (const char* library : SHIPPED_LIBRARIES) {
        const std::string mapped = mappedPathsOf(gate, library);
        EXPECT_FALSE(mapped.empty()) << library;
        std::istringstream paths(mapped);
        std::string path;
        while (std::getline(paths, path)) EXPECT_EQ(path, INSTALLED + "/lib/" + library);
    }

    ::kill(gate, SIGKILL);
    ::waitpid(gate, nullptr, 0);
    ::close(output);
}
}  // namespace
