// Runs one of the application's own programs with live output lines and cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/json.h"

#include "host/cancel.h"

namespace kelvora::host {

struct RunRequest {
  std::string id;
  std::string program;
  std::vector<std::string> args;
};

struct RunResult {
  std::optional<int> code;  ///< exit status; nullopt when ended by a signal
  std::string stderrTail;   ///< the last 20000 bytes (at most) of standard error
  bool killed = false;      ///< ended through cancel
};
void to_json(Json& j, const RunResult& r);

enum class Stream { Out, Err };

inline constexpr size_t kStderrTailBytes = 20000;
/// After the program has exited, its pipes are drained for at most this long and this many
/// bytes each: a process it started may keep them open and keep writing.
inline constexpr std::chrono::milliseconds kDrainAfterExit{1000};
inline constexpr size_t kDrainBytesAfterExit = 1 << 20;

/// Runs `req.program` if its canonical path lies inside `allowedDirs` (compared component by
/// component). `onLine` gets every complete UTF-8 line of either stream, without its line end.
/// Throws HostError for the validation and start-up failures (a NUL in the id, program or an
/// argument included) and when waiting for the program fails; a non-zero exit is a result.
RunResult runTool(Cancels& cancels, const RunRequest& req, const std::vector<std::string>& allowedDirs,
                  const std::function<void(Stream, const std::string&)>& onLine);

/// True when `path` equals `dir` or lies below it, component by component.
bool isInside(const std::string& path, const std::string& dir);

/// Appends a line to a tail buffer of at most `limit` bytes, cutting at a character boundary.
void appendTail(std::string& tail, std::string_view line, size_t limit = kStderrTailBytes);

}  // namespace kelvora::host
