// Commands of the download engine: engine_ensure, engine_state, engine_run; and the `engine`
// event with the whole EngineState on every change.
#pragma once

namespace kelvora::app {

class Application;

void registerEngineCommands(Application& app);

}  // namespace kelvora::app
