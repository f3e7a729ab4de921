/*
 * Tests when UpdateService checks, downloads, installs and refuses, using a manual scheduler and a
 * fake updater. start() sets the timers, advance() makes them due, and a check may still be
 * running afterwards, so tests call waitForCheck() or wait on what checkForUpdate() returns before
 * they read results. A found update goes straight on to its download, and installUpdate() works
 * from the ready package. A subscriber records each state change as text, which lets tests compare
 * whole sequences.
 */
#include "update/update_service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "fake_updater.h"
#include "foundation/scheduler.h"

namespace kelvora::update {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpdater;

class UpdateServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<UpdateService> make(bool desktop = true) {
    UpdateService::Options o;
    o.scheduler = &scheduler_;
    o.busy = [this] { return busy_.load(); };
    o.desktop = desktop;
    auto s = std::make_unique<UpdateService>(updater_, o);
    // An entry reads checked|downloading|ready, with "-" for none: "idle|0.3.0|-" is a download of
    // 0.3.0 under way, "idle|-|0.3.0" the same version ready. The lock is there because a change
    // may be reported from another thread.
    s->subscribe([this](const UpdateState& st) {
      std::lock_guard lock(mutex_);
      seen_.push_back(st.checked + "|" + st.downloading.value_or("-") + "|" + st.ready.value_or("-") +
                      (st.installing ? "|installing" : ""));
    });
    return s;
  }
  // Returns a copy taken under the lock, so a comparison does not race with new entries.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // The service keeps pointers to these members. Tests hold it in a local variable, so it is gone
  // before they are.
  foundation::ManualScheduler scheduler_;
  FakeUpdater updater_;
  std::atomic<bool> busy_{false};
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(UpdateServiceTest, TheFirstCheckIsFifteenSecondsAfterStartThenEverySixHours) {
  auto s = make();
  s->start();
  s->start();  // a second start adds no timers
  scheduler_.advance(14'999ms);
  s->waitForCheck();
  EXPECT_EQ(updater_.checks, 0);
  scheduler_.advance(1ms);
  s->waitForCheck();
  EXPECT_EQ(updater_.checks, 1);
  EXPECT_EQ(s->state().checked, "latest");
  // The interval counts from start(), not from the first check. The clock stands at 15,000 ms, so
  // this brings it to 1 ms short of kCheckInterval, and the next step lands on it.
  scheduler_.advance(kCheckInterval - 15'001ms);
  s->waitForCheck();
  EXPECT_EQ(updater_.checks, 1);
  scheduler_.advance(1ms);
  s->waitForCheck();
  EXPECT_EQ(updater_.checks, 2);
  scheduler_.advance(kCheckInterval);
  s->waitForCheck();
  EXPECT_EQ(updater_.checks, 3);
}

TEST_F(UpdateServiceTest, OutsideTheDesktopNoTimersRun) {
  auto s = make(false);
  s->start();
  EXPECT_EQ(scheduler_.pending(), 0u);
}

TEST_F(UpdateServiceTest, AClickDuringTheTimersCheckSharesIt) {
  auto s = make();
  s->start();
  // Holds the fake inside its check so the click surely arrives during it. release() has to come
  // before click.wait(), which would otherwise not return.
  updater_.hold();
  scheduler_.advance(15'000ms);
  updater_.waitUntilChecking();
  EXPECT_EQ(s->state().checked, "checking");
  auto click = s->checkForUpdate();
  updater_.release();
  click.wait();
  EXPECT_EQ(updater_.checks, 1);
  EXPECT_EQ(s->state().checked, "latest");
  // "Up to date", and clicking it checks again.
  s->checkForUpdate().wait();
  EXPECT_EQ(updater_.checks, 2);
  // Four entries for two checks: the click that joined the running check added none.
  EXPECT_EQ(seen(), (std::vector<std::string>{"checking|-|-", "latest|-|-", "checking|-|-", "latest|-|-"}));
}

TEST_F(UpdateServiceTest, AnUpdateIsDownloadedAtOnceAndStopsFurtherChecks) {
  updater_.offer = "0.3.0";
  auto s = make();
  s->checkForUpdate().wait();
  EXPECT_EQ(seen(), (std::vector<std::string>{"checking|-|-", "idle|0.3.0|-", "idle|-|0.3.0"}));
  // With a package ready, this call finishes without asking the updater again, so both counts stay
  // at 1.
  s->checkForUpdate().wait();
  EXPECT_EQ(updater_.checks, 1);
  EXPECT_EQ(updater_.downloads, 1);
}

TEST_F(UpdateServiceTest, AFailedCheckOrDownloadCountsAsFailedAndTheNextOneTriesAgain) {
  updater_.failCheck = true;
  auto s = make();
  s->checkForUpdate().wait();
  EXPECT_EQ(s->state().checked, "failed");
  EXPECT_NE(s->state().error->find("HTTP 503"), std::string::npos);
  updater_.failCheck = false;
  updater_.offer = "0.3.0";
  updater_.failDownload = true;
  // The check succeeds here and the download fails. That also ends as "failed", with downloading
  // cleared, and leaves the next call free to start over.
  s->checkForUpdate().wait();
  UpdateState st = s->state();
  EXPECT_EQ(st.checked, "failed");
  EXPECT_FALSE(st.downloading);
  EXPECT_FALSE(st.ready) << "a package that fails verification is never offered";
  EXPECT_EQ(s->installUpdate(), InstallRefusal::NotReady);
  updater_.failDownload = false;
  s->checkForUpdate().wait();
  EXPECT_EQ(s->state().ready, "0.3.0");
}

TEST_F(UpdateServiceTest, RestartWaitsForTheDownloadsToFinish) {
  updater_.offer = "0.3.0";
  auto s = make();
  s->checkForUpdate().wait();
  // busy is asked when the install is requested, so the same ready update is refused now and
  // accepted once the flag drops.
  busy_ = true;
  EXPECT_EQ(s->installUpdate(), InstallRefusal::Busy);
  EXPECT_EQ(updater_.restarts, 0);
  EXPECT_FALSE(s->state().installing);
  busy_ = false;
  EXPECT_EQ(s->installUpdate(), InstallRefusal::None);
  // The fake records version and path, which shows that the path from the download reached the
  // install.
  EXPECT_EQ(updater_.installed, "0.3.0 from /tmp/kelvora-0.3.0.package");
  EXPECT_EQ(updater_.restarts, 1);
}

TEST_F(UpdateServiceTest, AFailedInstallLeavesTheUpdateReady) {
  updater_.offer = "0.3.0";
  updater_.failInstall = "Kelvora can't install the update in /opt/kelvora: Permission denied (os error 13)";
  auto s = make();
  s->checkForUpdate().wait();
  // A failing install throws, unlike NotReady and Busy, which are return values.
  try {
    s->installUpdate();
    ADD_FAILURE() << "installed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), *updater_.failInstall);
  }
  UpdateState st = s->state();
  EXPECT_EQ(st.ready, "0.3.0");
  EXPECT_FALSE(st.installing);
  EXPECT_EQ(updater_.restarts, 0);
  auto last = seen();
  EXPECT_EQ(last.back(), "idle|-|0.3.0");
  // The entry before the last shows installing was set, the last one that it was taken back after
  // the failure.
  EXPECT_EQ(last[last.size() - 2], "idle|-|0.3.0|installing");
}

TEST_F(UpdateServiceTest, OnlyTheWindowOfACopyThatCanInstallDownloads) {
  struct Case {
    const char* name;
    bool desktop;
    bool canInstall;
    bool downloads;
    const char* from;  ///< where the available version comes from, when it is not downloaded
  };
  // The four combinations of desktop and canInstall. A download needs both; when the copy cannot
  // install, the source is "system" whether or not there is a window.
  const Case cases[] = {
      {"window, installable copy", true, true, true, nullptr},
      {"window, system package or build tree", true, false, false, "system"},
      {"serve, installable copy", false, true, false, "window"},
      {"serve, system package", false, false, false, "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh objects for each case keep the counts at 0 or 1. They are declared before the service,
    // which refers to them until it is destroyed.
    FakeUpdater updater;
    updater.offer = "0.3.0";
    foundation::ManualScheduler scheduler;
    UpdateService::Options o;
    o.scheduler = &scheduler;
    o.desktop = c.desktop;
    o.canInstall = c.canInstall;
    UpdateService s(updater, o);
    s.start();
    // Timers run only where an install can succeed.
    EXPECT_EQ(scheduler.pending(), c.downloads ? 2u : 0u);
    s.checkForUpdate().wait();
    UpdateState st = s.state();
    EXPECT_EQ(updater.checks, 1);
    EXPECT_EQ(updater.downloads, c.downloads ? 1 : 0);
    if (c.downloads) {
      EXPECT_EQ(st.ready, "0.3.0");
      EXPECT_FALSE(st.available);
      // The remaining checks are for versions that are only announced; from is null in this case
      // and must not be compared.
      continue;
    }
    EXPECT_FALSE(st.ready);
    EXPECT_FALSE(st.downloading);
    EXPECT_EQ(st.available, "0.3.0");
    EXPECT_EQ(st.availableFrom, c.from);
    EXPECT_EQ(st.checked, "idle");
    EXPECT_EQ(s.installUpdate(), InstallRefusal::NotReady);
    EXPECT_EQ(updater.installed, "");
    EXPECT_EQ(updater.restarts, 0);
    Json j = st;
    EXPECT_EQ(j["available"], "0.3.0");
    EXPECT_EQ(j["availableFrom"], c.from);
    // A later check that finds nothing newer takes it back.
    updater.offer.reset();
    s.checkForUpdate().wait();
    EXPECT_FALSE(s.state().available);
    EXPECT_EQ(s.state().checked, "latest");
  }
}

}  // namespace
}  // namespace kelvora::update
