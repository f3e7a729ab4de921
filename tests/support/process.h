// Runs a program of the build (the kelvora binary, a stand-in tool) and collects its output.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::testing {

struct ProcessResult {
  int status = -1;  ///< exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs `argv` with extra environment variables and optional standard input; waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                         const std::optional<std::string>& input = std::nullopt);

/// Path of the kelvora executable in the build tree.
std::string kelvoraBinary();

}  // namespace kelvora::testing
