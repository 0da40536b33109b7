// Predicates on address texts, domain names and character classes.
#include "Common.h"

#include "MLog.h"
#include "StringUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace {
const std::string::size_type MAX_DOMAIN_LENGTH = 80;
// Room for the longest IPv6 text and its terminator.
const socklen_t ADDRESS_TEXT_SIZE = 46;

bool is_digit_byte(char c) { return c >= '0' && c <= '9'; }
// The cast is needed because isalpha is undefined for negative values, which a plain char above
// 0x7F can have. Unlike the digit test, the answer depends on the C locale.
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_letter_or_digit(char c) { return is_letter(c) || is_digit_byte(c); }

// all_of is true for an empty range, so emptiness is tested first. Callers that go on to front()
// or back() after && rely on this, since both are undefined on an empty string.
template <typename Predicate>
bool all_of_nonempty(const std::string& text, Predicate predicate) {
    return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
}

// Returns false so that a check can log and fail in one statement. Common::mlog is dereferenced
// here and must point to a logger before an address is rejected.
bool reject_ip(const char* reason) {
    Common::mlog->printFatalMsg(reason);
    return false;
}

std::vector<std::string> dotted_fields(const std::string& text) {
    std::vector<std::string> fields;
    StringUtil::string_to_vector(text, ".", &fields);
    return fields;
}
}  // namespace

// Accepts an address only if inet_pton can parse it and inet_ntop can turn the binary form back
// into text. A null address takes the same path as unparseable text. The buffer has the size of an
// IPv6 address, which also holds the four bytes of an IPv4 one.
bool Common::is_ip_addr(int version, char const* address) {
    if (version != 4 && version != 6) return reject_ip("Invalid ip type");
    const int family = version == 4 ? AF_INET : AF_INET6;
    unsigned char binary[sizeof(struct in6_addr)];
    const int parsed = address == nullptr ? 0 : ::inet_pton(family, address, binary);
    if (parsed == 0) return reject_ip("Invalid ip address");
    if (parsed < 0) return reject_ip("Inet_pton error");
    char text[ADDRESS_TEXT_SIZE];
    if (::inet_ntop(family, binary, text, sizeof text) == nullptr) return reject_ip("Inet_ntop error");
    return true;
}

namespace {
// The system parser reads a C string, which a NUL byte would end early: the
// whole text is judged, so a valid address followed by a NUL and more is not.
bool is_whole_ip_addr(int version, const std::string& address) {
    if (address.find('\0') != std::string::npos) return reject_ip("Invalid ip address");
    return Common::is_ip_addr(version, address.c_str());
}
}  // namespace

bool Common::is_ipv4_addr(std::string const& address) { return is_whole_ip_addr(4, address); }

bool Common::is_ipv6_addr(std::string const& address) { return is_whole_ip_addr(6, address); }

bool Common::get_ipseg(std::string const& address, std::string& prefix) {
    if (address.empty()) return false;
    const std::vector<std::string> fields = dotted_fields(address);
    if (fields.size() < 2) return false;
    prefix = fields[0] + "." + fields[1];
    return true;
}

bool Common::is_domain(std::string const& name) {
    if (name.empty() || name.size() > MAX_DOMAIN_LENGTH || name.find('.') == std::string::npos ||
        name.find("..") != std::string::npos) {
        return false;
    }
    const std::vector<std::string> labels = dotted_fields(name);
    if (labels.size() < 2 || !is_alpha(labels.back())) return false;
    return std::all_of(labels.begin(), labels.end() - 1, is_domain_block);
}

bool Common::is_domain_block(std::string const& label) {
    return all_of_nonempty(label, [](char c) { return is_letter_or_digit(c) || c == '-'; }) &&
           label.front() != '-' && label.back() != '-';
}

bool Common::is_digital(std::string const& text) { return all_of_nonempty(text, is_digit_byte); }

bool Common::is_alpha(std::string const& text) { return all_of_nonempty(text, is_letter); }

// Asks for at least one letter and at least one digit, and lets other characters stand: "a1-"
// passes, "abc" and the empty text do not.
bool Common::is_alpha_and_digit(std::string const& text) {
    return std::any_of(text.begin(), text.end(), is_letter) && std::any_of(text.begin(), text.end(), is_digit_byte);
}

bool Common::is_alpha_or_digit(std::string const& text) { return all_of_nonempty(text, is_letter_or_digit); }

// Only a dot is barred from the ends; a hyphen or underscore may stand there, so "-a_" passes and
// ".a" does not.
bool Common::is_alpha_or_digit_or_dot_or_hyphen_or_underscore(std::string const& text) {
    return all_of_nonempty(text, [](char c) { return is_letter_or_digit(c) || c == '.' || c == '-' || c == '_'; }) &&
           text.front() != '.' && text.back() != '.';
}

// Testing the low bit also works for negative numbers, where the remainder of -3 by 2 is -1 and
// not 1.
bool Common::is_odd_number(int const& number) { return (number & 1) != 0; }
