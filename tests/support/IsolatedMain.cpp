// Entry point of the test programs that use the real fixed paths and port:
// everything they do happens inside private namespaces.
#include "Isolation.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (!testing::GTEST_FLAG(list_tests)) {
        const std::string error = tesstest::enterPrivateNamespaces();
        if (!error.empty()) {
            std::fprintf(stderr, "cannot isolate the tests (run them as root): %s\n", error.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
