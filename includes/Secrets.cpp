/*
 * Masks the verify key's value in configuration text before it is logged. The text is cut at
 * newlines, each line is judged on its own, and the pieces are joined with their newlines
 * unchanged.
 */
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
    // Leading "=" are skipped because set_config's splitting drops them too: "=site_verifykey=abc"
    // still names the key and becomes "=site_verifykey=******".
    const std::string::size_type start = line.find_first_not_of('=');
    if (start == std::string::npos) return line;
    const std::string::size_type eq = line.find('=', start);
    if (eq == std::string::npos) return line;
    if (StringUtil::trim(line.substr(start, eq - start)) != VERIFY_KEY) return line;
    return line.substr(0, eq + 1) + MASK;
}
}  // namespace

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
