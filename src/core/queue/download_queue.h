// The download queue: batches of items, the library of finished files, the folder map, the
// waiting line and the running pipelines, persisted in queue.json.
//
// Threads: every public operation may be called from any thread. State lives under one mutex;
// listeners run after it is released. Each running item has its own pipeline thread from a
// small pool; `concurrency` (settings) bounds how many run at once.
//
// An item never runs in two pipelines at once: a run is started only for a key that is not in
// `active`. A key that comes up while its previous run is still ending (a `pick` or `retry`
// during a run) is parked and started when that run leaves `active`. Every user re-queue bumps
// the item's run epoch, and a run whose epoch is no longer the item's writes nothing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/json_store.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "queue/queue_item.h"
#include "queue/services.h"

namespace kelvora::queue {

struct Placement {
  std::optional<double> order;
  std::optional<int> number;
  std::optional<std::string> subfolder;
};

struct EnqueueRequest {
  std::optional<std::string> source;
  std::string title;
  std::optional<std::string> cover;
  std::vector<catalogue::Track> tracks;
  std::optional<std::vector<Placement>> placement;
  bool force = false;
  std::map<std::string, std::string> sources;  ///< track id -> source address given in advance
  std::optional<std::string> format;
  /// The batch's folder itself, instead of one named after the title in the download folder
  /// (`kelvora sync` fills the folder it keeps). Never read from JSON.
  std::optional<std::string> folder;
};
/// Absent members are left out.
void to_json(Json& j, const Placement& p);
void from_json(const Json& j, Placement& p);
void from_json(const Json& j, EnqueueRequest& r);

struct EnqueueResult {
  int queued = 0;
  int skipped = 0;
  std::string batchId;
};
void to_json(Json& j, const EnqueueResult& r);

/// What changed since the last call of takeChanges: batch ids and item keys.
struct QueueChanges {
  uint64_t version = 0;
  std::set<std::string> batches;
  std::set<std::string> items;
  bool removed = false;  ///< batches or items were deleted
};

class DownloadQueue {
 public:
  struct Options {
    std::string dataDir;  ///< where queue.json lives
    std::string tempDir;  ///< work directories go below it
    foundation::Settings* settings = nullptr;
    foundation::Scheduler* scheduler = nullptr;
    ItemServices* services = nullptr;
    std::function<int64_t()> now;                    ///< ms since the epoch; wall clock by default
    std::chrono::milliseconds retryDelay{3000};
    std::chrono::milliseconds saveDelay{600};
    /// Unfinished work restored from queue.json waits until the first enqueue and then starts
    /// after that enqueue's items (`kelvora get` runs the requested download first).
    bool restoredAfterFirstEnqueue = false;
  };

  /// Restores queue.json at once and starts what was unfinished.
  explicit DownloadQueue(Options options);
  /// Cancels running pipelines and waits for them; writes a pending save.
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // Reading.
  uint64_t version() const;
  std::function<void()> subscribe(std::function<void()> listener);
  /// In insertion order.
  std::vector<Batch> batches() const;
  std::optional<Batch> batch(const std::string& id) const;
  std::vector<QueueItem> batchItems(const std::string& batchId) const;
  std::optional<QueueItem> item(const std::string& key) const;
  /// The newest file of each track, whatever its format.
  std::map<std::string, std::string> library() const;
  /// The track's file that is still on disk: in `format` when one is given, else the newest
  /// file, else a file of any format.
  std::optional<std::string> libraryFile(const std::string& trackId,
                                         const std::optional<std::string>& format = std::nullopt) const;
  std::optional<QueueItem> latestFor(const std::string& trackId) const;
  /// latestFor of every listed track in one pass over the items; tracks without an item are
  /// left out.
  std::map<std::string, QueueItem> latestForEach(const std::vector<std::string>& trackIds) const;
  std::optional<std::string> batchOfTrack(const std::string& trackId,
                                          const std::optional<std::string>& path = std::nullopt) const;
  bool busy() const;
  std::set<std::string> inLibrary(const std::vector<std::string>& trackIds,
                                  const std::optional<std::string>& format = std::nullopt) const;
  size_t activeCount() const;
  QueueChanges takeChanges();
  Json snapshot() const;  ///< the content of queue.json

  // Changing.
  EnqueueResult enqueue(const EnqueueRequest& request);
  void retry(const std::string& key, const std::optional<std::string>& sourceUrl = std::nullopt);
  /// `retry` with the candidate's address (its "url" member).
  void pick(const std::string& key, const Json& candidate);
  void retryFailed(const std::string& batchId);
  void cancelBatch(const std::string& batchId);
  void removeBatch(const std::string& batchId);
  void clearFinished();
  /// The batch folder's name for a source and title; records it for the source (a new record
  /// is a change of the queue).
  std::string folderName(const std::optional<std::string>& source, const std::string& title);

  /// Writes queue.json now if a save is pending.
  void flush();
  /// Blocks until nothing is running, waiting or about to retry (or until `stop` fires).
  void waitIdle(const host::CancelToken& stop = host::CancelToken::none());

 private:
  /// One pipeline run of one item.
  struct Run {
    std::string key;
    uint64_t epoch = 0;
    host::CancelToken cancel;
    std::atomic<bool> finished{false};
  };
  void restore();
  void changed(std::set<std::string> items, std::set<std::string> batches, bool removed = false);
  void pump();
  void startLocked(const std::string& key, std::vector<std::shared_ptr<Run>>& started);
  void process(std::shared_ptr<Run> run);
  void runPipeline(const std::shared_ptr<Run>& run, const QueueItem& item, const Batch& batch);
  void endRun(const std::shared_ptr<Run>& run);
  /// The run is still the item's latest: no pick, retry or new enqueue replaced it.
  bool currentLocked(const Run& run) const;
  bool inLibraryLocked(const std::string& trackId, const std::string& format) const;
  std::optional<std::string> libraryFileLocked(const std::string& trackId, const std::string& format) const;
  void settleLocked(const std::string& batchId);
  /// Writes the playlist file of a finished album or playlist batch when the setting asks for
  /// one and its text changed. Never throws.
  void writePlaylistFile(const std::string& batchId);
  std::vector<std::string> batchKeysLocked(const std::string& batchId) const;
  void markLocked(QueueItem& item, const std::string& state, std::optional<int> progress = std::nullopt);
  void cancelBatchLocked(const std::string& batchId, std::vector<host::CancelToken>& toCancel);
  Json snapshotLocked() const;
  std::string newBatchId();

  Options opt_;
  foundation::JsonStore store_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::string> batchOrder_;
  std::unordered_map<std::string, Batch> batches_;
  std::vector<std::string> itemOrder_;
  std::unordered_map<std::string, QueueItem> items_;
  std::unordered_map<std::string, uint64_t> epochs_;
  std::map<std::string, std::string> library_;
  /// Every track's file per format (by extension), kept in queue.json as "libraryFormats".
  std::map<std::string, std::map<std::string, std::string>> libraryFormats_;
  std::map<std::string, std::string> folders_;
  std::deque<std::string> ready_;
  std::optional<std::deque<std::string>> restoredWaiting_;  // see Options::restoredAfterFirstEnqueue
  std::unordered_map<std::string, std::shared_ptr<Run>> active_;
  std::set<std::string> parked_;
  int pendingRetries_ = 0;
  int pendingPlaylistWrites_ = 0;  // runs that ended and are still writing a playlist file
  std::mutex playlistMutex_;       // one playlist write at a time, the latest state last
  foundation::TaskLife life_;  // retry timers never outlive the queue
  uint64_t version_ = 0;
  QueueChanges changes_;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> listeners_;
  uint64_t nextListener_ = 1;
  bool stopping_ = false;
  std::vector<std::pair<std::shared_ptr<Run>, std::jthread>> threads_;
};

}  // namespace kelvora::queue
