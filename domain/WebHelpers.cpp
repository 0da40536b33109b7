/*
 * Builds result fragments as plain strings, looks up a content type by file extension and asks the
 * kernel how much input a descriptor holds; no state is kept between calls.
 */
#include "WebHelpers.h"

#include "Common.h"
#include "StringUtil.h"

#include <sys/ioctl.h>

#include <map>

namespace tesslib {

std::string genRetXML(const int& code) {
    return "<result>" + Common::int_to_string(code) + "</result>";
}

std::string genRetMsgXML(const int& code, const std::string& message) {
    return genRetXML(code) + "<msg>" + message + "</msg>";
}

namespace http {

std::string get_mime_type(const std::string& path, const std::string& charset) {
    const std::string cs = charset.empty() ? "utf-8" : charset;
    // Rebuilt on each call because the charset is part of the htm, html and xml values; txt and
    // text keep iso-8859-1 whatever the caller passes.
    const std::map<std::string, std::string> types = {
        {"txt", "text/plain; charset=iso-8859-1"},
        {"text", "text/plain; charset=iso-8859-1"},
        {"htm", "text/html; charset=" + cs},
        {"html", "text/html; charset=" + cs},
        {"xml", "text/xml; charset=" + cs},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"png", "image/png"},
        {"css", "text/css"},
        {"js", "text/javascript"},
        {"cgi", "cgi"},
        {"swf", "application/x-shockwave-flash"},
    };
    const std::string::size_type dot = path.rfind('.');
    // For example, "a/index.html" gives "html", while "v1.2/readme" gives "2/readme", which
    // matches no key and so yields an empty string.
    const std::string extension = StringUtil::trim(dot == std::string::npos ? path : path.substr(dot + 1));
    const auto found = types.find(extension);
    return found == types.end() ? "" : found->second;
}

}  // namespace http

namespace nsocket {

int get_socket_size(int fd) {
    int waiting = 0;
    // FIONREAD stores its count through an int pointer and consumes no data, so a later read still
    // gets those bytes.
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return 0;
    return waiting;
}

}  // namespace nsocket

}  // namespace tesslib
