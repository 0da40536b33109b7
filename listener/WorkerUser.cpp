/*
 * Decides which user the workers run as, in a fixed order: the listener's own when it is not root,
 * then root or a named user from the settings, and with no name set the ids read from the run
 * path. A name or ids that cannot be used give an error, never a fall back to root.
 */
#include "WorkerUser.h"

#include "LogSettings.h"
#include "StringUtil.h"
#include "WorkerIds.h"

#include <unistd.h>

#include <sstream>
#include <vector>

const std::string WorkerUser::KEY = "WorkerUser";

namespace {
WorkerUser refused(const std::string& why) {
    WorkerUser user;
    user.error = why;
    return user;
}

bool is_id(const std::string& text) {
    // The order matters: stoul throws on empty or non-numeric text, so those are ruled out first.
    // 4294967295 is excluded because it is -1 as a uid_t, which setresuid takes as "leave
    // unchanged".
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos &&
           std::stoul(text) < 4294967295UL;
}

// The user's entry in the password file: its uid and its primary group.
WorkerUser named_user(const std::string& name, const std::string& passwdPath) {
    // A colon would let the name match beyond the first field, as "www:x" would against
    // "www:x:33:33".
    if (name.find_first_of(":/\n") != std::string::npos) return refused(WorkerUser::KEY + " is not a user name");
    std::istringstream lines(tesslib::log::readSettingsText(passwdPath));
    for (std::string line; std::getline(lines, line);) {
        // The colon is part of the match, so that "www" does not find "www-data".
        if (line.rfind(name + ":", 0) != 0) continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
        // The first line with the name decides: if its ids are unusable, later lines are not
        // tried.
        if (fields.size() < 4 || !is_id(fields[2]) || !is_id(fields[3])) break;
        WorkerUser user;
        user.uid = static_cast<uid_t>(std::stoul(fields[2]));
        user.gid = static_cast<gid_t>(std::stoul(fields[3]));
        // Root's ids under another name are root all the same: said only as "root".
        if (user.uid == 0 || user.gid == 0) return refused(WorkerUser::KEY + " names root's ids under another name");
        user.kind = WorkerUser::Kind::unprivileged;
        return user;
    }
    return refused(WorkerUser::KEY + " names no user with ids of \"" + passwdPath + "\"");
}
}  // namespace

WorkerUser worker_user(const std::string& settingsText, const std::string& runPath, const std::string& passwdPath) {
    WorkerUser user;
    if (::geteuid() != 0) {
        user.kind = WorkerUser::Kind::same;
        return user;
    }
    const std::string name = StringUtil::get_config(settingsText, WorkerUser::KEY);
    if (name == "root") {
        user.kind = WorkerUser::Kind::root;
        return user;
    }
    if (!name.empty()) return named_user(name, passwdPath);
    tesslib::WorkerIds ids;
    std::string error;
    if (!tesslib::read_worker_ids(runPath, ids, error)) return refused(error);
    user.kind = WorkerUser::Kind::unprivileged;
    user.uid = ids.uid;
    user.gid = ids.gid;
    return user;
}
