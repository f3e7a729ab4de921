/*
 * Keeps a persistent queue of track downloads grouped into batches and runs them on worker threads
 * up to a configured limit. enqueue and retry put item keys in ready_, pump moves them to active_
 * and starts a thread for each, and endRun frees the slot, settles the batch and pumps again.
 * mutex_ guards the shared state: methods ending in Locked expect it held, while changed,
 * writePlaylistFile and pump take it themselves and are called after it is released. A per-key
 * epoch tells a superseded run from the current one. changed publishes each update and schedules a
 * save of the snapshot that restore reads at construction.
 */
#include "queue/download_queue.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "foundation/paths.h"
#include "host/files.h"
#include "queue/naming.h"
#include "queue/playlist_file.h"

namespace kelvora::queue {

using catalogue::Track;

namespace {

// Digits come out lowest first, so each goes in at the front: 71 gives 'z' (35), then '1', hence
// "1z". The do-while makes 0 yield "0" instead of an empty string.
std::string base36(uint64_t v) {
  const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), digits[v % 36]);
    v /= 36;
  } while (v);
  return out;
}

int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Anything but the three named formats, an empty string included, maps to mp3. The result also
// serves as the key into the per-format file maps.
std::string extensionFor(const std::string& format) {
  return format == "m4a" || format == "flac" || format == "wav" ? format : "mp3";
}

// The size test must come first: with a suffix longer than s the unsigned subtraction would wrap
// around.
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void to_json(Json& j, const Placement& p) {
  j = Json::object();
  if (p.order) j["order"] = *p.order;
  if (p.number) j["number"] = *p.number;
  if (p.subfolder) j["subfolder"] = *p.subfolder;
}

// Lenient on purpose of shape: a field that is absent or of the wrong type stays empty instead of
// failing the whole request. The reset first keeps old values of p from showing through.
void from_json(const Json& j, Placement& p) {
  p = Placement{};
  if (auto it = j.find("order"); it != j.end() && it->is_number()) p.order = it->get<double>();
  if (auto it = j.find("number"); it != j.end() && it->is_number()) p.number = it->get<int>();
  if (auto it = j.find("subfolder"); it != j.end() && it->is_string()) p.subfolder = it->get<std::string>();
}

// Only the track list is strict, since an item key is built from the track id; other fields of the
// wrong type are ignored.
void from_json(const Json& j, EnqueueRequest& r) {
  r = EnqueueRequest{};
  if (!j.is_object()) throw std::invalid_argument("an enqueue request is an object");
  if (auto it = j.find("source"); it != j.end() && it->is_string()) r.source = it->get<std::string>();
  if (auto it = j.find("title"); it != j.end() && it->is_string()) r.title = it->get<std::string>();
  if (auto it = j.find("cover"); it != j.end() && it->is_string()) r.cover = it->get<std::string>();
  auto tracks = j.find("tracks");
  if (tracks == j.end() || !tracks->is_array()) throw std::invalid_argument("tracks must be a list of tracks");
  for (const auto& t : *tracks) {
    if (!t.is_object() || !t.contains("id") || !t["id"].is_string() || t["id"].get<std::string>().empty())
      throw std::invalid_argument("every track needs an id");
    r.tracks.push_back(t.get<Track>());
  }
  // Placements belong to tracks by position, so an entry that is not an object becomes an empty
  // Placement rather than being dropped. With [{"number":1}, null, {"number":3}] the 3 still
  // reaches the third track.
  if (auto it = j.find("placement"); it != j.end() && it->is_array()) {
    r.placement.emplace();
    for (const auto& p : *it) r.placement->push_back(p.is_object() ? p.get<Placement>() : Placement{});
  }
  if (auto it = j.find("force"); it != j.end() && it->is_boolean()) r.force = it->get<bool>();
  if (auto it = j.find("sources"); it != j.end() && it->is_object())
    for (auto& [k, v] : it->items())
      if (v.is_string()) r.sources[k] = v.get<std::string>();
  // The name is not checked here; enqueue replaces an unsupported format with mp3.
  if (auto it = j.find("format"); it != j.end() && it->is_string()) r.format = it->get<std::string>();
}

void to_json(Json& j, const EnqueueResult& r) {
  j = Json{{"queued", r.queued}, {"skipped", r.skipped}, {"batchId", r.batchId}};
}

DownloadQueue::DownloadQueue(Options options)
    : opt_(std::move(options)), store_("queue.json", opt_.dataDir, *opt_.scheduler) {
  // The clock is set before restore, because restore ends in pump, which can start worker threads
  // at once.
  if (!opt_.now) opt_.now = wallClockMs;
  restore();
}

// The order matters: stopping_ keeps pump from starting more work, the runs are then cancelled so
// the joins do not wait for whole downloads, and the store is flushed last so that it includes
// what the ending runs changed.
DownloadQueue::~DownloadQueue() {
  std::vector<host::CancelToken> toCancel;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [key, run] : active_) toCancel.push_back(run->cancel);
  }
  life_.close();  // a pending retry does not come back into a queue that is gone
  for (auto& t : toCancel) t.cancel();
  std::vector<std::pair<std::shared_ptr<Run>, std::jthread>> threads;
  {
    // The threads are moved out under the lock but joined without it, since a run that is ending
    // needs mutex_ in endRun and would otherwise block the join forever.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
  store_.flush();
}

// ---- reading -------------------------------------------------------------------------------

uint64_t DownloadQueue::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

// The returned function unsubscribes. It captures this, so it must not be called once the queue is
// destroyed. A listener already copied by changed can still be called once after it is
// unsubscribed.
std::function<void()> DownloadQueue::subscribe(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextListener_++;
  listeners_.emplace(id, std::make_shared<std::function<void()>>(std::move(listener)));
  return [this, id] {
    std::lock_guard l(mutex_);
    listeners_.erase(id);
  };
}

std::vector<Batch> DownloadQueue::batches() const {
  std::lock_guard lock(mutex_);
  std::vector<Batch> out;
  // batchOrder_ and batches_ must hold the same ids, as at() throws on a missing one. The same
  // goes for itemOrder_ and items_.
  for (const auto& id : batchOrder_) out.push_back(batches_.at(id));
  return out;
}

std::optional<Batch> DownloadQueue::batch(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = batches_.find(id);
  return it == batches_.end() ? std::nullopt : std::optional(it->second);
}

// Sorts by index; the stable sort leaves items with equal indexes in the order they were added.
// Indexes 2, 0.5, 2 come out as the second, the first, then the third item.
std::vector<std::string> DownloadQueue::batchKeysLocked(const std::string& batchId) const {
  std::vector<std::string> keys;
  for (const auto& k : itemOrder_)
    if (items_.at(k).batchId == batchId) keys.push_back(k);
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& a, const std::string& b) { return items_.at(a).index < items_.at(b).index; });
  return keys;
}

std::vector<QueueItem> DownloadQueue::batchItems(const std::string& batchId) const {
  std::lock_guard lock(mutex_);
  std::vector<QueueItem> out;
  for (const auto& k : batchKeysLocked(batchId)) out.push_back(items_.at(k));
  return out;
}

std::optional<QueueItem> DownloadQueue::item(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(key);
  return it == items_.end() ? std::nullopt : std::optional(it->second);
}

std::map<std::string, std::string> DownloadQueue::library() const {
  std::lock_guard lock(mutex_);
  return library_;
}

// Newest is judged by the batch's createdAt, which enqueue refreshes when it reuses a batch. The
// strict comparison lets the first stored item win a tie.
std::optional<QueueItem> DownloadQueue::latestFor(const std::string& trackId) const {
  std::lock_guard lock(mutex_);
  // Points into items_, so the item is copied into the result while the lock is still held.
  const QueueItem* best = nullptr;
  int64_t bestTime = 0;
  for (const auto& k : itemOrder_) {
    const QueueItem& it = items_.at(k);
    if (it.track.id != trackId) continue;
    auto b = batches_.find(it.batchId);
    int64_t t = b == batches_.end() ? 0 : b->second.createdAt;
    if (!best || t > bestTime) {
      best = &it;
      bestTime = t;
    }
  }
  return best ? std::optional(*best) : std::nullopt;
}

std::map<std::string, QueueItem> DownloadQueue::latestForEach(const std::vector<std::string>& trackIds) const {
  std::unordered_map<std::string, std::pair<const QueueItem*, int64_t>> best;
  // Repeated ids collapse into one entry. An id whose pointer is still null after the scan is left
  // out of the result.
  for (const auto& id : trackIds) best.emplace(id, std::pair<const QueueItem*, int64_t>{nullptr, 0});
  std::lock_guard lock(mutex_);
  // The same choice as latestFor: the item of the newest batch, the first stored on a tie.
  for (const auto& k : itemOrder_) {
    const QueueItem& it = items_.at(k);
    auto found = best.find(it.track.id);
    if (found == best.end()) continue;
    auto b = batches_.find(it.batchId);
    int64_t t = b == batches_.end() ? 0 : b->second.createdAt;
    auto& [item, time] = found->second;
    if (!item || t > time) {
      item = &it;
      time = t;
    }
  }
  std::map<std::string, QueueItem> out;
  for (const auto& [id, chosen] : best)
    if (chosen.first) out.emplace(id, *chosen.first);
  return out;
}

// An exact path match decides first, because one track can sit in several batches with different
// files. Without one, the newest batch holding the track is used.
std::optional<std::string> DownloadQueue::batchOfTrack(const std::string& trackId,
                                                       const std::optional<std::string>& path) const {
  if (path) {
    // The lock ends with this block, since latestFor takes mutex_ itself.
    std::lock_guard lock(mutex_);
    for (const auto& k : itemOrder_) {
      const QueueItem& it = items_.at(k);
      if (it.path && *it.path == *path) return it.batchId;
    }
  }
  auto latest = latestFor(trackId);
  return latest ? std::optional(latest->batchId) : std::nullopt;
}

// Counts waiting items as well as running ones, so it can be true while activeCount is 0.
bool DownloadQueue::busy() const {
  std::lock_guard lock(mutex_);
  for (const auto& [k, it] : items_)
    if (!isTerminal(it.state)) return true;
  return false;
}

size_t DownloadQueue::activeCount() const {
  std::lock_guard lock(mutex_);
  return active_.size();
}

// With a format, only a file of that format counts: the per-format record is tried first, then the
// newest file if its extension fits, so a track stored only as mp3 gives nothing for "flac". With
// an empty format the newest file is preferred, then whichever recorded one exists. Each path is
// checked on disk, so a file deleted by the user no longer counts as in the library.
std::optional<std::string> DownloadQueue::libraryFileLocked(const std::string& trackId,
                                                            const std::string& format) const {
  auto newest = library_.find(trackId);
  auto perFormat = libraryFormats_.find(trackId);
  if (!format.empty()) {
    const std::string ext = extensionFor(format);
    if (perFormat != libraryFormats_.end())
      if (auto f = perFormat->second.find(ext); f != perFormat->second.end() && host::exists(f->second))
        return f->second;
    if (newest != library_.end() && endsWith(newest->second, "." + ext) && host::exists(newest->second))
      return newest->second;
    return std::nullopt;
  }
  if (newest != library_.end() && host::exists(newest->second)) return newest->second;
  if (perFormat != libraryFormats_.end())
    for (const auto& [ext, path] : perFormat->second)
      if (host::exists(path)) return path;
  return std::nullopt;
}

std::optional<std::string> DownloadQueue::libraryFile(const std::string& trackId,
                                                      const std::optional<std::string>& format) const {
  std::lock_guard lock(mutex_);
  return libraryFileLocked(trackId, format.value_or(""));
}

bool DownloadQueue::inLibraryLocked(const std::string& trackId, const std::string& format) const {
  return libraryFileLocked(trackId, format).has_value();
}

std::set<std::string> DownloadQueue::inLibrary(const std::vector<std::string>& trackIds,
                                               const std::optional<std::string>& format) const {
  std::lock_guard lock(mutex_);
  std::set<std::string> out;
  for (const auto& id : trackIds)
    if (inLibraryLocked(id, format.value_or(""))) out.insert(id);
  return out;
}

// Hands over what has gathered since the previous call, so each change reaches one caller only.
// The explicit reset is needed because a moved-from object has no guaranteed content.
QueueChanges DownloadQueue::takeChanges() {
  std::lock_guard lock(mutex_);
  QueueChanges c = std::move(changes_);
  changes_ = QueueChanges{};
  c.version = version_;
  return c;
}

// Batches and items are written in their stored order, which restore relies on to rebuild the
// order lists. ready_ is not stored; restore derives it from the item states.
Json DownloadQueue::snapshotLocked() const {
  Json out = Json::object();
  out["batches"] = Json::array();
  for (const auto& id : batchOrder_) out["batches"].push_back(batches_.at(id));
  out["items"] = Json::array();
  for (const auto& k : itemOrder_) out["items"].push_back(items_.at(k));
  out["library"] = Json::object();
  for (const auto& [k, v] : library_) out["library"][k] = v;
  out["folders"] = Json::object();
  for (const auto& [k, v] : folders_) out["folders"][k] = v;
  out["libraryFormats"] = Json::object();
  for (const auto& [id, files] : libraryFormats_)
    for (const auto& [ext, path] : files) out["libraryFormats"][id][ext] = path;
  return out;
}

Json DownloadQueue::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshotLocked();
}

// ---- change notification and persistence ----------------------------------------------------

void DownloadQueue::changed(std::set<std::string> items, std::set<std::string> batches, bool removed) {
  // Listeners are copied under the lock and called without it, so a listener may call back into
  // the queue. The shared pointers keep each function alive even if it is unsubscribed meanwhile.
  std::vector<std::shared_ptr<std::function<void()>>> listeners;
  {
    std::lock_guard lock(mutex_);
    ++version_;
    changes_.items.merge(items);
    changes_.batches.merge(batches);
    changes_.removed = changes_.removed || removed;
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) {
    try {
      (*l)();
    } catch (...) {
      // A failing listener never disturbs the queue.
    }
  }
  // A function is passed rather than a finished snapshot, so the state is read when the store
  // calls it. It takes mutex_ through snapshot.
  store_.saveLazy([this] { return snapshot(); }, opt_.saveDelay);
  // The state that waitIdle tests was altered before this call, so its waiters are woken here to
  // test again.
  idle_.notify_all();
}

void DownloadQueue::flush() { store_.flush(); }

// Batches are read before items, because an item is accepted only if its batch is present. Runs
// from the constructor, and ends with pump outside the lock.
void DownloadQueue::restore() {
  Json stored = store_.load(Json{{"batches", Json::array()}, {"items", Json::array()}, {"library", Json::object()},
                                 {"folders", Json::object()}});
  std::vector<std::function<void()>> listeners;
  {
    std::lock_guard lock(mutex_);
    if (stored["batches"].is_array())
      for (const auto& b : stored["batches"]) {
        try {
          Batch batch = b.get<Batch>();
          if (batches_.count(batch.id)) continue;
          batchOrder_.push_back(batch.id);
          batches_.emplace(batch.id, std::move(batch));
        } catch (const std::exception&) {
          // A damaged entry is dropped; the rest of the queue is kept.
        }
      }
    if (stored["items"].is_array())
      for (const auto& j : stored["items"]) {
        try {
          QueueItem item = j.get<QueueItem>();
          // Drops items whose batch was not restored, and repeated keys; either would break the
          // match between itemOrder_, items_ and batches_.
          if (!batches_.count(item.batchId) || items_.count(item.key)) continue;
          // No thread of an earlier run survives a restart, so an item saved in mid-download goes
          // back to the queue and starts from zero.
          if (!isTerminal(item.state)) {
            item.state = kStateQueued;
            item.progress = 0;
            item.speed.reset();
            // With this option the keys are held back until the first enqueue, which places them
            // behind its own items. Otherwise the pump below can start them at once.
            if (opt_.restoredAfterFirstEnqueue) {
              if (!restoredWaiting_) restoredWaiting_.emplace();
              restoredWaiting_->push_back(item.key);
            } else {
              ready_.push_back(item.key);
            }
          }
          itemOrder_.push_back(item.key);
          items_.emplace(item.key, std::move(item));
        } catch (const std::exception&) {
        }
      }
    if (stored["library"].is_object())
      for (auto& [k, v] : stored["library"].items())
        if (v.is_string()) library_[k] = v.get<std::string>();
    // If the store has no such key, the lookup yields null and the section is skipped; the loop
    // further down then fills the map from library_.
    if (stored["libraryFormats"].is_object())
      for (auto& [id, files] : stored["libraryFormats"].items())
        if (files.is_object())
          for (auto& [ext, path] : files.items())
            if (path.is_string() && !ext.empty()) libraryFormats_[id][ext] = path.get<std::string>();
    // Files written before the library kept one file per format hold only the newest file.
    for (const auto& [id, path] : library_) {
      std::string ext = fileExtension(path);
      if (!ext.empty() && !libraryFormats_[id].count(ext)) libraryFormats_[id][ext] = path;
    }
    if (stored["folders"].is_object())
      for (auto& [k, v] : stored["folders"].items())
        if (v.is_string()) folders_[k] = v.get<std::string>();
    ++version_;
  }
  pump();
}

// ---- folders --------------------------------------------------------------------------------

std::string DownloadQueue::folderName(const std::optional<std::string>& source, const std::string& title) {
  std::string name;
  bool recorded;
  {
    std::lock_guard lock(mutex_);
    // The naming function can add an entry to folders_. Comparing sizes detects that, so a
    // repeated lookup causes no notification and no save.
    size_t before = folders_.size();
    name = queue::folderName(source, title, folders_);
    recorded = folders_.size() != before;
  }
  if (recorded) changed({}, {});
  return name;
}

// Must be called without mutex_ held. playlistMutex_ is taken before mutex_, and mutex_ is
// released before the disk is touched, so slow writes do not block the queue.
void DownloadQueue::writePlaylistFile(const std::string& batchId) {
  try {
    const Json settings = opt_.settings->load();
    if (!foundation::Settings::playlistFile(settings)) return;
    // Held from reading the batch to the rename, so the file always ends with the latest state.
    std::lock_guard writing(playlistMutex_);
    std::string folder, title;
    std::vector<QueueItem> items;
    {
      std::lock_guard lock(mutex_);
      auto b = batches_.find(batchId);
      // Tested again here because a retry may have reopened the batch, or a removal dropped it,
      // since the caller saw it done.
      if (b == batches_.end() || !b->second.done || !wantsPlaylistFile(b->second.source)) return;
      title = b->second.title;
      folder = b->second.folder.empty()
                   ? foundation::join({foundation::Settings::downloadDir(settings), catalogue::sanitizeName(title)})
                   : b->second.folder;
      for (const auto& k : batchKeysLocked(batchId)) items.push_back(items_.at(k));
    }
    const std::string path = playlistFilePath(folder, title);
    const std::string text = playlistFileText(folder, items);
    const bool there = host::exists(path);
    // An existing file is rewritten only when its text would differ. A missing one is not created
    // when the text equals that of an empty list, so a batch with nothing to show leaves no file
    // behind.
    if (there ? host::readFile(path) == text : text == playlistFileText(folder, {})) return;
    host::writeText(path, text);
  } catch (const std::exception&) {
    // A playlist file that cannot be written never disturbs the downloads.
  }
}

// The id is the time in base 36 followed by a random four-digit suffix, one of 36^4 = 1,679,616.
// At time 1000 with the random value 71 it is "rs" + "001z". Two calls can still collide, so
// enqueue draws again until the id is free.
std::string DownloadQueue::newBatchId() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::string suffix = base36(rng() % (36ull * 36 * 36 * 36));
  while (suffix.size() < 4) suffix.insert(suffix.begin(), '0');
  return base36(static_cast<uint64_t>(opt_.now())) + suffix;
}

// ---- changing -------------------------------------------------------------------------------

void DownloadQueue::markLocked(QueueItem& item, const std::string& state, std::optional<int> progress) {
  item.state = state;
  // Without an explicit value, done and skipped count as 100 percent and other states start at 0.
  item.progress = progress.value_or(state == kStateDone || state == kStateSkipped ? 100 : 0);
  if (state != kStateDownloading) item.speed.reset();
}

// Recomputes done from the items, so it can also turn a finished batch back to unfinished. A batch
// without items comes out done.
void DownloadQueue::settleLocked(const std::string& batchId) {
  auto b = batches_.find(batchId);
  if (b == batches_.end()) return;
  bool done = true;
  for (const auto& k : itemOrder_) {
    const QueueItem& it = items_.at(k);
    if (it.batchId == batchId && !isTerminal(it.state)) done = false;
  }
  b->second.done = done;
}

// Adds tracks to the batch with the same source, or to a new batch, and merges them with items
// already there. Settings are loaded before the lock is taken, and notification, playlist and pump
// follow after it is released.
EnqueueResult DownloadQueue::enqueue(const EnqueueRequest& request) {
  Json settings = opt_.settings->load();
  std::string format = request.format.value_or(foundation::Settings::format(settings));
  if (!foundation::Settings::isFormat(format)) format = "mp3";
  std::string downloadDir = foundation::Settings::downloadDir(settings);

  EnqueueResult result;
  std::set<std::string> touched;
  {
    std::lock_guard lock(mutex_);
    // Tracks whose file in this format exists already. Forcing leaves the set empty, so finished
    // items are queued again, though unfinished ones are still left alone.
    std::set<std::string> have;
    if (!request.force)
      for (const auto& t : request.tracks)
        if (inLibraryLocked(t.id, format)) have.insert(t.id);

    std::string* found = nullptr;
    // A request without a source gets a batch of its own each time. The pointer into batchOrder_
    // stays valid because only the branch that found nothing appends to it.
    if (request.source)
      for (const auto& id : batchOrder_)
        if (batches_.at(id).source == request.source) {
          found = const_cast<std::string*>(&id);
          break;
        }
    std::optional<std::string> cover = request.cover;
    if (!cover)
      for (const auto& t : request.tracks)
        if (t.cover) {
          cover = t.cover;
          break;
        }
    // Calls the namespace function directly, as the member folderName would lock mutex_ again. A
    // name recorded in folders_ is saved by the changed call below.
    std::string folder =
        request.folder ? *request.folder
                       : foundation::join({downloadDir, queue::folderName(request.source, request.title, folders_)});
    Batch* batch;
    if (found) {
      batch = &batches_.at(*found);
      batch->title = request.title;
      batch->folder = folder;
      // A request that brings no cover keeps the one the batch already has.
      if (cover) batch->cover = cover;
      // Refreshing the time makes latestFor prefer this batch again.
      batch->createdAt = opt_.now();
      batch->cancelled = false;
    } else {
      Batch b;
      b.id = newBatchId();
      while (batches_.count(b.id)) b.id = newBatchId();
      b.source = request.source;
      b.title = request.title;
      b.cover = cover;
      b.createdAt = opt_.now();
      b.folder = folder;
      batchOrder_.push_back(b.id);
      batch = &batches_.emplace(b.id, b).first->second;
    }
    result.batchId = batch->id;

    // New items go after the highest index in the batch: with 0, 1 and 2 present the next is 3. An
    // explicit order does not advance the counter, so a track placed at 7.5 leaves 3 for the next
    // one without an order.
    double nextIndex = 0;
    for (const auto& k : itemOrder_) {
      const QueueItem& it = items_.at(k);
      if (it.batchId == batch->id) nextIndex = std::max(nextIndex, it.index + 1);
    }
    std::set<std::string> seen;
    for (size_t p = 0; p < request.tracks.size(); ++p) {
      const Track& track = request.tracks[p];
      std::string key = batch->id + ":" + track.id;
      // A track repeated within one request is taken once and counted neither as queued nor as
      // skipped.
      if (!seen.insert(key).second) continue;
      auto given = request.sources.find(track.id);
      auto existing = items_.find(key);
      if (existing != items_.end()) {
        QueueItem& it = existing->second;
        // Work still waiting or running goes on as it is, and is not counted either.
        if (!isTerminal(it.state)) continue;
        // Both conditions are needed: an item that failed or was cancelled is queued again even if
        // the library has a file for it.
        if ((it.state == kStateDone || it.state == kStateSkipped) && have.count(track.id)) {
          ++result.skipped;
          continue;
        }
        // Read before markLocked overwrites the state; it decides below whether the old path may
        // be replaced.
        bool wasDone = it.state == kStateDone;
        it.track = track;
        it.format = format;
        markLocked(it, kStateQueued);
        it.attempts = 0;
        it.error.reset();
        it.failureClass.reset();
        it.candidates.reset();
        // A format this item made before is overwritten in place (no "(2)" copies); else the
        // newest file is, when it has the format.
        if (auto own = it.files.find(extensionFor(format)); own != it.files.end()) {
          it.replaces = own->second;
        } else {
          it.replaces = wasDone ? it.path : std::nullopt;
        }
        // A source given in the request wins, one picked by the user through retry is kept, and
        // one found in another way is cleared.
        if (given != request.sources.end()) {
          it.sourceUrl = given->second;
          it.matchedBy = "given";
        } else if (it.matchedBy != "picked") {
          it.sourceUrl.reset();
          it.matchedBy.reset();
        }
        // Makes runs started under the old number stale, as currentLocked compares it with the one
        // they began with.
        ++epochs_[key];
        ready_.push_back(key);
        touched.insert(key);
        ++result.queued;
        continue;
      }
      QueueItem it;
      it.key = key;
      it.batchId = batch->id;
      it.track = track;
      // Looked up by position in the request, not by the number of items added, so skipped
      // duplicates do not shift the placements. Tracks beyond the end of the list get none.
      const Placement* pl =
          request.placement && p < request.placement->size() ? &(*request.placement)[p] : nullptr;
      if (pl && pl->order) {
        it.index = *pl->order;
      } else {
        it.index = nextIndex++;
      }
      if (pl) {
        it.number = pl->number;
        it.subfolder = pl->subfolder;
      }
      it.format = format;
      if (given != request.sources.end()) {
        it.sourceUrl = given->second;
        it.matchedBy = "given";
      }
      // A track already in the library still gets an item, marked skipped and pointing at the
      // existing file, so the batch lists the whole request.
      if (have.count(track.id)) {
        markLocked(it, kStateSkipped);
        it.path = libraryFileLocked(track.id, format);
        ++result.skipped;
      } else {
        markLocked(it, kStateQueued);
        ready_.push_back(key);
        ++result.queued;
      }
      touched.insert(key);
      itemOrder_.push_back(key);
      items_.emplace(key, std::move(it));
    }
    // Reopens a reused batch that received work, or marks one done whose tracks were all skipped.
    settleLocked(batch->id);
    if (restoredWaiting_) {
      // Unfinished work of earlier runs goes on after this request's items.
      for (auto& k : *restoredWaiting_) ready_.push_back(std::move(k));
      restoredWaiting_.reset();
    }
  }
  changed(std::move(touched), {result.batchId});
  writePlaylistFile(result.batchId);  // a batch whose tracks were all in the library is done at once
  pump();
  return result;
}

// Without a source URL only an item in a terminal state is restarted. A URL is an explicit choice,
// so it also replaces work that is still waiting or running.
void DownloadQueue::retry(const std::string& key, const std::optional<std::string>& sourceUrl) {
  std::string batchId;
  {
    std::lock_guard lock(mutex_);
    auto found = items_.find(key);
    if (found == items_.end()) return;
    QueueItem& it = found->second;
    if (!sourceUrl && !isTerminal(it.state)) return;
    markLocked(it, kStateQueued);
    it.attempts = 0;
    it.error.reset();
    it.failureClass.reset();
    if (sourceUrl) {
      it.sourceUrl = *sourceUrl;
      it.matchedBy = "picked";
    }
    // Raised before the old run is cancelled, so that run already counts as superseded when it
    // notices the cancellation.
    ++epochs_[key];
    // A run still going for this item is superseded: stop it; the new one starts after it.
    if (auto a = active_.find(key); a != active_.end()) a->second->cancel.cancel();
    batchId = it.batchId;
    if (auto b = batches_.find(batchId); b != batches_.end()) b->second.done = false;
    // The key may still be waiting from before, and must not be queued twice.
    if (std::find(ready_.begin(), ready_.end(), key) == ready_.end()) ready_.push_back(key);
  }
  changed({key}, {batchId});
  pump();
}

// A candidate without a string URL is ignored, since retry without one would mean a plain restart.
void DownloadQueue::pick(const std::string& key, const Json& candidate) {
  if (!candidate.is_object() || !candidate.contains("url") || !candidate["url"].is_string()) return;
  retry(key, candidate["url"].get<std::string>());
}

void DownloadQueue::retryFailed(const std::string& batchId) {
  // The keys are gathered first because retry takes mutex_ itself.
  std::vector<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    for (const auto& k : batchKeysLocked(batchId)) {
      const auto& s = items_.at(k).state;
      if (s == kStateFailed || s == kStateCancelled) keys.push_back(k);
    }
  }
  for (const auto& k : keys) retry(k);
}

// Only collects the tokens; the caller fires them after releasing mutex_, because a cancel
// callback may take that lock, as the one in waitIdle does.
void DownloadQueue::cancelBatchLocked(const std::string& batchId, std::vector<host::CancelToken>& toCancel) {
  auto b = batches_.find(batchId);
  if (b == batches_.end()) return;
  b->second.cancelled = true;
  for (const auto& k : batchKeysLocked(batchId)) {
    if (auto a = active_.find(k); a != active_.end()) toCancel.push_back(a->second->cancel);
    QueueItem& it = items_.at(k);
    if (!isTerminal(it.state)) markLocked(it, kStateCancelled);
    // Otherwise the key would stay parked for a run that is no longer wanted.
    parked_.erase(k);
  }
  // The colon is part of the prefix so that batch "b1" does not also match the keys of "b12".
  std::string prefix = batchId + ":";
  ready_.erase(std::remove_if(ready_.begin(), ready_.end(),
                              [&](const std::string& k) { return k.compare(0, prefix.size(), prefix) == 0; }),
               ready_.end());
  settleLocked(batchId);
}

void DownloadQueue::cancelBatch(const std::string& batchId) {
  std::vector<host::CancelToken> toCancel;
  std::set<std::string> keys;
  {
    std::lock_guard lock(mutex_);
    if (!batches_.count(batchId)) return;
    cancelBatchLocked(batchId, toCancel);
    for (const auto& k : batchKeysLocked(batchId)) keys.insert(k);
  }
  for (auto& t : toCancel) t.cancel();
  changed(std::move(keys), {batchId});
  writePlaylistFile(batchId);
}

// Forgets the batch and its items but leaves the library records alone. A cancelled run may end
// after this; endRun copes with its item being gone.
void DownloadQueue::removeBatch(const std::string& batchId) {
  std::vector<host::CancelToken> toCancel;
  {
    std::lock_guard lock(mutex_);
    if (!batches_.count(batchId)) return;
    cancelBatchLocked(batchId, toCancel);
    // batchKeysLocked returns a copy, so erasing during the loop is fine. itemOrder_ must be
    // pruned under the same lock, as other methods look up each of its keys with at().
    for (const auto& k : batchKeysLocked(batchId)) items_.erase(k);
    itemOrder_.erase(std::remove_if(itemOrder_.begin(), itemOrder_.end(),
                                    [&](const std::string& k) { return !items_.count(k); }),
                     itemOrder_.end());
    batches_.erase(batchId);
    batchOrder_.erase(std::remove(batchOrder_.begin(), batchOrder_.end(), batchId), batchOrder_.end());
  }
  for (auto& t : toCancel) t.cancel();
  changed({}, {batchId}, /*removed=*/true);
}

void DownloadQueue::clearFinished() {
  // Gathered first, because removeBatch locks mutex_ and edits batchOrder_ itself.
  std::vector<std::string> done;
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : batchOrder_)
      if (batches_.at(id).done) done.push_back(id);
  }
  for (const auto& id : done) removeBatch(id);
}

// ---- running --------------------------------------------------------------------------------

void DownloadQueue::pump() {
  // Fills the free slots from the front of ready_: with a limit of 3, one active run and five
  // waiting keys, two are started. The limit is read on each call, so a new value applies from the
  // next pump, and lowering it stops no running download.
  int limit = foundation::Settings::concurrency(opt_.settings->load());
  std::vector<std::shared_ptr<Run>> started;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // Reap finished pipeline threads.
    std::erase_if(threads_, [](auto& entry) { return entry.first->finished.load(); });
    std::deque<std::string> keep;
    while (static_cast<int>(active_.size()) < limit && !ready_.empty()) {
      std::string key = ready_.front();
      ready_.pop_front();
      auto it = items_.find(key);
      // ready_ may hold keys whose item was removed or has changed state since; they are dropped
      // here.
      if (it == items_.end() || it->second.state != kStateQueued) continue;
      if (!batches_.count(it->second.batchId)) {
        keep.push_back(key);  // stays queued and takes no slot
        continue;
      }
      // A key has at most one run at a time. A parked key leaves ready_, and endRun puts it back
      // at the front once the old run is over.
      if (active_.count(key)) {
        parked_.insert(key);  // its previous run is still ending
        continue;
      }
      startLocked(key, started);
    }
    // Put back only after the loop; doing it inside would keep ready_ from ever emptying.
    for (auto& k : keep) ready_.push_back(k);
  }
  for (auto& run : started) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(run, std::jthread([this, run] {
                            process(run);  // never throws
                            run->finished = true;
                          }));
  }
}

// Claims the slot while pump still holds the lock, so that concurrent pumps cannot both take it.
// The epoch is copied into the run for currentLocked, and pump creates the thread afterwards.
void DownloadQueue::startLocked(const std::string& key, std::vector<std::shared_ptr<Run>>& started) {
  auto run = std::make_shared<Run>();
  run->key = key;
  run->epoch = epochs_[key];
  active_.emplace(key, run);
  items_.at(key).attempts += 1;
  started.push_back(run);
}

// A key without an entry counts as epoch 0, the value startLocked gives its first run. After one
// retry the epoch is 1, and a run that began with 0 is no longer current.
bool DownloadQueue::currentLocked(const Run& run) const {
  auto e = epochs_.find(run.key);
  return (e == epochs_.end() ? 0 : e->second) == run.epoch;
}

void DownloadQueue::endRun(const std::shared_ptr<Run>& run) {
  std::string batchId;
  bool batchDone = false;
  {
    std::lock_guard lock(mutex_);
    // Comparing the run itself, not just the key, means a run can free only its own slot.
    if (auto a = active_.find(run->key); a != active_.end() && a->second == run) active_.erase(a);
    auto it = items_.find(run->key);
    if (it != items_.end()) {
      batchId = it->second.batchId;
      settleLocked(batchId);
      // erase comes first in the test, so the parked mark is cleared even when the item is no
      // longer queued.
      if (parked_.erase(run->key) && it->second.state == kStateQueued) ready_.push_front(run->key);
      if (auto b = batches_.find(batchId); b != batches_.end() && b->second.done) {
        batchDone = true;
        // Raised under the same lock that freed the slot; otherwise waitIdle could see no active
        // run and return in between.
        ++pendingPlaylistWrites_;  // waitIdle answers after the file is written
      }
    }
  }
  if (batchDone) {
    writePlaylistFile(batchId);
    std::lock_guard lock(mutex_);
    --pendingPlaylistWrites_;
  }
  // Follows the decrement above, so the wake-up it sends lets waitIdle see the finished write. The
  // batch set is empty if the item was removed during the run.
  changed({run->key}, batchId.empty() ? std::set<std::string>{} : std::set<std::string>{batchId});
  pump();
}

// Returns once nothing is running, no retry or playlist write is pending and no waiting key could
// start, or as soon as stop is cancelled. Parked keys need no test, since each has a run still in
// active_.
void DownloadQueue::waitIdle(const host::CancelToken& stop) {
  // Registered before mutex_ is taken here, as the callback locks it too. Locking before the
  // notify keeps the wake-up from falling between the waiter's test and its sleep.
  auto sub = stop.onCancel([this] {
    std::lock_guard lock(mutex_);
    idle_.notify_all();
  });
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] {
    if (stop.cancelled()) return true;
    if (!active_.empty() || pendingRetries_ > 0 || pendingPlaylistWrites_ > 0) return false;
    // Applies the same tests as pump, so stale keys and keys without a batch do not keep the
    // caller waiting.
    for (const auto& k : ready_) {
      auto it = items_.find(k);
      if (it != items_.end() && it->second.state == kStateQueued && batches_.count(it->second.batchId)) return false;
    }
    return true;
  });
}

}  // namespace kelvora::queue
