// When the listener's record of a held port is written: once per holder,
// and again after an hour, so that a port held for a day stays a few lines.
#include "HeldPortRecord.h"

#include <gtest/gtest.h>

namespace {

TEST(HeldPortRecord, WrittenOncePerHolderAndAgainAfterAnHour) {
    const struct {
        const char* holder;
        time_t at;
        bool written;
    } tries[] = {
        {"/usr/bin/nc 1000", 100, true},
        {"/usr/bin/nc 1000", 102, false},
        {"/usr/bin/nc 1000", 100 + HELD_PORT_REPEAT_SECONDS - 1, false},
        {"/usr/bin/nc 1000", 100 + HELD_PORT_REPEAT_SECONDS, true},
        {"/usr/bin/nc 0", 100 + HELD_PORT_REPEAT_SECONDS + 2, true},
        {"/usr/bin/nc 1000", 100 + HELD_PORT_REPEAT_SECONDS + 4, true},
    };
    HeldPortRecord record;
    for (const auto& t : tries) {
        SCOPED_TRACE(std::string(t.holder) + " at " + std::to_string(t.at));
        EXPECT_EQ(record.admit(t.holder, t.at), t.written);
    }
}

// A day of tries every 2 s by one holder: 24 records at most.
TEST(HeldPortRecord, ADayOfTriesByOneHolderIsADayOfHours) {
    HeldPortRecord record;
    int written = 0;
    for (time_t at = 0; at < 24 * 3600; at += 2) written += record.admit("/usr/bin/nc 1000", at) ? 1 : 0;
    EXPECT_EQ(written, 24);
}

}  // namespace
