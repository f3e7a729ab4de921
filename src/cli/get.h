#pragma once

#include <string>
#include <vector>

namespace kelvora::cli {

/// `kelvora get <link or words> [--format F] [--to DIR] [--concurrency N] [--force]`.
int runGet(const std::vector<std::string>& args);
/// `kelvora queue`: lists the batches and finishes unfinished work.
int runQueue(const std::vector<std::string>& args);

}  // namespace kelvora::cli
