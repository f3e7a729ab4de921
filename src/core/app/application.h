// The composition root: owns the long-lived objects and the command table that every front
// end (desktop window, `kelvora serve`, `kelvora call`, `kelvora get`) drives.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/command_table.h"
#include "foundation/native.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "host/cancel.h"

namespace kelvora::app {

inline constexpr const char* kProductName = "Kelvora";
inline constexpr const char* kVersion = "0.2.1";

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  foundation::CommandTable& commands() { return table_; }
  foundation::Events& events() { return events_; }
  host::Cancels& cancels() { return cancels_; }
  foundation::Scheduler& scheduler() { return scheduler_; }
  foundation::Native& native() { return native_; }
  /// Created on first use (it needs the directory record).
  foundation::Settings& settings();

 private:
  void registerCommands();

  host::Cancels cancels_;
  foundation::Events events_;
  foundation::CommandTable table_;
  foundation::ThreadScheduler scheduler_;
  foundation::Native native_{cancels_, events_};
  std::mutex settingsMutex_;
  std::unique_ptr<foundation::Settings> settings_;
};

}  // namespace kelvora::app
