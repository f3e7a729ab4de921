/*
 * Puts a front end's shell behind named commands, so callers send and receive JSON. The handlers
 * with arguments read them through Args under the command's own name, then call the shell and wrap
 * its answer; a missing value becomes null. They share one plain pointer to the shell, which they
 * do not own.
 */
#include "app/application.h"
#include "app/shell.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandResult;

void registerShellCommands(foundation::CommandTable& table, Shell& shell) {
  Shell* s = &shell;
  table.add("shell_open", [s](const Json& a, const CallContext&) {
    s->openPath(Args("shell_open", a).str("path"));
    return CommandResult(Json(nullptr));
  });
  table.add("shell_reveal", [s](const Json& a, const CallContext&) {
    s->revealPath(Args("shell_reveal", a).str("path"));
    return CommandResult(Json(nullptr));
  });
  table.add("shell_pick_folder", [s](const Json& a, const CallContext&) {
    // Without `start` the picker receives an empty string. A cancelled choice is answered with
    // null, not as an error.
    auto picked = s->pickFolder(Args("shell_pick_folder", a).optStr("start").value_or(""));
    return CommandResult(picked ? Json(*picked) : Json(nullptr));
  });
  table.add("shell_clipboard_text", [s](const Json&, const CallContext&) {
    return CommandResult(Json(s->clipboardText()));
  });
  table.add("shell_set_theme", [s](const Json& a, const CallContext&) {
    auto theme = Args("shell_set_theme", a).optStr("theme");
    // A null theme skips this test and reaches the shell as no value; a word such as "blue" is
    // refused before the shell sees it.
    if (theme && *theme != "light" && *theme != "dark")
      throw foundation::CommandError("shell_set_theme: theme must be \"light\", \"dark\" or null");
    s->setTheme(theme);
    return CommandResult(Json(nullptr));
  });
  table.add("shell_theme", [s](const Json&, const CallContext&) {
    auto theme = s->theme();
    return CommandResult(theme ? Json(*theme) : Json(nullptr));
  });
  table.add("shell_set_full_screen", [s](const Json& a, const CallContext&) {
    s->setFullScreen(Args("shell_set_full_screen", a).boolean("on"));
    return CommandResult(Json(nullptr));
  });
  table.add("shell_full_screen", [s](const Json&, const CallContext&) { return CommandResult(Json(s->fullScreen())); });
  table.add("app_version", [](const Json&, const CallContext&) { return CommandResult(Json(kVersion)); });
  // The null answer is given only if restart returns.
  table.add("app_restart", [s](const Json&, const CallContext&) {
    s->restart();
    return CommandResult(Json(nullptr));
  });
}

}  // namespace kelvora::app
