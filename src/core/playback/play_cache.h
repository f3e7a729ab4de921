// Audio of songs that are not downloaded, fetched for playback into the play directory, one
// fetch per track at a time, remembered for the rest of the run; and previews.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "catalogue/track.h"
#include "host/cancel.h"
#include "host/json.h"
#include "queue/services.h"

namespace kelvora::playback {

using PlayedFile = queue::PlayedFile;

/// A failed play fetch; the message is the matcher's or the engine's text.
class PlayFetchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PlayCache {
 public:
  struct Services {
    /// The matcher; answers not ok with a message when there is no source.
    std::function<queue::SourceAnswer(const catalogue::Track&, const host::CancelToken&)> findSource;
    /// The engine: fetches the address into the directory, answers the file.
    std::function<std::string(const std::string& url, const std::string& dir, const host::CancelToken&)> runEngine;
    /// Apple Music's preview address of an "apple:" track id, or none.
    std::function<std::optional<std::string>(const std::string& id)> applePreview;
    /// Spotify's embed entity of kind "track" for a track id.
    std::function<Json(const std::string& id)> spotifyTrackEntity;
  };

  /// `tempDir` is the host's temporary directory; the play directory is its "play". The cache
  /// holds the play directory's lock (`play.lock` beside it) shared for its lifetime, so another
  /// Kelvora process never empties the directory under it.
  PlayCache(std::string tempDir, Services services);
  ~PlayCache();
  PlayCache(const PlayCache&) = delete;
  PlayCache& operator=(const PlayCache&) = delete;

  const std::string& playDir() const { return playDir_; }

  /// The played file of the track, fetching it first when needed. Callers asking for a track
  /// whose fetch is under way share it. Throws PlayFetchError or the engine's DownloadError.
  /// `stop` (a front end's job) cancels the fetch of this track, as `cancelOtherFetches` would.
  PlayedFile fetchForPlay(const catalogue::Track& track, const host::CancelToken& stop = host::CancelToken::none());
  /// The played file of a track when its file still exists.
  std::optional<PlayedFile> playedFile(const std::string& trackId) const;
  /// Cancels every fetch under way for a track not in `keep`.
  void cancelOtherFetches(const std::set<std::string>& keep);
  /// A short preview address, or none; never throws. The track's own preview first, then
  /// Apple Music's for an "apple:" id, else the one of Spotify's embed entity.
  std::optional<std::string> previewUrl(const catalogue::Track& track) const;
  /// Removes the play directory, unless another Kelvora process uses it (holds its lock);
  /// answers whether it was removed. Other failures are ignored.
  bool clearPlayCache();

 private:
  std::string playDir_;
  std::string lockPath_;
  int lockFd_ = -1;
  Services services_;
  mutable std::mutex mutex_;
  std::map<std::string, PlayedFile> played_;
  struct InFlight {
    std::shared_future<PlayedFile> result;
    host::CancelToken cancel;
  };
  std::map<std::string, InFlight> inFlight_;
};

}  // namespace kelvora::playback
