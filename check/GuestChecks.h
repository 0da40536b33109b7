// The checks of a guest, each judging one part of what the platform needs
// to reach it. They change nothing.
#ifndef TESSKIT_CHECK_GUEST_CHECKS_H
#define TESSKIT_CHECK_GUEST_CHECKS_H

#include "CheckRun.h"

#include <vector>

std::vector<Check> guest_checks();

#endif
