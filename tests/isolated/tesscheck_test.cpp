// The operator's check, run as a program on a guest that the real installer
// made healthy in this test's private namespaces and that each case then
// breaks in one way: the check's verdict on the broken part, and its exit
// status, are what the operator relies on. /etc and /usr/sbin are overlays;
// /usr/local, /tmp, /run and root's crontab spool are tmpfs; the guest's
// card is a veth pair's end in this network namespace; /proc/swaps and the firewall
// clients are stand-ins.
#include "InstalledPackage.h"
#include "Isolation.h"
#include "LocalPort.h"
#include "ProgramRun.h"
#include "TestFiles.h"
#include "Wait.h"

#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

// The JSON form is judged by a real parser, which refuses raw control bytes.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>

namespace {
namespace fs = std::filesystem;
using tesstest::INSTALLED;
using tesstest::STAGE;
using tesstest::readFile;
using tesstest::writeFile;

const std::string CHECK = INSTALLED + "/run/tesscheck";
const std::string RC_LOCAL = "/etc/rc.local";
const std::string LOGS = INSTALLED + "/run/run_logs";
const std::string SWAPS_WITH_AREA =
    "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n/var/lib/tesskit/swapfile               file\t\t1048572\t\t0\t\t-2\n";
const std::string NOBODY_UID = "65534";

// The check's lines, name to verdict, and the lines themselves by name.
struct Report {
    int status;
    std::string output;
    std::map<std::string, std::string> verdicts;
    std::map<std::string, std::string> lines;
};

Report reportOf(const tesstest::Outcome& outcome) {
    Report report{outcome.status, outcome.output, {}, {}};
    static const std::regex line("^([a-z]+) +(ok|warn|fail|skip) +(.*)$");
    std::istringstream in(outcome.output);
    for (std::string text; std::getline(in, text);) {
        std::smatch parts;
        if (std::regex_match(text, parts, line)) {
            report.verdicts[parts[1]] = parts[2];
            report.lines[parts[1]] = text;
        }
    }
    return report;
}

const std::string PLATFORM = "192.0.2.77";

// The listener's settings limited to one address, as an owner writes them.
void allowOnly(const std::string& address) {
    writeFile(INSTALLED + "/run/webserver.cfg.ini", "InternalLogLevel=2\nAllowFrom=" + address + "\n");
}

// A worker's record of a request from client, written now.
// following: more of its message, on lines of their own.
void logRequestFrom(const std::string& client, const std::string& following = "") {
    const std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::ofstream(LOGS + "/tessworker.log", std::ios::app) << "\n" << when << " [4242] [ INFO] " << client
                                                          << " GET / 200\n" << following;
}

// The --json form read by a parser: its status word, exit status and each
// check's verdict by name; a form that does not parse is a failure.
struct JsonReport {
    std::string status;
    int exit = -1;
    std::map<std::string, std::string> verdicts;
};

JsonReport jsonReportOf(const std::string& output) {
    JsonReport report;
    std::istringstream in(output);
    boost::property_tree::ptree tree;
    try {
        boost::property_tree::read_json(in, tree);
        report.status = tree.get<std::string>("status");
        report.exit = tree.get<int>("exit");
        for (const auto& check : tree.get_child("checks")) {
            report.verdicts[check.second.get<std::string>("name")] = check.second.get<std::string>("status");
            check.second.get<std::string>("found");
            check.second.get<std::string>("todo");
        }
    } catch (const boost::property_tree::ptree_error& error) {
        ADD_FAILURE() << "not the JSON form: " << error.what() << "\n" << output;
    }
    return report;
}

// A name another user may give: an interface whose name holds a quote, a
// backslash and an escape sequence, listed first.
const std::string HOSTILE_INTERFACE = "a\"\\\x1b[2J";

class BrokenGuest;
struct Case {
    const char* name;
    std::function<void(BrokenGuest&)> breakGuest;
    const char* check;    // the check that must tell
    const char* verdict;  // its verdict
    std::string found;    // part of its line
    int status;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }


class BrokenGuest : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        tesstest::isolateGuestForInstaller();
        char pattern[] = "/tmp/tesscheck-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch = pattern;
        bin = scratch + "/bin";
        firewallState = scratch + "/firewall";
        // The host's own firewall clients would judge the host's firewall.
        for (const std::string dir : {"/usr/sbin", "/usr/bin"}) {
            tesstest::overlayDir(dir);
            for (const std::string client : {"firewall-cmd", "firewall-offline-cmd", "ufw", "nft", "iptables"}) {
                fs::remove(dir + "/" + client);
            }
        }
        fs::remove("/usr/sbin/init");
        fs::remove_all("/etc/ufw");
        fs::remove_all("/etc/firewalld");
        fs::remove("/etc/systemd/system/multi-user.target.wants/firewalld.service");
        tesstest::prepareCronSpool();
        for (const std::string path : {"/etc/network", "/etc/sysconfig", "/etc/netplan", "/etc/systemd/network",
                                       "/etc/NetworkManager", RC_LOCAL.c_str()}) {
            fs::remove_all(path);
        }
        fs::remove_all("/etc/systemd/system/multi-user.target.wants/NetworkManager.service");
        fs::remove_all("/etc/systemd/system/multi-user.target.wants/systemd-networkd.service");
        ASSERT_EQ(std::system("ip link add eth0 type veth peer name vpeer0 && ip link set vpeer0 up && ip link set eth0 up && "
                              "ip addr add 192.0.2.10/24 dev eth0 && ip route add default via 192.0.2.1"),
                  0);
        ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0);
        fs::create_directories("/etc/network");
        writeFile("/etc/network/interfaces", "auto lo\niface lo inet loopback\nauto eth0\niface eth0 inet dhcp\n");
        writeFile(RC_LOCAL, "#!/bin/sh -e\nexit 0\n");
        ::chmod(RC_LOCAL.c_str(), 0755);
        // What tessswap leaves: one swap file on.
        writeFile(scratch + "/swaps", SWAPS_WITH_AREA);
        tesstest::bindMount(scratch + "/swaps", "/proc/swaps");
        // The firewall clients the check may find: none but the stand-ins put here.
        fs::create_directories(bin);
        fs::create_directories(firewallState);
        // A process that cron's name makes the guest's cron.
        fs::copy_file("/bin/sleep", bin + "/cron");
        cron = tesstest::startProgram(bin + "/cron", {"cron", "600"});

        const tesstest::Outcome setup = tesstest::runProgram(STAGE + "/tesskit_setup");
        ASSERT_EQ(setup.status, 0) << setup.output;
    }

    void TearDown() override {
        for (const pid_t pid : {cron, holder}) {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                tesstest::exitStatus(pid);
            }
        }
        tesstest::stopInstalledPrograms();
    }

    tesstest::Outcome runCheck(const std::vector<std::string>& arguments = {}) {
        std::vector<std::string> argv = {CHECK};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return tesstest::runProgram(argv, [this] {
            ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
            ::setenv("TESS_FAKE_FIREWALL", firewallState.c_str(), 1);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        });
    }

public:
    // On the private /tmp, which goes away with the test's namespace.
    std::string scratch;
    std::string bin;
    std::string firewallState;
    pid_t cron = -1;
    pid_t holder = -1;

    // Stand-ins for nft and iptables, listing the rules given.
    void listRules(const std::string& nft, const std::string& iptables) {
        for (const std::string name : {"nft", "iptables"}) {
            fs::create_symlink(std::string(TESS_SOURCE_DIR) + "/tests/fakes/firewall/rules-listing", bin + "/" + name);
        }
        writeFile(firewallState + "/nft", nft);
        writeFile(firewallState + "/iptables", iptables);
    }

    // ufw active, with no rule for the port (another was added).
    void activateUfw() {
        fs::create_symlink(std::string(TESS_SOURCE_DIR) + "/tests/fakes/firewall/ufw", bin + "/ufw");
        writeFile(firewallState + "/ufw-active", "");
        writeFile(firewallState + "/ufw-rules", "allow 22/tcp\n");
    }

    void setCrontab(const std::string& table) {
        writeFile(scratch + "/table", table);
        ASSERT_EQ(std::system(("crontab " + (scratch + "/table")).c_str()), 0);
    }

    // A small file system of its own over the logs, with a file taking all of it.
    void fillLogs() {
        ASSERT_EQ(::mount("tmpfs", LOGS.c_str(), "tmpfs", 0, "size=512k,mode=755"), 0);
        std::system(("dd if=/dev/zero of=" + LOGS + "/filler bs=64k 2>/dev/null").c_str());
    }

    void makeLogsReadOnly() {
        ASSERT_EQ(::mount(LOGS.c_str(), LOGS.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mount(nullptr, LOGS.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
    }

    void holdPort() {
        stopListener();
        holder = tesstest::listenAs(65534, "0.0.0.0", 8433);
        waitForListening(true);
    }

    // The same from a program whose file name another user chose.
    void holdPortFrom(const std::string& name) {
        stopListener();
        ::chmod(scratch.c_str(), 0755);
        holder = tesstest::listenFromProgram(65534, scratch + "/" + name, 8433);
        waitForListening(true);
    }

    static bool listening() { return std::system("ss -ltnH 'sport = :8433' | grep -q LISTEN") == 0; }

    static void waitForListening(bool wanted) {
        ASSERT_TRUE(tesstest::waitFor([wanted] { return listening() == wanted; }));
    }

    // A killed listener's socket goes only once the process is gone.
    static void stopListener() {
        tesstest::stopInstalledPrograms();
        waitForListening(false);
    }

    // The installed listener, started by hand as another user.
    void runListenerAsNobody() {
        stopListener();
        holder = tesstest::startProgram(INSTALLED + "/run/tessgate", {"tessgate"}, [] {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(126);
        });
        waitForListening(true);
    }
};

TEST_P(BrokenGuest, CheckTellsWhatIsBrokenAndExitsAccordingly) {
    const Case& c = GetParam();
    c.breakGuest(*this);

    ASSERT_EQ(tesstest::runProgram({"ip", "link", "add", HOSTILE_INTERFACE, "type", "veth", "peer", "name", "vpeer1"}).status, 0);
    ASSERT_EQ(tesstest::runProgram({"ip", "addr", "add", "192.0.2.20/24", "dev", HOSTILE_INTERFACE}).status, 0);

    const Report report = reportOf(runCheck());
    const JsonReport json = jsonReportOf(runCheck({"--json"}).output);

    EXPECT_EQ(report.status, c.status) << report.output;
    EXPECT_EQ(json.exit, c.status);
    const char* const words[] = {"ok", "fail", "warn"};
    EXPECT_EQ(json.status, words[c.status]);
    EXPECT_EQ(json.verdicts, report.verdicts) << report.output;
    for (const auto& [check, verdict] : report.verdicts) {
        if (check == c.check) continue;
        // Only the broken part fails; what it drags along may warn.
        EXPECT_NE(verdict, "fail") << report.output;
    }
    if (std::string(c.name) == "healthy") {
        for (const char* check : {"installation", "listener", "boot", "cron", "firewall", "network", "swap", "space", "logs"}) {
            EXPECT_EQ(report.verdicts.count(check) ? report.verdicts.at(check) : "", "ok") << check << "\n"
                                                                                           << report.output;
        }
    }
    ASSERT_EQ(report.verdicts.count(c.check), 1u) << report.output;
    EXPECT_EQ(report.verdicts.at(c.check), c.verdict) << report.output;
    const std::string& line = report.lines.at(c.check);
    EXPECT_NE(line.find(c.found), std::string::npos) << line;
    // A line that is not ok ends with what to do.
    EXPECT_NE(line.find(". To do: "), std::string::npos) << line;
}

// The same guests as a monitor sees them: the plugin's status and line
// (the broken check first, the page's time among the performance data),
// and the textfile's gauge of that check and the overall one, the file
// read by a parser of Prometheus's text format.
TEST_P(BrokenGuest, MonitorsReadTheSameVerdict) {
    const Case& c = GetParam();
    c.breakGuest(*this);
    const int plugin = c.status == 1 ? 2 : c.status == 2 ? 1 : 0;
    const char* words[] = {"OK", "WARNING", "CRITICAL"};

    const tesstest::Outcome nagios = runCheck({"--nagios"});
    const tesstest::Outcome textfile = runCheck({"--textfile", scratch});

    EXPECT_EQ(nagios.status, plugin) << nagios.output;
    const std::string first = nagios.output.substr(0, nagios.output.find('\n'));
    const std::string told = std::string(c.check).empty() ? "" : std::string(c.check) + ": ";
    const std::string head = std::string("TESSKIT ") + words[plugin] + " - ";
    EXPECT_EQ(first.rfind(head, 0), 0u) << first;
    // Failures come first; a warning may follow the guest's own (AllowFrom unset).
    if (std::string(c.verdict) == "fail") {
        EXPECT_EQ(first.compare(head.size(), told.size(), told), 0) << first;
    } else {
        EXPECT_NE(first.find(told), std::string::npos) << first;
    }
    EXPECT_EQ(std::count(first.begin(), first.end(), '|'), 1) << first;
    EXPECT_TRUE(std::regex_search(first, std::regex(" time=[0-9]+ms;;;0$"))) << first;
    if (std::string(c.check) != "listener" && std::string(c.check) != "allowfrom") {
        EXPECT_TRUE(std::regex_search(first, std::regex("\\| page=[0-9]+ms;;;0 "))) << first;
    }

    EXPECT_EQ(textfile.status, c.status) << textfile.output;
    EXPECT_EQ(textfile.output, "");
    const tesstest::Outcome parsed = tesstest::runProgram(
        std::vector<std::string>{"/usr/bin/python3", "-c",
                                 "import sys\nfrom prometheus_client.parser import text_string_to_metric_families as f\n"
                                 "for m in f(open(sys.argv[1]).read()):\n"
                                 "  for s in m.samples: print(m.type, s.name, s.labels.get('check', ''), s.value)\n",
                                 scratch + "/tesskit.prom"});
    ASSERT_EQ(parsed.status, 0) << readFile(scratch + "/tesskit.prom");
    const std::map<std::string, int> gauges = {{"ok", 0}, {"warn", 1}, {"fail", 2}, {"skip", 3}};
    const std::string want = std::string(c.check).empty() ? "gauge tesskit_check_status installation 0.0\n"
                                                          : "gauge tesskit_check_status " + std::string(c.check) + " " +
                                                                std::to_string(gauges.at(c.verdict)) + ".0\n";
    EXPECT_NE(parsed.output.find(want), std::string::npos) << parsed.output;
    EXPECT_NE(parsed.output.find("gauge tesskit_status  " + std::to_string(plugin) + ".0\n"), std::string::npos)
        << parsed.output;
    EXPECT_TRUE(std::regex_search(parsed.output, std::regex("gauge tesskit_check_timestamp_seconds  1[0-9]{9}\\.0\n")))
        << parsed.output;
    EXPECT_EQ(std::count(parsed.output.begin(), parsed.output.end(), '\n'), 14) << parsed.output;
    EXPECT_EQ(tesstest::runShell("ls -A " + scratch + " | grep -c prom").output, "1\n") << "a temporary file is left";
}

const std::string DROPPING_RULES =
    "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n"
    "\t\ttcp dport 22 accept\n\t}\n}\n";

INSTANTIATE_TEST_SUITE_P(
    Guests, BrokenGuest,
    testing::Values(
        // As installed without --allow-from: AllowFrom is not set.
        Case{"healthy", [](BrokenGuest&) {}, "allowfrom", "warn",
             "AllowFrom is not set: every address may connect, and a crowd", 2},
        Case{"settings_too_large_to_read_whole",
             [](BrokenGuest&) {
                 std::string list = "InternalLogLevel=2\nAllowFrom=" + PLATFORM;
                 for (int n = 0; n < 6001; ++n) list += ",10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250);
                 writeFile(INSTALLED + "/run/webserver.cfg.ini", list + "\n");
             },
             "allowfrom", "fail", "cannot be read whole (it is larger than 64 KiB): the listener keeps the AllowFrom it "
             "last read whole, nobody if it never did", 1},
        Case{"allowfrom_appended_to_an_empty_key",
             [](BrokenGuest&) {
                 writeFile(INSTALLED + "/run/webserver.cfg.ini", "InternalLogLevel=2\nAllowFrom=\nAllowFrom=" + PLATFORM + "\n");
             },
             "allowfrom", "warn", "line 3 (\"AllowFrom=" + PLATFORM + "\") sets AllowFrom again and is ignored: line 2 "
             "(\"AllowFrom=\") is in force", 2},
        Case{"allowfrom_in_another_case",
             [](BrokenGuest&) { writeFile(INSTALLED + "/run/webserver.cfg.ini", "InternalLogLevel=2\nallowFrom=" + PLATFORM + "\n"); },
             "allowfrom", "warn", "line 2 (\"allowFrom=" + PLATFORM + "\") is ignored, the key being written AllowFrom: no "
             "line sets AllowFrom", 2},
        Case{"listener_stopped", [](BrokenGuest&) { tesstest::stopInstalledPrograms(); }, "listener", "fail",
             "tessgate is not running", 1},
        Case{"listener_of_another_user", [](BrokenGuest& g) { g.runListenerAsNobody(); }, "listener", "fail",
             "tessgate runs under another user", 1},
        Case{"port_held_by_another_user", [](BrokenGuest& g) { g.holdPort(); }, "listener", "fail",
             "port 8433 is held by pid", 1},
        Case{"port_held_by_a_hostile_name",
             [](BrokenGuest& g) { g.holdPortFrom("evil\x1b[2J\"\n2020-01-01 00:00:00 [1] [ERROR] x"); },
             "listener", "fail", "/evil\\x1B[2J\"\\x0A2020-01-01 00:00:00 [1] [ERROR] x)", 1},
        Case{"firewall_drops_the_port", [](BrokenGuest& g) { g.listRules(DROPPING_RULES, "-P INPUT ACCEPT\n"); },
             "firewall", "fail", "nftables: the chain \"input\" of the table \"inet filter\" drops port 8433/tcp", 1},
        Case{"ufw_without_the_port", [](BrokenGuest& g) { g.activateUfw(); }, "firewall", "fail",
             "ufw drops port 8433/tcp (no rule allows port 8433/tcp). To do: run ufw allow 8433/tcp", 1},
        Case{"rc_local_not_executable", [](BrokenGuest&) { ::chmod(RC_LOCAL.c_str(), 0644); }, "boot", "fail",
             "is not executable", 1},
        Case{"rc_local_entry_removed",
             [](BrokenGuest&) { writeFile(RC_LOCAL, "#!/bin/sh -e\nsetterm -blank -store || true\nexit 0\n"); },
             "boot", "fail", "lacks the entry", 1},
        Case{"cron_job_removed",
             [](BrokenGuest& g) { g.setCrontab("0 2 * * * /usr/local/tesskit/run/tesspurge\n"); }, "cron", "fail",
             "lacks \"1 1 * * 0 /usr/local/tesskit/run/tessclock\"", 1},
        Case{"log_directory_full", [](BrokenGuest& g) { g.fillLogs(); }, "space", "fail", "0 MiB free", 1},
        Case{"log_directory_read_only", [](BrokenGuest& g) { g.makeLogsReadOnly(); }, "space", "fail",
             "read-only file system", 1},
        Case{"half_finished_upgrade",
             [](BrokenGuest&) { fs::create_directories("/usr/local/tesskit-Ab12Cd/run"); }, "installation", "fail",
             "an interrupted upgrade left /usr/local/tesskit-Ab12Cd", 1},
        Case{"allowfrom_names_no_client_of_the_last_hour", [](BrokenGuest&) { allowOnly(PLATFORM); }, "allowfrom",
             "warn", "no address that AllowFrom lists has made a request in the last hour", 2},
        Case{"workers_run_as_root",
             [](BrokenGuest&) { writeFile(INSTALLED + "/run/webserver.cfg.ini", "InternalLogLevel=2\nWorkerUser=root\n"); },
             "workers", "warn", "WorkerUser=root: every tessworker runs as root", 2},
        Case{"no_swap_warns_only", [](BrokenGuest& g) {
                 writeFile(g.scratch + "/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n");
             },
             "swap", "warn", "no swap is active", 2}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The JSON form carries the same verdicts and the same exit status.
TEST_F(BrokenGuest, JsonTellsTheSame) {
    listRules(DROPPING_RULES, "-P INPUT ACCEPT\n");

    const tesstest::Outcome lines = runCheck();
    const tesstest::Outcome json = runCheck({"--json"});

    EXPECT_EQ(lines.status, 1);
    EXPECT_EQ(json.status, 1);
    EXPECT_NE(json.output.find("{\"status\": \"fail\", \"exit\": 1, \"checks\": ["), std::string::npos) << json.output;
    EXPECT_NE(json.output.find("{\"name\": \"firewall\", \"status\": \"fail\", \"found\": \"nftables: the chain "
                               "\\\"input\\\" of the table \\\"inet filter\\\" drops"),
              std::string::npos)
        << json.output;
    EXPECT_NE(json.output.find("{\"name\": \"installation\", \"status\": \"ok\""), std::string::npos) << json.output;
}

// The archive's installer puts the check on root's path, through the
// installation's name; a file of the owner's under that name stays.
TEST_F(BrokenGuest, CheckIsOnThePath) {
    EXPECT_EQ(fs::read_symlink("/usr/local/sbin/tesscheck"), CHECK);
    const tesstest::Outcome onPath = tesstest::runProgram(std::vector<std::string>{"/bin/sh", "-c", "tesscheck"}, [this] {
        ::setenv("PATH", (bin + ":/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    });
    // Warnings only: the guest was installed without --allow-from.
    EXPECT_EQ(onPath.status, 2) << onPath.output;
    EXPECT_NE(onPath.output.find("installation ok"), std::string::npos) << onPath.output;

    fs::remove("/usr/local/sbin/tesscheck");
    writeFile("/usr/local/sbin/tesscheck", "#!/bin/sh\necho the owner's\n");
    const tesstest::Outcome again = tesstest::runProgram(STAGE + "/tesskit_setup");
    EXPECT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(readFile("/usr/local/sbin/tesscheck"), "#!/bin/sh\necho the owner's\n");
}

// The command lines, one a line, of this test's mount namespace's
// processes that name path (other tests run the same paths in theirs).
std::string ownProcessesRunning(const std::string& path) {
    std::string found;
    const fs::path own = fs::read_symlink("/proc/self/ns/mnt");
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        if (fs::read_symlink(entry.path() / "ns/mnt", error) != own || error) continue;
        std::string line = readFile(entry.path() / "cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(path) != std::string::npos) found += line + "\n";
    }
    return found;
}

// The archive's removal takes exactly what the installer added: the
// owner's cron lines and rc.local stay as they were, also a line that names
// the installation's check; keeper, listener, installation and the check's
// link go, and nothing listens any more.
TEST_F(BrokenGuest, RemovalTakesOnlyWhatTheInstallerAdded) {
    const std::string ownersJob = "*/5 * * * * /usr/local/tesskit/run/tesscheck --textfile /var/tmp\n";
    const tesstest::Outcome table = tesstest::runShell("crontab -l");
    setCrontab("MAILTO=owner@example.org\n" + table.output + ownersJob);
    ASSERT_FALSE(ownProcessesRunning("/usr/local/tesskit/run/tessguard").empty()) << "no keeper to stop";

    const tesstest::Outcome removal = tesstest::runProgram(std::vector<std::string>{STAGE + "/tesskit_setup", "--remove"});

    EXPECT_EQ(removal.status, 0) << removal.output;
    EXPECT_NE(removal.output.find("[Info] tesskit is removed."), std::string::npos) << removal.output;
    EXPECT_EQ(tesstest::runShell("crontab -l").output, "MAILTO=owner@example.org\n" + ownersJob);
    EXPECT_EQ(readFile(RC_LOCAL), "#!/bin/sh -e\nexit 0\n");
    EXPECT_EQ(tesstest::runShell("ls -A /usr/local /usr/local/sbin 2>&1").output, "/usr/local:\nsbin\n\n/usr/local/sbin:\n");
    // Longer than the keeper waits between two starts: nothing comes back.
    ::sleep(3);
    EXPECT_FALSE(listening());
    EXPECT_EQ(ownProcessesRunning("/usr/local/tesskit"), "");
}

// A run that cannot judge ends with the plugins' UNKNOWN, in every form,
// and writes no textfile.
TEST_F(BrokenGuest, CannotJudgeIsUnknown) {
    const struct {
        std::vector<std::string> arguments;
        bool asNobody;
        const char* told;
    } runs[] = {
        {{"--verbose"}, false, "usage: tesscheck [--json | --nagios | --textfile DIR]"},
        {{"--json", "--nagios"}, false, "usage: tesscheck"},
        {{"--textfile"}, false, "usage: tesscheck"},
        {{"--nagios"}, true, "only root can look at everything it checks"},
        {{"--textfile", scratch}, true, "only root can look at everything it checks"},
        {{}, true, "only root can look at everything it checks"},
        {{"--textfile", scratch + "/missing"}, false, "cannot make a file in"},
    };
    for (const auto& run : runs) {
        std::vector<std::string> argv = {CHECK};
        argv.insert(argv.end(), run.arguments.begin(), run.arguments.end());
        const tesstest::Outcome outcome = tesstest::runProgram(argv, [&run] {
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            if (run.asNobody && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
                ::_exit(126);
            }
        });
        EXPECT_EQ(outcome.status, 3) << outcome.output;
        EXPECT_NE(outcome.output.find(run.told), std::string::npos) << outcome.output;
    }
    EXPECT_FALSE(fs::exists(scratch + "/tesskit.prom"));
}

// Only requests from a listed address count as the platform's; this
// guest's own, on loopback, never do.
TEST_F(BrokenGuest, AllowFromCountsOnlyListedClientsOfTheLastHour) {
    allowOnly(PLATFORM + ",127.0.0.0/8");
    logRequestFrom("127.0.0.1");
    // A line inside a record's message is no record of the platform's.
    logRequestFrom("198.51.100.1", "2099-01-01 00:00:00 [1] [ INFO] " + PLATFORM + " GET / 200\n");
    Report report = reportOf(runCheck());
    EXPECT_EQ(report.verdicts["allowfrom"], "warn") << report.output;

    logRequestFrom(PLATFORM);
    report = reportOf(runCheck());
    EXPECT_EQ(report.verdicts["allowfrom"], "ok") << report.output;
    EXPECT_NE(report.lines["allowfrom"].find("1 requests from listed addresses in the last hour"), std::string::npos)
        << report.output;
    EXPECT_EQ(report.status, 0) << report.output;
}
// A record begins after an empty line with its date, pid and level: a line
// that another user's text put inside a record's message (as a listener
// before the escaping of program names wrote them) is no record of its own.
TEST_F(BrokenGuest, LogsAreReadRecordByRecord) {
    const std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    std::ofstream(LOGS + "/tessgate.log", std::ios::app)
        << "\n" << when << " [7] [ERROR] Failed to bind socket: Port 8433 is held by pid 9 (/tmp/x\n"
        << "2020-01-01 00:00:00 [1] [ERROR] forged) of user 65534\n";
    Report report = reportOf(runCheck());
    EXPECT_EQ(report.verdicts["logs"], "warn") << report.output;
    EXPECT_NE(report.lines["logs"].find("tessgate: last error \"" + std::string(when) +
                                        " [7] [ERROR] Failed to bind socket: Port 8433 is held by pid 9 (/tmp/x\""),
              std::string::npos)
        << report.output;
}

}  // namespace
