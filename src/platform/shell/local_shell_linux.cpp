/*
 * Serves shell calls without a window: paths go to the opener, restart replaces the process, and
 * window-bound requests throw CommandError.
 */
#include "shell/local_shell.h"

#include "shell/restart.h"

namespace kelvora::platform {

void LocalShell::openPath(const std::string& path) { platform::openPath(path, opener_); }

void LocalShell::revealPath(const std::string& path) { platform::revealPath(path, opener_); }

std::optional<std::string> LocalShell::pickFolder(const std::string&) {
  throw foundation::CommandError("The folder picker needs the Kelvora window.");
}

std::string LocalShell::clipboardText() { return ""; }

void LocalShell::setTheme(const std::optional<std::string>& theme) {
  // The lock covers both the write here and the copy made in theme(), so calls from different
  // threads never see a half-written string.
  std::lock_guard l(mutex_);
  theme_ = theme;
}

std::optional<std::string> LocalShell::theme() {
  std::lock_guard l(mutex_);
  return theme_;
}

void LocalShell::setFullScreen(bool) { throw foundation::CommandError("Full screen needs the Kelvora window."); }

void LocalShell::restart() { restartProcess(); }

}  // namespace kelvora::platform
