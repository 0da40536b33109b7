#include "LogText.h"

namespace tesslib {
namespace log {

namespace {
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence of two or more bytes at text[at],
// or 0. Overlong forms, surrogates, code points above U+10FFFF and the C1
// controls (U+0080 to U+009F, which some terminals obey) do not count.
std::string::size_type utf8_length(const std::string& text, std::string::size_type at) {
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    std::string::size_type length;
    unsigned char low = 0x80;   // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead == 0xC2) {
        length = 2;
        low = 0xA0;
    } else if (lead >= 0xC3 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else {
        return 0;
    }
    if (text.size() - at < length) return 0;
    const unsigned char second = static_cast<unsigned char>(text[at + 1]);
    if (second < low || second > high) return 0;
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
