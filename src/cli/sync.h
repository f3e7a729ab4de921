#pragma once

#include <string>
#include <vector>

namespace kelvora::cli {

/// `kelvora sync LINK --to DIR [--prune] [--format F]`: keeps DIR in step with a playlist,
/// album or artist (its whole discography). Downloads the tracks the folder lacks, keeps the
/// files it made before, and with --prune moves the files of tracks no longer listed to the
/// trash. Answers 0 when everything went, 1 when something failed, 2 for bad usage.
int runSync(const std::vector<std::string>& args);

}  // namespace kelvora::cli
