/*
 * Keeps a configuration file's text in memory for editing and writes it out only on request. Edits
 * build up in that text, while lookups read the file again, so a changed value shows up there only
 * after a save.
 */
#include "Profile.h"

#include "Common.h"
#include "StringUtil.h"

Profile::Profile(const std::string& path) : file_path(path), readable(false) {
    if (Common::is_file_readable(path)) {
        readable = true;
        file_text = Common::read_whole_file(path);
    }
}

Profile::~Profile() {}

std::string Profile::getValue(const std::string& key) {
    if (!readable) return "";
    return StringUtil::get_config(Common::read_whole_file(file_path), key);
}

bool Profile::setValue(const std::string& key, const std::string& value) {
    if (!Common::is_file_exist(file_path)) return false;
    if (file_text.find(key + "=") == std::string::npos) return false;
    new_text = StringUtil::set_config(file_text, key, value);
    // The edited text is the base of the next edit, so several settings can gather before one
    // save.
    file_text = new_text;
    return true;
}

bool Profile::save() {
    // A successful setValue always leaves text here (its key line at least).
    if (new_text.empty()) return false;
    return Common::write_whole_file(file_path, new_text);
}
