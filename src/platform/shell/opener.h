// Opening files and folders with the system, and showing a file selected in its folder.
#pragma once

#include <functional>
#include <string>

namespace kelvora::platform {

/// Opens an address (a file:// URI) with its default program; throws CommandError with the
/// system's text when there is none or it fails to start.
using Launcher = std::function<void(const std::string& uri)>;

/// The system's default launcher (GIO: the default program for the address's type).
void launchDefault(const std::string& uri);

/// file:// URI of an absolute path, percent-encoded.
std::string fileUri(const std::string& path);

struct OpenerOptions {
  Launcher launch = launchDefault;
  /// How long the file manager may take to answer ShowItems.
  int showItemsTimeoutMs = 4000;
};

/// Asks the session's file manager (org.freedesktop.FileManager1.ShowItems) to show the file
/// selected in its folder; true when it accepted. Never throws.
bool showItems(const std::string& path, int timeoutMs);

/// Opens a folder or file with its default program. Throws CommandError.
void openPath(const std::string& path, const OpenerOptions& options = {});
/// Shows the file selected in its folder; when no file manager answers, opens the folder that
/// holds it (or the folder itself when `path` is one). Throws CommandError when both fail.
void revealPath(const std::string& path, const OpenerOptions& options = {});

}  // namespace kelvora::platform
