// Following collections: playlists, albums, artists (their whole discography, one sub-folder
// per release) and podcast shows whose new songs and episodes arrive in their folders by
// themselves.
//
// A check reads the whole collection, compares it with the folder's record
// (.kelvora-sync.json, as `kelvora sync` keeps it) and queues only what is new (never a song
// the folder has, nor one downloaded before whose file the person deleted), as a batch of its
// own ("3 new songs from Summer Mix") straight into the folder, numbered by the track's place
// in the collection as the first download numbered them. It then waits for those downloads,
// records the files they made, and (only when the follow asks for it) moves the files of
// tracks no longer listed to the trash, with the safety rules of sync_steps.h, never when the
// list could not be read in full or lists nothing. The first check of a follow brings
// the folder in step; for a podcast show it takes only the newest episode, and later checks
// only the episodes that were not there when it was followed (all of them with
// `allEpisodes`). A check that fails is recorded with its reason and runs again at the next
// interval. Checks of one collection never run twice at once: a second request joins the first,
// and a check in another process (checks/<key>.lock in the data directory) goes first.
//
// Threads: every public operation may be called from any thread. Each check runs on a thread
// of its own and blocks (catalogue requests, waiting for its downloads); at most
// kFollowReadsAtOnce checks read their collections at the same time. Events (on `events`, from
// the checks' threads):
//   "follows"       {"follows": [Follow + "checking": bool], "problem": text|null}, on every change
//   "follow-check"  {"key", "title", "state": "started"|"found"|"failed"|"done", and for "found"
//                    "n", "batchId", "first" (the follow's first check), "text" ("3 new songs
//                    from Summer Mix"); for "failed" "error"; for "done" "found", "failed",
//                    "moved"}
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/collection_listing.h"
#include "app/follows.h"
#include "app/sync_steps.h"
#include "foundation/command_table.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "host/cancel.h"
#include "queue/download_queue.h"

namespace kelvora::app {

/// Settings member: hours between automatic checks, 0 (off), 1, 6 or 24.
inline constexpr const char* kFollowHoursSetting = "followCheckHours";
inline constexpr int kDefaultFollowHours = 6;
/// The first automatic check after start.
inline constexpr std::chrono::minutes kFirstFollowCheck{1};
/// Checks that read their collections at the same time.
inline constexpr int kFollowReadsAtOnce = 2;
/// Batch sources of a follow's checks begin with this, the key and ":".
inline constexpr const char* kFollowSourcePrefix = "follow:";

/// The interval setting of a settings record (the default when missing or not one of 0, 1, 6, 24).
int followCheckHours(const Json& settings);
bool isFollowCheckHours(const Json& value);

/// What the person asks for when following.
struct FollowRequest {
  std::string link;
  std::optional<std::string> folder;  ///< absolute; default: a folder of the download folder
  std::optional<std::string> format;  ///< default: the setting
  std::optional<bool> prune;          ///< default off (an existing follow keeps its choice)
  std::optional<bool> allEpisodes;    ///< default off (an existing follow keeps its choice)
};

/// What one check did.
struct CheckResult {
  std::string key;
  std::string title;
  std::optional<std::string> error;  ///< the check itself failed
  bool stopped = false;              ///< the service closed before the check ended
  int found = 0;                     ///< queued now
  int done = 0;                      ///< of what it waited for, downloaded
  int failed = 0;                    ///< of what it waited for, not downloaded
  int kept = 0;                      ///< listed and already in the folder
  int unlisted = 0;                  ///< recorded but no longer listed
  int moved = 0;                     ///< of those, tracks whose files went to the trash
  std::optional<std::string> batchId;
  std::vector<std::string> notes;  ///< things the person should hear about (files left in place …)
};

/// "{n} new songs from {title}" and its forms for one song and for episodes.
std::string foundText(const std::string& kind, int n, const std::string& title);

/// A podcast episode's identity that stays when the feed gains episodes: "pod:" + show id + ":"
/// + 16 hex digits of the FNV-1a hash of its audio address.
std::string stableEpisodeId(const std::string& showId, const std::string& audioUrl);

class FollowService {
 public:
  struct Services {
    /// The whole listing of a link (listCollection by default).
    std::function<Listing(const std::string& link, const host::CancelToken& cancel)> list;
    /// What a link is, without its whole listing (catalogue::resolveInput by default).
    std::function<catalogue::Collection(const std::string& link)> resolve;
    /// Makes the download engine ready before songs are queued; raises when it cannot.
    std::function<void()> prepareEngine;
    /// The desktop's trash; none: pruning leaves every file in place.
    MoveToTrash trash;
    /// Milliseconds since the epoch; the wall clock by default.
    std::function<int64_t()> now;
  };
  struct Options {
    std::string dataDir;
    foundation::Settings* settings = nullptr;
    queue::DownloadQueue* queue = nullptr;
    foundation::Scheduler* scheduler = nullptr;
    foundation::Events* events = nullptr;  ///< may be none
    Services services;
  };

  explicit FollowService(Options options);
  /// Stops the automatic checks, cancels the checks under way and waits for them.
  ~FollowService();
  FollowService(const FollowService&) = delete;
  FollowService& operator=(const FollowService&) = delete;

  /// The follows as stored, in the order they were followed.
  std::vector<Follow> list();
  /// The follows with "checking" and the last problem with the file, as the "follows" event.
  Json listJson();
  /// The last report of a follows file that could not be read, if any.
  std::optional<std::string> problem() const;
  /// The follow of a key, or of a link that names the same collection as its stored link.
  std::optional<Follow> find(const std::string& keyOrLink);

  /// Resolves the link and follows it (a link already followed keeps its folder; format,
  /// prune and allEpisodes change when given), then starts a check of it. Raises
  /// NotFollowableError, the catalogue's failures, and std::invalid_argument when the folder is
  /// another collection's.
  Follow follow(const FollowRequest& request);
  /// Stops following; the files and the folder's record stay. False when it was not followed.
  bool unfollow(const std::string& keyOrLink);

  /// Starts a check of one follow, or joins the one under way. A key that is not followed
  /// gives a result with an error at once.
  std::shared_future<CheckResult> check(const std::string& key);
  /// check() of every follow.
  std::vector<std::shared_future<CheckResult>> checkAll();
  /// Blocks until no check is under way.
  void waitIdle();

  /// Starts the automatic checks: the first kFirstFollowCheck after this call, then every
  /// interval of the setting (none while it is off); a change of the setting takes effect at
  /// once, counted from the last automatic check.
  void startSchedule();

 private:
  struct Running {
    std::shared_future<CheckResult> result;
    host::CancelToken cancel;
  };
  CheckResult runCheck(const std::string& key, const host::CancelToken& cancel);
  CheckResult checkFollow(Follow follow, const host::CancelToken& cancel);
  /// Keeps and announces (the `notice` event) a follows file that had to be set aside.
  void reportProblem(const std::optional<std::string>& problem);
  void emitList();
  void emitCheck(Json payload);
  void reapThreads();
  void reschedule();
  void onTimer();
  std::vector<Follow> readStore();
  int64_t now() const;

  Options opt_;
  FollowStore store_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, Running> running_;
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads_;
  std::optional<std::string> problem_;
  std::atomic<uint64_t> batches_{0};  // batches made by this service's checks
  bool closing_ = false;
  // Reading collections, a few at a time.
  std::mutex readsMutex_;
  std::condition_variable readsFree_;
  int reads_ = 0;
  // Automatic checks.
  bool scheduled_ = false;
  std::optional<foundation::Scheduler::TimerId> timer_;
  foundation::Scheduler::Clock::time_point startedAt_{};
  std::optional<foundation::Scheduler::Clock::time_point> lastAutomatic_;
  std::function<void()> settingsOff_;
  foundation::TaskLife life_;
};

}  // namespace kelvora::app
