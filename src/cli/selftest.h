#pragma once

#include <string>
#include <vector>

namespace kelvora::cli {

/// `kelvora selftest FILE`: runs the self test of the instruction file; exit status 0 when it
/// ran, 1 when it did not (the reason goes to standard error), 2 for a usage error.
int runSelfTestCommand(const std::vector<std::string>& args);

}  // namespace kelvora::cli
