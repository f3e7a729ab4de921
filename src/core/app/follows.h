// The collections a person follows (playlists, albums, artists, podcast shows), kept in
// "follows.json" in the data directory:
//
//   {"follows": [{"key": "playlist:…", "link": "https://open.spotify.com/playlist/…",
//                 "kind": "playlist", "title": "Summer Mix", "cover": "https://…" | null,
//                 "folder": "/home/me/Music/Kelvora/Summer Mix", "format": "mp3",
//                 "prune": false, "allEpisodes": false, "followedAt": 1714000000000,
//                 "firstReadAt": 1714000000400 | null,
//                 "lastCheck": {"at": …, "found": 3, "failed": 0, "moved": 0,
//                               "error": null, "batchId": "…" | null} | null,
//                 "backCatalogue": [{"id": "pod:…", "title": "…", "date": "2024-04-02" | null}]}]}
//
// One follow per collection (its key). `backCatalogue` is kept for podcast shows only: the
// episodes that were there when the show was followed and that their date alone would not tell
// apart from later ones. Every change is a read-modify-write of the whole file under a lock
// (the window and `kelvora follow --check` may run at once), written atomically. A file that
// cannot be read is moved aside, never overwritten, and the problem is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/json.h"

namespace kelvora::app {

inline constexpr const char* kFollowsFileName = "follows.json";
/// A follows file larger than this is not read (it is set aside as damaged).
inline constexpr uint64_t kFollowsFileLimit = 16u << 20;

/// What the last check of a follow found.
struct FollowCheck {
  int64_t at = 0;                      ///< when it ended, ms since the epoch
  int found = 0;                       ///< new tracks or episodes it queued
  int failed = 0;                      ///< of those and of earlier ones it waited for, how many did not download
  int moved = 0;                       ///< tracks no longer listed whose files went to the trash
  std::optional<std::string> error;    ///< why the check itself failed
  std::optional<std::string> batchId;  ///< the batch of what it queued
};

/// An episode of a followed show that was there before the show was followed.
struct KnownEpisode {
  std::string id;
  std::string title;
  std::optional<std::string> date;  ///< YYYY-MM-DD
};

struct Follow {
  std::string key;   ///< the collection's key; one follow per collection
  std::string link;  ///< as first given
  std::string kind;  ///< "playlist", "album", "artist" or "podcast"
  std::string title;
  std::optional<std::string> cover;
  std::string folder;        ///< absolute
  std::string format;        ///< of new downloads
  bool prune = false;        ///< files of tracks no longer listed go to the trash
  bool allEpisodes = false;  ///< podcasts: every episode, not only those published since following
  int64_t followedAt = 0;
  /// When a check first read the whole collection (its first check then brought the folder in
  /// step); none until then.
  std::optional<int64_t> firstReadAt;
  std::optional<FollowCheck> lastCheck;
  std::vector<KnownEpisode> backCatalogue;
};

void to_json(Json& j, const FollowCheck& c);
void from_json(const Json& j, FollowCheck& c);
void to_json(Json& j, const KnownEpisode& e);
void from_json(const Json& j, KnownEpisode& e);
void to_json(Json& j, const Follow& f);
/// Strict: a missing member of the wrong type, an unknown kind or format, or a folder that is
/// not absolute throws std::invalid_argument.
void from_json(const Json& j, Follow& f);

/// The follows file of a data directory.
class FollowStore {
 public:
  explicit FollowStore(std::string dataDir);

  const std::string& path() const { return path_; }

  struct Loaded {
    std::vector<Follow> follows;
    /// The file could not be read as it was: what was wrong and where it was kept.
    std::optional<std::string> problem;
  };
  /// The follows. A damaged file is moved aside ("follows.damaged-<time>.json", beside it), the
  /// entries that could be read are written back, and the problem is answered.
  Loaded read() const;
  /// Reads, lets `change` alter the list, and writes it when `change` answers true. Answers the
  /// list as it is now. Throws host::HostError when the file cannot be written (nothing changes
  /// then).
  Loaded update(const std::function<bool(std::vector<Follow>&)>& change) const;

 private:
  Loaded readLocked() const;
  void writeLocked(const std::vector<Follow>& follows) const;
  std::string dataDir_;
  std::string path_;
};

}  // namespace kelvora::app
