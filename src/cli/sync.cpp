/*
 * Brings a folder in step with one collection link. runSync resolves the link to a track list,
 * compares it with the record stored in the folder, queues what is lacking, waits in follow, and
 * with --prune moves files of unlisted tracks to the trash. Record and Counts are passed through
 * these steps: one gathers what the folder holds, the other decides the exit status. The record is
 * written before the downloads, after each polling round that added a file, and at the end, so a
 * stopped run can be taken up again. Pruning comes last and needs a complete, non-empty listing.
 */
#include "sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "app/application.h"
#include "app/folder_sync.h"
#include "app/strings.h"
#include "catalogue/errors.h"
#include "catalogue/resolve.h"
#include "collection_request.h"
#include "foundation/settings.h"
#include "host/download.h"
#include "host/files.h"
#include "queue/download_queue.h"
#include "queue/naming.h"
#include "terminal.h"
#include "trash/trash.h"

namespace kelvora::cli {

namespace {

namespace fs = std::filesystem;

// Unless help is set, an Options that parse hands back has both link and to filled.
struct Options {
  std::string link;
  std::string to;
  std::optional<std::string> format;
  bool prune = false;
  bool help = false;
};

// Printed to standard error after a bad command line and to standard output for --help.
const char* kSyncUsage =
    "Usage: kelvora sync <playlist, album or artist link> --to DIR [--prune] [--format mp3|m4a|flac|wav]\n";

const char* kSyncHelp = R"(
Keeps a folder in step with a playlist, album or artist (the artist's whole discography):
downloads the tracks the folder does not have yet and leaves the files that are there.

  --to DIR                     the folder to keep (made when missing)
  --prune                      move the files of tracks no longer listed to the trash
  --format mp3|m4a|flac|wav    format of new downloads (default: the setting)

The folder remembers its link and the files the sync made in ".kelvora-sync.json"; files
put there by hand are never moved.
)";

// None means a usage error, for which runSync prints the usage and exits with 2. --help returns at
// once, so it works without a link or a folder and whatever follows it is not checked.
std::optional<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a == "--to") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      o.to = args[++i];
    } else if (a == "--format") {
      // A --format at the very end gives an empty value, which isFormat then judges like any other
      // word.
      std::string v = i + 1 < args.size() ? args[++i] : "";
      if (!foundation::Settings::isFormat(v)) {
        std::fprintf(stderr, "kelvora sync: --format takes mp3, m4a, flac or wav\n");
        return std::nullopt;
      }
      o.format = v;
    } else if (a == "--prune") {
      o.prune = true;
    } else if (a.rfind("--", 0) == 0) {
      print(stderr, "kelvora sync: unknown option {}\n", a);
      return std::nullopt;
    } else if (o.link.empty()) {
      o.link = a;
    } else {
      std::fprintf(stderr, "kelvora sync: one link at a time\n");
      return std::nullopt;
    }
  }
  if (o.link.empty() || o.to.empty()) return std::nullopt;
  return o;
}

// A file that cannot be examined counts as 0 bytes.
uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// `path` relative to the folder, when it lies inside it.
std::optional<std::string> insideFolder(const std::string& folder, const std::string& path) {
  // Works on the text of the paths and does not resolve symbolic links; prune does that for itself
  // before it moves anything. For the folder "/m", "/m/x/../a.mp3" gives "a.mp3", while "/n/a.mp3"
  // gives "../n/a.mp3", which isSafeRecordPath has to judge.
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(folder);
  if (rel.empty() || !app::isSafeRecordPath(rel.string())) return std::nullopt;
  return rel.string();
}

// What the record says of one file the sync made: where, how large, and the hash of its bytes,
// which binds the entry to them. None when it cannot be read.
std::optional<app::SyncedFile> syncedFile(const std::string& path, const std::string& rel) {
  try {
    return app::SyncedFile{rel, sizeOf(path), host::sha256File(path)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The record entry of a file the queue made: the audio, then its lyrics when they are there.
std::optional<app::SyncedTrack> entryFor(const std::string& folder, const queue::QueueItem& item) {
  if (!item.path) return std::nullopt;
  auto rel = insideFolder(folder, *item.path);
  if (!rel || !host::exists(*item.path)) return std::nullopt;
  auto audio = syncedFile(*item.path, *rel);
  if (!audio) return std::nullopt;
  // The audio goes in first because the Added and Kept lines print files.front(). Lyrics that
  // cannot be read are left out without losing the audio's entry.
  app::SyncedTrack t{item.track.id, item.track.title, {*audio}};
  const std::string lrc = queue::lrcPath(*item.path);
  if (auto lrcRel = insideFolder(folder, lrc); lrcRel && host::exists(lrc))
    if (auto lyrics = syncedFile(lrc, *lrcRel)) t.files.push_back(*lyrics);
  return t;
}

// Whether the file still holds what the sync wrote there. An entry of an earlier version's
// record, which has no hash, cannot tell.
bool holdsWhatTheSyncWrote(const std::string& path, const struct stat& st, const app::SyncedFile& f) {
  // The size is compared before the hash, so a file of another length is turned down without being
  // read. The caller passes the result of lstat, so a symbolic link fails the regular-file test.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size || !f.sha256) return false;
  try {
    return host::sha256File(path) == *f.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

// Keeps the record of the folder: the entries by track id, written in the listing's order,
// then the entries of tracks no longer listed.
class Record {
 public:
  // Fixes the writing order once. A listing of B, A, B with a record of A, C gives B, A, C:
  // repeats collapse to their first place and unlisted tracks follow. Listed tracks the folder
  // does not have yet get a place too, which put can fill later.
  Record(std::string folder, app::SyncRecord base, const std::vector<catalogue::Track>& listed)
      : folder_(std::move(folder)), base_(std::move(base)) {
    for (auto& t : base_.tracks) known_[t.id] = t;
    std::set<std::string> seen;
    for (const auto& t : listed)
      if (seen.insert(t.id).second) order_.push_back(t.id);
    for (const auto& t : base_.tracks)
      if (!seen.count(t.id)) order_.push_back(t.id);
  }

  // save walks order_, so an id that was in neither the listing nor the old record would be stored
  // here but not written.
  void put(const app::SyncedTrack& t) { known_[t.id] = t; }
  void drop(const std::string& id) { known_.erase(id); }

  /// Writes it; a failure is printed and answers false.
  bool save() {
    // Starts from a copy of base to carry over the link, key and title, then rebuilds the whole
    // track list. Tracks without files are passed over.
    app::SyncRecord r = base_;
    r.tracks.clear();
    for (const auto& id : order_)
      if (auto it = known_.find(id); it != known_.end() && !it->second.files.empty()) r.tracks.push_back(it->second);
    try {
      app::saveSyncRecord(folder_, r);
      return true;
    } catch (const std::exception& e) {
      print(stderr, "kelvora sync: cannot write {}/{}: {}\n", folder_, app::kSyncRecordName, e.what());
      return false;
    }
  }

 private:
  std::string folder_;
  app::SyncRecord base_;
  std::map<std::string, app::SyncedTrack> known_;
  std::vector<std::string> order_;
};

// added and kept count tracks, moved counts files. failed collects unlike things: downloads,
// tracks whose files could not be moved, a listing not read in full, and a record that could not
// be written at the end. One of them is enough for exit status 1.
struct Counts {
  int added = 0, kept = 0, moved = 0, failed = 0;
};

// Waits for the queued tracks, printing each one as it ends and recording what it made.
// Answers false when the person interrupted.
bool follow(queue::DownloadQueue& q, const std::string& folder, const std::vector<std::string>& keys, Record& record,
            Counts& counts) {
  const bool tty = ::isatty(STDOUT_FILENO);
  std::set<std::string> ended;
  // The keys must be distinct. ended is a set, so with a repeated key its size would never reach
  // keys.size() and the loop would not end.
  while (ended.size() < keys.size()) {
    bool changed = false;
    for (const auto& key : keys) {
      if (ended.count(key)) continue;
      auto item = q.item(key);
      // An item no longer in the queue falls through and is counted as failed; waiting for it
      // would never end.
      if (item && !queue::isTerminal(item->state)) continue;
      ended.insert(key);
      // The counter line is written without a line break, so it is erased before a result is
      // printed in its place.
      if (tty) std::printf("\r\x1b[2K");
      // Done alone is not enough: the file must also exist inside the folder, otherwise the track
      // counts as failed and gets no entry.
      auto entry = item && item->state == queue::kStateDone ? entryFor(folder, *item) : std::nullopt;
      if (entry) {
        record.put(*entry);
        changed = true;
        ++counts.added;
        print(stdout, "Added: {}\n", entry->files.front().path);
      } else {
        ++counts.failed;
        std::string title = item ? item->track.title : key;
        std::string why = !item                              ? std::string("it left the queue")
                          : item->state == queue::kStateDone ? std::string("its file is not in the folder")
                          : item->error                      ? *item->error
                                                             : app::stateWord(item->state);
        print(stdout, "Failed: {} — {}\n", title, why);
      }
    }
    // Writing after each round that added something means that a process killed here loses at most
    // the entries of the round in hand.
    if (changed) record.save();
    if (tty && ended.size() < keys.size()) std::printf("\r\x1b[2K  %zu/%zu new tracks", ended.size(), keys.size());
    std::fflush(stdout);
    // Comes before the interrupt test, so an interrupt that arrives as the last track ends still
    // counts as a finished run.
    if (ended.size() == keys.size()) break;
    if (gInterrupted) {
      if (tty) std::printf("\n");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tty ? 150 : 250));
  }
  return true;
}

// Moves the files of one track no longer listed to the trash. Files changed since the sync
// made them (or whose entry cannot say), and files reached through a link out of the folder,
// stay.
void prune(const std::string& folder, const app::SyncedTrack& track, Record& record, Counts& counts) {
  std::error_code ec;
  // If this fails realFolder is empty, every relative path below comes out empty too, and the
  // files stay where they are.
  const fs::path realFolder = fs::canonical(folder, ec);
  // Takes only files whose move failed. Files that are gone or left in place for another reason
  // are not copied over, so the record forgets them and later runs no longer look at them.
  app::SyncedTrack left{track.id, track.title, {}};
  bool failed = false;
  for (const auto& f : track.files) {
    const std::string path = (fs::path(folder) / f.path).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // already gone
    // Resolves links among the directories. If "x" in the folder "/m" links to "/other", then
    // "x/a.mp3" has the real parent "/other", which is "../other" from "/m", and it stays. A file
    // directly in the folder gives "." and passes.
    const fs::path realParent = fs::canonical(fs::path(path).parent_path(), ec);
    auto rel = ec ? fs::path() : realParent.lexically_relative(realFolder);
    if (ec || rel.empty() || *rel.begin() == "..") {
      print(stdout, "Left in place: {} — it is not inside the folder\n", f.path);
      continue;
    }
    if (!f.sha256) {
      print(stdout, "Left in place: {} — the record of an earlier version does not say what the sync wrote\n", f.path);
      continue;
    }
    if (!holdsWhatTheSyncWrote(path, st, f)) {
      print(stdout, "Left in place: {} — it changed since the sync made it\n", f.path);
      continue;
    }
    auto outcome = platform::moveToTrash(path);
    if (outcome.moved) {
      ++counts.moved;  // files, not tracks
      print(stdout, "Moved to the trash: {}\n", f.path);
    } else {
      failed = true;
      left.files.push_back(f);  // tried again next time
      print(stdout, "Left in place: {} — {}\n", f.path, outcome.message);
    }
  }
  // One failure for the track, however many of its files could not be moved.
  if (failed) ++counts.failed;
  if (left.files.empty()) {
    record.drop(track.id);
  } else {
    record.put(left);
  }
}

}  // namespace

// Exit status 0 means in step, 1 that something failed, 2 a wrong command line, a link of another
// kind or a folder that belongs to another collection, and 130 that the person interrupted.
int runSync(const std::vector<std::string>& args) {
  auto options = parse(args);
  if (!options) {
    std::fputs(kSyncUsage, stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(kSyncUsage, stdout);
    std::fputs(kSyncHelp, stdout);
    return 0;
  }
  std::error_code ec;
  // The absolute, normalized form is also part of the batch source below, so "music" and "./music"
  // from the same directory find the same earlier batches. An error in ec is reported inside the
  // try.
  const std::string folder = fs::absolute(options->to, ec).lexically_normal().string();
  try {
    if (ec) throw std::runtime_error(ec.message());
    host::makeDir(folder);
  } catch (const std::exception& e) {
    print(stderr, "kelvora sync: cannot use the folder {}: {}\n", options->to, e.what());
    return 1;
  }
  installInterruptHandler();
  app::Application app;
  app.restoredWorkAfterFirstEnqueue();

  catalogue::Collection collection;
  queue::EnqueueRequest request;
  // Turns false when only part of the listing was read. Tracks in the unread part would look
  // unlisted, so pruning depends on this.
  bool complete = true;
  try {
    print(stdout, "Resolving {}\n", options->link);
    collection = catalogue::resolveInput(options->link);
    if (collection.kind != "album" && collection.kind != "playlist" && collection.kind != "artist") {
      std::fprintf(stderr, "kelvora sync: takes a playlist, album or artist link\n");
      return 2;
    }
    if (collection.kind == "artist") {
      // An empty answer means the person interrupted while the releases were being read; 130 is
      // the shell's usual status for that.
      auto whole = discographyRequestFor(collection, true, options->format, &complete);
      if (!whole) {
        std::printf("Stopped.\n");
        return 130;
      }
      request = std::move(*whole);
    } else {
      loadAllTracks(collection);
      // An offset still set after loading means there are further tracks that were not read.
      complete = !collection.nextOffset;
      request = requestFor(collection, true, options->format);
    }
  } catch (const catalogue::UnsupportedLinkError&) {
    std::fprintf(stderr, "%s\n", app::text("unsupported").c_str());
    return 1;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    print(stderr, "{}\n", msg.empty() ? app::text("network") : msg);
    return 1;
  }

  auto loaded = app::loadSyncRecord(folder);
  if (loaded.problem) print(stderr, "kelvora sync: {}; going on as a first sync\n", *loaded.problem);
  for (const auto& note : loaded.dropped) print(stderr, "kelvora sync: left out {}\n", note);
  // A folder belongs to one collection. Going on with a different one would make the tracks of the
  // first look unlisted, and --prune would move their files.
  if (loaded.record && loaded.record->key != collection.key) {
    print(stderr, "kelvora sync: {} is kept in step with {} ({}); give that link or another folder\n", folder,
          loaded.record->link, loaded.record->title);
    return 2;
  }
  // On later runs the link in the record stays the one first given; only the title is brought up
  // to date.
  app::SyncRecord base = loaded.record.value_or(app::SyncRecord{options->link, collection.key, collection.title, {}});
  base.key = collection.key;
  base.title = collection.title;

  auto exists = [&](const std::string& rel) { return host::exists((fs::path(folder) / rel).string()); };
  // plan.fetch holds indexes into request.tracks, so that list must keep its order until the loop
  // below is done.
  app::SyncPlan plan = app::planSync(request.tracks, base.tracks, exists);
  Record record(folder, base, request.tracks);
  Counts counts;

  // Downloads go to a batch of their own for this folder, so files kept elsewhere by
  // `kelvora get` are neither counted as here nor overwritten.
  const std::string source = "sync:" + folder;
  std::map<std::string, queue::QueueItem> madeBefore;  // by track id, when the record was lost
  auto& q = app.queue();
  for (const auto& b : q.batches())
    if (b.source == source)
      for (auto& it : q.batchItems(b.id))
        if (it.state == queue::kStateDone) madeBefore[it.track.id] = std::move(it);

  queue::EnqueueRequest fetch = request;
  fetch.tracks.clear();
  fetch.placement.emplace();
  fetch.source = source;
  fetch.folder = folder;
  // planSync has already decided what the folder lacks, so these tracks are downloaded even if
  // they count as present elsewhere.
  fetch.force = true;
  for (size_t i : plan.fetch) {
    const auto& track = request.tracks[i];
    // A file this folder's batch made, still here though the record does not name it.
    if (auto made = madeBefore.find(track.id); made != madeBefore.end())
      if (auto entry = entryFor(folder, made->second)) {
        plan.kept.push_back(*entry);
        record.put(*entry);
        continue;
      }
    fetch.tracks.push_back(track);
    // i counts in request.tracks, not in fetch.tracks, so the placement is added together with its
    // track. If tracks 1 and 3 are fetched, they become 0 and 1 in both lists.
    if (request.placement && i < request.placement->size()) fetch.placement->push_back((*request.placement)[i]);
  }
  for (const auto& t : plan.kept) {
    ++counts.kept;
    print(stdout, "Kept: {}\n", t.files.front().path);
  }
  // Written before the downloads start, so that files taken over from an earlier batch are on
  // record even if the run is stopped. A failure here is only printed; the last save decides the
  // exit status.
  record.save();

  bool interrupted = false;
  if (!fetch.tracks.empty()) {
    // Direct tracks do not need the engine, so a list made up only of those goes ahead without it.
    bool needsEngine =
        std::any_of(fetch.tracks.begin(), fetch.tracks.end(), [](const catalogue::Track& t) { return !t.direct; });
    if (needsEngine && !ensureEngine(app)) return 1;
    queue::EnqueueResult result = q.enqueue(fetch);
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (const auto& t : fetch.tracks)
      if (seen.insert(t.id).second) keys.push_back(result.batchId + ":" + t.id);
    interrupted = !follow(q, folder, keys, record, counts);
    q.flush();
  }
  // Returns before the pruning, so an interrupted run moves nothing to the trash.
  if (interrupted) {
    record.save();
    std::printf("Stopped. Run the same sync again to finish it.\n");
    return 130;
  }

  if (!plan.unlisted.empty()) {
    if (!options->prune) {
      // One track gives "1 track no longer listed stays; --prune moves it", two give "2 tracks no
      // longer listed stay; --prune moves them".
      std::printf("%zu track%s no longer listed stay%s; --prune moves %s to the trash.\n", plan.unlisted.size(),
                  plan.unlisted.size() == 1 ? "" : "s", plan.unlisted.size() == 1 ? "s" : "",
                  plan.unlisted.size() == 1 ? "it" : "them");
    } else if (!complete) {
      // Counted as a failure because the pruning that was asked for did not happen, so a script
      // sees status 1.
      ++counts.failed;
      std::printf("The list could not be read in full, so nothing was moved to the trash.\n");
    } else if (request.tracks.empty()) {
      std::printf("The link lists no tracks now, so nothing was moved to the trash.\n");
    } else {
      for (const auto& t : plan.unlisted) prune(folder, t, record, counts);
    }
  }
  // Stores what prune dropped or kept for another try. A failed write makes the run fail even when
  // every download worked.
  if (!record.save()) ++counts.failed;
  std::printf("Added %d, kept %d, moved %d to the trash.\n", counts.added, counts.kept, counts.moved);
  if (counts.failed > 0) std::printf("%d failed.\n", counts.failed);
  return counts.failed > 0 ? 1 : 0;
}

}  // namespace kelvora::cli
