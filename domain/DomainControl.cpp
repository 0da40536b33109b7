// Every caller-supplied name or path goes into a command line as one quoted
// shell word, so that nothing in it can split the word, start another command,
// redirect output or be read as an option.
#include "DomainControl.h"

#include "Common.h"
#include "Constants.h"
#include "LogText.h"
#include "MLog.h"
#include "SystemText.h"

namespace tesslib {
namespace mgt {

std::string cmd;

namespace {

using sys::shell_quote;

// A sed basic regular expression, delimited by '/', that matches the text
// itself: every character that would act as an operator is escaped.
std::string literalPattern(std::string const& text) {
    static const std::string operators = "\\.*[^$/";
    std::string pattern;
    for (char c : text) {
        if (operators.find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

bool run(std::string const& line) {
    cmd = line;
    return Common::run_cmd_with_ret_code(cmd);
}

// The shell gets the command line as a C string, which a NUL byte would cut
// short: such a name or path is refused before any line is built.
bool withoutNul(std::string const& text) {
    if (text.find('\0') == std::string::npos) return true;
    Common::mlog->printErrorMsg("Refused a domain name or path holding a NUL byte: " + tesslib::log::escape(text));
    return false;
}

bool runVirsh(std::string const& subcommand, std::string const& operand) {
    return withoutNul(operand) && run("virsh " + subcommand + " -- " + shell_quote(operand));
}

bool fitsOneLine(std::string const& name) {
    if (!withoutNul(name)) return false;
    if (name.find('\n') == std::string::npos) return true;
    Common::mlog->printErrorMsg("A domain name holding a line break cannot be one line of the boot-entry list: " +
                                tesslib::log::escape(name));
    return false;
}

}  // namespace

namespace cfg {

bool undefineCfg(std::string const& name) { return runVirsh("undefine", name); }

bool defineCfg(std::string const& xmlPath) { return runVirsh("define", xmlPath); }

bool redefineCfg(std::string const& name, std::string const& xmlPath) {
    if (!withoutNul(name) || !withoutNul(xmlPath)) return false;
    undefineCfg(name);
    return defineCfg(xmlPath);
}

bool delDomainBootEntry(std::string const& name) {
    if (!fitsOneLine(name)) return false;
    // The C locale makes sed compare bytes, whatever the name's encoding.
    // "$a\" ends a hand-edited last line with its missing newline, so that
    // the next append cannot run into it.
    const std::string script = "/^" + literalPattern(name) + "$/d";
    return run("LC_ALL=C sed -i --follow-symlinks -e " + shell_quote(script) + " -e '$a\\' -- " +
               shell_quote(DOMAIN_BOOT_LIST));
}

bool addDomainBootEntry(std::string const& name) {
    if (!fitsOneLine(name)) return false;
    delDomainBootEntry(name);
    // printf, unlike echo, writes a leading -n or a backslash as it stands.
    return run("printf '%s\\n' " + shell_quote(name) + " >> " + shell_quote(DOMAIN_BOOT_LIST));
}

bool readdDomainBootEntry(std::string const& name) { return addDomainBootEntry(name); }

}  // namespace cfg

namespace status {

bool startDomain(std::string const& name) {
    if (!withoutNul(name)) return false;
    const bool started = run("tessstart " + shell_quote(name));
    if (started) cfg::readdDomainBootEntry(name);
    return started;
}

bool stopDomain(std::string const& name) {
    if (!withoutNul(name)) return false;
    cfg::delDomainBootEntry(name);
    const bool stopped = runVirsh("destroy", name);
    Common::msleep(1000);
    return stopped;
}

bool restartDomain(std::string const& name) {
    if (!withoutNul(name)) return false;
    stopDomain(name);
    Common::msleep(2000);
    return startDomain(name);
}

}  // namespace status
}  // namespace mgt
}  // namespace tesslib
