// While another program holds the listener's port, its keeper tries to
// bind it again every few seconds. Its record names the holder once, and
// again only when the holder is another program or user, or an hour has
// passed: a port held for a day costs a few dozen lines, not one per try.
#ifndef TESSGATE_HELDPORTRECORD_H
#define TESSGATE_HELDPORTRECORD_H

#include <ctime>
#include <string>

const time_t HELD_PORT_REPEAT_SECONDS = 3600;

class HeldPortRecord {
public:
    // Whether this try's record is written. holder: who holds the port, by
    // program and user (not by pid: a holder that respawns is the same one).
    bool admit(const std::string& holder, time_t now);

private:
    bool written_ = false;
    std::string holder_;
    time_t last_ = 0;
};

#endif
