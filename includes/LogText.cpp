#include "LogText.h"

namespace tesslib {
namespace log {

namespace {
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The lead bytes of well-formed UTF-8 sequences of two or more bytes: the
// sequence's length and the bounds of its second byte, which rule out
// overlong forms, surrogates, code points above U+10FFFF and the C1 controls
// (U+0080 to U+009F, which some terminals obey).
struct Lead {
    unsigned char first;
    unsigned char last;
    std::string::size_type length;
    unsigned char low;
    unsigned char high;
};
const Lead LEADS[] = {
    {0xC2, 0xC2, 2, 0xA0, 0xBF}, {0xC3, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

const Lead* lead_of(unsigned char byte) {
    for (const Lead& lead : LEADS) {
        if (byte >= lead.first && byte <= lead.last) return &lead;
    }
    return nullptr;
}

// Length of the well-formed UTF-8 sequence of two or more bytes at text[at], or 0.
std::string::size_type utf8_length(const std::string& text, std::string::size_type at) {
    const Lead* lead = lead_of(static_cast<unsigned char>(text[at]));
    if (lead == nullptr) return 0;
    const std::string::size_type length = lead->length;
    if (text.size() - at < length) return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < lead->low || second > lead->high) return 0;
    for (std::string::size_type i = 2; i < length; ++i) {
        if (!is_continuation(static_cast<unsigned char>(text[at + i]))) return 0;
    }
    return length;
}

void append_hex(std::string& out, unsigned char byte) {
    static const char DIGITS[] = "0123456789ABCDEF";
    out += "\\x";
    out += DIGITS[byte >> 4];
    out += DIGITS[byte & 0x0F];
}
}  // namespace

std::string escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::string::size_type at = 0;
    while (at < text.size()) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            out += static_cast<char>(byte);
            ++at;
            continue;
        }
        const std::string::size_type length = byte >= 0x80 ? utf8_length(text, at) : 0;
        if (length == 0) {
            append_hex(out, byte);
            ++at;
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

}  // namespace log
}  // namespace tesslib
