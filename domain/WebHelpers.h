// Small helpers of request handling: the result fragment of an operation,
// the MIME type of a file name and the bytes waiting on a socket.
#ifndef TESSLIB_WEBHELPERS_H
#define TESSLIB_WEBHELPERS_H

#include <string>

namespace tesslib {

// "<result>code</result>"
std::string genRetXML(const int& code);
// "<result>code</result><msg>message</msg>"; the message is inserted as given.
std::string genRetMsgXML(const int& code, const std::string& message);

namespace http {
// By the text after the last "." (the whole name without one), trimmed and
// case-sensitive; empty when unknown. An empty charset means "utf-8".
std::string get_mime_type(const std::string& path, const std::string& charset);
}  // namespace http

namespace nsocket {
// Bytes readable without blocking; 0 also when the descriptor cannot be asked.
int get_socket_size(int fd);
}  // namespace nsocket

}  // namespace tesslib

#endif
