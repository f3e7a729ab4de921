// Threads for the player's blocking work (play fetches, preview look-ups): each task on a thread
// of its own, all joined when this is destroyed. Callers make their tasks end promptly by then
// (a play fetch is cancelled through the play cache).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kelvora::playback {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks() {
    std::list<Task> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(tasks_);
    }
    all.clear();  // joins
  }

  void run(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    // Threads that finished are joined here, so the list stays short.
    tasks_.remove_if([](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{done, std::jthread([work = std::move(work), done] {
                            work();
                            done->store(true);
                          })});
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
};

}  // namespace kelvora::playback
