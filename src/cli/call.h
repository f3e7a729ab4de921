#pragma once

#include <string>
#include <vector>

namespace kelvora::cli {

/// `kelvora call NAME [JSON] [--header NAME=VALUE]... [--body FILE]`; answers the exit status.
int runCall(const std::vector<std::string>& args);

}  // namespace kelvora::cli
