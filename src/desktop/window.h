// The window "main": a GTK 4 window holding one WebKit web view that shows the page from
// app://kelvora/, answers the page's commands through the command table and pushes the
// application's events into it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/page.h"

namespace kelvora::app {
class Application;
}

namespace kelvora::desktop {

struct WindowOptions {
  Page page;
  /// Test and benchmark aid (KELVORA_WINDOW_PROBE): once the page shows text (containing
  /// `probeText` when set), write FILE.png (a snapshot), FILE.txt (document.body.innerText) and
  /// FILE.json (times of the first frames), then close the window.
  std::optional<std::string> probeFile;
  std::optional<std::string> probeText;
  /// KELVORA_SELFTEST: the instruction file of a self test that runs instead of the screens.
  /// The window then stays empty until it is ended from outside; a self test that does not
  /// run (its instructions cannot be parsed, its report cannot be written) shows the page.
  std::optional<std::string> selfTest;
};

/// Notes a moment of the start (the first time NAME is given) for the probe's report, which
/// lists them under "marks". Does nothing unless KELVORA_WINDOW_PROBE is set.
void probeMark(std::string_view name);

/// Opens the window on an initialised GTK and runs until it is closed. Answers the process's
/// exit status: 0, or 1 when a probe gave up waiting for the page.
int runWindow(app::Application& app, const WindowOptions& options);

}  // namespace kelvora::desktop
