#pragma once

#include <string>
#include <vector>

namespace kelvora::cli {

/// `kelvora get <links or words> [-i FILE] [--json] [--format F] [--to DIR] [--concurrency N] [--force]
/// [--discography]`: each link (or the words as one search, or each line of FILE) is resolved and
/// queued in turn, then all are shown until they finish.
/// With --discography an artist link downloads every release of the artist, each into its own
/// sub-folder of the artist's folder.
int runGet(const std::vector<std::string>& args);
/// `kelvora queue`: lists the batches and finishes unfinished work.
int runQueue(const std::vector<std::string>& args);

}  // namespace kelvora::cli
