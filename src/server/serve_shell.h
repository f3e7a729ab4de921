// The shell services of `kelvora serve` (open, reveal, clipboard … on the local machine).
#pragma once

#include <memory>

#include "app/shell.h"

namespace kelvora::server {

/// The local machine's shell services, or none in a build that has none; the page then shows
/// the error of a missing command.
std::unique_ptr<app::Shell> makeServeShell();

}  // namespace kelvora::server
