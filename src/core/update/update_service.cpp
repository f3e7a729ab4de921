/*
 * Runs update checks on one worker thread and hands each change of a shared UpdateState to the
 * listeners. A check goes from checkForUpdate to runCheck, which either records that a newer
 * version exists or downloads it and keeps the package for installUpdate. mutex_ guards the state,
 * the listeners, the running check's future and the waiting package; threadMutex_ guards the
 * thread handle. Listeners, downloads and installs run with mutex_ released, so a listener can
 * read state() or unsubscribe.
 */
#include "update/update_service.h"

#include <vector>

namespace kelvora::update {

void to_json(Json& j, const UpdateState& s) {
  j = Json{{"ready", s.ready ? Json(*s.ready) : Json()},
           {"downloading", s.downloading ? Json(*s.downloading) : Json()},
           {"installing", s.installing},
           {"checked", s.checked},
           {"error", s.error ? Json(*s.error) : Json()},
           {"available", s.available ? Json(*s.available) : Json()},
           {"availableFrom", s.availableFrom ? Json(*s.availableFrom) : Json()}};
}

UpdateService::UpdateService(Updater& updater, Options options) : updater_(updater), options_(std::move(options)) {
  // Calling an empty std::function throws, so a missing `busy` becomes one that answers false.
  if (!options_.busy) options_.busy = [] { return false; };
}

UpdateService::~UpdateService() {
  life_.close();
  closing_.cancel();  // a download under way ends at its next chunk
  std::lock_guard lock(threadMutex_);
  if (checkThread_.joinable()) checkThread_.join();
}

void UpdateService::start() {
  {
    std::lock_guard lock(mutex_);
    // Timers run only where an install can succeed.
    if (started_ || !downloads() || !options_.scheduler) return;
    started_ = true;
  }
  auto& scheduler = *options_.scheduler;
  scheduler.after(kFirstCheckDelay, life_.wrap([this] { checkForUpdate(); }));
  // Every 6 hours from start, independent of the first check.
  auto every = std::make_shared<foundation::Scheduler::Task>();
  // The pending timer holds the task; the task refers to itself weakly, so nothing leaks when
  // the scheduler goes first.
  *every = life_.wrap([this, &scheduler, weak = std::weak_ptr<foundation::Scheduler::Task>(every)] {
    // This returns without waiting for the download, so a slow one does not shift the next timer.
    // If a check still runs when the timer fires, the call just answers that check.
    checkForUpdate();
    if (auto again = weak.lock()) scheduler.after(kCheckInterval, [again] { (*again)(); });
  });
  scheduler.after(kCheckInterval, [every] { (*every)(); });
}

std::shared_future<void> UpdateService::checkForUpdate() {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> future = done->get_future().share();
  {
    std::lock_guard lock(mutex_);
    if (state_.ready) {
      // Once an update is ready, checks do nothing until the application restarts.
      done->set_value();
      return future;
    }
    if (current_) return *current_;
    // Claimed under the same lock as the test above, so two callers cannot both start a check.
    current_ = future;
  }
  // Published before the thread starts; otherwise "checking" could overwrite the result of a fast
  // check.
  setState([](UpdateState& s) {
    s.checked = "checking";
    s.error.reset();
  });
  std::lock_guard lock(threadMutex_);
  // The previous check's thread has finished its work (it cleared `current_` before ending).
  if (checkThread_.joinable()) checkThread_.join();
  checkThread_ = std::jthread([this, done] { runCheck(done); });
  return future;
}

void UpdateService::waitForCheck() {
  std::optional<std::shared_future<void>> current;
  {
    std::lock_guard lock(mutex_);
    current = current_;
  }
  if (current) current->wait();
}

void UpdateService::runCheck(std::shared_ptr<std::promise<void>> done) {
  try {
    std::optional<AvailableUpdate> found = updater_.check(closing_);
    if (!found) {
      setState([](UpdateState& s) {
        s.checked = "latest";
        s.available.reset();
        s.availableFrom.reset();
      });
    } else if (!downloads()) {
      // Nothing is fetched that this front end cannot install: the screens say where it comes from.
      const std::string from = options_.canInstall ? "window" : "system";
      setState([&](UpdateState& s) {
        s.checked = "idle";
        s.available = found->version;
        s.availableFrom = from;
      });
    } else {
      setState([&](UpdateState& s) {
        s.downloading = found->version;
        s.checked = "idle";
      });
      std::string package = updater_.download(*found, {}, closing_);
      {
        // Stored before `ready` is published, so a listener that reacts by calling installUpdate
        // finds the update and its package.
        std::lock_guard lock(mutex_);
        waiting_ = *found;
        waitingPackage_ = package;
      }
      setState([&](UpdateState& s) {
        s.ready = found->version;
        s.downloading.reset();
      });
    }
  } catch (const std::exception& e) {
    const std::string message = e.what();
    setState([&](UpdateState& s) {
      s.downloading.reset();
      s.checked = "failed";
      s.error = message;
    });
  }
  {
    std::lock_guard lock(mutex_);
    // Cleared before the future is fulfilled: whoever wakes on it can start a new check instead of
    // being handed the finished one.
    current_.reset();
  }
  done->set_value();
}

InstallRefusal UpdateService::installUpdate() {
  // Asked before taking the lock: the queue has its own.
  const bool busy = options_.busy();
  AvailableUpdate update;
  std::string package;
  UpdateState next;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (!state_.ready || !waiting_) return InstallRefusal::NotReady;
    if (state_.installing) return InstallRefusal::Installing;
    if (!options_.desktop) return InstallRefusal::NotDesktop;
    if (busy) return InstallRefusal::Busy;
    // Set under the lock that tested it, so a second caller gets Installing. setState cannot be
    // used here because it locks mutex_ itself.
    state_.installing = true;
    next = state_;
    for (auto& [id, l] : listeners_) listeners.push_back(l);
    update = *waiting_;
    package = waitingPackage_;
  }
  for (auto& l : listeners) (*l)(next);
  try {
    updater_.install(update, package);
    updater_.restart();
  } catch (...) {
    // Only the flag is taken back; the version and its package stay, so the install can be tried
    // again.
    setState([](UpdateState& s) { s.installing = false; });
    throw;
  }
  return InstallRefusal::None;
}

UpdateState UpdateService::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::function<void()> UpdateService::subscribe(Listener listener) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextListener_++;
  listeners_[id] = std::make_shared<Listener>(std::move(listener));
  // Calling the returned function twice is harmless, since ids are not reused, but it must not
  // outlive the service.
  return [this, id] {
    std::lock_guard l(mutex_);
    listeners_.erase(id);
  };
}

void UpdateService::setState(const std::function<void(UpdateState&)>& change) {
  UpdateState next;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    next = state_;
    // `change` edits a copy while mutex_ is held, so it must not call a method that locks it.
    change(next);
    if (next == state_) return;
    state_ = next;
    // The shared pointers keep a listener alive if it is unsubscribed during the calls below; it
    // may still get this state.
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) (*l)(next);
}

}  // namespace kelvora::update
