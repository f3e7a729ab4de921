#include "host/cancel.h"

#include <thread>
#include <vector>

namespace kelvora::host {

struct CancelState {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t running = 0;  // the callback being run by the firing thread, if any
  std::thread::id firingThread;
};

CancelToken::CancelToken() : state_(std::make_shared<CancelState>()) {}

void CancelToken::cancel() const {
  // Hold the state: a callback may drop the last other reference to it.
  std::shared_ptr<CancelState> state = state_;
  std::unique_lock lock(state->mutex);
  if (state->fired) return;
  state->fired = true;
  state->firingThread = std::this_thread::get_id();
  state->cv.notify_all();
  // One callback at a time, each marked as running, so that a subscription being reset on
  // another thread can wait for it: the callback may use what its owner is about to destroy.
  while (!state->callbacks.empty()) {
    auto it = state->callbacks.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    state->callbacks.erase(it);
    state->running = id;
    lock.unlock();
    struct Done {
      CancelState& state;
      std::unique_lock<std::mutex>& lock;
      ~Done() {
        lock.lock();
        state.running = 0;
        state.cv.notify_all();
      }
    };
    {
      Done done{*state, lock};
      fn();
      fn = nullptr;  // what the callback holds is released outside the lock
    }
  }
}

bool CancelToken::cancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

bool CancelToken::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, d, [&] { return state_->fired; });
}

CancelToken::Subscription CancelToken::onCancel(std::function<void()> fn) const {
  Subscription sub;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->fired) {
      sub.state_ = state_;
      sub.id_ = state_->nextId++;
      state_->callbacks.emplace(sub.id_, std::move(fn));
      return sub;
    }
  }
  fn();
  return sub;
}

void CancelToken::Subscription::reset() {
  if (auto state = state_.lock()) {
    std::unique_lock lock(state->mutex);
    state->callbacks.erase(id_);
    // A callback of ours that another thread is running right now still uses what it captured:
    // wait for it (unless it is this very thread, resetting from inside the callback).
    state->cv.wait(lock, [&] {
      return state->running != id_ || state->firingThread == std::this_thread::get_id();
    });
  }
  state_.reset();
}

CancelToken CancelToken::child() const {
  CancelToken c;
  // The child holds the parent's subscription only through a weak link, so a long-lived
  // parent does not keep every finished child alive.
  std::weak_ptr<CancelState> weakChild = c.state_;
  auto sub = std::make_shared<Subscription>(onCancel([weakChild] {
    if (auto s = weakChild.lock()) {
      CancelToken t;
      t.state_ = s;
      t.cancel();
    }
  }));
  // Tie the subscription's lifetime to the child: when the child state dies, so does it.
  {
    std::lock_guard lock(c.state_->mutex);
    c.state_->callbacks.emplace(0, [sub] {});
  }
  return c;
}

CancelToken Cancels::registerJob(const std::string& id) {
  CancelToken token;
  CancelToken replaced;
  bool hadOld = false;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it != jobs_.end()) {
      replaced = it->second;
      hadOld = true;
      it->second = token;
    } else {
      jobs_.emplace(id, token);
    }
  }
  if (hadOld) replaced.cancel();
  return token;
}

bool Cancels::cancel(const std::string& id) {
  CancelToken token;
  {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return false;
    token = it->second;
    jobs_.erase(it);
  }
  bool wasListening = !token.cancelled();
  token.cancel();
  return wasListening;
}

void Cancels::unregister(const std::string& id, const CancelToken& token) {
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(id);
  if (it != jobs_.end() && it->second.sameAs(token)) jobs_.erase(it);
}

size_t Cancels::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

}  // namespace kelvora::host
