// The platform's addresses, given to the installer (--allow-from), as the
// AllowFrom of the installation's settings file: the listener lets only
// them in, and an upgrade keeps the file and so the key.
#include "AllowList.h"
#include "LogText.h"
#include "SetupFiles.h"
#include "SetupStages.h"
#include "SetupUtils.h"

#include <sstream>

namespace {
const std::string SETTINGS = "/webserver.cfg.ini";

// The key's first exact line set to the list and its later ones dropped
// (they were ignored), or the line added.
std::string with_allow_from(const std::string& text, const std::string& list) {
    std::istringstream lines(text);
    std::string line, result;
    bool set = false;
    while (std::getline(lines, line)) {
        std::string key = line.substr(0, line.find('='));
        const bool isKey = line.find('=') != std::string::npos && trim(key) == AllowList::KEY;
        if (isKey && set) continue;
        result += (isKey ? AllowList::KEY + "=" + list : line) + "\n";
        set = set || isKey;
    }
    return set ? result : result + AllowList::KEY + "=" + list + "\n";
}
}  // namespace

std::string allow_from_misfit(const std::string& list) {
    const AllowList allowed(list);
    if (allowed.everybody()) return "--allow-from needs a list of IPv4 addresses or networks";
    if (allowed.unreadable().empty()) return "";
    return "--allow-from: \"" + tesslib::log::escape(allowed.unreadable().front()) +
           "\" is not an IPv4 address (a.b.c.d) or network (a.b.c.d/n)";
}

bool set_allow_from(const std::string& list) {
    const std::string path = RUN_DIR + SETTINGS;
    std::string text, error;
    const int mode = file_mode(path);
    if ((mode < 0 || read_text_file(path, text, error)) &&
        write_text_file(path, with_allow_from(text, list), mode < 0 ? 0644 : static_cast<mode_t>(mode), error)) {
        print_line("[Info] Only " + list + " may connect to tessgate (AllowFrom in \"" + path + "\").");
        return true;
    }
    print_line("[Error] Failed to set AllowFrom in \"" + path + "\": " + error + ". Every address may connect.");
    return false;
}
