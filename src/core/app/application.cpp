/*
 * Builds the long-lived parts of the program on demand and joins them through callbacks, so that a
 * part reaches another through an accessor at the moment it needs it. Apart from the settings,
 * which have a mutex of their own, the parts are guarded by partsMutex_; it is recursive because
 * one accessor calls another while holding it. What a front end supplies (audio output, trash,
 * update installer) is taken over when the part using it is made, so it has to come first. Changes
 * in the player, the queue and the updates leave as events, and the destructor takes the parts
 * down in order of dependence.
 */
#include "app/application.h"

#include "app/covers.h"
#include "app/enqueue_tracks.h"
#include "app/follow_commands.h"
#include "app/follow_service.h"
#include "app/queue_commands.h"
#include "app/queue_services.h"
#include "audio/encoder.h"
#include "catalogue/apple.h"
#include "catalogue/spotify_client.h"
#include "catalogue/spotify_collections.h"
#include "engine/installer.h"
#include "engine/runner.h"
#include "lyrics/lrc.h"
#include "lyrics/lyrics.h"
#include "matching/match.h"
#include "playback/background.h"
#include "playback/play_cache.h"
#include "playback/player.h"
#include "queue/download_queue.h"

#include "app/catalogue_commands.h"
#include "app/engine_commands.h"
#include "app/lyrics_commands.h"
#include "app/matching_commands.h"
#include "app/player_commands.h"
#include "app/strings.h"
#include "app/update_commands.h"
#include "foundation/paths.h"
#include "update/release.h"
#include "update/update_service.h"
#include "foundation/host_commands.h"
#include "host/errors.h"
#include "host/files.h"

#include <utility>

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandResult;

Application::Application() {
  // The data directory is made at start; a failure shows up at the first write into it.
  try {
    host::makeDir(host::dirs().data);
  } catch (const std::exception&) {
  }
  registerCommands();
}

// Each part goes the same way: its subscription ends, its pointer is moved out under partsMutex_,
// and the object is destroyed with the mutex released. Destroying it under the lock could
// deadlock, since the threads being waited for may be inside a callback that wants the same mutex.
Application::~Application() {
  // Updates first: a check under way is cancelled and its thread ends.
  if (updateEventsOff_) updateEventsOff_();
  std::unique_ptr<update::UpdateService> updates;
  {
    std::lock_guard l(partsMutex_);
    updates = std::move(updates_);
  }
  updates.reset();
  // The player first: its callbacks stop, running fetches are cancelled, their threads end.
  if (playerEventsOff_) playerEventsOff_();
  std::unique_ptr<playback::Player> player;
  {
    std::lock_guard l(partsMutex_);
    player = std::move(player_);
  }
  player.reset();
  // An empty set keeps no fetch, so all are cancelled before the tasks blocked on them are taken
  // down.
  if (playCache_) playCache_->cancelOtherFetches({});
  playerTasks_.reset();
  // Checks of followed collections wait on the queue: they end before it goes.
  std::unique_ptr<FollowService> follows;
  {
    std::lock_guard l(partsMutex_);
    follows = std::move(follows_);
  }
  follows.reset();
  if (queueEventsOff_) queueEventsOff_();
  std::unique_ptr<queue::DownloadQueue> queue;
  {
    std::lock_guard l(partsMutex_);  // a queue event being sent finishes first
    queue = std::move(queue_);
  }
  queue.reset();  // cancels and waits for running items, writes queue.json
  // Comes last, when the queue, the follows and the updates that read the settings are gone.
  // Settings that were not used in this run are not created just to be flushed.
  if (settings_) settings_->store().flush();
}

engine::EngineInstaller& Application::engine() {
  std::lock_guard lock(partsMutex_);
  if (!engine_) {
    engine::EngineInstaller::Options o;
    o.scheduler = &scheduler_;  // the engine and its runtime are kept current while the app runs
    engine_ = std::make_unique<engine::EngineInstaller>(native_, std::move(o));
  }
  return *engine_;
}

audio::EncodePipeline& Application::encoder() {
  std::lock_guard lock(partsMutex_);
  if (!encoder_) encoder_ = std::make_unique<audio::EncodePipeline>();
  return *encoder_;
}

const matching::Matcher& Application::matcher() {
  std::lock_guard lock(partsMutex_);
  if (!matcher_) {
    matcher_ = std::make_unique<matching::Matcher>(matching::realServices(
        [](const std::string& name, const std::set<std::string>& ids) {
          return catalogue::confirmArtistIdentity(name, ids);
        }));
  }
  return *matcher_;
}

// The callbacks call matcher(), engine() and settings() when a fetch runs, so making the cache
// builds none of them.
playback::PlayCache& Application::playCache() {
  std::lock_guard lock(partsMutex_);
  if (!playCache_) {
    playback::PlayCache::Services s;
    s.findSource = [this](const catalogue::Track& t, const host::CancelToken& c) {
      return toSourceAnswer(matcher().findSource(t, c));
    };
    s.runEngine = [this](const std::string& url, const std::string& dir, const host::CancelToken& c) {
      // The settings are loaded for each run, so a changed network option counts from the next
      // fetch on.
      return engine::runEngine(engine(), url, dir, engine::AUDIO_FORMAT_SELECTOR, {}, c,
                               engine::networkOptions(settings().load()));
    };
    s.applePreview = [](const std::string& id) { return catalogue::applePreview(id); };
    s.spotifyTrackEntity = [](const std::string& id) {
      return catalogue::SpotifyClient::shared().fetchEntity("track", id);
    };
    playCache_ = std::make_unique<playback::PlayCache>(host::dirs().temp, std::move(s));
  }
  return *playCache_;
}

void Application::setAudioOutput(std::unique_ptr<playback::AudioOutput> output) {
  std::lock_guard lock(partsMutex_);
  // The player takes ownership of the output when it is made; one given later would never reach
  // it.
  if (player_) throw std::logic_error("the audio output is given before the player is used");
  audioOutput_ = std::move(output);
}

void Application::setAudioOutputMaker(std::function<std::unique_ptr<playback::AudioOutput>()> make) {
  std::lock_guard lock(partsMutex_);
  if (player_) throw std::logic_error("the audio output is given before the player is used");
  audioOutputMaker_ = std::move(make);
}

// Takes playerMaking_ first and partsMutex_ second. Calling this with partsMutex_ already held
// would reverse that order and could deadlock with a thread that is just making the player.
playback::Player& Application::player() {
  {
    std::lock_guard lock(partsMutex_);
    if (player_) return *player_;
  }
  // The output is made outside the parts' lock: the other parts stay usable meanwhile.
  std::lock_guard making(playerMaking_);
  std::function<std::unique_ptr<playback::AudioOutput>()> make;
  {
    std::lock_guard lock(partsMutex_);
    // Another thread may have finished the player while this one waited for playerMaking_.
    if (player_) return *player_;
    // The maker is taken out before it is called, so it runs at most once, even if it throws.
    make = std::exchange(audioOutputMaker_, nullptr);
  }
  std::unique_ptr<playback::AudioOutput> made;
  try {
    if (make) made = make();
  } catch (const std::exception&) {
    // no output: playing fails with a message
  }
  std::lock_guard lock(partsMutex_);
  // A maker that answers none, or fails, leaves an output given through setAudioOutput in place.
  if (made) audioOutput_ = std::move(made);
  playerTasks_ = std::make_unique<playback::BackgroundTasks>();
  playback::Player::Services s;
  // The play cache's calls block: each runs on a thread of its own.
  s.fetchForPlay = [this](const catalogue::Track& t, std::function<void(playback::FetchOutcome)> done) {
    // The track is captured by copy, because the task can outlast the call that started it.
    playerTasks_->run([this, t, done = std::move(done)] {
      playback::FetchOutcome o;
      // A failure becomes text in the outcome, so the player hears back through `done` in either
      // case.
      try {
        o.path = playCache().fetchForPlay(t).path;
      } catch (const std::exception& e) {
        o.error = e.what();
      }
      done(std::move(o));
    });
  };
  s.previewUrl = [this](const catalogue::Track& t, std::function<void(std::optional<std::string>)> done) {
    playerTasks_->run([this, t, done = std::move(done)] { done(playCache().previewUrl(t)); });
  };
  s.cancelOtherFetches = [this](const std::set<std::string>& keep) { playCache().cancelOtherFetches(keep); };
  // The first call creates the queue if nothing else has, which also restores queue.json.
  s.libraryFile = [this](const std::string& id) -> std::optional<std::string> {
    auto library = queue().library();
    auto it = library.find(id);
    return it == library.end() ? std::nullopt : std::optional(it->second);
  };
  s.exists = [](const std::string& path) { return host::exists(path); };
  player_ = std::make_unique<playback::Player>(std::move(audioOutput_), scheduler_, std::move(s));
  playerEventsOff_ = player_->subscribe([this] {
    Json state;
    {
      // The destructor moves player_ out under this same mutex, so here it is either whole or
      // null. The event itself is sent after the lock is released, and a slow listener does not
      // hold up the other parts.
      std::lock_guard l(partsMutex_);  // the player is not destroyed meanwhile
      if (!player_) return;
      state = playback::playerStateJson(player_->state(), false);
    }
    events_.emit("player", state);
  });
  return *player_;
}

// Creates the engine, encoder and matcher under the lock already held, which works only because
// the mutex is recursive. The play cache is left until an item asks for a played file.
queue::DownloadQueue& Application::queue() {
  std::lock_guard lock(partsMutex_);
  if (!queue_) {
    AppItemServices::Wiring w;
    w.native = &native_;
    w.engine = &engine();
    w.encoder = &encoder();
    w.matcher = &matcher();
    w.network = [this] { return engine::networkOptions(settings().load()); };
    w.encodeOptions = [this] { return audio::EncodeOptions{foundation::Settings::replayGain(settings().load())}; };
    w.playedFile = [this](const std::string& id) { return playCache().playedFile(id); };
    w.lyrics = [](const catalogue::Track& t, const host::CancelToken& c) {
      queue::FoundLyrics found;
      if (auto text = lyrics::LyricsService::shared().lookupLyrics(t, c)) {
        found.plain = text->plain;
        found.synced = text->synced;
      }
      return found;
    };
    w.formatLrc = [](const catalogue::Track& t, const std::string& synced) { return lyrics::formatLrc(t, synced); };
    // The queue keeps a plain pointer to this object, so it must outlive the queue; the destructor
    // resets only the queue, and this member goes later.
    itemServices_ = std::make_unique<AppItemServices>(std::move(w));
    host::DirectoryRecord d = host::dirs();
    queue::DownloadQueue::Options o;
    o.dataDir = d.data;
    o.tempDir = d.temp;
    o.settings = &settings();
    o.scheduler = &scheduler_;
    o.services = itemServices_.get();
    // Read once, here: restoredWorkAfterFirstEnqueue() has no effect on a queue that exists.
    o.restoredAfterFirstEnqueue = restoredAfterFirstEnqueue_;
    queue_ = std::make_unique<queue::DownloadQueue>(o);
    // Front ends hear what changed at most ten times a second, never once per progress line.
    queueEventsOff_ = queue_->subscribe([this] {
      {
        std::lock_guard l(partsMutex_);
        // Changes are gathered while an event is pending. Changes at 0, 30 and 90 ms give one
        // event at about 100 ms; one at 120 ms schedules the next for about 220 ms.
        if (queueEventPending_) return;
        queueEventPending_ = true;
      }
      scheduler_.after(std::chrono::milliseconds(100), [this] {
        queue::QueueChanges c;
        {
          std::lock_guard l(partsMutex_);
          // Cleared before the changes are taken and under the same lock, so a change that comes
          // later schedules an event of its own. Clearing it after the event was sent would leave
          // such a change unreported until another followed.
          queueEventPending_ = false;
          if (!queue_) return;  // the application is closing
          c = queue_->takeChanges();
        }
        events_.emit("queue", Json{{"version", c.version},
                                   {"batches", Json(c.batches)},
                                   {"items", Json(c.items)},
                                   {"removed", c.removed}});
      });
    });
  }
  return *queue_;
}

void Application::setTrash(MoveToTrash trash) {
  std::lock_guard lock(partsMutex_);
  // follows() copies the trash into the service's options, so a later one would be ignored.
  if (follows_) throw std::logic_error("the trash is given before follows are used");
  trash_ = std::move(trash);
}

FollowService& Application::follows() {
  std::lock_guard lock(partsMutex_);
  if (follows_) return *follows_;
  FollowService::Options o;
  o.dataDir = host::dirs().data;
  o.settings = &settings();
  // First use of follows therefore also restores queue.json and starts its unfinished work.
  o.queue = &queue();
  o.scheduler = &scheduler_;
  o.events = &events_;
  o.services.prepareEngine = [this] { engine().ensureEngine(); };
  o.services.trash = trash_;
  follows_ = std::make_unique<FollowService>(std::move(o));
  return *follows_;
}

void Application::startFrontEnd(FrontEnd frontEnd, std::unique_ptr<update::PackageInstaller> installer) {
  {
    std::lock_guard lock(partsMutex_);
    // updates() reads the front end and the installer once, when it is made.
    if (updates_) throw std::logic_error("the front end starts before updates are used");
    updateInstaller_ = std::move(installer);
    frontEnd_ = frontEnd;
  }
  clearPlayFolderOnce();
}

void Application::clearPlayFolderOnce() {
  {
    std::lock_guard lock(partsMutex_);
    if (playFolderCleared_) return;
    // Set before the clearing starts: a second caller returns at once, even while the first is
    // still clearing, and a clearing that fails is not tried again.
    playFolderCleared_ = true;
  }
  playCache().clearPlayCache();
}

update::UpdateService& Application::updates() {
  std::lock_guard lock(partsMutex_);
  if (updates_) return *updates_;
  update::UpdateConfig config = update::defaultConfig(kVersion, foundation::join({host::dirs().temp, "updates"}));
  updater_ = std::make_unique<update::ReleaseUpdater>(std::move(config), native_, updateInstaller_.get());
  update::UpdateService::Options o;
  o.scheduler = &scheduler_;
  o.busy = [this] { return queue().busy(); };
  o.desktop = frontEnd_ == FrontEnd::Window;
  // Without an installer this is false. The answer is taken once and not asked again later.
  o.canInstall = updateInstaller_ && updateInstaller_->canInstall();
  // The service holds a reference to the updater, which is declared before it and so is destroyed
  // after it.
  updates_ = std::make_unique<update::UpdateService>(*updater_, std::move(o));
  updateEventsOff_ = emitUpdateEvents(events_, *updates_);
  return *updates_;
}

update::ReleaseUpdater& Application::updater() {
  std::lock_guard lock(partsMutex_);
  // Called for its effect: it makes updater_ along with the service.
  updates();
  return *updater_;
}

// Has its own mutex and takes no parts' lock, so it can be called with or without partsMutex_
// held.
foundation::Settings& Application::settings() {
  std::lock_guard lock(settingsMutex_);
  if (!settings_) {
    host::DirectoryRecord d = host::dirs();
    settings_ = std::make_unique<foundation::Settings>(d.data, d.music, scheduler_);
  }
  return *settings_;
}

CoverCache& Application::covers() {
  std::lock_guard l(partsMutex_);
  if (!covers_) {
    // The covers sit beside the temp directory, not in it: a temp of /c/app/tmp gives
    // /c/app/covers. When temp has no parent, they go under the data directory.
    std::string base = host::parentOf(host::dirs().temp).value_or(host::dirs().data);
    covers_ = std::make_unique<CoverCache>(CoverCache::Options{base + "/covers"});
  }
  return *covers_;
}

// Runs in the constructor, before any part exists. The handlers added here look their part up when
// a command is called, which is why the update commands get a function and not the service.
void Application::registerCommands() {
  foundation::registerHostCommands(table_, events_, cancels_);
  registerCatalogueCommands(*this);
  registerQueueCommands(*this);
  registerMatchingCommands(*this);
  registerEngineCommands(*this);
  registerLyricsCommands(*this);
  registerEnqueueTracksCommand(*this);
  registerFollowCommands(*this);
  registerPlayerCommands(*this);
  registerUpdateCommands(table_, [this]() -> update::UpdateService& { return updates(); });

  table_.add("settings_get", [this](const Json&, const CallContext&) { return CommandResult(settings().load()); });
  // The link to open at start (KELVORA_OPEN), or null: the page's one read of the environment.
  table_.add("start_link", [](const Json&, const CallContext&) {
    auto link = host::envVar("KELVORA_OPEN");
    return CommandResult(link ? Json(*link) : Json(nullptr));
  });
  table_.add("settings_update", [this](const Json& a, const CallContext&) {
    Args args("settings_update", a);
    Json record;
    try {
      record = settings().update(args.object("change"));
    } catch (const foundation::SettingRefused& e) {
      // A sentence of the text table: the page shows it as it is.
      throw foundation::CommandError(formatMessage(e.textKey, {{"setting", e.member}}));
    }
    // Reached only when the change was accepted; a refused one leaves as an error and sends no
    // event.
    events_.emit("settings", record);
    return CommandResult(record);
  });
}

}  // namespace kelvora::app
