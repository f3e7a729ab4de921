// The application's handle on the host's jobs: runs of its own tools and verified downloads,
// with per-call line and progress callbacks and cancel tokens. Each call gets its own job id
// ("run-N-ms", "dl-N-ms") in the shared Cancels registry, and its events are also broadcast
// (run-line, download-progress) so front ends can follow them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/command_table.h"
#include "host/cancel.h"
#include "host/download.h"
#include "host/tool_runner.h"

namespace kelvora::foundation {

class Native {
 public:
  Native(host::Cancels& cancels, Events& events) : cancels_(cancels), events_(events) {}

  struct DownloadOptions {
    std::optional<std::string> sha256;
    host::Headers headers;
    std::function<void(uint64_t received, std::optional<uint64_t> total)> onProgress;
    host::CancelToken signal;
    /// Pause between attempts; tests shorten it.
    std::function<void(std::chrono::milliseconds)> pause;
    /// The most bytes the file may have (see host::DownloadRequest); none: no ceiling.
    std::optional<uint64_t> maxBytes;
  };

  /// Runs a program of the tools or resources directory, with `environment`'s changes to this
  /// process's environment. A token that fires while the program runs kills it and the result
  /// has `killed` true; one that fired before the call does not stop it (callers check their
  /// token afterwards). Throws host::HostError.
  host::RunResult run(const std::string& program, const std::vector<std::string>& args,
                      const std::function<void(const std::string&)>& onLine = {},
                      const host::CancelToken& signal = host::CancelToken::none(),
                      const host::EnvironmentChanges& environment = {});

  /// Fetches into `dest` (see host::download); answers the byte count. Throws host::HostError.
  uint64_t download(const std::string& url, const std::string& dest, const DownloadOptions& options = {});

  host::Cancels& cancels() { return cancels_; }

 private:
  std::string makeId(const char* prefix, std::atomic<uint64_t>& counter);
  host::Cancels& cancels_;
  Events& events_;
  std::atomic<uint64_t> runs_{0};
  std::atomic<uint64_t> downloads_{0};
};

}  // namespace kelvora::foundation
