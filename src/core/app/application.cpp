#include "app/application.h"

#include "app/catalogue_commands.h"
#include "app/matching_commands.h"
#include "foundation/host_commands.h"
#include "host/errors.h"
#include "host/files.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandResult;

Application::Application() {
  // The data directory is made at start; a failure shows up at the first write into it.
  try {
    host::makeDir(host::dirs().data);
  } catch (const std::exception&) {
  }
  registerCommands();
}

Application::~Application() {
  if (settings_) settings_->store().flush();
}

foundation::Settings& Application::settings() {
  std::lock_guard lock(settingsMutex_);
  if (!settings_) {
    host::DirectoryRecord d = host::dirs();
    settings_ = std::make_unique<foundation::Settings>(d.data, d.music, scheduler_);
  }
  return *settings_;
}

void Application::registerCommands() {
  foundation::registerHostCommands(table_, events_, cancels_);
  registerCatalogueCommands(*this);
  registerMatchingCommands(*this);

  table_.add("settings_get", [this](const Json&, const CallContext&) { return CommandResult(settings().load()); });
  table_.add("settings_update", [this](const Json& a, const CallContext&) {
    Args args("settings_update", a);
    Json record = settings().update(args.object("change"));
    events_.emit("settings", record);
    return CommandResult(record);
  });
}

}  // namespace kelvora::app
