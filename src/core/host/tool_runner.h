// Runs one of the application's own programs with live output lines and cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/json.h"

#include "host/cancel.h"

namespace kelvora::host {

/// Changes to a program's environment, which is otherwise this process's: a value sets the
/// variable, none removes it.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct RunRequest {
  std::string id;
  std::string program;
  std::vector<std::string> args;
  EnvironmentChanges environment;
};

struct RunResult {
  std::optional<int> code;  ///< exit status; nullopt when ended by a signal
  std::string stderrTail;   ///< the last 20000 bytes (at most) of standard error
  bool killed = false;      ///< ended through cancel
};
void to_json(Json& j, const RunResult& r);

enum class Stream { Out, Err };

/// Every line of either stream, without its line end. `cut` is true for a line longer than
/// kLineMaxBytes: the line holds its first bytes (to a whole character) and the rest up to the
/// next line feed was dropped.
using LineFn = std::function<void(Stream, const std::string& line, bool cut)>;

inline constexpr size_t kStderrTailBytes = 20000;
/// The longest line kept whole: a program that prints without line feeds never makes the
/// reader hold more than this.
inline constexpr size_t kLineMaxBytes = 1 << 20;
/// After the program has exited, its pipes are drained for at most this long and this many
/// bytes each: a process it started may keep them open and keep writing.
inline constexpr std::chrono::milliseconds kDrainAfterExit{1000};
inline constexpr size_t kDrainBytesAfterExit = 1 << 20;

/// Runs `req.program` if its canonical path lies inside `allowedDirs` (compared component by
/// component). `onLine` gets every complete UTF-8 line of either stream, without its line end
/// (a line longer than kLineMaxBytes cut, see LineFn). Throws HostError for the validation and
/// start-up failures (a NUL in the id, program or an argument included) and when waiting for
/// the program fails; a non-zero exit is a result.
RunResult runTool(Cancels& cancels, const RunRequest& req, const std::vector<std::string>& allowedDirs,
                  const LineFn& onLine);
/// The same for a listener that does not ask whether a line was cut.
RunResult runTool(Cancels& cancels, const RunRequest& req, const std::vector<std::string>& allowedDirs,
                  const std::function<void(Stream, const std::string&)>& onLine);

/// The payload of a `run-line` event: {"id", "line"}, and "cut": true for a cut line.
Json runLinePayload(const std::string& id, const std::string& line, bool cut);

/// True when `path` equals `dir` or lies below it, component by component.
bool isInside(const std::string& path, const std::string& dir);

/// Appends a line to a tail buffer of at most `limit` bytes, cutting at a character boundary.
void appendTail(std::string& tail, std::string_view line, size_t limit = kStderrTailBytes);

}  // namespace kelvora::host
