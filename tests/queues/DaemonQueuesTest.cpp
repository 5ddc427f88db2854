// The daemon builds its writer queues from the recorders it detects at start-up.
#include <gtest/gtest.h>

#include "tests/support/Daemon.h"

using namespace zedtest;

TEST(DaemonQueues, StartUpBuildsOneQueuePerDetectedRecorder) {
    PrivateRoot root;  // simulation: one CD and one DVD recorder
    Daemon daemon(root);
    ASSERT_TRUE(daemon.waitForPort());
    std::string log = root.readLog();
    EXPECT_NE(log.find("numOfQueues = 2\n"), std::string::npos) << log;
    EXPECT_EQ(daemon.stop(), 0);
}
