// Outside text (what clients, files and commands hand over) made safe to log.
#ifndef TESSLIB_LOGTEXT_H
#define TESSLIB_LOGTEXT_H

#include <string>

namespace tesslib {
namespace log {

// The text as one log line that cannot pass for anything else: printable
// ASCII and well-formed UTF-8 pass unchanged; every other byte (control
// characters, DEL, C1 controls, bytes of ill-formed UTF-8) and the backslash
// itself are written as \xNN with two upper-case hexadecimal digits, so an
// escape in the log always stands for a byte that was there.
std::string escape(const std::string& text);

}  // namespace log
}  // namespace tesslib

#endif
