// An Updater for the model's tests: answers what the test sets, and can hold a check open.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "update/release.h"

namespace kelvora::update::testing {

// Answers the Updater calls from public fields that a test sets, and records what was called. To
// freeze a check midway, a test calls hold() before the check starts, then waitUntilChecking(),
// and finally release(). One mutex guards the calls, and both waits share one condition variable,
// hence notify_all.
class FakeUpdater final : public Updater {
 public:
  std::optional<AvailableUpdate> check(const host::CancelToken&) override {
    std::unique_lock lock(mutex_);
    ++checks;
    entered_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so release() can take it. The token is ignored, so cancelling
    // does not end a held check. What to answer is read only after the wait.
    cv_.wait(lock, [this] { return !hold_; });
    if (failCheck) throw std::runtime_error("HTTP 503 for https://get.kelvora.app/downloads/latest.json");
    if (!offer) return std::nullopt;
    return AvailableUpdate{"0.2.1", *offer, "", "https://get.kelvora.app/p", "sig"};
  }
  std::string download(const AvailableUpdate& u, const std::function<void(uint64_t)>&,
                       const host::CancelToken&) override {
    std::lock_guard lock(mutex_);
    // Counted before the failure below, so a refused download adds one too.
    ++downloads;
    if (failDownload) throw std::runtime_error("The update's signature does not match the package");
    return "/tmp/kelvora-" + u.version + ".package";
  }
  void install(const AvailableUpdate& u, const std::string& package) override {
    std::lock_guard lock(mutex_);
    if (failInstall) throw std::runtime_error(*failInstall);
    installed = u.version + " from " + package;
  }
  void restart() override {
    std::lock_guard lock(mutex_);
    ++restarts;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
    // Forgets earlier checks, so that waitUntilChecking() waits for one that enters after this
    // call.
    entered_ = false;
  }
  void waitUntilChecking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    cv_.notify_all();
  }

  std::optional<std::string> offer;
  bool failCheck = false;
  bool failDownload = false;
  std::optional<std::string> failInstall;
  int checks = 0;
  int downloads = 0;
  int restarts = 0;
  std::string installed;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool hold_ = false;
  bool entered_ = false;
};

}  // namespace kelvora::update::testing
