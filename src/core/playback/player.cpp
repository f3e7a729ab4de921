/*
 * Turns a play list into sound by loading one entry at a time and choosing between its full audio
 * and a preview. A load clears the element, starts an 8000 ms timer and asks for the source;
 * whichever of arrival, timer and preview look-up settles the load's Wait first hands the element
 * its source. Element events come back through onAudioEvent, which updates the state, and an ended
 * song loads the next one. State and element are touched under mutex_, which is not recursive, so
 * listeners, services and media controls are called after it is released. Callbacks take the Life
 * mutex first, then mutex_.
 */
#include "playback/player.h"

#include <algorithm>
#include <stdexcept>

namespace kelvora::playback {

namespace {

// A member of the wrong type counts as absent, so a number under "cover" gives none instead of an
// exception.
std::optional<std::string> optString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json optJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

}  // namespace

// Absent optional members are left out here, while playerStateJson writes an absent error or
// current entry as null.
void to_json(Json& j, const PlayerEntry& e) {
  j = Json{{"id", e.id}, {"title", e.title}, {"artists", e.artists}};
  if (e.cover) j["cover"] = *e.cover;
  if (e.path) j["path"] = *e.path;
  if (e.track) j["track"] = *e.track;
}

void from_json(const Json& j, PlayerEntry& e) {
  // Checked before `e` is touched, so a rejected value leaves the caller's entry as it was.
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string())
    throw std::invalid_argument("a player entry needs a string `id`");
  e = PlayerEntry{};
  e.id = j["id"].get<std::string>();
  e.title = optString(j, "title").value_or("");
  e.artists = optString(j, "artists").value_or("");
  e.cover = optString(j, "cover");
  e.path = optString(j, "path");
  if (auto it = j.find("track"); it != j.end() && it->is_object()) e.track = it->get<catalogue::Track>();
}

Json playerStateJson(const PlayerState& s, bool withQueue) {
  const PlayerEntry* current = s.current();
  Json j{{"version", s.version},    {"index", s.index},
         {"count", s.queue.size()}, {"current", current ? Json(*current) : Json()},
         {"playing", s.playing},    {"time", s.time},
         {"duration", s.duration},  {"volume", s.volume},
         {"muted", s.muted},        {"error", optJson(s.error)},
         {"loading", s.loading},    {"preview", s.preview},
         {"held", s.held},          {"loads", s.loads},
         {"stopped", s.stopped}};
  if (withQueue) j["queue"] = Json(s.queue);
  return j;
}

// One load's wait for its source. Guarded by the player's mutex.
struct Player::Wait {
  // The value of s_.loads when this load began. Once the two differ, a newer load has taken over
  // and this one must no longer touch the element or the state.
  uint64_t number = 0;
  PlayerEntry entry;
  // 0 means there is no timer to cancel.
  foundation::Scheduler::TimerId timer = 0;
  bool timerEnded = false;   // the 8000 ms passed before the source
  bool arrived = false;      // sourceFor completed
  std::optional<std::string> full;
  bool keepWaiting = false;  // no preview after the timer: the full source decides
  bool settled = false;      // a source (or the failure) was applied
};

// Callbacks from other threads run only while the player lives; the destructor waits for one
// under way.
// Recursive: a callback may complete another one at once on the same thread (a song ends, the
// next one loads, its file is on disk).
struct Player::Life {
  // Held for the whole of a callback. The callbacks share ownership of this struct, so a late one
  // can still lock the mutex and read `open` after the player is gone.
  std::recursive_mutex mutex;
  bool open = true;
};

// Wraps `f` so that it is dropped silently once the destructor has closed Life. The wrapper copies
// the shared pointer rather than reaching it through `this`, which may dangle by the time it is
// called.
template <class F>
auto Player::guarded(F f) const {
  return [life = life_, f = std::move(f)](auto&&... args) {
    std::lock_guard lock(life->mutex);
    if (life->open) f(std::forward<decltype(args)>(args)...);
  };
}

Player::Player(std::unique_ptr<AudioOutput> audio, foundation::Scheduler& scheduler, Services services)
    : audio_(std::move(audio)), scheduler_(scheduler), services_(std::move(services)),
      life_(std::make_shared<Life>()) {
  s_.volume = kInitialVolume;
  if (audio_) {
    audio_->setListener(guarded([this](AudioEvent e) { onAudioEvent(e); }));
    audio_->setVolume(s_.volume);
    audio_->setMuted(false);
  }
}

// Closes Life first, so no guarded callback can start while the rest is taken down.
Player::~Player() {
  {
    std::lock_guard lock(life_->mutex);
    life_->open = false;
  }
  std::shared_ptr<Wait> w;
  {
    std::lock_guard lock(mutex_);
    w = wait_;
  }
  if (w && w->timer) scheduler_.cancel(w->timer);
  // Members are destroyed in reverse order of declaration, which would leave the element, declared
  // first, until last. Resetting it here ends it while the other members still exist.
  audio_.reset();
}

void Player::setMediaControls(std::shared_ptr<MediaControls> controls) {
  std::lock_guard lock(mutex_);
  media_ = std::move(controls);
}

std::function<void()> Player::subscribe(std::function<void()> listener) {
  std::lock_guard lock(listenersMutex_);
  uint64_t id = nextListener_++;
  listeners_[id] = std::make_shared<std::function<void()>>(std::move(listener));
  return [this, id, life = std::weak_ptr<Life>(life_)] {
    if (life.expired()) return;
    std::lock_guard lock(listenersMutex_);
    listeners_.erase(id);
  };
}

// Must be called without mutex_, since a listener that reads state() would lock it again. The
// listeners are copied and run outside their own mutex, so one may subscribe or unsubscribe while
// it runs; the shared pointer keeps a listener alive when it removes itself. One removed during
// the round may still be called once.
void Player::notify() {
  std::vector<std::shared_ptr<std::function<void()>>> copy;
  {
    std::lock_guard lock(listenersMutex_);
    for (auto& [id, l] : listeners_) copy.push_back(l);
  }
  for (auto& l : copy) (*l)();
}

uint64_t Player::getVersion() const {
  std::lock_guard lock(mutex_);
  return s_.version;
}

PlayerState Player::state() const {
  std::lock_guard lock(mutex_);
  return s_;
}

bool Player::play(std::vector<PlayerEntry> entries, int start) {
  if (!audio_ || start < 0 || start >= static_cast<int>(entries.size())) return false;
  {
    std::lock_guard lock(mutex_);
    s_.queue = std::move(entries);
  }
  load(start);
  return true;
}

// Starts a load and supersedes the one before. The position is checked again under the lock
// because the list may have changed since the caller looked at it.
void Player::load(int position) {
  auto w = std::make_shared<Wait>();
  std::shared_ptr<Wait> previous;
  std::optional<PlayerEntry> next;
  std::shared_ptr<MediaControls> media;
  {
    std::lock_guard lock(mutex_);
    if (position < 0 || position >= static_cast<int>(s_.queue.size())) return;
    // Makes callbacks of earlier loads stale: if load 4 is waiting and this becomes 5, an answer
    // for 4 finds the numbers unequal and changes nothing.
    w->number = ++s_.loads;
    s_.index = position;
    audio_->pause();
    audio_->clearSource();
    s_.held = false;
    s_.time = 0;
    s_.duration = 0;
    s_.error.reset();
    s_.preview = false;
    s_.playing = false;
    s_.stopped = false;
    s_.loading = true;
    ++s_.version;
    // Lets the new song's first position through at once, instead of measuring 250 ms from the
    // last song's.
    lastTick_.reset();
    w->entry = s_.queue[position];
    if (position + 1 < static_cast<int>(s_.queue.size())) next = s_.queue[position + 1];
    previous = std::exchange(wait_, w);
    media = media_;
  }
  // A superseded load's timer would only find that it is stale.
  if (previous && previous->timer) scheduler_.cancel(previous->timer);
  notify();
  if (media) media->nowPlaying(w->entry.id, w->entry.title, w->entry.artists, w->entry.cover);
  if (services_.cancelOtherFetches) {
    // The next entry is kept too, because prefetchNext may already be fetching it. Moving from
    // entry 2 to entry 3 keeps the fetches of 3 and 4.
    std::set<std::string> keep{w->entry.id};
    if (next) keep.insert(next->id);
    services_.cancelOtherFetches(keep);
  }
  {
    auto timer = scheduler_.after(kPreviewWait, guarded([this, w] { waitEnded(w); }));
    std::lock_guard lock(mutex_);
    w->timer = timer;
  }
  // May complete before it returns, when the file is on disk, so mutex_ must be free and the
  // timer's id already stored for `arrived` to cancel.
  sourceFor(w->entry, guarded([this, w](FetchOutcome o) { arrived(w, std::move(o)); }));
}

// Takes the full source's result, where an outcome without a path is a failure. What follows
// depends on the timer: before it ends, a path is applied at once and a failure asks for the
// preview; during the look-up the result is only recorded; after a look-up without result it
// settles the load.
void Player::arrived(const std::shared_ptr<Wait>& w, FetchOutcome outcome) {
  bool askForPreview = false;
  bool prefetch = false;
  int index = -1;
  foundation::Scheduler::TimerId timer = 0;
  {
    std::lock_guard lock(mutex_);
    if (w->arrived || w->settled) return;
    w->arrived = true;
    w->full = outcome.path;
    if (s_.loads != w->number) return;  // another load started meanwhile
    if (w->keepWaiting) {
      // The timer ended without a preview: the full source, or nothing, decides.
      prefetch = applyLocked(*w, w->full, false);
    } else if (w->timerEnded) {
      return;  // the preview lookup under way decides, and sees this arrival
    } else {
      timer = std::exchange(w->timer, 0);
      if (w->full) prefetch = applyLocked(*w, w->full, false);
      else askForPreview = true;  // a failure falls back to the preview at once
    }
    // Read under the lock, so the prefetch follows the entry just settled even if another load
    // starts right after.
    index = s_.index;
  }
  if (timer) scheduler_.cancel(timer);
  notify();
  if (prefetch) prefetchNext(index);
  if (askForPreview) askPreview(w, false);
}

// The full source is late but not given up: its fetch goes on while the preview is looked up.
void Player::waitEnded(const std::shared_ptr<Wait>& w) {
  {
    std::lock_guard lock(mutex_);
    w->timer = 0;
    if (w->arrived || w->settled || s_.loads != w->number) return;
    w->timerEnded = true;
  }
  askPreview(w, true);
}

void Player::askPreview(const std::shared_ptr<Wait>& w, bool byTimer) {
  auto answer = guarded([this, w, byTimer](std::optional<std::string> url) { previewAnswered(w, byTimer, std::move(url)); });
  if (!services_.previewUrl) {
    answer(std::nullopt);
    return;
  }
  // An entry without a Track still gets a look-up, by its id alone.
  catalogue::Track track;
  if (w->entry.track) track = *w->entry.track;
  else track.id = w->entry.id;
  services_.previewUrl(track, answer);
}

// `byTimer` tells whether the full source may still come. If it is false the fetch has already
// failed, so no preview means the song failed. If it is true and nothing has arrived, the load
// stays open. For example, a preview found at 8.4 s settles the load, and a full source arriving
// at 10 s is then ignored.
void Player::previewAnswered(const std::shared_ptr<Wait>& w, bool byTimer, std::optional<std::string> url) {
  bool prefetch = false;
  int index = -1;
  {
    std::lock_guard lock(mutex_);
    if (w->settled || s_.loads != w->number) return;
    if (url && !url->empty()) {
      prefetch = applyLocked(*w, url, true);
    } else if (!byTimer) {
      prefetch = applyLocked(*w, std::nullopt, false);
    } else if (w->arrived) {
      prefetch = applyLocked(*w, w->full, false);  // the full source came during the lookup
    } else {
      w->keepWaiting = true;
      return;
    }
    index = s_.index;
  }
  notify();
  if (prefetch) prefetchNext(index);
}

bool Player::applyLocked(Wait& w, const std::optional<std::string>& source, bool preview) {
  w.settled = true;
  s_.loading = false;
  ++s_.version;
  if (!source) {
    s_.error = kSongFailed;
    return false;
  }
  audio_->setSource(*source);
  // A held song gets its source but stays paused. `playing` becomes true only with the element's
  // Playing event, not here.
  if (!s_.held && !audio_->play()) s_.playing = false;
  s_.preview = preview;
  return true;
}

void Player::prefetchNext(int after) {
  std::optional<PlayerEntry> next;
  {
    std::lock_guard lock(mutex_);
    if (after + 1 < static_cast<int>(s_.queue.size())) next = s_.queue[after + 1];
  }
  // An entry with a known path needs no fetch, and one without a Track gives the play cache
  // nothing to fetch by.
  if (!next || next->path || !next->track) return;
  if (services_.libraryFile && services_.libraryFile(next->id)) return;
  fileFor(*next, [](FetchOutcome) {});  // its failures are ignored
}

// A path whose file is gone falls through to the next choice. Without the `exists` service each
// local file counts as missing.
void Player::sourceFor(const PlayerEntry& entry, std::function<void(FetchOutcome)> done) {
  auto exists = [this](const std::string& p) { return services_.exists ? services_.exists(p) : false; };
  if (entry.path && !entry.path->empty() && exists(*entry.path)) return done({entry.path, ""});
  if (services_.libraryFile) {
    if (auto file = services_.libraryFile(entry.id); file && exists(*file)) return done({file, ""});
  }
  if (entry.track && entry.track->direct) return done({entry.track->direct->url, ""});
  fileFor(entry, std::move(done));
}

// The error texts go no further than the outcome: `arrived` looks at the path alone, and the state
// shows kSongFailed.
void Player::fileFor(const PlayerEntry& entry, std::function<void(FetchOutcome)> done) {
  if (!services_.fetchForPlay) return done({std::nullopt, "no fetching outside the app"});
  if (!entry.track || entry.track->direct) return done({std::nullopt, "nothing to fetch"});
  services_.fetchForPlay(*entry.track, std::move(done));
}

void Player::toggle(std::optional<bool> wish) {
  if (!audio_) return;
  {
    std::lock_guard lock(mutex_);
    if (!s_.current()) return;
    if (s_.loading) {
      // A wish to play releases the hold and a wish to pause sets it, so toggle(false) gives held
      // = true.
      s_.held = wish ? !*wish : !s_.held;
      if (!s_.held) s_.stopped = false;
      ++s_.version;
    } else {
      if (wish.value_or(audio_->paused())) audio_->play();  // a refusal is ignored
      else audio_->pause();
      // No notify here, because the element's Playing or Paused event publishes the change.
      return;
    }
  }
  notify();
}

void Player::next(bool ended) {
  if (!audio_) return;
  int target = -1;
  {
    std::lock_guard lock(mutex_);
    if (ended && audio_->eventIsStale()) return;  // the end of a source replaced meanwhile
    if (s_.index + 1 < static_cast<int>(s_.queue.size())) {
      target = s_.index + 1;
    } else {
      // Asking for the next song on the last entry leaves it playing.
      if (!ended) return;
      s_.playing = false;
      s_.time = 0;
      ++s_.version;
    }
  }
  if (target >= 0) load(target);
  else notify();
}

void Player::prev() {
  if (!audio_) return;
  int target = -1;
  std::shared_ptr<MediaControls> media;
  double at = 0;
  {
    std::lock_guard lock(mutex_);
    if (!s_.current()) return;
    // At 3.2 s the song restarts; at 2 s entry 4 gives way to entry 3. While a song loads the
    // element has no source and reports 0, so the entry before is loaded.
    if (audio_->position() > kRestartAfter || s_.index == 0) {
      seekLocked(0);
      media = media_;
      at = s_.time;
    } else {
      target = s_.index - 1;
    }
  }
  if (target >= 0) {
    load(target);
    return;
  }
  notify();
  if (media) media->seeked(at);  // the song restarted
}

void Player::seek(double seconds) {
  if (!audio_) return;
  std::shared_ptr<MediaControls> media;
  double at = 0;
  {
    std::lock_guard lock(mutex_);
    seekLocked(seconds);
    media = media_;
    at = s_.time;
  }
  notify();
  if (media) media->seeked(at);
}

void Player::stop() {
  if (!audio_) return;
  std::shared_ptr<MediaControls> media;
  double at = 0;
  {
    std::lock_guard lock(mutex_);
    if (!s_.current()) return;
    if (s_.loading) {
      s_.held = true;  // the source is set when it arrives, and does not start
    } else {
      audio_->pause();
      // Set at once, so the state published below already agrees with the pause, before its event
      // comes.
      s_.playing = false;
    }
    seekLocked(0);
    s_.stopped = true;
    media = media_;
    at = s_.time;
  }
  notify();
  if (media) media->seeked(at);
}

// Needs mutex_ held. With a duration of 200, 250 becomes 200 and -5 becomes 0. The time is read
// back from the element, so the state shows the position it reports and not the one asked for.
void Player::seekLocked(double seconds) {
  double to = std::max(0.0, seconds);
  if (s_.duration > 0) to = std::min(to, s_.duration);
  audio_->setPosition(to);
  s_.time = audio_->position();
  ++s_.version;
}

void Player::setVolume(double volume) {
  if (!audio_) return;
  {
    std::lock_guard lock(mutex_);
    s_.volume = std::clamp(volume, 0.0, 1.0);
    audio_->setVolume(s_.volume);
    // Volume 0 also mutes and a higher one unmutes, whereas toggleMute leaves the volume alone, so
    // unmuting returns to the earlier level.
    s_.muted = s_.volume == 0;
    audio_->setMuted(s_.muted);
    ++s_.version;
  }
  notify();
}

void Player::toggleMute() {
  if (!audio_) return;
  {
    std::lock_guard lock(mutex_);
    s_.muted = !s_.muted;
    audio_->setMuted(s_.muted);
    ++s_.version;
  }
  notify();
}

void Player::onAudioEvent(AudioEvent e) {
  // Handled before the lock, since `next` takes mutex_ itself and makes its own check for a stale
  // event.
  if (e == AudioEvent::Ended) {
    next(true);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // An event of a source replaced meanwhile (a second error of a broken file arriving while
    // the next song loads) says nothing of the current one.
    if (audio_->eventIsStale()) return;
    switch (e) {
      case AudioEvent::Playing:
        s_.playing = true;
        s_.stopped = false;
        break;
      case AudioEvent::Paused:
        s_.playing = false;
        break;
      case AudioEvent::MetadataLoaded:
        // A negative or NaN duration becomes 0, which seekLocked treats as unknown.
        s_.duration = std::max(0.0, audio_->duration());
        break;
      case AudioEvent::Position: {
        auto now = scheduler_.now();
        // After a position published at 0 ms, those at 100 and 240 ms are dropped without a new
        // version or a notify, and one at 250 ms passes.
        if (lastTick_ && now - *lastTick_ < kTimeInterval) return;
        lastTick_ = now;
        s_.time = audio_->position();
        break;
      }
      case AudioEvent::Error:
        // Without a source there is nothing to have failed, and a song still loading must keep its
        // `loading` state.
        if (!audio_->hasSource()) return;
        s_.error = kFileFailed;
        s_.playing = false;
        s_.loading = false;
        break;
      case AudioEvent::Ended:
        return;
    }
    ++s_.version;
  }
  notify();
}

}  // namespace kelvora::playback
