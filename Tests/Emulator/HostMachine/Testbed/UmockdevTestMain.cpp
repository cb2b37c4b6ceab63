// The main of test programs that use a umockdev testbed.
#include <gtest/gtest.h>

#include "UmockdevPreload.h"

int main(int argc, char **argv) {
    TestSupport::RestartUnderUmockdevPreload(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
