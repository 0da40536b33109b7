#include "Secrets.h"

#include "StringUtil.h"

namespace tesslib {
namespace secret {

const char* const MASK = "******";
const char* const VERIFY_KEY = "site_verifykey";

namespace {
// "name=value" and "=name=value" lines name their key before the first "="
// that follows a character other than "=".
std::string mask_line(const std::string& line) {
    const std::string::size_type start = line.find_first_not_of('=');
    if (start == std::string::npos) return line;
    const std::string::size_type eq = line.find('=', start);
    if (eq == std::string::npos) return line;
    if (StringUtil::trim(line.substr(start, eq - start)) != VERIFY_KEY) return line;
    return line.substr(0, eq + 1) + MASK;
}
const std::string VNC_ATTRIBUTE = "passwd";
const char* const ESCAPED_LINE_ENDS[] = {"\\x0A", "\\x0D"};

bool line_ends_at(const std::string& text, std::string::size_type at) {
    if (text[at] == '\n' || text[at] == '\r') return true;
    for (const char* end : ESCAPED_LINE_ENDS) {
        if (text.compare(at, 4, end) == 0) return true;
    }
    return false;
}

// Whether only '=' and blanks stand between the line's start and at.
bool begins_line(const std::string& text, std::string::size_type at) {
    while (at > 0 && (text[at - 1] == '=' || text[at - 1] == ' ' || text[at - 1] == '\t')) --at;
    return at == 0 || text[at - 1] == '\n' || (at >= 4 && line_ends_at(text, at - 4));
}

std::string::size_type skip_blanks(const std::string& text, std::string::size_type at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at;
}

// The end of the verify key's value that begins at from: its line's end, and
// within a line (a shell command) also a blank, a quote or a shell operator.
std::string::size_type verify_key_value_end(const std::string& text, std::string::size_type from, bool wholeLine) {
    for (std::string::size_type at = from; at < text.size(); ++at) {
        if (line_ends_at(text, at)) return at;
        if (!wholeLine && std::string(" \t'\";&|<>`)").find(text[at]) != std::string::npos) return at;
        if (!wholeLine && text.compare(at, 4, "\\x09") == 0) return at;
    }
    return text.size();
}

// Replaces every value of the key: end(text, key, value) gives the value's
// end (npos: none here) and may move its start past an opening quote.
template <typename End>
std::string mask_values(const std::string& text, const std::string& key, End end) {
    std::string masked;
    std::string::size_type copied = 0;
    for (std::string::size_type at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        std::string::size_type value = skip_blanks(text, at + key.size());
        if (value >= text.size() || text[value] != '=') continue;
        value = skip_blanks(text, value + 1);
        const std::string::size_type valueEnd = end(text, at, value);
        if (valueEnd == std::string::npos) continue;
        masked += text.substr(copied, value - copied) + MASK;
        copied = valueEnd;
        at = valueEnd > 0 ? valueEnd - 1 : 0;
    }
    return masked + text.substr(copied);
}
}  // namespace

std::string mask_secrets(const std::string& text) {
    // The VNC password, as the domain XML gives it: passwd='...' or "...".
    const std::string vnc = mask_values(text, VNC_ATTRIBUTE, [](const std::string& t, std::string::size_type,
                                                                std::string::size_type& value) {
        if (value >= t.size() || (t[value] != '\'' && t[value] != '"')) return std::string::npos;
        const std::string::size_type close = t.find(t[value], value + 1);
        ++value;
        return close == std::string::npos ? t.size() : close;
    });
    // The verify key, in a configuration text or a shell command.
    return mask_values(vnc, VERIFY_KEY, [](const std::string& t, std::string::size_type key,
                                           std::string::size_type& value) {
        return verify_key_value_end(t, value, begins_line(t, key));
    });
}

std::string mask_config_text(const std::string& text) {
    std::string masked;
    std::string::size_type begin = 0;
    // At begin == size the last, empty line is handled; begin then passes size and ends the loop.
    while (begin <= text.size()) {
        std::string::size_type end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        masked += mask_line(text.substr(begin, end - begin));
        if (end < text.size()) masked += '\n';
        begin = end + 1;
    }
    return masked;
}

}  // namespace secret
}  // namespace tesslib
