// Timers: save coalescing, retry delays, preview fall-backs, update checks. One real
// scheduler thread in the application; tests drive a ManualScheduler instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvora::foundation {

class Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  virtual ~Scheduler() = default;
  /// Runs `task` once, `delay` from now, on the scheduler's thread. Tasks that fall due at
  /// the same moment run in the order they were scheduled.
  virtual TimerId after(std::chrono::milliseconds delay, Task task) = 0;
  /// Forgets a timer that has not run yet; false when it already ran or never existed.
  virtual bool cancel(TimerId id) = 0;
  virtual Clock::time_point now() const = 0;
};

/// Ties an owner's timer tasks to its lifetime. A task made by `wrap` runs only while the owner
/// lives; `close`, called at the start of the owner's destructor, waits for a task under way
/// and turns later ones into no-ops. (Cancelling a timer cannot stop one that already started.)
class TaskLife {
 public:
  Scheduler::Task wrap(Scheduler::Task task) const {
    return [state = state_, task = std::move(task)] {
      std::lock_guard lock(state->mutex);
      if (state->open) task();
    };
  }
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

 private:
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Timers on one background thread.
class ThreadScheduler final : public Scheduler {
 public:
  ThreadScheduler();
  ~ThreadScheduler() override;
  TimerId after(std::chrono::milliseconds delay, Task task) override;
  bool cancel(TimerId id) override;
  Clock::time_point now() const override { return Clock::now(); }

 private:
  void loop(std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any cv_;
  // Ordered by due time, then by id (scheduling order).
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
  TimerId nextId_ = 1;
  std::jthread thread_;
};

/// Time stands still until the test moves it with `advance`.
class ManualScheduler final : public Scheduler {
 public:
  TimerId after(std::chrono::milliseconds delay, Task task) override;
  bool cancel(TimerId id) override;
  Clock::time_point now() const override;
  /// Moves time forward, running every task that falls due on the way, in order.
  void advance(std::chrono::milliseconds d);
  /// Runs the tasks that are due now (delay 0).
  void runDue() { advance(std::chrono::milliseconds(0)); }
  size_t pending() const;

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_{};
  std::map<std::pair<Clock::time_point, TimerId>, Task> timers_;
  TimerId nextId_ = 1;
};

}  // namespace kelvora::foundation
