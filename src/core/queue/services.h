// What one item's pipeline needs from the other subsystems. The application wires the real
// catalogue, matcher, engine, lyrics and encoder; tests plug in their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "catalogue/track.h"
#include "host/cancel.h"
#include "host/json.h"

namespace kelvora::queue {

/// A file fetched for playback, reused by a download of the same track.
struct PlayedFile {
  std::string path;
  std::string sourceUrl;
};

/// The matcher's answer for one track.
struct SourceAnswer {
  bool ok = false;
  std::string url;
  std::string matchedBy;
  std::string message;       ///< when not ok
  std::string failureClass;  ///< "no_match" or "search_failed" when not ok
  Json candidates = Json::array();
};

struct FoundLyrics {
  std::optional<std::string> plain;
  std::optional<std::string> synced;
};

/// An encoded file staged in the item's work directory, waiting to be moved into place.
struct EncodedFile {
  std::string path;
  std::string ext;  ///< without the dot
};

using EngineProgress = std::function<void(double percent, const std::optional<std::string>& speed)>;
using DownloadProgress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

class ItemServices {
 public:
  virtual ~ItemServices() = default;
  /// Completes the metadata; answers the track unchanged when it cannot add anything. Never throws.
  virtual catalogue::Track enrich(const catalogue::Track& track) = 0;
  virtual std::optional<PlayedFile> playedFile(const std::string& trackId) = 0;
  /// Throws host::CancelledError when cancelled.
  virtual SourceAnswer findSource(const catalogue::Track& track, const host::CancelToken& signal) = 0;
  /// Fetches the recording into `workDir`; answers the file. Throws engine::DownloadError.
  virtual std::string runEngine(const std::string& url, const std::string& workDir, const EngineProgress& onProgress,
                                const host::CancelToken& signal) = 0;
  /// Never throws; none found is empty.
  virtual FoundLyrics lookupLyrics(const catalogue::Track& track, const host::CancelToken& signal) = 0;
  /// The cover's bytes, or none on any failure.
  virtual std::optional<std::string> fetchCover(const std::string& url) = 0;
  /// Decodes and encodes with tags into a file of `workDir`, as it goes, so memory stays
  /// flat whatever the recording's length. Throws with the reason as message.
  virtual EncodedFile encode(const std::string& sourcePath, const catalogue::Track& track,
                             const std::optional<std::string>& coverBytes, const std::optional<std::string>& lyrics,
                             const std::string& format, const std::string& workDir) = 0;
  virtual std::string formatLrc(const catalogue::Track& track, const std::string& synced) = 0;
  /// Verified download into `dest`. Throws host::HostError ("cancelled" when cancelled).
  virtual uint64_t download(const std::string& url, const std::string& dest, const DownloadProgress& onProgress,
                            const host::CancelToken& signal) = 0;
};

}  // namespace kelvora::queue
