// The player: the play list, the one audio element, the choice of where each song's audio comes
// from (a file on disk, a fetch by the play cache, the catalogue's 30-second preview), and its
// state for the front ends and the system's media controls. One per run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "catalogue/track.h"
#include "foundation/scheduler.h"
#include "playback/audio_output.h"

namespace kelvora::playback {

/// One song of the play list, built by the front end from a Track or a queue item.
struct PlayerEntry {
  std::string id;       ///< the track id
  std::string title;
  std::string artists;  ///< already joined with ", "
  std::optional<std::string> cover;
  std::optional<std::string> path;  ///< a downloaded file of this song, when known
  std::optional<catalogue::Track> track;
  bool operator==(const PlayerEntry&) const = default;
};
void to_json(Json& j, const PlayerEntry& e);
/// `id` must be a string; `title` and `artists` default to ""; other members may be absent.
void from_json(const Json& j, PlayerEntry& e);

/// A copy of everything the player publishes.
struct PlayerState {
  std::vector<PlayerEntry> queue;
  int index = -1;
  bool playing = false;
  double time = 0;      ///< seconds, as last published
  double duration = 0;  ///< seconds; 0 until the element knows it
  double volume = 0.9;
  bool muted = false;
  std::optional<std::string> error;
  bool loading = false;
  bool preview = false;
  bool held = false;
  /// Stopped (by the system's media controls): paused at the song's start until it plays again.
  bool stopped = false;
  uint64_t loads = 0;
  uint64_t version = 0;

  const PlayerEntry* current() const {
    return index >= 0 && index < static_cast<int>(queue.size()) ? &queue[index] : nullptr;
  }
};
/// The state as front ends receive it: every field, `current` (the entry or null) and `count`
/// (the play list's length); the list itself only when `withQueue`.
Json playerStateJson(const PlayerState& s, bool withQueue);

/// Where a fetch for playback ended: the file, or the failure's text.
struct FetchOutcome {
  std::optional<std::string> path;
  std::string error;
};

inline constexpr std::chrono::milliseconds kTimeInterval{250};
inline constexpr std::chrono::milliseconds kPreviewWait{8000};
inline constexpr double kRestartAfter = 3.0;  ///< seconds beyond which "previous" restarts the song
inline constexpr double kInitialVolume = 0.9;
inline constexpr const char* kFileFailed = "This file could not be played.";
inline constexpr const char* kSongFailed = "This song could not be played.";

class Player {
 public:
  /// The player's outside services. Asynchronous ones complete through their callback, at once
  /// or later from any thread; a callback is called exactly once.
  struct Services {
    /// The play cache's fetch of the Track's audio. Absent where nothing may be fetched.
    std::function<void(const catalogue::Track&, std::function<void(FetchOutcome)>)> fetchForPlay;
    /// The play cache's preview address of the Track, or none; never fails.
    std::function<void(const catalogue::Track&, std::function<void(std::optional<std::string>)>)> previewUrl;
    /// Cancels every play fetch in flight for a track not in the set.
    std::function<void(const std::set<std::string>&)> cancelOtherFetches;
    /// The library's file for a track id, if it has one.
    std::function<std::optional<std::string>(const std::string&)> libraryFile;
    /// Whether a file exists at the path.
    std::function<bool(const std::string&)> exists;
  };

  /// Without an audio element every operation does nothing.
  Player(std::unique_ptr<AudioOutput> audio, foundation::Scheduler& scheduler, Services services);
  ~Player();
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  bool hasAudio() const { return audio_ != nullptr; }
  /// The system's media controls, told about every load; null to stop.
  void setMediaControls(std::shared_ptr<MediaControls> controls);

  std::function<void()> subscribe(std::function<void()> listener);
  uint64_t getVersion() const;
  PlayerState state() const;

  /// Makes `entries` the play list and loads the one at `start`; false (nothing changes)
  /// without an element or when there is no entry at `start`.
  bool play(std::vector<PlayerEntry> entries, int start);
  /// true = play, false = pause, none = flip. While loading it only decides whether the song
  /// starts when its source arrives.
  void toggle(std::optional<bool> wish = std::nullopt);
  /// The next entry; at the last one only an ended song stops (time back to 0).
  void next(bool ended = false);
  /// Restarts the song past 3 s or on the first entry; else the entry before.
  void prev();
  /// Clamped to 0..duration (to 0.. while the duration is unknown).
  void seek(double seconds);
  /// Pauses (a song still loading will not start) and goes back to the song's start; the state
  /// says `stopped` until it plays again.
  void stop();
  void setVolume(double volume);
  void toggleMute();

  /// Where the entry's audio comes from: its file, the library's file, its direct address, or
  /// a fetch. `done` gets the source or none.
  void sourceFor(const PlayerEntry& entry, std::function<void(FetchOutcome)> done);
  /// The entry's audio fetched by the play cache.
  void fileFor(const PlayerEntry& entry, std::function<void(FetchOutcome)> done);

 private:
  struct Wait;
  struct Life;
  void load(int position);
  void arrived(const std::shared_ptr<Wait>& w, FetchOutcome outcome);
  void waitEnded(const std::shared_ptr<Wait>& w);
  void askPreview(const std::shared_ptr<Wait>& w, bool byTimer);
  void previewAnswered(const std::shared_ptr<Wait>& w, bool byTimer, std::optional<std::string> url);
  // Sets the chosen source (or the failure); called with the lock held; true when the next
  // entry should be fetched ahead.
  bool applyLocked(Wait& w, const std::optional<std::string>& source, bool preview);
  void prefetchNext(int after);
  void onAudioEvent(AudioEvent e);
  void seekLocked(double seconds);
  void notify();
  // Runs `f` only while the player lives (for callbacks from other threads).
  template <class F>
  auto guarded(F f) const;

  std::unique_ptr<AudioOutput> audio_;
  foundation::Scheduler& scheduler_;
  Services services_;
  mutable std::mutex mutex_;
  PlayerState s_;
  std::optional<foundation::Scheduler::Clock::time_point> lastTick_;
  std::shared_ptr<Wait> wait_;
  std::shared_ptr<MediaControls> media_;
  std::mutex listenersMutex_;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> listeners_;
  uint64_t nextListener_ = 1;
  std::shared_ptr<Life> life_;
};

}  // namespace kelvora::playback
