#include "desktop/desktop.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "desktop/window.h"
#include "host/files.h"
#include "media/media.h"
#include "trash/trash.h"
#include "update/package_installer.h"

namespace kelvora::desktop {

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "error while running Kelvora: %s\n", what.c_str());
  return 1;
}

std::optional<std::string> envText(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

int runDesktop(const Page& page) {
  probeMark("main");
  try {
    // The data directory must be resolvable before anything else; the application creates it.
    host::dirs();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  g_set_prgname(kDesktopAppId);
  g_set_application_name("Kelvora");
  if (!gtk_init_check())
    return fail("cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY leads to one); "
                "`kelvora serve` shows Kelvora in a browser");
  probeMark("gtk ready");
  try {
    app::Application app;
    probeMark("application made");
    // The window checks for updates in the background and installs them (where this copy can).
    app.startFrontEnd(app::FrontEnd::Window, std::make_unique<platform::LocalPackageInstaller>());
    // Followed collections that prune move files to the desktop's trash.
    app.setTrash([](const std::string& path) {
      auto outcome = platform::moveToTrash(path);
      return app::TrashAnswer{outcome.moved, outcome.message};
    });
    // Playback is native: the system's audio element and the desktop's media controls.
    std::unique_ptr<media::MediaKeys> mediaKeys;
    try {
      app.setAudioOutput(media::makeAudioOutput());
      mediaKeys = media::startMediaKeys(app.player());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvora: no audio output: %s\n", e.what());
    }
    probeMark("audio ready");
    WindowOptions options{page, envText("KELVORA_WINDOW_PROBE"), envText("KELVORA_WINDOW_PROBE_TEXT"),
                          envText("KELVORA_SELFTEST")};
    return runWindow(app, options);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kelvora::desktop
