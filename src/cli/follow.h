// kelvora follow / unfollow: following collections without a display.
#pragma once

#include <string>
#include <vector>

namespace kelvora::cli {

/// kelvora follow LINK [--to DIR] [--format F] [--prune] [--all-episodes] | --list | --check
int runFollow(const std::vector<std::string>& args);
/// kelvora unfollow LINK
int runUnfollow(const std::vector<std::string>& args);

}  // namespace kelvora::cli
