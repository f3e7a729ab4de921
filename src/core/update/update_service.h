// The application's self-update model: the observable update state, single-flight checks that
// download a newer release at once, the background timers (first check 15 s after start, then
// every 6 hours), and the install that is refused while the download queue is busy. A copy that
// cannot install (a system package, a build tree) and `kelvora serve` never download: their
// checks only say that a newer version exists.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/scheduler.h"
#include "host/cancel.h"
#include "host/json.h"
#include "update/release.h"

namespace kelvora::update {

/// What the screens show. Replaced whole on every change.
struct UpdateState {
  std::optional<std::string> ready;        ///< version of a downloaded, verified update
  std::optional<std::string> downloading;  ///< version being downloaded
  bool installing = false;
  std::string checked = "idle";      ///< "idle", "checking", "latest", "failed"
  std::optional<std::string> error;  ///< why the last check failed (for logs and `update_state`)
  /// A newer version that this copy does not download, and where it comes from: "system" (the
  /// system's software updates: this copy cannot replace itself) or "window" (the Kelvora window
  /// installs it; `kelvora serve` never does).
  std::optional<std::string> available;
  std::optional<std::string> availableFrom;
  bool operator==(const UpdateState&) const = default;
};
void to_json(Json& j, const UpdateState& s);

inline constexpr std::chrono::milliseconds kFirstCheckDelay{15'000};
inline constexpr std::chrono::milliseconds kCheckInterval{21'600'000};

/// Why installUpdate did nothing.
enum class InstallRefusal { None, NotReady, Installing, Busy, NotDesktop };

class UpdateService {
 public:
  using Listener = std::function<void(const UpdateState&)>;

  struct Options {
    foundation::Scheduler* scheduler = nullptr;
    std::function<bool()> busy;  ///< the download queue has work; none: never busy
    /// The desktop window: the only front end that runs the timers and installs.
    bool desktop = false;
    /// This copy can replace itself (see PackageInstaller::canInstall). Without it nothing is
    /// downloaded and no timers run: a check only says that a newer version exists.
    bool canInstall = true;
  };

  UpdateService(Updater& updater, Options options);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  /// Schedules the background checks (once; only in the desktop window of a copy that can
  /// install an update).
  void start();

  /// Starts a check on a thread of its own, or answers the check in progress; a ready update
  /// makes it a no-op. The future ends when the check (with its download) has ended.
  std::shared_future<void> checkForUpdate();

  /// Installs the ready update and restarts. Answers the refusal when one of the conditions
  /// is not met (nothing happens then); throws with the message when installing or restarting
  /// fails (the update stays ready).
  InstallRefusal installUpdate();

  /// Waits for the check in progress, if any (tests, and front ends that end).
  void waitForCheck();

  UpdateState state() const;
  /// Subscribes; each new state is handed over whole, after the lock is released.
  std::function<void()> subscribe(Listener listener);

  bool desktop() const { return options_.desktop; }
  /// Whether a check downloads the update it finds (the window of a copy that can install).
  bool downloads() const { return options_.desktop && options_.canInstall; }

 private:
  void runCheck(std::shared_ptr<std::promise<void>> done);
  void setState(const std::function<void(UpdateState&)>& change);

  Updater& updater_;
  Options options_;
  foundation::TaskLife life_;
  host::CancelToken closing_;

  mutable std::mutex mutex_;
  UpdateState state_;
  std::optional<AvailableUpdate> waiting_;
  std::string waitingPackage_;
  std::optional<std::shared_future<void>> current_;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
  uint64_t nextListener_ = 1;
  bool started_ = false;

  std::mutex threadMutex_;
  std::jthread checkThread_;
};

}  // namespace kelvora::update
