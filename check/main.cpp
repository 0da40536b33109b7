// tesscheck: tells an operator whether the platform can reach this guest,
// and if not why and what to do. One line per check, --json, --nagios (a
// monitoring plugin's status line), or --textfile DIR (node_exporter's
// textfile collector); it changes nothing but that file. Exit status: 0 all
// ok, 1 any check failed, 2 warnings only (scripts rely on these: they
// stay); with --nagios the plugins' 0 OK, 1 WARNING, 2 CRITICAL; in every
// form 3 when it cannot judge.
#include "CheckReport.h"
#include "GuestChecks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

namespace {
const char* const USAGE = "usage: tesscheck [--json | --nagios | --textfile DIR]\n";
const std::string TEXTFILE = "tesskit.prom";

struct Options {
    std::string form;  // "", "--json", "--nagios" or "--textfile"
    std::string dir;   // the textfile's folder
};

bool parse_options(int argc, char** argv, Options& options) {
    if (argc == 1) return true;
    options.form = argv[1];
    if (options.form == "--textfile") {
        if (argc != 3 || argv[2][0] == '\0') return false;
        options.dir = argv[2];
        return true;
    }
    return argc == 2 && (options.form == "--json" || options.form == "--nagios");
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// Written beside its place under a name the collector skips (it reads only
// *.prom), synced, then renamed over the last run's file: the collector
// reads the whole of one run or the whole of the other. False and why.
bool write_textfile(const std::string& dir, const std::string& text, std::string& why) {
    std::string temporary = dir + "/." + TEXTFILE + ".XXXXXX";
    const int fd = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0) {
        why = "cannot make a file in \"" + dir + "\": " + std::strerror(errno);
        return false;
    }
    const bool written = ::fchmod(fd, 0644) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
    const int error = errno;
    const bool closed = ::close(fd) == 0;
    const std::string path = dir + "/" + TEXTFILE;
    if (written && closed && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    why = "cannot write \"" + path + "\": " + std::strerror(written && closed ? errno : error);
    ::unlink(temporary.c_str());
    return false;
}
}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::cerr << USAGE;
        return EXIT_UNKNOWN;
    }
    if (::geteuid() != 0) {
        std::cerr << "tesscheck: only root can look at everything it checks; run it as root.\n";
        return EXIT_UNKNOWN;
    }
    const std::time_t ran_at = std::time(nullptr);
    const auto started = std::chrono::steady_clock::now();
    const std::vector<CheckResult> results = run_checks(guest_checks());
    const long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    const Overall overall = overall_of(results);
    if (options.form == "--nagios") {
        print_nagios(results, took);
        return plugin_status(overall);
    }
    if (options.form == "--textfile") {
        std::string why;
        if (!write_textfile(options.dir, textfile_metrics(results, ran_at, took), why)) {
            std::cerr << "tesscheck: " << why << "\n";
            return EXIT_UNKNOWN;
        }
    } else if (options.form == "--json") {
        print_json(results);
    } else {
        print_lines(results);
    }
    return exit_status(overall);
}
