// Keeping secrets of configuration texts out of log records.
#ifndef TESSLIB_SECRETS_H
#define TESSLIB_SECRETS_H

#include <string>

namespace tesslib {
namespace secret {

// Stands for a secret in log records; fixed, so it tells nothing of the length.
extern const char* const MASK;

// The key whose value is never logged.
extern const char* const VERIFY_KEY;

// The text with the value of every line naming the verify key (blanks around
// the name allowed) replaced by the mask.
std::string mask_config_text(const std::string& text);

// The text with every secret it shows replaced by the mask, the text raw or
// escaped for the log (a line's end then written \x0A): the VNC password as
// the domain XML gives it (passwd='...' or passwd="..."), and the value of
// the verify key, to the end of its line where the key begins one (the
// configuration text), else to the next blank, quote or shell operator.
std::string mask_secrets(const std::string& text);

}  // namespace secret
}  // namespace tesslib

#endif
