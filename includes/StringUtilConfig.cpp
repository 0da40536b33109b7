// Configuration text: name=value lines, and the text between tags.
#include "StringUtil.h"

#include "LogText.h"
#include "MLog.h"
#include "Secrets.h"

namespace {
// Starts from a fresh vector, because string_to_vector leaves its output untouched when there is
// nothing to split.
std::vector<std::string> pieces_of(const std::string& text, const std::string& delimiters) {
    std::vector<std::string> pieces;
    StringUtil::string_to_vector(text, delimiters, &pieces);
    return pieces;
}

// Expects the key already trimmed: it is compared exactly with the verify key, and a stray blank
// would let the value through unmasked.
void trace_set_config(const std::string& content, const std::string& key, const std::string& value) {
    const std::string label = "StringUtil::set_config";
    StringUtil::mlog->printVarWithWrap(label, "str", tesslib::log::escape(tesslib::secret::mask_config_text(content)));
    StringUtil::mlog->printVar(label, "key", tesslib::log::escape(key));
    StringUtil::mlog->printVar(label, "value", key == tesslib::secret::VERIFY_KEY ? std::string(tesslib::secret::MASK) : tesslib::log::escape(value));
}
}  // namespace

// Returns the first line that splits into exactly two non-empty pieces and whose name equals the
// key. "a=" gives one piece and "a=b=c" three, so both are passed over and the search goes on.
std::string StringUtil::get_config(std::string content, std::string key) {
    content = trim(content);
    key = trim(key);
    if (content.empty() || key.empty()) return "";
    for (const std::string& line : pieces_of(content, "\n")) {
        const std::vector<std::string> setting = pieces_of(line, "=");
        if (setting.size() == 2 && setting[0] == key) return trim(setting[1]);
    }
    return "";
}

// Rebuilds the text line by line, replacing every line whose first piece is the key, duplicates
// included. Empty lines vanish in the splitting and each line kept gets a newline: "a=1\n\nb=2"
// with a set to 5 gives "a=5\nb=2\n".
std::string StringUtil::set_config(std::string content, std::string key, std::string value) {
    content = trim(content);
    key = trim(key);
    value = trim(value);
    trace_set_config(content, key, value);
    // An empty value clears the verify key; for any other key it means "no change".
    const bool clearable = key == tesslib::secret::VERIFY_KEY;
    if (!clearable && (content.empty() || key.empty() || value.empty())) return content;

    std::string result;
    for (const std::string& line : pieces_of(content, "\n")) {
        const std::vector<std::string> setting = pieces_of(line, "=");
        // A line made only of "=" has no pieces, so the emptiness test must come before
        // setting[0]. Such a line is copied as it is.
        result += (!setting.empty() && setting[0] == key) ? key + "=" + value : line;
        result += "\n";
    }
    mlog->printVarWithWrap("StringUtil::set_config", "ret", tesslib::log::escape(tesslib::secret::mask_config_text(result)));
    return result;
}

std::string StringUtil::getConfig(std::string content, std::string key, char separator) {
    if (content.empty() || key.empty()) return "";
    const std::string needle = trim(key) + separator;
    const std::string::size_type found = content.find(needle);
    if (found == std::string::npos) return "";
    const std::string::size_type begin = found + needle.size();
    // Without a further newline the count wraps to a huge number, which substr cuts to the end of
    // the text.
    return trim(content.substr(begin, content.find('\n', begin) - begin));
}

// Replaces the value at the first match of key and separator, or appends a new last line: "a:1"
// with b set to 2 and ':' gives "a:1\nb:2". An empty value is written too, where set_config mostly
// takes it as no change.
std::string StringUtil::setConfig(std::string content, std::string key, std::string value, char separator) {
    if (content.empty() || key.empty()) return content;
    const std::string needle = trim(key) + separator;
    value = trim(value);
    const std::string::size_type found = content.find(needle);
    if (found == std::string::npos) {
        // back() needs a non-empty string, which the check at the top ensures.
        if (content.back() != '\n') content += '\n';
        return content + needle + value;
    }
    const std::string::size_type begin = found + needle.size();
    const std::string::size_type end = content.find('\n', begin);
    // The range stops before the newline, so the following line stays separate.
    content.replace(begin, (end == std::string::npos ? content.size() : end) - begin, value);
    return trim(content);
}

std::string StringUtil::getTarget(std::string content, std::string tag, unsigned int start) {
    if (content.empty() || tag.empty()) return "";
    const std::string opening = "<" + trim(tag) + ">";
    const std::string closing = "</" + trim(tag) + ">";
    const std::string::size_type open = content.find(opening, start);
    if (open == std::string::npos) return "";
    const std::string::size_type close = content.find(closing, open);
    if (close == std::string::npos) return "";
    const std::string::size_type begin = open + opening.size();
    if (close < begin) return "";  // a tag such as "/a" makes the two overlap
    // Any ">" between the tags is dropped as well: "<a>x>y</a>" gives "xy".
    return trim(removeAll(content.substr(begin, close - begin).c_str(), '>'));
}
