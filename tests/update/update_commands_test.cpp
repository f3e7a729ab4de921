/*
 * Invokes the update commands by name and listens to the "update" events, with a real
 * UpdateService over a fake updater and a manual scheduler. A test calls make() first, since the
 * commands reach the service through a getter that dereferences service_. State travels two ways,
 * as a command's answer and as event payloads, and the tests compare them.
 */
#include "app/update_commands.h"

#include <gtest/gtest.h>

#include <vector>

#include "fake_updater.h"
#include "foundation/scheduler.h"
#include "update/update_service.h"

namespace kelvora::update {
namespace {

using foundation::CommandError;

class UpdateCommandsTest : public ::testing::Test {
 protected:
  void make(bool desktop) {
    UpdateService::Options o;
    o.scheduler = &scheduler_;
    o.busy = [this] { return busy_; };
    o.desktop = desktop;
    // The service has to exist before emitUpdateEvents() is given a reference to it below.
    service_ = std::make_unique<UpdateService>(updater_, o);
    app::registerUpdateCommands(table_, [this]() -> UpdateService& { return *service_; });
    off_ = app::emitUpdateEvents(events_, *service_);
    events_.subscribe([this](const std::string& name, const Json& payload) {
      if (name == "update") seen_.push_back(payload);
    });
  }
  // Returns the message of a CommandError, or "" when the command went through. Other exceptions
  // pass on and fail the test.
  std::string refusal(const std::string& name) {
    try {
      table_.invoke(name, Json::object());
    } catch (const CommandError& e) {
      return e.what();
    }
    return "";
  }
  ~UpdateCommandsTest() override {
    // Runs before the members are destroyed, while the service and the events it connects are both
    // alive. It is empty if make() was not called.
    if (off_) off_();
  }

  foundation::ManualScheduler scheduler_;
  testing::FakeUpdater updater_;
  bool busy_ = false;
  foundation::CommandTable table_;
  foundation::Events events_;
  std::unique_ptr<UpdateService> service_;
  std::function<void()> off_;
  std::vector<Json> seen_;
};

TEST_F(UpdateCommandsTest, CheckAnswersTheStateAndEveryChangeIsAnEvent) {
  make(true);
  updater_.offer = "0.3.0";
  EXPECT_EQ(refusal("update_install"), "No update is ready to install");
  Json state = std::get<Json>(table_.invoke("update_check", Json::object()));
  EXPECT_EQ(state["ready"], "0.3.0");
  EXPECT_EQ(state["checked"], "idle");
  // One check makes three changes: checking, downloading, ready. The last event equals the
  // command's own answer.
  ASSERT_EQ(seen_.size(), 3u);
  EXPECT_EQ(seen_[0]["checked"], "checking");
  EXPECT_EQ(seen_[1]["downloading"], "0.3.0");
  EXPECT_EQ(seen_[2], state);
  EXPECT_EQ(std::get<Json>(table_.invoke("update_state", Json::object())), state);

  // A busy refusal and a failed install both keep the update ready, so the later attempts need no
  // new check.
  busy_ = true;
  EXPECT_EQ(refusal("update_install"), "Kelvora installs the update once the downloads have finished");
  busy_ = false;
  updater_.failInstall = "Kelvora can't install the update in /opt/kelvora: Permission denied (os error 13)";
  EXPECT_EQ(refusal("update_install"), *updater_.failInstall);
  EXPECT_EQ(std::get<Json>(table_.invoke("update_state", Json::object()))["ready"], "0.3.0");
  updater_.failInstall.reset();
  EXPECT_EQ(refusal("update_install"), "");
  // One restart in total, so neither the refused nor the failed install caused one.
  EXPECT_EQ(updater_.restarts, 1);
}

TEST_F(UpdateCommandsTest, OutsideTheDesktopStartRunsNoTimersAndInstallIsRefused) {
  make(false);
  updater_.offer = "0.3.0";
  table_.invoke("update_start", Json::object());
  EXPECT_EQ(scheduler_.pending(), 0u);
  Json state = std::get<Json>(table_.invoke("update_check", Json::object()));
  // Nothing was downloaded, so nothing is ready and no restart is offered.
  EXPECT_EQ(updater_.downloads, 0);
  EXPECT_EQ(state["ready"], nullptr);
  EXPECT_EQ(state["available"], "0.3.0");
  EXPECT_EQ(refusal("update_install"), "No update is ready to install");
  EXPECT_EQ(updater_.installed, "");
}

}  // namespace
}  // namespace kelvora::update
