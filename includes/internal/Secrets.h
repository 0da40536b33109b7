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

}  // namespace secret
}  // namespace tesslib

#endif
