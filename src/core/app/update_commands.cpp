/*
 * Exposes the update service as commands that answer its state as JSON, and forwards its state
 * changes as events. Each handler asks the `service` function when it runs, so registering the
 * commands does not create the service.
 */
#include "app/update_commands.h"

#include "update/update_service.h"

namespace kelvora::app {

using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

std::function<void()> emitUpdateEvents(foundation::Events& events, update::UpdateService& service) {
  // The callback holds `events` by reference, so `events` must outlive the subscription; call the
  // returned function before it goes.
  return service.subscribe([&events](const update::UpdateState& state) { events.emit("update", Json(state)); });
}

void registerUpdateCommands(foundation::CommandTable& table, std::function<update::UpdateService&()> service) {
  table.add("update_state",
            [service](const Json&, const CallContext&) { return CommandResult(Json(service().state())); });
  table.add("update_check", [service](const Json&, const CallContext&) {
    update::UpdateService& s = service();
    // Blocks the calling thread until the check ends, so that the state read next includes its
    // outcome.
    s.checkForUpdate().wait();
    return CommandResult(Json(s.state()));
  });
  table.add("update_start", [service](const Json&, const CallContext&) {
    update::UpdateService& s = service();
    s.start();
    return CommandResult(Json(s.state()));
  });
  table.add("update_install", [service](const Json&, const CallContext&) {
    update::UpdateService& s = service();
    update::InstallRefusal refusal;
    try {
      // Installing can fail in two ways: an exception keeps its own message, while a refusal comes
      // back as a value and gets its text in the switch. Both reach the caller as CommandError.
      refusal = s.installUpdate();
    } catch (const std::exception& e) {
      throw CommandError(e.what());
    }
    switch (refusal) {
      case update::InstallRefusal::None:
        // Only this case leaves the switch and answers the state.
        break;
      case update::InstallRefusal::NotReady:
        throw CommandError("No update is ready to install");
      case update::InstallRefusal::Installing:
        throw CommandError("The update is being installed");
      case update::InstallRefusal::Busy:
        throw CommandError("Kelvora installs the update once the downloads have finished");
      case update::InstallRefusal::NotDesktop:
        throw CommandError("Updates are installed from the Kelvora window");
    }
    return CommandResult(Json(s.state()));
  });
}

}  // namespace kelvora::app
