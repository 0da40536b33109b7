// The installer's firewall stage against stand-ins for firewalld's clients,
// ufw, nft and iptables (tests/fakes/firewall), which record their calls
// and keep their state in a private directory. /etc is an overlay, and the
// directories the stage looks in hold none of the host's own programs.
#include "InstalledPackage.h"
#include "Isolation.h"
#include "LocalPort.h"
#include "ProgramRun.h"
#include "SetupFirewall.h"
#include "TestFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using tesstest::readFile;
using tesstest::writeFile;

const std::string FAKES = std::string(TESS_SOURCE_DIR) + "/tests/fakes/firewall";
// Maps each program name to the script that plays it, two of them shared by two names. SetUp also
// removes exactly these names from the system directories, so a tool missing here would still be
// found on the host.
const std::map<std::string, std::string> FAKE_OF = {
    {"firewall-cmd", "firewalld-client"}, {"firewall-offline-cmd", "firewalld-client"},
    {"ufw", "ufw"},                       {"nft", "rules-listing"},
    {"iptables", "rules-listing"},
};
// The tests create or remove this file to make firewalld count as enabled at boot, whether or not
// it is running.
const std::string FIREWALLD_ENABLED = "/etc/systemd/system/multi-user.target.wants/firewalld.service";
const std::string FIREWALLD_CONF = "/etc/firewalld/firewalld.conf";
const std::string UFW_CONF = "/etc/ufw/ufw.conf";

// Builds the full expected warning, compared byte for byte with the installer's output. For
// example, where "iptables: the chain INPUT" and why "policy DROP" give "[Warning] iptables: the
// chain INPUT drops connections to port 8433/tcp (policy DROP): ...".
std::string warning(const std::string& where, const std::string& why, const std::string& byHand) {
    return "[Warning] " + where + " drops connections to port 8433/tcp (" + why +
           "): the rules were left as they are, and the platform cannot reach this guest until they let the port "
           "in (and so do the rules loaded at boot).\n\tFor the running rules, run by hand: \n\t\t" +
           byHand + "\n";
}

struct StageRun {
    bool open;
    std::string output;
    std::string errors;
    std::string calls;
};

class FirewallStage : public testing::Test {
protected:
    void SetUp() override {
        tesstest::overlayDir("/etc");
        tesstest::mountTmpfs("/usr/local");
        // Both directories get an overlay before anything is removed from them, so the host keeps
        // its real firewall programs.
        for (const std::string dir : {"/usr/sbin", "/usr/bin"}) {
            tesstest::overlayDir(dir);
            for (const auto& program : FAKE_OF) fs::remove(dir + "/" + program.first);
        }
        fs::remove(FIREWALLD_ENABLED);
        fs::remove_all("/etc/ufw");
        fs::remove_all("/etc/firewalld");
        fs::create_directories("/etc/firewalld");
        // The default zone here is the one that the expected firewalld messages name.
        writeFile(FIREWALLD_CONF, "# firewalld config file\n\nDefaultZone=public\nCleanupOnExit=yes\n");
        fs::create_directories(bin);
        fs::create_directories(state);
        // Saved before the PATH is replaced, so that TearDown can put the old value back for later
        // tests in the same process.
        savedPath = std::getenv("PATH");
        ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("TESS_FAKE_FIREWALL", state.c_str(), 1);
    }

    void TearDown() override {
        ::setenv("PATH", savedPath.c_str(), 1);
        ::unsetenv("TESS_FAKE_FIREWALL");
    }

    // Links the named programs into bin. A name that FAKE_OF lacks throws, and so does a link that
    // already exists, which is why the loops over cases empty bin first.
    void install(const std::vector<std::string>& programs) {
        for (const std::string& program : programs) {
            fs::create_symlink(FAKES + "/" + FAKE_OF.at(program), bin + "/" + program);
        }
    }

    // Removes the call record first, so the calls returned belong to this run. The other state
    // files stay, and a second run therefore meets the rules the first one added.
    StageRun runStage() {
        fs::remove(state + "/calls");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool open = open_firewall_port();
        const std::string output = testing::internal::GetCapturedStdout();
        // The members of a braced list are evaluated from left to right, so stderr is collected
        // before the call record is read.
        return {open, output, testing::internal::GetCapturedStderr(), stateFile("calls")};
    }

    std::string stateFile(const std::string& name) const {
        return fs::exists(state + "/" + name) ? readFile(state + "/" + name) : "";
    }

    // bin and state are built from scratch, so it has to be declared before them.
    tesstest::TempDir scratch;
    const std::string bin = scratch / "bin";
    const std::string state = scratch / "state";
    std::string savedPath;
};

// firewalld and ufw in every state that decides: the port opened once, a
// rerun adding nothing, a failing client told with what to run by hand. The
// rules they load themselves are never judged (their chains jump to their
// own), so a dropping ruleset beside them gives no warning.
TEST_F(FirewallStage, FirewalldAndUfwLetThePortInOnce) {
    struct Case {
        const char* name;
        std::vector<std::string> programs;
        std::vector<std::string> marks;  // state files present: running, ufw-active, fail
        std::string permanentBefore;
        bool enabledAtBoot;
        const char* ufwConf;
        bool open;
        std::string first;
        std::string rerun;
        std::string permanent;
        std::string runtime;
        std::string ufwRules;
    };
    const std::vector<std::string> firewalld = {"firewall-cmd", "firewall-offline-cmd", "nft"};
    const std::string added = "[Info] firewalld: port 8433/tcp added to the zone \"public\".\n";
    const std::string already = "[Info] firewalld: port 8433/tcp already in the zone \"public\".\n";
    // Takes the place of the full stop after the zone's name, so the offline messages differ from
    // the running ones by this remark alone.
    const std::string notRunning = " (firewalld is enabled but not running: it lets the port in when it starts).\n";
    const std::string offline = "[Info] firewalld: port 8433/tcp added to the zone \"public\"" + notRunning;
    const std::string offlineAlready = "[Info] firewalld: port 8433/tcp already in the zone \"public\"" + notRunning;
    const std::string allowed = "[Info] ufw: port 8433/tcp allowed.\n";
    const std::string ufwAlready = "[Info] ufw: port 8433/tcp already allowed.\n";
    // The client's own error text stands in the parentheses, and the advice has two commands
    // because the permanent and the running rules are separate.
    const std::string firewalldFailed =
        "[Warning] firewalld: port 8433/tcp could not be added to the zone \"public\" (Error: COMMAND_FAILED: "
        "'python-nftables' failed).\n\tPlease run by hand: \n\t\tfirewall-cmd --permanent --add-port=8433/tcp\n"
        "\t\tfirewall-cmd --add-port=8433/tcp\n";
    const std::string ufwFailed =
        "[Warning] ufw: port 8433/tcp could not be allowed (ERROR: Could not update running firewall).\n"
        "\tPlease run by hand: \n\t\tufw allow 8433/tcp\n";
    // The two settings are crossed with the ufw-active mark: an active ufw counts even with
    // ENABLED=no, and an inactive one counts when ENABLED=yes will start it at boot.
    const char* ufwOn = "# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n";
    const char* ufwOff = "ENABLED=no\n";
    // With the port in the permanent rules only, the first run still reports it as added, because
    // the running rules lack it. The cases where firewalld or ufw is installed but off expect
    // success, no output and no rules.
    const Case cases[] = {
        {"firewalld running", firewalld, {"running"}, "", false, nullptr, true, added, already, "8433/tcp\n",
         "8433/tcp\n", ""},
        {"firewalld running, port permanent only", firewalld, {"running"}, "8433/tcp\n", true, nullptr, true, added,
         already, "8433/tcp\n", "8433/tcp\n", ""},
        {"firewalld enabled, not running (chroot)", firewalld, {}, "", true, nullptr, true, offline, offlineAlready,
         "8433/tcp\n", "", ""},
        {"firewalld installed, off", {"firewall-cmd", "firewall-offline-cmd"}, {}, "", false, nullptr, true, "", "",
         "", "", ""},
        {"firewalld failing", firewalld, {"running", "fail"}, "", true, nullptr, false, firewalldFailed,
         firewalldFailed, "", "", ""},
        {"ufw active", {"ufw", "nft", "iptables"}, {"ufw-active"}, "", false, ufwOff, true, allowed, ufwAlready, "",
         "", "allow 8433/tcp\n"},
        {"ufw enabled at boot, inactive now", {"ufw"}, {}, "", false, ufwOn, true, allowed, ufwAlready, "", "",
         "allow 8433/tcp\n"},
        {"ufw inactive", {"ufw"}, {}, "", false, ufwOff, true, "", "", "", "", ""},
        {"ufw failing", {"ufw"}, {"ufw-active", "fail"}, "", false, ufwOn, false, ufwFailed, ufwFailed, "", "", ""},
        {"both running", {"firewall-cmd", "ufw"}, {"running", "ufw-active"}, "", false, nullptr, true, added + allowed,
         already + ufwAlready, "8433/tcp\n", "8433/tcp\n", "allow 8433/tcp\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directories are rebuilt for each case, so neither tools, marks nor added rules pass
        // from one case to the next.
        fs::remove_all(bin);
        fs::remove_all(state);
        fs::create_directories(bin);
        fs::create_directories(state);
        install(c.programs);
        // The marks are empty files: their presence is what counts.
        for (const std::string& mark : c.marks) writeFile(state + "/" + mark, "");
        if (!c.permanentBefore.empty()) writeFile(state + "/permanent", c.permanentBefore);
        // What a firewalld of the host or an earlier case leaves must not decide.
        fs::remove(FIREWALLD_ENABLED);
        fs::remove_all("/etc/ufw");
        if (c.enabledAtBoot) {
            fs::create_directories(fs::path(FIREWALLD_ENABLED).parent_path());
            writeFile(FIREWALLD_ENABLED, "[Unit]\n");
        }
        if (c.ufwConf != nullptr) {
            fs::create_directories("/etc/ufw");
            writeFile(UFW_CONF, c.ufwConf);
        }
        // Written for every case, but within reach only where nft or iptables is installed. The
        // cases with the firewall off install neither, so this dropping policy cannot be read
        // there.
        writeFile(state + "/nft", "table inet filter {\n\tchain input {\n\t\ttype filter hook input priority filter; "
                                  "policy drop;\n\t}\n}\n");
        writeFile(state + "/iptables", "-P INPUT DROP\n");

        const StageRun first = runStage();
        // Runs on the state the first run left. With ufw active, the first run says "allowed" and
        // this one "already allowed".
        const StageRun rerun = runStage();

        EXPECT_EQ(first.open, c.open);
        EXPECT_EQ(first.output, c.first);
        EXPECT_EQ(rerun.open, c.open);
        EXPECT_EQ(rerun.output, c.rerun);
        // What the clients print, on either stream, stays out of the installer's output.
        EXPECT_EQ(first.errors + rerun.errors, "");
        // The comparison is with the whole file, so a port written once by each run would show as
        // two lines and fail.
        EXPECT_EQ(stateFile("permanent"), c.permanent);
        EXPECT_EQ(stateFile("runtime"), c.runtime);
        EXPECT_EQ(stateFile("ufw-rules"), c.ufwRules);
        // A failing client is left out: nothing was added the first time, so the rerun may try
        // again, and its expected output is the same warning.
        if (c.open) {
            EXPECT_EQ(rerun.calls.find("--add-port"), std::string::npos) << rerun.calls;
            EXPECT_EQ(rerun.calls.find("ufw allow"), std::string::npos) << rerun.calls;
        }
    }
}

// Rules that neither firewalld nor ufw keeps are judged and never changed:
// a chain of the input hook that drops by default, or a rule that drops or
// rejects everything (or TCP, or the port) before any accept of the port.
// Rules on anything else (addresses, states) may spare the platform and are
// not named. nft sees the rules of iptables-nft too; iptables is asked only
// when nft names nothing, for the legacy rules nft cannot see.
TEST_F(FirewallStage, OtherRulesThatDropThePortAreNamedAndLeftAlone) {
    // One guest without firewalld and ufw. calls lists the expected commands in order, so it also
    // shows when iptables must not be asked.
    struct Case {
        const char* name;
        const char* nft;       // the ruleset, or nullptr: no nft
        const char* iptables;  // "iptables -S INPUT", or nullptr: no iptables
        std::string warnings;
        std::string calls;
    };
    const std::string inetInput = "nftables: the chain \"input\" of the table \"inet filter\"";
    const std::string inetByHand = "nft insert rule inet filter input tcp dport 8433 accept";
    const std::string iptablesWhere = "iptables: the chain INPUT";
    const std::string iptablesByHand = "iptables -I INPUT -p tcp --dport 8433 -j ACCEPT";
    // Sets the input chain among text that must not be mistaken for it: a set whose elements run
    // over two lines, and an output chain that always drops. Each line in rules needs its own tabs
    // and newline.
    const auto inputChain = [](const std::string& policy, const std::string& rules) {
        return "table inet filter {\n\tset admins {\n\t\ttype ipv4_addr\n\t\telements = { 10.0.0.1,\n\t\t\t     "
               "10.0.0.2 }\n\t}\n\n\tchain input {\n\t\ttype filter hook input priority filter; policy " +
               policy + ";\n" + rules +
               "\t}\n\n\tchain output {\n\t\ttype filter hook output priority filter; policy drop;\n\t}\n}\n";
    };
    // Nothing here drops incoming traffic; a warning would mean that the output chain's policy was
    // taken for the input chain's.
    const std::string stock = inputChain("accept", "");
    const std::string established = "\t\tct state established,related accept\n\t\tiif \"lo\" accept\n";
    const std::string sshOnly = inputChain("drop", established + "\t\ttcp dport 22 accept\n");
    const std::string portInSet = inputChain("drop", established + "\t\ttcp dport { 22, 8433 } accept\n");
    // 8433 is never written out here: it is let in because it lies between 8000 and 9000.
    const std::string portInRange = inputChain("drop", "\t\tmeta l4proto tcp tcp dport 8000-9000 counter accept\n");
    // The verdict is not the last word of this rule, and counters stand between the port and the
    // verdict.
    const std::string commented =
        inputChain("drop", "\t\ttcp dport 8433 counter packets 3 bytes 180 accept comment \"tess gate\"\n");
    const std::string rejectLast =
        inputChain("accept", established + "\t\tcounter packets 0 bytes 0 reject with icmpx type port-unreachable\n");
    // Rules apply in order and a drop is final, so the accept after it never sees a packet for the
    // port.
    const std::string dropFirst = inputChain("accept", "\t\ttcp dport 8433 drop\n\t\ttcp dport 8433 accept\n");
    // Each drop here has a condition on state or address, and the log rule gives no verdict, so
    // the accepting policy still decides for the port.
    const std::string narrowDrops =
        inputChain("accept",
                   "\t\tct state invalid drop\n\t\tip saddr @admins drop\n\t\tlog prefix \"in: \" level warn\n");
    const std::string ipv6Only =
        "table ip6 filter {\n\tchain input {\n\t\ttype filter hook input priority filter; policy drop;\n\t}\n}\n";
    // Both tables block the port, and each needs its own rule, so two warnings are due in the
    // order of the ruleset. In the second chain the reject of the port is named rather than the
    // policy.
    const std::string twoTables = sshOnly + "table ip guard {\n\tchain input {\n\t\ttype filter hook input priority "
                                            "filter; policy drop;\n\t\ttcp dport 8433 reject\n\t}\n}\n";
    // An empty string installs a tool that lists nothing, while nullptr leaves the tool out. In
    // "two tables" iptables would report a drop as well, but nft has already named something, so
    // the expected calls end with nft.
    const Case cases[] = {
        {"stock nftables.conf", stock.c_str(), "-P INPUT ACCEPT\n", "", "nft list ruleset\niptables -S INPUT\n"},
        {"policy drop, ssh only", sshOnly.c_str(), nullptr, warning(inetInput, "policy drop", inetByHand),
         "nft list ruleset\n"},
        {"port in a set", portInSet.c_str(), nullptr, "", "nft list ruleset\n"},
        {"port in a range", portInRange.c_str(), nullptr, "", "nft list ruleset\n"},
        {"accept with a comment", commented.c_str(), nullptr, "", "nft list ruleset\n"},
        {"reject at the end", rejectLast.c_str(), nullptr,
         warning(inetInput, "rule \"counter packets 0 bytes 0 reject with icmpx type port-unreachable\"", inetByHand),
         "nft list ruleset\n"},
        {"drop before the accept", dropFirst.c_str(), nullptr,
         warning(inetInput, "rule \"tcp dport 8433 drop\"", inetByHand), "nft list ruleset\n"},
        {"drops of other traffic", narrowDrops.c_str(), nullptr, "", "nft list ruleset\n"},
        {"IPv6 only", ipv6Only.c_str(), nullptr, "", "nft list ruleset\n"},
        {"two tables", twoTables.c_str(), "-P INPUT DROP\n",
         warning(inetInput, "policy drop", inetByHand) +
             warning("nftables: the chain \"input\" of the table \"ip guard\"", "rule \"tcp dport 8433 reject\"",
                     "nft insert rule ip guard input tcp dport 8433 accept"),
         "nft list ruleset\n"},
        {"legacy iptables behind an empty nft", "", "-P INPUT DROP\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n",
         warning(iptablesWhere, "policy DROP", iptablesByHand), "nft list ruleset\niptables -S INPUT\n"},
        {"iptables reject at the end", nullptr,
         "-P INPUT ACCEPT\n-A INPUT -m comment --comment \"last one\" -j REJECT --reject-with icmp-port-unreachable\n",
         warning(iptablesWhere,
                 "rule \"-A INPUT -m comment --comment \"last one\" -j REJECT --reject-with icmp-port-unreachable\"",
                 iptablesByHand),
         "iptables -S INPUT\n"},
        {"iptables multiport accept", nullptr,
         "-P INPUT DROP\n-A INPUT -p tcp -m multiport --dports 22,8433 -j ACCEPT\n",
         "", "iptables -S INPUT\n"},
        {"iptables drops from one address", nullptr, "-P INPUT ACCEPT\n-A INPUT -s 192.0.2.7/32 -j DROP\n", "",
         "iptables -S INPUT\n"},
        {"no tools", nullptr, nullptr, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptying bin is enough here: a ruleset left in state by an earlier case has no installed
        // tool to show it, and runStage removes the old call record.
        fs::remove_all(bin);
        fs::create_directories(bin);
        if (c.nft != nullptr) {
            install({"nft"});
            writeFile(state + "/nft", c.nft);
        }
        if (c.iptables != nullptr) {
            install({"iptables"});
            writeFile(state + "/iptables", c.iptables);
        }

        const StageRun run = runStage();

        // The stage returns true exactly when it has nothing to warn about, including on a guest
        // with no firewall tools at all.
        EXPECT_EQ(run.open, c.warnings.empty());
        EXPECT_EQ(run.output, c.warnings);
        EXPECT_EQ(run.calls, c.calls);
    }
}
// The installer as a program on a guest whose ufw is active: the stage
// runs after the boot entries, and a port it could not open makes the
// status 2 (installed, something missing), without the line that calls the
// installation complete, while the listener serves all the same.
class InstallerBehindUfw : public FirewallStage {
protected:
    void SetUp() override {
        // The base class comes first because it puts the overlay on /etc; the network and rc.local
        // files written below then stay off the host.
        FirewallStage::SetUp();
        tesstest::mountTmpfs("/run");
        tesstest::prepareCronSpool();
        fs::remove_all("/etc/network");
        fs::create_directories("/etc/network");
        writeFile("/etc/network/interfaces", "auto eth0\niface eth0 inet dhcp\n");
        writeFile("/etc/rc.local", "#!/bin/sh\nexit 0\n");
        ::chmod("/etc/rc.local", 0755);
        install({"ufw"});
        // The mark alone makes ufw active; this guest has no ufw.conf.
        writeFile(state + "/ufw-active", "");
    }

    void TearDown() override {
        // The installer leaves programs running, so they are stopped before the base class takes
        // the environment back.
        tesstest::stopInstalledPrograms();
        FirewallStage::TearDown();
    }

    const std::string SETUP = std::string(TESS_STAGE_DIR) + "/tesskit_setup";
};

TEST_F(InstallerBehindUfw, PortOpenedOrTheStatusSaysSo) {
    tesstest::Outcome outcome = tesstest::runProgram(SETUP);

    EXPECT_EQ(outcome.status, 0) << outcome.output;
    // After the boot entries, before the installation is called complete.
    const std::size_t allowed = outcome.output.find("\n[Info] ufw: port 8433/tcp allowed.\n");
    // An assertion, since the order checks below compare positions with this one and mean nothing
    // if the line is missing.
    ASSERT_NE(allowed, std::string::npos) << outcome.output;
    // If the boot entry line were missing, find would give npos, the largest value, and this
    // comparison would fail as it should.
    EXPECT_LT(outcome.output.find("[Info] Adding boot entries to the startup file. \n"), allowed) << outcome.output;
    const std::size_t complete = outcome.output.find("[Info] Installation is complete.");
    // Here npos has to be ruled out explicitly, because a missing line would otherwise count as
    // coming after the ufw line.
    EXPECT_TRUE(complete != std::string::npos && complete > allowed) << outcome.output;
    EXPECT_EQ(stateFile("ufw-rules"), "allow 8433/tcp\n");

    // Without this the second run would find the port already allowed and would have no need of
    // the call that is to fail.
    fs::remove(state + "/ufw-rules");
    writeFile(state + "/fail", "");
    outcome = tesstest::runProgram(SETUP);

    // The second run installs over the first, and the port is all that is missing. The text must
    // carry both the ufw warning and the closing reminder, but not the line that reports
    // completion.
    EXPECT_EQ(outcome.status, 2) << outcome.output;
    EXPECT_NE(outcome.output.find("[Warning] ufw: port 8433/tcp could not be allowed"), std::string::npos)
        << outcome.output;
    EXPECT_EQ(outcome.output.find("[Info] Installation is complete."), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("[Warning] The platform cannot reach this guest until its firewall lets port "
                                  "8433/tcp in, as shown above."),
              std::string::npos)
        << outcome.output;
    // The firewall warning does not keep the listener from being started on its port.
    EXPECT_TRUE(tesstest::isListening(8433));
}
}  // namespace
