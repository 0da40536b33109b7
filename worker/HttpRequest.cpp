/*
 * Turns the first line of a request head into a method, a decoded path and a status. The status
 * starts at 400 and becomes 200 only when every check passes; an unsupported version or method
 * replaces it with 505 or 501. The header fields are not examined. After a failure the method or
 * path may be partly filled, so ok() has to be checked first.
 */
#include "HttpRequest.h"

#include <cctype>

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A control byte (NUL, CR, tab, ...) or DEL has no place in a request line;
// left in, it would cut or bend the path on its way to the file system.
bool has_control_byte(const std::string& line) {
    for (const char c : line) {
        // Where char is signed, bytes from 0x80 up would be negative and wrongly count as control
        // bytes without this cast.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}
}  // namespace

std::string::size_type HttpRequest::endOfHead(const std::string& data) {
    const std::string::size_type crlf = data.find("\r\n\r\n");
    const std::string::size_type lf = data.find("\n\n");
    // The earlier of the two endings wins. For "GET / HTTP/1.0\r\n\r\n" the match is at 14 and the
    // result is 18.
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 4;
    if (lf != std::string::npos) return lf + 2;
    return std::string::npos;
}

HttpRequest::HttpRequest(const std::string& head) : status_(400) {
    const std::string::size_type eol = head.find('\n');
    std::string line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (parseRequestLine(line)) status_ = 200;
}

bool HttpRequest::parseRequestLine(const std::string& line) {
    if (has_control_byte(line)) return false;
    const std::string::size_type sp1 = line.find(' ');
    if (sp1 == std::string::npos) return false;
    const std::string::size_type sp2 = line.find(' ', sp1 + 1);
    // Exactly two spaces are allowed, so the line splits into three parts without ambiguity.
    if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) return false;
    method_ = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = line.substr(sp2 + 1);
    if (version.compare(0, 5, "HTTP/") != 0) return false;
    if (version != "HTTP/1.0" && version != "HTTP/1.1") {
        status_ = 505;
        return false;
    }
    if (method_ != "GET" && method_ != "HEAD") {
        status_ = 501;
        return false;
    }
    return decodeTarget(target);
}

bool HttpRequest::decodeTarget(const std::string& target) {
    if (target.empty() || target[0] != '/') return false;
    // The query is cut before decoding, so an encoded "%3F" stays in the path as a question mark.
    const std::string raw = target.substr(0, target.find('?'));
    path_.clear();
    for (std::string::size_type i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            path_ += raw[i];
            continue;
        }
        if (i + 2 >= raw.size()) return false;
        const int high = hex_value(raw[i + 1]);
        const int low = hex_value(raw[i + 2]);
        if (high < 0 || low < 0) return false;
        const char decoded = static_cast<char>(high * 16 + low);
        // The control byte check saw only the encoded text, so "%00" has to be caught here.
        if (decoded == '\0') return false;
        path_ += decoded;
        i += 2;
    }
    return true;
}
