// Runs each command of the page on a thread of its own, so that the GTK main loop never waits
// for one; finished threads are joined when the next call starts or at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvora::desktop {

class CommandRunner {
 public:
  CommandRunner() = default;
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;
  /// Joins every thread: call waitIdle first when some may still be running.
  ~CommandRunner() = default;

  void start(std::function<void()> work) {
    std::lock_guard l(mutex_);
    workers_.remove_if([](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    ++active_;
    workers_.push_back(Worker{done, std::jthread([this, work = std::move(work), done] {
                                work();
                                {
                                  std::lock_guard l(mutex_);
                                  --active_;
                                  *done = true;
                                }
                                idle_.notify_all();
                              })});
  }

  /// Waits until no command runs; false when some still do after `limit`.
  bool waitIdle(std::chrono::milliseconds limit) {
    std::unique_lock l(mutex_);
    return idle_.wait_for(l, limit, [this] { return active_ == 0; });
  }

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t active_ = 0;
  std::list<Worker> workers_;  // last member: joined first, while the rest still exists
};

}  // namespace kelvora::desktop
