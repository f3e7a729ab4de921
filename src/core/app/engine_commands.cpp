/*
 * Connects the application's engine installer to the command table and the event stream. Ensuring
 * the engine answers with the state reached afterwards; a run checks the address, loads the
 * current settings for its network options and passes the installer to the runner. The handlers
 * keep a pointer to the installer and a reference to `app`, so both have to outlive the command
 * table.
 */
#include "app/engine_commands.h"

#include "app/application.h"
#include "engine/installer.h"
#include "engine/runner.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

void registerEngineCommands(Application& app) {
  // The application's one installer; front ends hear every new state whole.
  engine::EngineInstaller* installer = &app.engine();
  foundation::Events& events = app.events();
  installer->onEngineState([&events](const engine::EngineState& s) { events.emit("engine", Json(s)); });

  app.commands().add("engine_ensure", [installer](const Json& a, const CallContext&) {
    Args args("engine_ensure", a);
    installer->ensureEngine(args.optBool("force").value_or(false));
    return CommandResult(Json(installer->engineState()));
  });
  app.commands().add("engine_state", [installer](const Json&, const CallContext&) {
    return CommandResult(Json(installer->engineState()));
  });
  app.commands().add("engine_run", [installer, &app](const Json& a, const CallContext&) {
    Args args("engine_run", a);
    const std::string url = args.str("url");
    // An address refused here ends the command before the settings are loaded or the runner is
    // called.
    if (!engine::isWebAddress(url))
      throw CommandError("invalid args `url` for command `engine_run`: takes an http:// or https:// address");
    try {
      std::string file = engine::runEngine(*installer, url, args.str("dir"), engine::AUDIO_FORMAT_SELECTOR, {},
                                           host::CancelToken::none(), engine::networkOptions(app.settings().load()));
      return CommandResult(Json{{"path", file}});
    } catch (const engine::DownloadError& e) {
      // Only a download error is turned into a command error; other exceptions leave this handler
      // as they are.
      throw CommandError(e.what());
    }
  });
}

}  // namespace kelvora::app
