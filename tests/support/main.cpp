// main of every test program: the post office gets an address of this process
// alone before any test can open a log (every log open subscribes it).
#include <gtest/gtest.h>

#include "support/post_office_address.h"

int main(int argc, char** argv)
{
    vorn_test::use_private_bus_address();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
