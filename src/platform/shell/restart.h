// Starting the running program again in place of this process.
#pragma once

#include <string>
#include <vector>

namespace kelvora::platform {

/// The arguments this process was started with, the program name first.
std::vector<std::string> processArguments();

/// Replaces this process with a new run of the same executable and arguments (same
/// environment). Returns only on failure, throwing CommandError with the system's text.
[[noreturn]] void restartProcess();

}  // namespace kelvora::platform
