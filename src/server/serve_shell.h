// The shell services of `kelvora serve` (open, reveal, clipboard … on the local machine).
#pragma once

#include <memory>

#include "app/shell.h"

namespace kelvora::server {

/// The local machine's shell services (src/platform/shell): opener and file manager; what needs
/// the window fails with a text the page shows.
std::unique_ptr<app::Shell> makeServeShell();

}  // namespace kelvora::server
