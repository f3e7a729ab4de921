/*
 * Builds the local machine's shell and update installer, handing ownership to the caller, who sees
 * only the abstract types.
 */
#include "server/serve_shell.h"

#include "shell/local_shell.h"
#include "update/package_installer.h"

namespace kelvora::server {

std::unique_ptr<app::Shell> makeServeShell() { return std::make_unique<platform::LocalShell>(); }

std::unique_ptr<update::PackageInstaller> makeLocalUpdateInstaller() {
  return std::make_unique<platform::LocalPackageInstaller>();
}

}  // namespace kelvora::server
