#pragma once

#include <string>
#include <vector>

namespace kelvora::cli {

/// `kelvora get <link or words> [--format F] [--to DIR] [--concurrency N] [--force] [--discography]`.
/// With --discography an artist link downloads every release of the artist, each into its own
/// sub-folder of the artist's folder.
int runGet(const std::vector<std::string>& args);
/// `kelvora queue`: lists the batches and finishes unfinished work.
int runQueue(const std::vector<std::string>& args);

}  // namespace kelvora::cli
