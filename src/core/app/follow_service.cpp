/*
 * Keeps followed collections in step with their folders. Each check has its own thread: it reads
 * the listing, compares it with the folder's record, queues what is new, saves the record as
 * downloads end and may then trash what is no longer listed. A lock file keeps processes apart.
 * `mutex_` guards the running checks, their threads and the timer, while `readsMutex_` guards the
 * count of readings under way. One timer, set anew after it fires, starts the automatic checks.
 */
#include "app/follow_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "app/strings.h"
#include "catalogue/links.h"
#include "catalogue/resolve.h"
#include "foundation/paths.h"
#include "host/errors.h"
#include "host/files.h"

namespace kelvora::app {

namespace {

namespace fs = std::filesystem;
using catalogue::Track;

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<std::string> coverOf(const catalogue::Collection& c) {
  if (c.kind == "artist" && c.avatar) return c.avatar;
  return c.image;
}

// The folder's record as a check keeps it: the entries by track id, written in the listing's
// order, then the entries of tracks no longer listed.
class RecordBook {
 public:
  // `order_` holds the places and `known_` the contents. A listing of B, A over a record of A, C
  // gives the order B, A, C; B has no entry yet, so save passes over it until put supplies one.
  RecordBook(std::string folder, SyncRecord base, const std::vector<Track>& listed)
      : folder_(std::move(folder)), base_(std::move(base)) {
    for (auto& t : base_.tracks) known_[t.id] = t;
    std::set<std::string> seen;
    for (const auto& t : listed)
      if (seen.insert(t.id).second) order_.push_back(t.id);
    for (const auto& t : base_.tracks)
      if (!seen.count(t.id)) order_.push_back(t.id);
  }

  void put(const SyncedTrack& t) {
    // An id that already has a place keeps it; a new one goes to the end. drop leaves the place in
    // `order_`, so an entry put back later returns to it.
    if (!known_.count(t.id) && std::find(order_.begin(), order_.end(), t.id) == order_.end()) order_.push_back(t.id);
    known_[t.id] = t;
  }
  void drop(const std::string& id) { known_.erase(id); }

  /// Writes it atomically; throws host::HostError.
  void save() const {
    // Link, key and title come from the base, and the tracks are rebuilt. Entries without files
    // are left out, as they name no audio a later check could look for.
    SyncRecord r = base_;
    r.tracks.clear();
    for (const auto& id : order_)
      if (auto it = known_.find(id); it != known_.end() && !it->second.files.empty()) r.tracks.push_back(it->second);
    saveSyncRecord(folder_, r);
  }

 private:
  std::string folder_;
  SyncRecord base_;
  std::map<std::string, SyncedTrack> known_;
  std::vector<std::string> order_;
};

// The spot among the listed episodes of the newest one: the latest date (undated ones count
// as oldest), the first listed on a tie.
size_t newestEpisode(const std::vector<Track>& episodes) {
  // An empty list also gives 0, so the caller has to rule that out. Dates are compared as text,
  // which follows the calendar for year-first forms: "2024-10-02" comes after "2024-09-30".
  size_t best = 0;
  for (size_t i = 1; i < episodes.size(); ++i)
    if (episodes[i].date.value_or("") > episodes[best].date.value_or("")) best = i;
  return best;
}

std::string lowerAscii(std::string s) {
  // Changes A to Z only, whatever the locale, and leaves the bytes of other letters alone: "É Day"
  // becomes "É day".
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Holds "<data>/checks/<key>.lock" for a check: one check of a collection at a time across
// processes. Waits (a second at a time, until `cancel` fires) while another process holds it.
class CheckLock {
 public:
  CheckLock(const std::string& dataDir, const std::string& key, const host::CancelToken& cancel) {
    std::string name;
    // Everything but letters, digits and `-` becomes `_`, so the key "playlist:a/b" gives the one
    // file name "playlist_a_b.lock" without a directory in it.
    for (char c : key) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
    const std::string dir = foundation::join({dataDir, "checks"});
    host::makeDir(dir);
    const std::string path = foundation::join({dir, name + ".lock"});
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) host::throwOsError(errno);
    // LOCK_NB returns at once, which lets the loop look at `cancel` between tries. The system
    // gives the lock up when the process ends, even by a crash, so a lock file left on disk does
    // not block the next check.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        // close may overwrite errno, so the value is kept first. The descriptor is closed here and
        // on cancellation because the destructor does not run when the constructor throws.
        int err = errno;
        ::close(fd_);
        host::throwOsError(err);
      }
      if (cancel.waitFor(std::chrono::seconds(1))) {
        ::close(fd_);
        throw host::CancelledError();
      }
    }
  }
  ~CheckLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  CheckLock(const CheckLock&) = delete;
  CheckLock& operator=(const CheckLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

int followCheckHours(const Json& settings) {
  auto it = settings.find(kFollowHoursSetting);
  // A missing or unaccepted value, such as 5, gives the default. 0 is accepted and makes
  // reschedule set no timer.
  if (it != settings.end() && isFollowCheckHours(*it)) return it->get<int>();
  return kDefaultFollowHours;
}

bool isFollowCheckHours(const Json& v) {
  // Texts and fractions are refused: 6 passes, while "6" and 6.0 do not.
  if (!v.is_number_integer()) return false;
  int64_t h = v.get<int64_t>();
  return h == 0 || h == 1 || h == 6 || h == 24;
}

std::string foundText(const std::string& kind, int n, const std::string& title) {
  const bool episodes = kind == "podcast";
  const char* key =
      episodes ? (n == 1 ? "followNewEpisode" : "followNewEpisodes") : (n == 1 ? "followNewSong" : "followNewSongs");
  return formatMessage(key, {{"n", std::to_string(n)}, {"title", title}});
}

std::string stableEpisodeId(const std::string& showId, const std::string& audioUrl) {
  // Folds the address into 64 bits byte by byte, with the product wrapping round, so one address
  // gives the same id on each run. The ids are stored in folder records and back catalogues; with
  // other constants, known episodes could be matched by title only.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : audioUrl) {
    h ^= c;
    h *= 1099511628211ull;
  }
  // Sixteen digits and the terminating zero. The padding keeps the last part of the id at one
  // length.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "pod:" + showId + ":" + hex;
}

FollowService::FollowService(Options options) : opt_(std::move(options)), store_(opt_.dataDir) {
  // Only functions left empty get a default. `prepareEngine` gets none and may stay empty;
  // checkFollow tests it before the call.
  if (!opt_.services.list)
    opt_.services.list = [](const std::string& link, const host::CancelToken& cancel) {
      return listCollection(link, cancel);
    };
  if (!opt_.services.resolve)
    opt_.services.resolve = [](const std::string& link) { return catalogue::resolveInput(link); };
  if (!opt_.services.now) opt_.services.now = wallClockMs;
}

FollowService::~FollowService() {
  // Set by startSchedule alone, so a service without a schedule has nothing to take off.
  if (settingsOff_) settingsOff_();
  life_.close();
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> threads;
  {
    std::lock_guard lock(mutex_);
    // From here on check starts no thread and reschedule sets no timer, so the threads swapped out
    // below are the last ones. Cancelling them ends their waits for downloads, a reading slot or
    // the lock file.
    closing_ = true;
    if (timer_) opt_.scheduler->cancel(*timer_);
    for (auto& [key, r] : running_) r.cancel.cancel();
    threads.swap(threads_);
  }
  readsFree_.notify_all();
  // Done without `mutex_`: each thread still locks it to leave `running_` and to mark its end, so
  // joining under the lock would hang.
  threads.clear();  // joins
}

int64_t FollowService::now() const { return opt_.services.now(); }

void FollowService::reportProblem(const std::optional<std::string>& problem) {
  // Returning early leaves an earlier problem standing, and problem() and listJson go on telling
  // it.
  if (!problem) return;
  {
    std::lock_guard lock(mutex_);
    problem_ = problem;
  }
  // Emitted after the lock is released, so a listener may call listJson or problem() in turn.
  if (opt_.events) opt_.events->emit("notice", Json{{"text", text("followDamaged")}, {"detail", *problem}});
}

std::vector<Follow> FollowService::readStore() {
  auto loaded = store_.read();
  reportProblem(loaded.problem);
  return loaded.follows;
}

std::vector<Follow> FollowService::list() { return readStore(); }

std::optional<std::string> FollowService::problem() const {
  std::lock_guard lock(mutex_);
  return problem_;
}

Json FollowService::listJson() {
  // Read before the lock below is taken, because reportProblem locks `mutex_` itself.
  auto follows = readStore();
  Json list = Json::array();
  std::lock_guard lock(mutex_);
  for (const auto& f : follows) {
    Json j = f;
    j.erase("backCatalogue");  // the page has no use for it
    j["checking"] = running_.count(f.key) > 0;
    list.push_back(std::move(j));
  }
  return Json{{"follows", list}, {"problem", problem_ ? Json(*problem_) : Json(nullptr)}};
}

void FollowService::emitList() {
  if (opt_.events) opt_.events->emit("follows", listJson());
}

void FollowService::emitCheck(Json payload) {
  if (opt_.events) opt_.events->emit("follow-check", payload);
}

std::optional<Follow> FollowService::find(const std::string& keyOrLink) {
  auto follows = readStore();
  for (const auto& f : follows)
    if (f.key == keyOrLink || f.link == keyOrLink) return f;
  // The same Spotify item written another way (a web link, a URI, with or without "?si=").
  if (auto given = catalogue::parseSpotifyLink(keyOrLink)) {
    for (const auto& f : follows) {
      // A key is compared as kind and id: a parsed album link with id "x1" matches "album:x1". The
      // stored link is parsed as well, for a follow whose key has another form.
      if (f.key == given->kind + ":" + given->id) return f;
      if (auto stored = catalogue::parseSpotifyLink(f.link); stored && *stored == *given) return f;
    }
  }
  return std::nullopt;
}

Follow FollowService::follow(const FollowRequest& request) {
  // Resolved before the store is touched, so a link that cannot be read changes nothing. The
  // collection's key, not the spelling of the link, then decides whether it is followed already.
  catalogue::Collection c = opt_.services.resolve(request.link);
  if (!isFollowableKind(c.kind)) throw NotFollowableError();
  Json settings = opt_.settings->load();
  std::string folder;
  if (request.folder) {
    // Makes spellings of one folder comparable: "/m/a/../b/" becomes "/m/b/" and then "/m/b". The
    // root keeps its slash.
    folder = fs::path(*request.folder).lexically_normal().string();
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (folder.empty() || folder.front() != '/') throw std::invalid_argument("The folder must be an absolute path.");
  }
  const std::optional<std::string> format =
      request.format ? request.format : std::optional(foundation::Settings::format(settings));
  if (!foundation::Settings::isFormat(*format))
    throw std::invalid_argument("The format must be mp3, m4a, flac or wav.");

  Follow result;
  auto loaded = store_.update([&](std::vector<Follow>& follows) {
    auto same = std::find_if(follows.begin(), follows.end(), [&](const Follow& f) { return f.key == c.key; });
    // Following again changes just the options that were given: a call with only `prune` keeps the
    // format, the back catalogue and the time of following. Another folder is refused, since the
    // files and their record are in the old one.
    if (same != follows.end()) {
      if (!folder.empty() && folder != same->folder)
        throw std::invalid_argument(
            formatMessage("followElsewhereFolder", {{"title", same->title}, {"folder", same->folder}}));
      if (request.format) same->format = *request.format;
      if (request.prune) same->prune = *request.prune;
      if (request.allEpisodes) same->allEpisodes = *request.allEpisodes;
      result = *same;
      return true;
    }
    Follow f;
    f.key = c.key;
    f.link = request.link;
    f.kind = c.kind;
    f.title = c.title;
    f.cover = coverOf(c);
    f.folder =
        !folder.empty()
            ? folder
            : foundation::join({foundation::Settings::downloadDir(settings), opt_.queue->folderName(c.key, c.title)});
    f.format = *format;
    f.prune = request.prune.value_or(false);
    f.allEpisodes = request.allEpisodes.value_or(false);
    f.followedAt = now();
    for (const auto& other : follows)
      if (other.folder == f.folder)
        throw std::invalid_argument(formatMessage("followFolderTaken", {{"folder", f.folder}, {"title", other.title}}));
    // The folder may hold the record of a collection that is not in the store; one record
    // describes one collection, so its key has to match. An unreadable record does not stop the
    // follow, and checkFollow makes it anew.
    auto record = loadSyncRecord(f.folder);
    if (record.record && record.record->key != f.key)
      throw std::invalid_argument(
          formatMessage("followFolderTaken", {{"folder", f.folder}, {"title", record.record->title}}));
    follows.push_back(f);
    result = f;
    return true;
  });
  reportProblem(loaded.problem);
  emitList();
  // The returned future can be dropped: it comes from a promise, so destroying it does not wait
  // for the check.
  check(result.key);
  return result;
}

bool FollowService::unfollow(const std::string& keyOrLink) {
  auto f = find(keyOrLink);
  if (!f) return false;
  bool removed = false;
  store_.update([&](std::vector<Follow>& follows) {
    // Looked up again by key, because the list may have changed since find. If the follow is gone
    // by then, the answer is false.
    auto it = std::find_if(follows.begin(), follows.end(), [&](const Follow& x) { return x.key == f->key; });
    if (it == follows.end()) return false;
    follows.erase(it);
    removed = true;
    return true;
  });
  // A check under way stops waiting for its downloads; the songs it queued still arrive (their
  // batch is the person's to cancel).
  {
    std::lock_guard lock(mutex_);
    if (auto r = running_.find(f->key); r != running_.end()) r->second.cancel.cancel();
  }
  emitList();
  return removed;
}

void FollowService::reapThreads() {
  // Called with mutex_ held: joins the threads of checks that ended.
  for (auto it = threads_.begin(); it != threads_.end();) {
    // A set flag means the thread needs `mutex_` no more, so joining it with the lock held cannot
    // deadlock.
    if (*it->first) {
      it->second.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

std::shared_future<CheckResult> FollowService::check(const std::string& key) {
  std::shared_future<CheckResult> future;
  {
    std::lock_guard lock(mutex_);
    // A second caller for the same key shares the future of the running check, which keeps it to
    // one check per key in this service.
    if (auto r = running_.find(key); r != running_.end()) return r->second.result;
    if (closing_) {
      // An already finished result, marked stopped, so that a caller waiting on the future does
      // not hang.
      std::promise<CheckResult> p;
      p.set_value(CheckResult{key, key, std::string("Kelvora is closing."), true});
      return p.get_future().share();
    }
    reapThreads();
    auto promise = std::make_shared<std::promise<CheckResult>>();
    future = promise->get_future().share();
    host::CancelToken cancel;
    // Entered before the thread starts and under the lock, so the thread's own erase cannot come
    // first.
    running_.emplace(key, Running{future, cancel});
    auto ended = std::make_shared<std::atomic<bool>>(false);
    threads_.emplace_back(ended, std::jthread([this, key, cancel, promise, ended] {
                            // The order of these steps matters. Leaving `running_` first lets
                            // emitList show `checking` as false and lets whoever waits on the
                            // promise start a new check at once. `ended` is set after the promise,
                            // when only the notification remains.
                            CheckResult result = runCheck(key, cancel);
                            {
                              std::lock_guard l(mutex_);
                              running_.erase(key);
                            }
                            emitList();
                            promise->set_value(std::move(result));
                            {
                              std::lock_guard l(mutex_);
                              *ended = true;
                            }
                            idle_.notify_all();
                          }));
  }
  return future;
}

std::vector<std::shared_future<CheckResult>> FollowService::checkAll() {
  std::vector<std::shared_future<CheckResult>> out;
  for (const auto& f : readStore()) out.push_back(check(f.key));
  return out;
}

void FollowService::waitIdle() {
  std::unique_lock lock(mutex_);
  // An empty `running_` is not enough: a thread leaves it before it fulfils its promise, so the
  // flags are asked too.
  idle_.wait(lock, [&] {
    return running_.empty() &&
           std::all_of(threads_.begin(), threads_.end(), [](const auto& t) { return t.first->load(); });
  });
}

CheckResult FollowService::runCheck(const std::string& key, const host::CancelToken& cancel) {
  std::optional<Follow> follow;
  try {
    for (auto& f : readStore())
      if (f.key == key) follow = std::move(f);
  } catch (const std::exception& e) {
    // Without a follow there is nothing to update in the store. This return and the next one give
    // the key as the title and send no "follow-check" event.
    return CheckResult{key, key, std::string(e.what())};
  }
  if (!follow) return CheckResult{key, key, text("followNotFollowed")};
  emitList();
  CheckResult r;
  // `r` is assigned only when checkFollow returns. After a throw it still has its initial counts,
  // whatever was done before, and the handlers fill in key, title and reason. Cancellation is
  // caught apart because it is not a failure.
  try {
    r = checkFollow(*follow, cancel);
  } catch (const host::CancelledError&) {
    r.key = key;
    r.title = follow->title;
    r.stopped = true;
  } catch (const catalogue::UnsupportedLinkError&) {
    r.key = key;
    r.title = follow->title;
    r.error = text("unsupported");
  } catch (const std::exception& e) {
    r.key = key;
    r.title = follow->title;
    r.error = *e.what() ? std::string(e.what()) : text("network");
  }
  // A stopped check leaves the stored `lastCheck` as it was and sends no closing event.
  if (r.stopped) return r;

  FollowCheck last{now(), r.found, r.failed, r.moved, r.error, r.batchId};
  try {
    // The follow may have been removed during the check; searching by key keeps this write from
    // bringing it back.
    store_.update([&](std::vector<Follow>& follows) {
      for (auto& f : follows)
        if (f.key == key) {
          f.lastCheck = last;
          return true;
        }
      return false;
    });
  } catch (const std::exception& e) {
    // The check's own error comes first; a failure to store the outcome is told only when there
    // was none.
    if (!r.error) r.error = e.what();
  }
  if (r.error) {
    emitCheck({{"key", key}, {"title", r.title}, {"state", "failed"}, {"error", *r.error}});
  } else {
    emitCheck({{"key", key},
               {"title", r.title},
               {"state", "done"},
               {"found", r.found},
               {"failed", r.failed},
               {"moved", r.moved}});
  }
  return r;
}

CheckResult FollowService::checkFollow(Follow f, const host::CancelToken& cancel) {
  CheckResult r;
  r.key = f.key;
  r.title = f.title;
  auto& q = *opt_.queue;
  emitCheck({{"key", f.key}, {"title", f.title}, {"state", "started"}});
  // Another Kelvora (the window, a timer's `kelvora follow --check`) checking the same
  // collection goes first; this check then finds its work done.
  CheckLock lock(opt_.dataDir, f.key, cancel);

  // Reading the collection, a few checks at a time.
  Listing listing;
  {
    {
      std::unique_lock lock(readsMutex_);
      auto wake = cancel.onCancel([this] {
        std::lock_guard l(readsMutex_);
        readsFree_.notify_all();
      });
      // Ends with a free slot or with cancellation. The cancelled case throws before `reads_` is
      // raised, so there is no slot to give back.
      readsFree_.wait(lock, [&] { return reads_ < kFollowReadsAtOnce || cancel.cancelled(); });
      cancel.throwIfCancelled();
      ++reads_;
    }
    // Gives the slot back when the block is left, also when reading the listing throws; otherwise
    // failed readings would use up the slots for good.
    struct Release {
      FollowService* self;
      ~Release() {
        {
          std::lock_guard l(self->readsMutex_);
          --self->reads_;
        }
        self->readsFree_.notify_one();
      }
    } release{this};
    listing = opt_.services.list(f.link, cancel);
  }
  cancel.throwIfCancelled();
  // The link may lead to another collection by now. Going on would measure this folder against a
  // foreign listing.
  if (listing.collection.key != f.key) throw std::runtime_error(text("followLinkMoved"));
  f.title = listing.collection.title;
  // A listing without a cover leaves the stored one in place.
  if (auto cover = coverOf(listing.collection)) f.cover = cover;
  r.title = f.title;

  host::makeDir(f.folder);
  auto loaded = loadSyncRecord(f.folder);
  if (loaded.problem) r.notes.push_back(*loaded.problem + "; it is made anew");
  if (loaded.record && loaded.record->key != f.key)
    throw std::invalid_argument(
        formatMessage("followFolderTaken", {{"folder", f.folder}, {"title", loaded.record->title}}));
  // Without a usable record the check starts from an empty one, and the first save below writes it
  // over whatever was there.
  SyncRecord base = loaded.record.value_or(SyncRecord{f.link, f.key, f.title, {}});
  base.title = f.title;

  std::vector<Track> listed = std::move(listing.tracks);
  std::vector<queue::Placement> placements = std::move(listing.placements);
  // Gives every listed track a placement, empty where the listing had none, so the lookup by
  // listing position stays in range.
  placements.resize(listed.size());
  // Taken before `firstReadAt` is set further down; the choice of tracks and the wording of the
  // batch depend on it.
  const bool first = !f.firstReadAt;

  // Which listed tracks the folder should hold: all of them, except for a podcast show, whose
  // back catalogue stays out.
  std::vector<size_t> wanted;
  if (f.kind == "podcast") {
    // "podcast:42" gives "42". A key without a colon is used whole, because npos + 1 is 0.
    const std::string showId = f.key.substr(f.key.find(':') + 1);
    for (auto& t : listed)
      if (t.direct) t.id = stableEpisodeId(showId, t.direct->url);
    // An episode whose address changed keeps the identity the folder's record gave it.
    std::set<std::string> listedIds;
    for (const auto& t : listed) listedIds.insert(t.id);
    std::map<std::string, std::string> recordedByTitle;  // of recorded episodes not listed by their id
    for (const auto& t : base.tracks)
      if (!listedIds.count(t.id)) recordedByTitle.emplace(t.title, t.id);
    std::set<std::string> recordedIds;
    for (const auto& t : base.tracks) recordedIds.insert(t.id);
    for (auto& t : listed)
      if (!recordedIds.count(t.id))
        if (auto it = recordedByTitle.find(t.title); it != recordedByTitle.end()) {
          // If "Pilot" is recorded as pod:42:aa and its new address hashes to pod:42:bb, it goes
          // on as pod:42:aa and is not downloaded again. Erasing the title lets one listed episode
          // at most take that id.
          t.id = it->second;
          recordedByTitle.erase(it);
        }
    if (f.allEpisodes) {
      for (size_t i = 0; i < listed.size(); ++i) wanted.push_back(i);
    } else if (first) {
      // Of episodes dated January, March and February, the second is wanted and the other two
      // become the back catalogue. An empty show leaves it empty, so whatever appears later counts
      // as new.
      f.backCatalogue.clear();
      if (!listed.empty()) {
        size_t newest = newestEpisode(listed);
        wanted.push_back(newest);
        for (size_t i = 0; i < listed.size(); ++i)
          if (i != newest) f.backCatalogue.push_back({listed[i].id, listed[i].title, listed[i].date});
      }
    } else {
      std::set<std::string> oldIds;
      std::set<std::pair<std::string, std::string>> oldTitles;  // (title, date) of the back catalogue
      for (const auto& e : f.backCatalogue) {
        oldIds.insert(e.id);
        oldTitles.emplace(lowerAscii(e.title), e.date.value_or(""));
      }
      for (size_t i = 0; i < listed.size(); ++i) {
        const Track& t = listed[i];
        // The id finds an old episode at an unchanged address, and title with date finds one whose
        // address changed. A new episode that reuses an old title passes because its date differs.
        if (oldIds.count(t.id) || oldTitles.count({lowerAscii(t.title), t.date.value_or("")})) continue;
        wanted.push_back(i);
      }
    }
  } else {
    for (size_t i = 0; i < listed.size(); ++i) wanted.push_back(i);
  }

  // The first reading is remembered at once: a show's back catalogue stays what it was when the
  // show was followed, even when this check stops before its downloads end.
  if (first) {
    f.firstReadAt = now();
    store_.update([&](std::vector<Follow>& follows) {
      for (auto& stored : follows)
        if (stored.key == f.key) {
          // Copies only what this check learned, so a format or prune option changed through
          // follow() in the meantime is not overwritten.
          stored.firstReadAt = f.firstReadAt;
          stored.backCatalogue = f.backCatalogue;
          stored.title = f.title;
          stored.cover = f.cover;
          return true;
        }
      return false;
    });
  } else {
    store_.update([&](std::vector<Follow>& follows) {
      for (auto& stored : follows)
        if (stored.key == f.key && (stored.title != f.title || stored.cover != f.cover)) {
          stored.title = f.title;
          stored.cover = f.cover;
          return true;
        }
      return false;
    });
  }

  std::vector<Track> wantedTracks;
  // `plan.fetch` counts positions in `wantedTracks`, and `wanted` leads from there to the listing.
  // With `wanted` {1, 3}, a fetch position of 1 means listed[3] and placements[3].
  for (size_t i : wanted) wantedTracks.push_back(listed[i]);
  auto exists = [&](const std::string& rel) { return host::exists((fs::path(f.folder) / rel).string()); };
  SyncPlan plan = planSync(wantedTracks, base.tracks, exists);
  std::set<std::string> listedIds;
  for (const auto& t : listed) listedIds.insert(t.id);
  std::vector<SyncedTrack> unlisted;
  // Measured against the whole listing, not taken from the plan, which saw only the wanted tracks.
  // A recorded episode that is listed but not wanted must not count as gone.
  for (const auto& t : base.tracks)
    if (!listedIds.count(t.id)) unlisted.push_back(t);
  RecordBook book(f.folder, base, listed);

  // What the queue knows of this folder: files it made here (found again rather than fetched
  // twice) and downloads of earlier checks still under way (waited for, not queued again).
  std::map<std::string, queue::QueueItem> madeHere;
  std::map<std::string, std::string> pending;  // track id -> item key
  // The closing colon keeps "playlist:ab" from matching batches of "playlist:abc".
  const std::string ownPrefix = std::string(kFollowSourcePrefix) + f.key + ":";
  for (const auto& b : q.batches()) {
    const bool own = b.source && b.source->rfind(ownPrefix, 0) == 0;
    for (auto& it : q.batchItems(b.id)) {
      // A finished file counts whichever batch made it, as long as it is inside the folder.
      // Unfinished items count only from this follow's own batches.
      if (it.state == queue::kStateDone && it.path && pathInsideFolder(f.folder, *it.path)) {
        madeHere[it.track.id] = it;
      } else if (own && !queue::isTerminal(it.state)) {
        pending[it.track.id] = it.key;
      }
    }
  }

  // After the first check only what is new is fetched: a song downloaded before whose file is
  // gone was removed by the person, and stays removed.
  std::set<std::string> downloadedBefore;
  // On a first check this stays empty, so recorded tracks whose files are missing are fetched
  // again.
  if (!first)
    for (const auto& t : base.tracks) downloadedBefore.insert(t.id);

  std::vector<size_t> fetch;
  std::vector<std::string> waitFor;
  for (size_t i : plan.fetch) {
    const Track& t = wantedTracks[i];
    if (downloadedBefore.count(t.id)) continue;
    // When no entry can be made from the finished item, the track goes on to the tests below and
    // may be downloaded again.
    if (auto made = madeHere.find(t.id); made != madeHere.end())
      if (auto entry = syncedEntryFor(f.folder, made->second)) {
        book.put(*entry);
        ++r.kept;
        continue;
      }
    if (auto p = pending.find(t.id); p != pending.end()) {
      waitFor.push_back(p->second);
      continue;
    }
    fetch.push_back(i);
  }
  r.kept += static_cast<int>(plan.kept.size());
  // Saved before the downloads start, so files found again stay recorded if the check is stopped
  // while it waits.
  book.save();

  if (!fetch.empty()) {
    // Tracks with a direct address do not need the engine, so a check with nothing else to fetch
    // does not prepare it.
    bool needsEngine = std::any_of(fetch.begin(), fetch.end(), [&](size_t i) { return !wantedTracks[i].direct; });
    if (needsEngine && opt_.services.prepareEngine) opt_.services.prepareEngine();
    // Preparing the engine can take long; a check cancelled meanwhile must not queue anything.
    cancel.throwIfCancelled();
    queue::EnqueueRequest request;
    // A batch of its own: a source no earlier check used.
    request.source = ownPrefix + std::to_string(now()) + "-" + std::to_string(++batches_);
    const int n = static_cast<int>(fetch.size());
    request.title = first ? f.title : foundText(f.kind, n, f.title);
    request.cover = f.cover;
    request.placement.emplace();
    for (size_t i : fetch) {
      request.tracks.push_back(wantedTracks[i]);
      request.placement->push_back(placements[wanted[i]]);
    }
    request.force = true;  // what is here was decided above, by the folder
    request.format = f.format;
    request.folder = f.folder;
    queue::EnqueueResult queued = q.enqueue(request);
    r.found = n;
    r.batchId = queued.batchId;
    // These keys have to match the form in which the queue names its items, batch id and track id,
    // or the wait below finds no item and counts a failure.
    for (const auto& t : request.tracks) waitFor.push_back(queued.batchId + ":" + t.id);
    emitCheck({{"key", f.key},
               {"title", f.title},
               {"state", "found"},
               {"n", n},
               {"batchId", queued.batchId},
               {"first", first},
               {"kind", f.kind},
               {"text", foundText(f.kind, n, f.title)}});
  }

  // Waits for the downloads, recording each file as it arrives.
  if (!waitFor.empty()) {
    struct Wakes {
      std::mutex m;
      std::condition_variable cv;
      uint64_t changes = 0;
      void bump() {
        {
          std::lock_guard l(m);
          ++changes;
        }
        cv.notify_all();
      }
    } wakes;
    // Declared after `wakes`, as is the cancel hook, so both are destroyed first. Subscribing
    // before the first look at the items means that a download ending in between is not missed.
    struct Unsubscribe {
      std::function<void()> off;
      ~Unsubscribe() { off(); }
    } unsubscribe{q.subscribe([&wakes] { wakes.bump(); })};
    auto wake = cancel.onCancel([&wakes] { wakes.bump(); });
    std::set<std::string> ended;
    for (;;) {
      uint64_t seen;
      {
        std::lock_guard l(wakes.m);
        // Noted before the items are looked at. If `changes` is 4 here and a download ends during
        // the look, it becomes 5 and the wait below returns at once instead of sleeping through
        // it.
        seen = wakes.changes;
      }
      bool changed = false;
      for (const auto& key : waitFor) {
        if (ended.count(key)) continue;
        auto item = q.item(key);
        if (item && !queue::isTerminal(item->state)) continue;
        ended.insert(key);
        // An item that has vanished from the queue, one that ended otherwise and a finished one
        // without a usable entry all count as failed.
        auto entry = item && item->state == queue::kStateDone ? syncedEntryFor(f.folder, *item) : std::nullopt;
        if (entry) {
          book.put(*entry);
          changed = true;
          ++r.done;
        } else {
          ++r.failed;
        }
      }
      if (changed) book.save();
      // The sizes can be compared because the keys differ: planSync gives each track id once. On
      // cancellation the files seen so far are already saved, and the throw after the loop ends
      // the check.
      if (ended.size() == waitFor.size() || cancel.cancelled()) break;
      std::unique_lock l(wakes.m);
      wakes.cv.wait(l, [&] { return wakes.changes != seen; });
    }
    cancel.throwIfCancelled();
  }

  // Tracks no longer listed.
  r.unlisted = static_cast<int>(unlisted.size());
  if (f.prune && !unlisted.empty()) {
    // In a partly read listing an absent track may simply not have been reached, so nothing is
    // moved. The record is saved before the check ends as failed.
    if (!listing.complete) {
      book.save();
      throw std::runtime_error(text("followIncomplete"));
    }
    // An empty listing would send the whole folder to the trash; it leaves a note instead.
    if (listed.empty()) {
      r.notes.push_back(text("followListsNothing"));
    } else {
      for (const auto& t : unlisted) {
        PruneOutcome outcome = pruneTrack(f.folder, t, opt_.services.trash);
        bool moved = false;
        for (const auto& file : outcome.files) {
          if (file.moved) {
            moved = true;
            r.notes.push_back("Moved to the trash: " + file.path);
          } else {
            r.notes.push_back("Left in place: " + file.path + " — " + file.reason);
          }
        }
        // Counts tracks, not files: a song moved together with its lyrics adds 1.
        if (moved) ++r.moved;
        // An entry goes only when none of its files is left. Otherwise the remaining files stay
        // recorded, and a later check that prunes tries them again.
        if (outcome.left.files.empty()) {
          book.drop(t.id);
        } else {
          book.put(outcome.left);
        }
      }
    }
  }
  book.save();
  return r;
}

void FollowService::startSchedule() {
  {
    std::lock_guard lock(mutex_);
    // A second call does nothing, so the settings are watched by one subscription.
    if (scheduled_ || closing_) return;
    scheduled_ = true;
    startedAt_ = opt_.scheduler->now();
  }
  // A change of the setting that arrives while the service closes is dropped.
  settingsOff_ = opt_.settings->onSettings([task = life_.wrap([this] { reschedule(); })](const Json&) { task(); });
  // Called without `mutex_`, which reschedule locks itself.
  reschedule();
}

void FollowService::reschedule() {
  const int hours = followCheckHours(opt_.settings->load());
  std::lock_guard lock(mutex_);
  if (closing_ || !scheduled_) return;
  // The old timer goes first, so at most one is set whether this was called by a settings change
  // or by onTimer.
  if (timer_) {
    opt_.scheduler->cancel(*timer_);
    timer_.reset();
  }
  if (hours == 0) return;
  // Counted from the last automatic check, not from now, so changing settings does not keep
  // putting it off. With a last check at 10:00, changing 6 hours to 1 at 12:30 makes it due at
  // 11:00; the negative delay becomes 0 and it runs at once.
  auto due = lastAutomatic_ ? *lastAutomatic_ + std::chrono::hours(hours) : startedAt_ + kFirstFollowCheck;
  auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(due - opt_.scheduler->now());
  if (delay.count() < 0) delay = std::chrono::milliseconds(0);
  timer_ = opt_.scheduler->after(delay, life_.wrap([this] { onTimer(); }));
}

void FollowService::onTimer() {
  {
    std::lock_guard lock(mutex_);
    // This timer has fired, so reschedule must not try to cancel it.
    timer_.reset();
    if (closing_) return;
    // Set before reschedule, which would otherwise work out the same past time again and fire
    // without pause.
    lastAutomatic_ = opt_.scheduler->now();
  }
  // Starts the checks (each on its own thread) and sets the next time.
  try {
    checkAll();
  } catch (const std::exception&) {
    // The follows file cannot be read now: the next interval tries again.
  }
  reschedule();
}

}  // namespace kelvora::app
