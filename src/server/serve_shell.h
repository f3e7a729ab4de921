// The shell services of `kelvora serve` (open, reveal, clipboard … on the local machine).
#pragma once

#include <memory>

#include "app/shell.h"
#include "update/release.h"

namespace kelvora::server {

/// The local machine's shell services (src/platform/shell): opener and file manager; what needs
/// the window fails with a text the page shows.
std::unique_ptr<app::Shell> makeServeShell();

/// The local machine's update installer (src/platform/update): serve never installs, but it
/// tells where an update comes from by whether this copy could replace itself.
std::unique_ptr<update::PackageInstaller> makeLocalUpdateInstaller();

}  // namespace kelvora::server
