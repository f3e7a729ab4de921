#include "desktop/desktop.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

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

/// Whether the machine has a GPU render node (/dev/dri/renderD*).
bool hasRenderNode() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", error))
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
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
  // Without a GPU (no render node) GL runs in Mesa's software rasteriser, which loads LLVM and
  // is slower to start and to draw than plain software drawing: GTK draws with cairo and skips
  // its GL set-up, and the web view hands its frames over in shared memory instead of GPU
  // buffers (there are none), so it sets up no GL display either. (What the person set wins.)
  // (GTK 4.16 moved the switch from GDK_DEBUG=gl-disable to GDK_DISABLE=gl.)
  const bool newSwitch = gtk_get_major_version() > 4 || gtk_get_minor_version() >= 16;
  const char* glSwitch = newSwitch ? "GDK_DISABLE" : "GDK_DEBUG";
  bool glOff = false;
  if (!hasRenderNode()) {
    g_setenv("GSK_RENDERER", "cairo", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    glOff = g_getenv(glSwitch) == nullptr;
    if (glOff) g_setenv(glSwitch, newSwitch ? "gl" : "gl-disable", TRUE);
  }
  g_set_prgname(kDesktopAppId);
  g_set_application_name("Kelvora");
  bool display = gtk_init_check();
  // Read once, by the display's start: programs started from the window do not inherit it.
  if (glOff) g_unsetenv(glSwitch);
  if (!display)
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
    // Playback is native: the system's audio element (made at the first use of the player) and
    // the desktop's media controls (started by the window once the page has loaded).
    app.setAudioOutputMaker([]() -> std::unique_ptr<playback::AudioOutput> {
      try {
        return media::makeAudioOutput();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvora: no audio output: %s\n", e.what());
        return nullptr;
      }
    });
    WindowOptions options{page, envText("KELVORA_WINDOW_PROBE"), envText("KELVORA_WINDOW_PROBE_TEXT"),
                          envText("KELVORA_SELFTEST")};
    return runWindow(app, options);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace kelvora::desktop
