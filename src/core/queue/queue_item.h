// Batches and items of the download queue, and their form in queue.json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/track.h"
#include "host/json.h"

namespace kelvora::queue {

/// One enqueued collection.
struct Batch {
  std::string id;
  std::optional<std::string> source;  ///< collection key, or "track:<id>"
  std::string title;
  std::optional<std::string> cover;   ///< written as null when none
  int64_t createdAt = 0;
  bool done = false;
  std::string folder;
  std::optional<bool> cancelled;
};

inline constexpr const char* kStateQueued = "queued";
inline constexpr const char* kStateMatching = "matching";
inline constexpr const char* kStateDownloading = "downloading";
inline constexpr const char* kStateEncoding = "encoding";
inline constexpr const char* kStateDone = "done";
inline constexpr const char* kStateSkipped = "skipped";
inline constexpr const char* kStateFailed = "failed";
inline constexpr const char* kStateCancelled = "cancelled";

bool isTerminal(const std::string& state);

/// One track of a batch.
struct QueueItem {
  std::string key;  ///< batchId + ":" + track id
  std::string batchId;
  catalogue::Track track;
  double index = 0;
  std::optional<int> number;
  std::optional<std::string> subfolder;
  std::string format = "mp3";
  std::string state = kStateQueued;
  int progress = 0;
  std::optional<std::string> speed;
  std::optional<std::string> path;
  int attempts = 0;
  std::optional<std::string> sourceUrl;
  std::optional<std::string> matchedBy;
  std::optional<Json> candidates;  ///< list of Candidate records
  std::optional<std::string> error;
  std::optional<std::string> failureClass;
  std::optional<std::string> replaces;
  /// The file this item made in each format, by file extension ("mp3", "flac"…): a later
  /// download in a format overwrites that format's file. Items of older queue files have only
  /// `path`, which counts as the file of its extension when the item is done.
  std::map<std::string, std::string> files;
};

/// The lower-case extension of a file's name, without the dot ("" when it has none).
std::string fileExtension(std::string_view path);

void to_json(Json& j, const Batch& b);
void from_json(const Json& j, Batch& b);
/// Absent members are left out of the file.
void to_json(Json& j, const QueueItem& i);
/// Lenient: members of the wrong type read as absent; a missing key or batch id throws.
void from_json(const Json& j, QueueItem& i);

}  // namespace kelvora::queue
