/*
 * Runs tasks after a delay, either on a background thread by the real clock or inside advance() by
 * a clock the caller moves. Both schedulers keep timers ordered by due time and id under a mutex,
 * and take a timer out before running it outside the lock, so a task may itself call after or
 * cancel.
 */
#include "foundation/scheduler.h"

namespace kelvora::foundation {

ThreadScheduler::ThreadScheduler() : thread_([this](std::stop_token st) { loop(st); }) {}

ThreadScheduler::~ThreadScheduler() {
  thread_.request_stop();
  cv_.notify_all();
}

Scheduler::TimerId ThreadScheduler::after(std::chrono::milliseconds delay, Task task) {
  TimerId id;
  {
    std::lock_guard lock(mutex_);
    id = nextId_++;
    timers_.emplace(std::pair{Clock::now() + delay, id}, std::move(task));
  }
  cv_.notify_all();
  return id;
}

// Timers are ordered by time, so finding an id means a scan. False also covers a timer already
// taken out to run.
bool ThreadScheduler::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

void ThreadScheduler::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lock, stop, [&] { return !timers_.empty(); });
      continue;
    }
    auto due = timers_.begin()->first.first;
    if (Clock::now() < due) {
      // Wakes early for a timer due sooner than the one waited for; the loop then looks at the
      // front again.
      cv_.wait_until(lock, stop, due, [&] { return !timers_.empty() && timers_.begin()->first.first < due; });
      continue;
    }
    Task task = std::move(timers_.begin()->second);
    timers_.erase(timers_.begin());
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A failing timer task must not end the scheduler; the task reports its own errors.
    }
    lock.lock();
  }
}

Scheduler::TimerId ManualScheduler::after(std::chrono::milliseconds delay, Task task) {
  std::lock_guard lock(mutex_);
  TimerId id = nextId_++;
  timers_.emplace(std::pair{now_ + delay, id}, std::move(task));
  return id;
}

bool ManualScheduler::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->first.second == id) {
      timers_.erase(it);
      return true;
    }
  }
  return false;
}

Scheduler::Clock::time_point ManualScheduler::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualScheduler::advance(std::chrono::milliseconds d) {
  Clock::time_point target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + d;
  }
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (timers_.empty() || timers_.begin()->first.first > target) {
        now_ = target;
        return;
      }
      // Moves to the timer's due time, so delays set inside the task count from there. With
      // advance(100), a timer at 30 that schedules another 50 later sees that one run at 80 in the
      // same call. The max keeps the clock from going back when a delay was negative.
      now_ = std::max(now_, timers_.begin()->first.first);
      task = std::move(timers_.begin()->second);
      timers_.erase(timers_.begin());
    }
    task();
  }
}

size_t ManualScheduler::pending() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

}  // namespace kelvora::foundation
