// The loader of tests/data: a fixture out of sight (a checkout hidden under a
// test's mount) or emptied by mistake must fail the test that reads it, never
// compare equal to an empty text.
#include "TestFiles.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(Fixture, MissingEmptyOrUnreadableIsRefused) {
    tesstest::TempDir dir;
    tesstest::writeFile(dir / "empty", "");
    for (const std::string& path : {dir / "missing", dir / "empty", dir.path()}) {
        EXPECT_THROW(tesstest::readFixture(path), std::runtime_error) << path;
    }
}

}  // namespace
