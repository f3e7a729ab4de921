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

/// The full path of a program found on PATH (runProcess takes a full path); `name` as it is when
/// none is found.
std::string programOnPath(const std::string& name);

/// Path of the kelvora executable in the build tree.
std::string kelvoraBinary();

}  // namespace kelvora::testing
