// Fixture for protocol tests against the real daemon: a private root, the daemon, and one
// client that has sent "VLXP" and read the greeting up to "OK connected".
//
//   class MyIT : public zedtest::ProtocolClientTest {
//       void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({{"anonymousUse", "off"}})); }
//   };
//   TEST_F(MyIT, Something) { run({{"noop", {"OK "}}}); }
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Daemon.h"

namespace zedtest {

using Lines = std::vector<std::string>;

// One line sent and every line answered up to the final one.
struct Exchange {
    const char* line;
    Lines reply;
};

class ProtocolClientTest : public ::testing::Test {
protected:
    // The three steps of start(), for tests that prepare the root before the daemon runs.
    void makeRoot(const std::map<std::string, std::string>& config = {}) {
        root_ = std::make_unique<PrivateRoot>(config);
    }
    void startDaemon() {
        daemon_ = std::make_unique<Daemon>(*root_);
        ASSERT_TRUE(daemon_->waitForPort()) << daemon_->output();
    }
    void connectClient() {
        client_ = std::make_unique<LineClient>(root_->port);
        client_->send("VLXP");
        Lines greeting = client_->readUntilFinal(20000);
        ASSERT_FALSE(greeting.empty());
        ASSERT_EQ(greeting.back(), "OK connected");
    }
    void start(const std::map<std::string, std::string>& config = {}) {
        makeRoot(config);
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        ASSERT_NO_FATAL_FAILURE(connectClient());
    }

    void TearDown() override {
        client_.reset();
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(), 0) << daemon_->output();
        }
    }

    Lines ask(const std::string& line) {
        client_->send(line);
        return client_->readUntilFinal();
    }
    void run(std::initializer_list<Exchange> exchanges) {
        for (const Exchange& e : exchanges) EXPECT_EQ(ask(e.line), e.reply) << "line <" << e.line << ">";
    }

    std::unique_ptr<PrivateRoot> root_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<LineClient> client_;
};

}  // namespace zedtest
