// main of every test program: the post office gets an address of this process
// alone before any test can open a log (every log open subscribes it), and
// every test starts with fresh log-site intervals, so lines an earlier test
// wrote do not use up the budget of the lines it looks for.
#include <gtest/gtest.h>

#include "support/post_office_address.h"
#include "vorn/private/LogSiteLimit.h"

namespace {

class FreshLogSites : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { ZBV::reset_test_log_site_limits(); }
};

} // namespace

int main(int argc, char** argv) {
    vorn_test::use_private_bus_address();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshLogSites);
    return RUN_ALL_TESTS();
}
