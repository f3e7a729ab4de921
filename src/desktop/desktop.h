// `kelvora` with no arguments: the desktop window.
#pragma once

#include "desktop/page.h"

namespace kelvora::desktop {

/// The application's id on the desktop: the window's class and the name of its .desktop file
/// and icon.
inline constexpr const char* kDesktopAppId = "app.kelvora.Kelvora";

/// Starts the application in its window showing `page`, in order: resolve and create the data
/// directory, open the display, build the application and its commands, open the window, run
/// until it is closed. A failure before the window opens prints
/// "error while running Kelvora: …" and answers 1.
int runDesktop(const Page& page);

}  // namespace kelvora::desktop
