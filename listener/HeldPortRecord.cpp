/*
 * Decides whether a try is recorded; refused tries do not restart the hour.
 */
#include "HeldPortRecord.h"

bool HeldPortRecord::admit(const std::string& holder, time_t now) {
    if (written_ && holder == holder_ && now - last_ < HELD_PORT_REPEAT_SECONDS) return false;
    written_ = true;
    holder_ = holder;
    last_ = now;
    return true;
}
