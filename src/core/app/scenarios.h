// The scenario runner of the self test: commands that each exercise one feature end to end
// (resolving, matching, downloading, playing, revealing, fetching, updating, the window's
// theme) and answer a small JSON record of what happened and how long it took.
//
//   open:TEXT   open2:A|B   match:TEXT|COUNT   download:TEXT|COUNT|ADDRESS   play:PATH
//   playlink:TEXT   reveal:FOLDER   fetch:ADDRESS|{"Accept":"text/html"}   update:check
//   update   theme:VALUE
//
// Everything goes through the application's command table, so the same front-end services
// (the window's shell, the player's audio element, the system's update installer) answer as
// they do for the page. A front end without a window has no `shell_set_theme`: `theme:`
// answers with an error there.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "host/json.h"

namespace kelvora::app {

class Application;

struct ScenarioOptions {
  /// Every fixed wait of a scenario (the 2500 ms of `play:`, the polls of `download:` and
  /// `playlink:`). Tests give a shorter one; none waits on the clock.
  std::function<void(std::chrono::milliseconds)> wait;
};

/// Runs one scenario command. Answers its record; a command that fails throws with the text
/// (the self test records it as {ok: false, error}); an unknown command answers
/// {ok: false, error: "unknown scenario <command>"}.
Json runScenario(Application& app, const std::string& command, const ScenarioOptions& options = {});

}  // namespace kelvora::app
