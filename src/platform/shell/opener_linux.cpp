/*
 * Opens paths by turning them into file URIs for the configured launcher. Revealing first asks the
 * file manager over the session bus and falls back to launching the containing folder. The bus
 * step reports failure as false, while the other steps throw CommandError.
 */
#include "shell/opener.h"

#include <gio/gio.h>

#include <filesystem>
#include <memory>

#include "foundation/command_table.h"
#include "host/files.h"

namespace kelvora::platform {

namespace {

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace

std::string fileUri(const std::string& path) {
  GError* error = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    ErrorPtr e(error);
    throw foundation::CommandError(e->message);
  }
  std::string out = uri;
  g_free(uri);
  return out;
}

void launchDefault(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    ErrorPtr e(error);
    throw foundation::CommandError(e ? e->message : "No program opens " + uri + ".");
  }
}

// Blocks the caller for up to timeoutMs while waiting for the reply.
bool showItems(const std::string& path, int timeoutMs) {
  std::string uri;
  try {
    uri = fileUri(path);
  } catch (const foundation::CommandError&) {
    return false;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    ErrorPtr e(error);
    return false;
  }
  // The "^as" format reads the array up to its null entry.
  const char* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    ErrorPtr e(error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

void openPath(const std::string& path, const OpenerOptions& options) {
  if (!host::exists(path)) throw foundation::CommandError("There is nothing at " + path + ".");
  options.launch(fileUri(path));
}

void revealPath(const std::string& path, const OpenerOptions& options) {
  if (!host::exists(path)) throw foundation::CommandError("There is nothing at " + path + ".");
  if (showItems(path, options.showItemsTimeoutMs)) return;
  std::error_code ec;
  std::string folder = path;
  // For "/music/a.mp3" this launches "/music"; a directory is launched itself. With the error
  // code, a failed check counts as not a directory instead of throwing.
  if (!std::filesystem::is_directory(path, ec)) folder = host::parentOf(path).value_or("/");
  options.launch(fileUri(folder));
}

}  // namespace kelvora::platform
