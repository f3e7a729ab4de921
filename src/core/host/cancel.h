// Cancellation signals shared by HTTP requests, downloads and tool runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <map>

namespace kelvora::host {

/// Raised by work that stopped because its CancelToken fired. Its message is "cancelled".
class CancelledError : public std::runtime_error {
 public:
  CancelledError() : std::runtime_error("cancelled") {}
};

/// A one-shot cancel signal. Copies share one state; firing any copy fires all of them.
/// A default-constructed token is a live signal that nobody else holds; `CancelToken::none()`
/// is the same and reads better at call sites that never cancel.
class CancelToken {
 public:
  CancelToken();
  static CancelToken none() { return CancelToken(); }

  /// Fires the signal (idempotent). Callbacks run on the calling thread, outside the lock.
  void cancel() const;
  bool cancelled() const;
  void throwIfCancelled() const {
    if (cancelled()) throw CancelledError();
  }

  /// Waits up to `d`; returns true if the token fired before or during the wait.
  bool waitFor(std::chrono::milliseconds d) const;

  /// Runs `fn` when the token fires (at once if it already has). The returned handle removes
  /// the callback when reset or destroyed; if the callback is running on another thread at
  /// that moment, the reset waits for it to return, so `fn` may use what its owner destroys
  /// after the reset.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription() { reset(); }
    void reset();

   private:
    friend class CancelToken;
    std::weak_ptr<struct CancelState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Subscription onCancel(std::function<void()> fn) const;

  /// A token that fires when this one fires, and can also be fired on its own.
  CancelToken child() const;

  bool sameAs(const CancelToken& o) const { return state_ == o.state_; }

 private:
  std::shared_ptr<CancelState> state_;
};

/// The job registry: job id -> the sending end of a one-shot signal. One per process.
/// Its lock is held only for single map operations.
class Cancels {
 public:
  /// New signal under `id`; an existing entry under the same id is replaced and its signal
  /// discarded (which fires it: a job waiting on a discarded signal takes it as a cancel).
  CancelToken registerJob(const std::string& id);
  /// Takes the entry out and fires it; true when a job was still listening.
  bool cancel(const std::string& id);
  /// Takes the entry out without firing it (when the job ends).
  void unregister(const std::string& id, const CancelToken& token);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CancelToken> jobs_;
};

}  // namespace kelvora::host
