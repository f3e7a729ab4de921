// The shell services of the local machine, for `kelvora serve`: the page runs in a browser, so
// what needs the window (folder picker, full screen) fails with a text the page shows, and the
// rest is done on this machine.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/shell.h"
#include "shell/opener.h"

namespace kelvora::platform {

class LocalShell : public app::Shell {
 public:
  explicit LocalShell(OpenerOptions opener = {}) : opener_(std::move(opener)) {}

  void openPath(const std::string& path) override;
  void revealPath(const std::string& path) override;
  /// Fails: "The folder picker needs the Kelvora window."
  std::optional<std::string> pickFolder(const std::string& start) override;
  /// Always "": the browser reads its own clipboard.
  std::string clipboardText() override;
  /// Remembered for the page; there is no window to paint.
  void setTheme(const std::optional<std::string>& theme) override;
  std::optional<std::string> theme() override;
  /// Fails: "Full screen needs the Kelvora window." (the browser has its own).
  void setFullScreen(bool on) override;
  bool fullScreen() override { return false; }
  void restart() override;

 private:
  OpenerOptions opener_;
  std::mutex mutex_;
  std::optional<std::string> theme_;
};

}  // namespace kelvora::platform
