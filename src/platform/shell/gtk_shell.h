// The window's shell services: folder picker, clipboard, theme and full screen of the GTK
// window, plus the local machine's opener and restart. Methods may be called from any thread;
// the GTK work runs on the main thread while the caller waits.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "app/shell.h"
#include "shell/main_thread.h"
#include "shell/opener.h"

typedef struct _GtkWindow GtkWindow;

namespace kelvora::platform {

class GtkShell : public app::Shell {
 public:
  /// `window` must outlive every call; `main` tells waiting callers when the window is gone.
  GtkShell(GtkWindow* window, MainThread& main, OpenerOptions opener = {});

  void openPath(const std::string& path) override;
  void revealPath(const std::string& path) override;
  std::optional<std::string> pickFolder(const std::string& start) override;
  std::string clipboardText() override;
  void setTheme(const std::optional<std::string>& theme) override;
  std::optional<std::string> theme() override;
  void setFullScreen(bool on) override;
  bool fullScreen() override;
  void restart() override;

  /// Whether the desktop asks applications for a dark look (the settings portal's
  /// org.freedesktop.appearance color-scheme), when it says.
  static std::optional<bool> systemPrefersDark();

 private:
  GtkWindow* window_;
  MainThread& main_;
  OpenerOptions opener_;
  std::mutex mutex_;
  std::optional<std::string> theme_;
  bool initialDark_ = false;
};

}  // namespace kelvora::platform
