// Hands work from command threads to the GTK main thread and waits for its answer. When the
// window has closed (the main loop is gone) waiting stops with "The window is closed.".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <glib.h>

#include "foundation/command_table.h"

namespace kelvora::platform {

class MainThread {
 public:
  /// Runs `fn` on the main thread soon (at once when called there).
  static void post(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  /// Starts `start` on the main thread with a promise that it (or a callback it arranges)
  /// fulfils; waits for the value. Exceptions set on the promise are rethrown here.
  template <class T>
  T await(std::function<void(std::shared_ptr<std::promise<T>>)> start) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (g_main_context_is_owner(g_main_context_default())) {
      start(promise);
      // Only synchronous work may be awaited on the main thread itself.
      if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw foundation::CommandError("This needs the window's own thread.");
      return future.get();
    }
    post([start = std::move(start), promise] {
      try {
        start(promise);
      } catch (...) {
        try {
          promise->set_exception(std::current_exception());
        } catch (const std::future_error&) {
        }
      }
    });
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (closed_) throw foundation::CommandError("The window is closed.");
    }
    return future.get();
  }

  /// Runs `fn` on the main thread and waits for its result.
  template <class T>
  T call(std::function<T()> fn) {
    return await<T>([fn = std::move(fn)](std::shared_ptr<std::promise<T>> p) {
      if constexpr (std::is_void_v<T>) {
        fn();
        p->set_value();
      } else {
        p->set_value(fn());
      }
    });
  }

  /// The main loop has ended: waiting threads give up.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace kelvora::platform
