// Small JSON state files in the data directory, with coalesced saving.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "host/json.h"

#include "foundation/scheduler.h"

namespace kelvora::foundation {

class JsonStore {
 public:
  /// The file `name` inside `dataDir`.
  JsonStore(std::string name, const std::string& dataDir, Scheduler& scheduler);
  ~JsonStore();
  JsonStore(const JsonStore&) = delete;
  JsonStore& operator=(const JsonStore&) = delete;

  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }

  /// The stored object laid over `defaults` (shallow); the defaults alone when the file is
  /// missing, empty, unreadable, nested deeper than kMaxJsonDepth or not a JSON object.
  Json load(const Json& defaults) const;

  /// Schedules a write of `value`. The first unsaved change fixes when the write happens; the
  /// write carries the latest value handed in before it.
  void save(Json value, std::chrono::milliseconds delay = std::chrono::milliseconds(600));

  /// Like save, but the value is made only when the write happens: an owner that changes many
  /// times a second pays for one snapshot per write, not one per change.
  void saveLazy(std::function<Json()> produce, std::chrono::milliseconds delay = std::chrono::milliseconds(600));

  /// Writes the pending value now, if there is one. When writes overlap, the value handed to
  /// `save` last is the one left on disk.
  void flush();

  /// The text of the last failed write, for diagnostics; none after a success.
  std::optional<std::string> lastError() const;

 private:
  std::string name_;
  std::string path_;
  Scheduler& scheduler_;
  mutable std::mutex mutex_;
  std::function<Json()> pending_;
  uint64_t pendingGeneration_ = 0;
  std::optional<Scheduler::TimerId> timer_;
  uint64_t generation_ = 0;
  std::mutex writeMutex_;
  uint64_t written_ = 0;
  std::optional<std::string> lastError_;
  TaskLife life_;  // the timed write never outlives the store
};

}  // namespace kelvora::foundation
