// Commands of self-updates, and the `update` event with the whole state on every change:
//   update_state {}    → {ready, downloading, installing, checked, error}
//   update_check {}    → the state after the check (a check in progress is shared)
//   update_install {}  → installs the ready update and restarts; fails with the reason when
//                        it is refused (no update ready, downloads running, not the desktop
//                        window) or when installing fails (the update stays ready)
//   update_start {}    → starts the background checks (the desktop window only); the state
#pragma once

#include <functional>

#include "foundation/command_table.h"

namespace kelvora::update {
class UpdateService;
}

namespace kelvora::app {

/// Adds the commands; `service` answers the one service (made on first use).
void registerUpdateCommands(foundation::CommandTable& table, std::function<update::UpdateService&()> service);
/// Sends every new state of `service` as the `update` event; answers the unsubscribe function.
std::function<void()> emitUpdateEvents(foundation::Events& events, update::UpdateService& service);

}  // namespace kelvora::app
