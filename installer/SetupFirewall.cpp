// Lets the listener's port through the guest's own firewall. firewalld and
// ufw keep rules of their own that they reload at every boot: they are
// asked, through their own clients, to let the port in. Rules that anything
// else loads (an nftables.conf, iptables-persistent, a script) cannot be
// changed for the boots to come from here: they are only judged, and a
// warning names what would drop the port.
#include "SetupFirewall.h"
#include "SetupFiles.h"
#include "SetupUtils.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace {
const std::string PORT = "8433";
const std::string PORT_SPEC = PORT + "/tcp";
// firewalld's own unit is wanted by multi-user.target when it is enabled.
const std::string FIREWALLD_ENABLED_LINK = "/etc/systemd/system/multi-user.target.wants/firewalld.service";
// Its default zone is named there: asking its client instead would cost a
// start of its Python for a name in a message.
const std::string FIREWALLD_CONF = "/etc/firewalld/firewalld.conf";
const std::string UFW_CONF = "/etc/ufw/ufw.conf";
// "su" without "-" leaves root a PATH without the sbin directories, where
// ufw, nft and iptables live.
const std::vector<std::string> SBIN_DIRS = {"/usr/local/sbin", "/usr/sbin", "/sbin"};
// A firewall client that hangs (a wedged daemon behind D-Bus) must not keep
// the installer from starting the listener.
const std::string COMMAND_LIMIT_SECONDS = "90";

// What a firewall did about the port.
enum class Outcome {
    NotInUse,  // not installed, or neither running nor enabled
    Open,      // the port is let in (now, or already before)
    Failed,    // a command failed: the port may stay closed
};

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    std::string word;
    while (in >> word) words.push_back(word);
    return words;
}

std::string trimmed(std::string text) {
    const std::size_t first = text.find_first_not_of(" \t");
    text.erase(0, first == std::string::npos ? text.size() : first);
    text.erase(text.find_last_not_of(" \t") + 1);
    return text;
}

std::string program_path(const std::string& name) {
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    std::istringstream in(path == nullptr ? "" : path);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (!dir.empty()) dirs.push_back(dir);
    }
    dirs.insert(dirs.end(), SBIN_DIRS.begin(), SBIN_DIRS.end());
    for (const std::string& dir : dirs) {
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0 && !is_directory(candidate)) return candidate;
    }
    return "";
}

// A firewall client run with its input closed and a bound on its time. Its
// standard error joins the output where the output explains a failure,
// and is dropped where the output is an answer to parse: nothing of it
// reaches the installer's own output either way.
class Client {
public:
    explicit Client(std::string name) : name_(std::move(name)), path_(program_path(name_)) {}

    bool found() const { return !path_.empty(); }
    const std::string& name() const { return name_; }

    // The command's standard output; empty when it failed.
    std::string answer(const std::string& arguments) const {
        std::string output;
        return run(arguments + " 2>/dev/null", output) ? output : "";
    }

    // Runs an action; on failure error holds the last line it printed.
    bool act(const std::string& arguments, std::string& error) const {
        std::string output;
        if (run(arguments + " 2>&1", output)) return true;
        const std::vector<std::string> lines = split_lines(output);
        error = lines.empty() ? "\"" + name_ + " " + arguments + "\" failed" : trimmed(lines.back());
        return false;
    }

private:
    bool run(const std::string& arguments, std::string& output) const {
        static const std::string limit = program_path("timeout");
        const std::string bound = limit.empty() ? "" : shell_quote(limit) + " " + COMMAND_LIMIT_SECONDS + " ";
        return run_cmd_with_output(bound + shell_quote(path_) + " " + arguments + " </dev/null", output);
    }

    std::string name_;
    std::string path_;
};

// The value of a NAME=VALUE line of a configuration file, or "".
std::string setting_of(const std::string& path, const std::string& name) {
    std::string text;
    std::string error;
    if (!read_text_file(path, text, error)) return "";
    for (const std::string& line : split_lines(text)) {
        const std::string setting = trimmed(line);
        if (setting.rfind(name + "=", 0) == 0) return trimmed(setting.substr(name.size() + 1));
    }
    return "";
}

void print_failure(const std::string& what, const std::string& error, const std::vector<std::string>& by_hand) {
    print_line("[Warning] " + what + " (" + error + ").");
    print_manual_lines("\tPlease run by hand: ", by_hand);
}

// Each scope ("--permanent " and "" for the running firewall, "" for the
// offline client) gets the port unless its query says it has it already.
// added tells whether any scope got it.
bool add_firewalld_port(const Client& client, const std::vector<std::string>& scopes, bool& added,
                        std::string& error) {
    added = false;
    for (const std::string& scope : scopes) {
        if (client.answer(scope + "--query-port=" + PORT_SPEC) == "yes") continue;
        if (!client.act(scope + "--add-port=" + PORT_SPEC, error)) return false;
        added = true;
    }
    return true;
}

// firewalld as it stands: in use when running (its client says so) or
// enabled for the next boot, where only its offline client can change its
// configuration (it is not started yet, or this is a chroot where an image
// is prepared).
struct Firewalld {
    bool in_use = false;
    bool running = false;
    std::string zone;  // as messages name it
};

Firewalld firewalld_state(const Client& online) {
    Firewalld state;
    if (!online.found()) return state;
    state.running = online.answer("--state") == "running";
    state.in_use = state.running || is_file_exist(FIREWALLD_ENABLED_LINK);
    const std::string zone_name = setting_of(FIREWALLD_CONF, "DefaultZone");
    state.zone = zone_name.empty() ? "its default zone" : "the zone \"" + zone_name + "\"";
    return state;
}

// The scopes a port goes into: for good and at once where firewalld runs,
// into its files only where it does not.
std::vector<std::string> firewalld_scopes(const Firewalld& state) {
    return state.running ? std::vector<std::string>{"--permanent ", ""} : std::vector<std::string>{""};
}

std::vector<std::string> firewalld_by_hand(const std::string& client, const Firewalld& state) {
    std::vector<std::string> by_hand;
    for (const std::string& scope : firewalld_scopes(state)) {
        by_hand.push_back(client + " " + scope + "--add-port=" + PORT_SPEC);
    }
    return by_hand;
}

// The port goes into the default zone for good and, where firewalld runs,
// at once.
Outcome open_in_firewalld() {
    const Client online("firewall-cmd");
    const Firewalld state = firewalld_state(online);
    if (!state.in_use) return Outcome::NotInUse;
    const Client offline("firewall-offline-cmd");
    const Client& client = state.running ? online : offline;
    bool added = false;
    std::string error = client.name() + " not found";
    if (client.found() && add_firewalld_port(client, firewalld_scopes(state), added, error)) {
        const std::string when =
            state.running ? "" : " (firewalld is enabled but not running: it lets the port in when it starts)";
        print_line("[Info] firewalld: port " + PORT_SPEC + (added ? " added to " : " already in ") + state.zone + when +
                   ".");
        return Outcome::Open;
    }
    print_failure("firewalld: port " + PORT_SPEC + " could not be added to " + state.zone, error,
                  firewalld_by_hand(client.name(), state));
    return Outcome::Failed;
}

bool ufw_enabled_at_boot() { return setting_of(UFW_CONF, "ENABLED") == "yes"; }

bool ufw_in_use(const Client& ufw) {
    return ufw.found() && (ufw_enabled_at_boot() || ufw.answer("status").rfind("Status: active", 0) == 0);
}

// The rule as ufw lists it among those added: for tcp alone, or for both
// protocols.
bool ufw_allows_port(const Client& ufw) {
    const std::vector<std::string> lines = split_lines(ufw.answer("show added"));
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        const std::string rule = trimmed(line);
        return rule == "ufw allow " + PORT_SPEC || rule == "ufw allow " + PORT;
    });
}

// ufw active now (its status says so) or at the next boot (its
// configuration says so): the rule goes into its own files, and into the
// running rules when it is active.
Outcome open_in_ufw() {
    const Client ufw("ufw");
    if (!ufw_in_use(ufw)) return Outcome::NotInUse;
    if (ufw_allows_port(ufw)) {
        print_line("[Info] ufw: port " + PORT_SPEC + " already allowed.");
        return Outcome::Open;
    }
    std::string error;
    if (ufw.act("allow " + PORT_SPEC, error)) {
        print_line("[Info] ufw: port " + PORT_SPEC + " allowed.");
        return Outcome::Open;
    }
    print_failure("ufw: port " + PORT_SPEC + " could not be allowed", error, {"ufw allow " + PORT_SPEC});
    return Outcome::Failed;
}

// Whether a port list names the port: "8433", "{ 22, 8433 }" and ranges
// "8000-9000" of nft; "22,8433" and "8000:9000" of iptables.
bool lists_port(std::string list) {
    std::replace_if(list.begin(), list.end(), [](char c) { return c == '{' || c == '}' || c == ','; }, ' ');
    const long port = std::stol(PORT);
    for (const std::string& item : words_of(list)) {
        const std::size_t dash = item.find_first_of("-:");
        const std::string low = item.substr(0, dash);
        const std::string high = dash == std::string::npos ? low : item.substr(dash + 1);
        if (low.empty() || high.empty() || low.find_first_not_of("0123456789") != std::string::npos ||
            high.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (std::stol(low.substr(0, 6)) <= port && port <= std::stol(high.substr(0, 6))) return true;
    }
    return false;
}

// A rule's match and its verdict: the match is what comes before the
// verdict word, less the statements that match nothing (counters, logging,
// comments).
struct Rule {
    std::string text;                // as listed, for the warning
    std::vector<std::string> match;  // its words, quoted texts left out
    std::string verdict;             // "accept", "drop", "reject" (lower case), or "" for anything else
};

bool is_verdict(const std::string& word) { return word == "accept" || word == "drop" || word == "reject"; }

// The words of a listed rule, quoted texts (comments, log prefixes) left out.
std::vector<std::string> unquoted_words(const std::string& line) {
    std::string text;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            text += c;
        }
    }
    return words_of(text);
}

// nft's "counter packets N bytes N", "log prefix ... level L", "comment ...";
// iptables' "-m comment --comment ...". The statements' quoted values are
// already gone.
bool is_statement(const std::vector<std::string>& words, std::size_t& i) {
    static const std::vector<std::string> alone = {"counter", "log", "prefix", "comment", "--comment"};
    static const std::vector<std::string> with_value = {"packets", "bytes", "level"};
    const std::string& word = words[i];
    if (std::find(with_value.begin(), with_value.end(), word) != with_value.end()) {
        ++i;
        return true;
    }
    if (word == "-m" && i + 1 < words.size() && words[i + 1] == "comment") {
        ++i;
        return true;
    }
    return std::find(alone.begin(), alone.end(), word) != alone.end();
}

// A rule as "nft list ruleset" lists it inside a chain ("-j" absent), or
// as "iptables -S" lists it once "-A CHAIN" is left out.
Rule listed_rule(const std::string& line, const std::vector<std::string>& words) {
    Rule rule{trimmed(line), {}, ""};
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        if (word == "-j") {
            word = i + 1 < words.size() ? words[i + 1] : "";
            std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
            rule.verdict = is_verdict(word) ? word : "";
            return rule;
        }
        if (is_verdict(word)) {
            rule.verdict = word;
            return rule;
        }
        if (!is_statement(words, i)) rule.match.push_back(word);
    }
    return rule;
}

std::string joined_words(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

// Whether the match is on TCP traffic to the port, whatever else it says.
bool matches_tcp_port(const std::vector<std::string>& match) {
    const std::string text = " " + joined_words(match) + " ";
    if (text.find("tcp") == std::string::npos) return false;
    for (const std::string key : {" dport ", " --dport ", " --dports ", " --destination-port "}) {
        std::size_t at = text.find(key);
        if (at == std::string::npos) continue;
        at += key.size();
        const std::size_t end = text[at] == '{' ? text.find('}', at) + 1 : text.find(' ', at);
        if (lists_port(text.substr(at, end - at))) return true;
    }
    return false;
}

// A match that takes in the port's connections: none at all, the TCP
// protocol alone, or TCP to the port. Matches on anything else (addresses,
// interfaces, connection states) are not judged: the rule may well spare
// the platform's connections.
bool catches_port(const std::vector<std::string>& match) {
    static const std::vector<std::string> tcp_only = {"meta l4proto tcp", "ip protocol tcp", "-p tcp", "-p tcp -m tcp"};
    const std::string text = joined_words(match);
    return text.empty() || std::find(tcp_only.begin(), tcp_only.end(), text) != tcp_only.end() ||
           matches_tcp_port(match);
}

// What would drop the port in a chain that incoming connections pass.
struct Blocker {
    std::string where;    // the chain, as the warning names it
    std::string why;      // its policy, or the rule
    std::string by_hand;  // the command that lets the port in
};

// The rules of a chain that incoming connections pass, in order, until the
// first that decides the port's connections.
void judge_chain(const std::vector<Rule>& rules, bool drops_by_default, Blocker blocker,
                 std::vector<Blocker>& blockers) {
    for (const Rule& rule : rules) {
        if (rule.verdict == "accept" && matches_tcp_port(rule.match)) return;
        if ((rule.verdict == "drop" || rule.verdict == "reject") && catches_port(rule.match)) {
            blocker.why = "rule \"" + rule.text + "\"";
            blockers.push_back(blocker);
            return;
        }
    }
    if (drops_by_default) blockers.push_back(blocker);
}

// The ruleset chain by chain, as nft lists it: the chains of the input
// hook of the tables that IPv4 traffic passes (ip and inet), which the
// platform's connections reach. Jumps to other chains are not followed: a
// chain that lets the port in only through another one is named all the
// same, and the one who reads the warning can tell.
std::vector<Blocker> nft_blockers(const std::string& ruleset) {
    std::vector<Blocker> blockers;
    std::vector<std::string> blocks;  // the kind of each open block: "table", "chain", "set", ...
    std::string table;                // "FAMILY NAME", empty for a table of another family
    std::string chain;
    bool input_hook = false;
    bool drops_by_default = false;
    std::vector<Rule> rules;
    for (const std::string& raw : split_lines(ruleset)) {
        const std::string line = trimmed(raw);
        const std::vector<std::string> words = words_of(line);
        if (words.empty()) continue;
        if (line.back() == '{') {
            blocks.push_back(words[0]);
            if (words[0] == "table" && words.size() == 4) {
                table = words[1] == "ip" || words[1] == "inet" ? words[1] + " " + words[2] : "";
            } else if (words[0] == "chain" && words.size() == 3) {
                chain = words[1];
                input_hook = drops_by_default = false;
                rules.clear();
            }
            continue;
        }
        if (line == "}") {
            if (!blocks.empty() && blocks.back() == "chain" && !table.empty() && input_hook) {
                judge_chain(rules, drops_by_default,
                            {"nftables: the chain \"" + chain + "\" of the table \"" + table + "\"", "policy drop",
                             "nft insert rule " + table + " " + chain + " tcp dport " + PORT + " accept"},
                            blockers);
            }
            if (!blocks.empty()) blocks.pop_back();
            continue;
        }
        if (blocks.empty() || blocks.back() != "chain") continue;
        if (words[0] == "type") {
            input_hook = line.find(" hook input ") != std::string::npos;
            drops_by_default = line.find("policy drop;") != std::string::npos;
            continue;
        }
        rules.push_back(listed_rule(line, unquoted_words(line)));
    }
    return blockers;
}

// "iptables -S INPUT": its policy, then its rules in order.
std::vector<Blocker> iptables_blockers(const std::string& listing) {
    std::vector<Blocker> blockers;
    bool drops_by_default = false;
    std::vector<Rule> rules;
    for (const std::string& line : split_lines(listing)) {
        std::vector<std::string> words = unquoted_words(line);
        if (words.size() < 3 || words[1] != "INPUT") continue;
        if (words[0] == "-P") drops_by_default = words[2] == "DROP";
        if (words[0] != "-A") continue;
        words.erase(words.begin(), words.begin() + 2);
        rules.push_back(listed_rule(line, words));
    }
    judge_chain(rules, drops_by_default,
                {"iptables: the chain INPUT", "policy DROP", "iptables -I INPUT -p tcp --dport " + PORT + " -j ACCEPT"},
                blockers);
    return blockers;
}

// Rules loaded by something that is neither firewalld nor ufw. nft shows
// the rules of iptables-nft too: iptables is asked only when nft finds
// nothing, for the rules of iptables-legacy that nft cannot see.
std::vector<Blocker> other_rules_blockers() {
    std::vector<Blocker> blockers;
    const Client nft("nft");
    if (nft.found()) blockers = nft_blockers(nft.answer("list ruleset"));
    const Client iptables("iptables");
    if (blockers.empty() && iptables.found()) blockers = iptables_blockers(iptables.answer("-S INPUT"));
    return blockers;
}

// True when no such rule was found.
bool warn_of_other_rules() {
    const std::vector<Blocker> blockers = other_rules_blockers();
    for (const Blocker& blocker : blockers) {
        print_line("[Warning] " + blocker.where + " drops connections to port " + PORT_SPEC + " (" + blocker.why +
                   "): the rules were left as they are, and the platform cannot reach this guest until they let "
                   "the port in (and so do the rules loaded at boot).");
        print_manual_lines("\tFor the running rules, run by hand: ", {blocker.by_hand});
    }
    return blockers.empty();
}

// What firewalld lacks: the port in its running rules, or in those of the
// boots to come (the only ones its offline client can tell, where it does
// not run).
void judge_firewalld(const Client& online, const Firewalld& state, FirewallJudgement& judgement) {
    judgement.in_use.push_back(state.running ? "firewalld" : "firewalld (enabled, not running)");
    const Client offline("firewall-offline-cmd");
    const Client& client = state.running ? online : offline;
    std::vector<std::string> by_hand;
    for (const std::string& scope : firewalld_scopes(state)) {
        if (!client.found() || client.answer(scope + "--query-port=" + PORT_SPEC) != "yes") {
            by_hand.push_back(client.name() + " " + scope + "--add-port=" + PORT_SPEC);
        }
    }
    if (!by_hand.empty()) {
        judgement.blockers.push_back({"firewalld: " + state.zone, "port " + PORT_SPEC + " is not in it", by_hand});
    }
}
}  // namespace

FirewallJudgement judge_firewall() {
    FirewallJudgement judgement;
    const Client online("firewall-cmd");
    const Firewalld firewalld = firewalld_state(online);
    if (firewalld.in_use) judge_firewalld(online, firewalld, judgement);
    const Client ufw("ufw");
    if (ufw_in_use(ufw)) {
        judgement.in_use.push_back("ufw");
        if (!ufw_allows_port(ufw)) {
            judgement.blockers.push_back({"ufw", "no rule allows port " + PORT_SPEC, {"ufw allow " + PORT_SPEC}});
        }
    }
    // Their own rules jump between chains of their own, which the plain
    // judgement cannot follow.
    if (!judgement.in_use.empty()) return judgement;
    for (const Blocker& blocker : other_rules_blockers()) {
        judgement.blockers.push_back({blocker.where, blocker.why, {blocker.by_hand}});
    }
    return judgement;
}

bool open_firewall_port() {
    const Outcome firewalld = open_in_firewalld();
    const Outcome ufw = open_in_ufw();
    if (firewalld == Outcome::NotInUse && ufw == Outcome::NotInUse) return warn_of_other_rules();
    return firewalld != Outcome::Failed && ufw != Outcome::Failed;
}
