#include "host/cancel.h"

#include <vector>

namespace kelvora::host {

struct CancelState {
  std::mutex mutex;
  std::condition_variable cv;
  bool fired = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

CancelToken::CancelToken() : state_(std::make_shared<CancelState>()) {}

void CancelToken::cancel() const {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->fired) return;
    state_->fired = true;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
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
    std::lock_guard lock(state->mutex);
    state->callbacks.erase(id_);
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
