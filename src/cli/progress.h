// The live progress of downloads on the terminal, shared by `kelvora get`, `kelvora queue` and
// `kelvora follow`: one line per active track and an overall bar (plain lines when standard
// output is not a terminal), or JSON lines with --json.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/json.h"
#include "queue/download_queue.h"
#include "terminal.h"

namespace kelvora::cli {

// Where the command's words go: with --json only JSON lines reach standard output and the
// texts for people are left out (errors still go to standard error).
class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  bool json() const { return json_; }

  /// Every text argument is made safe for the terminal (terminalText).
  template <typename... Args>
  void say(fmt::format_string<detail::Shown<Args>...> format, const Args&... args) const {
    if (json_) return;
    cli::print(stdout, format, args...);
    std::fflush(stdout);
  }
  void event(const Json& j) const {
    if (!json_) return;
    std::string line = terminalJson(j) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 private:
  bool json_;
};

/// The text cut to `n` bytes (on a character boundary) with "~" at the end when it was longer.
std::string shorten(const std::string& s, size_t n);

/// The JSON record of a finished item for --json: its state and file, or its error.
Json itemEvent(const queue::QueueItem& it);

// Shows the items of some batches until they are all finished (or the user interrupts).
class Progress {
 public:
  Progress(queue::DownloadQueue& q, std::vector<std::string> batchIds, const Output& out);

  /// Answers true when every item finished, false when interrupted.
  bool run();
  /// Follows one more batch from now on (a batch already followed is not added twice).
  void add(const std::string& batchId);
  /// Draws once; answers whether every item of the batches followed has finished.
  bool draw();
  /// Takes the lines last drawn off a terminal, so that other lines can be printed before the
  /// next draw.
  void clear();

 private:
  // How much of an item is done, 0 to 1.
  static double workOf(const queue::QueueItem& it);

  queue::DownloadQueue& q_;
  std::vector<std::string> batches_;
  const Output& out_;
  bool tty_;
  std::chrono::steady_clock::time_point start_;
  int drawn_ = 0;
  int shownFinished_ = -1;
  int shownPercent_ = -1;
  std::map<std::string, std::string> lastState_;
  std::map<std::string, double> baseline_, most_;
  struct Step {
    std::string state;
    std::chrono::steady_clock::time_point since;
    double progress = 0;
  };
  std::map<std::string, Step> steps_;
};

}  // namespace kelvora::cli
