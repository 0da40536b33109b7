// Byte and multi-byte aware searches and markup removal.
#include "StringUtil.h"

#include <cstring>
#include <string>

namespace {
const unsigned long NOT_FOUND = static_cast<unsigned long>(-1);

// Width of the character that a lead byte opens, one table per encoding.
struct Widths {
    unsigned char of[256];
};

// GBK: every lead byte above 7F opens a double-byte character.
constexpr Widths gbk_widths() {
    Widths table{};
    for (int lead = 0; lead < 256; ++lead) table.of[lead] = lead < 0x80 ? 1 : 2;
    return table;
}

constexpr unsigned char utf_width(int lead) {
    if (lead < 0xC0 || lead == 0xFF) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    if (lead < 0xFC) return 5;
    return 6;
}

constexpr Widths utf_widths() {
    Widths table{};
    for (int lead = 0; lead < 256; ++lead) table.of[lead] = utf_width(lead);
    return table;
}

constexpr Widths GBK = gbk_widths();
constexpr Widths UTF = utf_widths();

// Whether the zero-terminated pattern lies in text at pos, without reading
// past length.
bool matches_at(char const* text, unsigned long length, char const* pattern, unsigned long pos) {
    for (unsigned long k = 0; pattern[k] != '\0'; ++k) {
        if (pos + k >= length || text[pos + k] != pattern[k]) return false;
    }
    return true;
}

// Comparisons start only at character boundaries, so a pattern is never
// found inside the tail of a multi-byte character.
unsigned long find_stepping(char const* text, unsigned long length, char const* pattern, unsigned long start,
                            const Widths& width) {
    for (unsigned long pos = start; pos < length;) {
        const unsigned char lead = static_cast<unsigned char>(text[pos]);
        if (lead == static_cast<unsigned char>(pattern[0]) && matches_at(text, length, pattern, pos)) return pos;
        // Plain ASCII is the common case; a predictable branch beats the
        // dependent table load there.
        pos += lead < 0x80 ? 1 : width.of[lead];
    }
    return NOT_FOUND;
}

bool opens_tag(char next) {
    return (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' || next == '!';
}
}  // namespace

unsigned long StringUtil::findGBK(char const* text, unsigned long length, char const* pattern) {
    return find_stepping(text, length, pattern, 0, GBK);
}

unsigned long StringUtil::findGBK(char const* text, unsigned long length, char const* pattern, unsigned long start) {
    return find_stepping(text, length, pattern, start, GBK);
}

unsigned long StringUtil::findUTF(char const* text, unsigned long length, char const* pattern) {
    return find_stepping(text, length, pattern, 0, UTF);
}

unsigned long StringUtil::findUTF(char const* text, unsigned long length, char const* pattern, unsigned long start) {
    return find_stepping(text, length, pattern, start, UTF);
}

unsigned long StringUtil::find(char const* text, char const* pattern, unsigned int start) {
    const unsigned long length = std::strlen(text);
    if (start > length || length - start < std::strlen(pattern)) return NOT_FOUND;
    for (unsigned long pos = start; pos < length; ++pos) {
        if (text[pos] == pattern[0] && matches_at(text, length, pattern, pos)) return pos;
    }
    return NOT_FOUND;
}

std::string StringUtil::removeTag(char const* text) {
    const std::string source(text);
    std::string kept;
    std::string::size_type copyFrom = 0;
    std::string::size_type scan = 0;
    while (scan < source.size()) {
        if (source[scan] != '<') {
            ++scan;
            continue;
        }
        const std::string::size_type close = source.find('>', scan + 1);
        if (close == std::string::npos) break;
        if (opens_tag(source[scan + 1])) {
            kept.append(source, copyFrom, scan - copyFrom);
            copyFrom = close + 1;
        }
        scan = close + 1;
    }
    return kept.append(source, copyFrom, std::string::npos);
}
