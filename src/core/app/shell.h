// What a front end's shell does for the page beyond the command table: open and reveal files,
// pick a folder, read the clipboard, the window's theme and full screen, the version, and a
// restart. Each front end (the desktop window, `kelvora serve`) gives its own; a macOS port
// adds one more. A failure is a CommandError whose text the page shows; it never ends the
// application.
#pragma once

#include <optional>
#include <string>

#include "foundation/command_table.h"

namespace kelvora::app {

class Shell {
 public:
  virtual ~Shell() = default;
  /// Opens a folder or a file with the system's default program.
  virtual void openPath(const std::string& path) = 0;
  /// Shows the file selected in its folder in the file manager (or opens the folder).
  virtual void revealPath(const std::string& path) = 0;
  /// A folder picker starting at `start`; none when the user cancels.
  virtual std::optional<std::string> pickFolder(const std::string& start) = 0;
  /// The clipboard's text; a failed read gives "".
  virtual std::string clipboardText() = 0;
  /// "light", "dark", or none to follow the system.
  virtual void setTheme(const std::optional<std::string>& theme) = 0;
  virtual std::optional<std::string> theme() = 0;
  virtual void setFullScreen(bool on) = 0;
  virtual bool fullScreen() = 0;
  /// Ends this process and starts the application again.
  virtual void restart() = 0;
};

/// Registers the shell's commands on the table:
///   shell_open {path}                  → null
///   shell_reveal {path}                → null
///   shell_pick_folder {start}          → path or null
///   shell_clipboard_text {}            → string
///   shell_set_theme {theme: "light"|"dark"|null} → null
///   shell_theme {}                     → "light" | "dark" | null
///   shell_set_full_screen {on}         → null
///   shell_full_screen {}               → boolean
///   app_version {}                     → "0.2.1"
///   app_restart {}                     → null
/// The shell must outlive the table's use of it.
void registerShellCommands(foundation::CommandTable& table, Shell& shell);

}  // namespace kelvora::app
