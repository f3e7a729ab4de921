#include "app/application.h"

#include "app/enqueue_tracks.h"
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
#include "playback/play_cache.h"
#include "queue/download_queue.h"

#include "app/catalogue_commands.h"
#include "app/engine_commands.h"
#include "app/lyrics_commands.h"
#include "app/matching_commands.h"
#include "foundation/host_commands.h"
#include "host/errors.h"
#include "host/files.h"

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

Application::~Application() {
  if (queueEventsOff_) queueEventsOff_();
  std::unique_ptr<queue::DownloadQueue> queue;
  {
    std::lock_guard l(partsMutex_);  // a queue event being sent finishes first
    queue = std::move(queue_);
  }
  queue.reset();  // cancels and waits for running items, writes queue.json
  if (settings_) settings_->store().flush();
}

engine::EngineInstaller& Application::engine() {
  std::lock_guard lock(partsMutex_);
  if (!engine_) engine_ = std::make_unique<engine::EngineInstaller>(native_);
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

playback::PlayCache& Application::playCache() {
  std::lock_guard lock(partsMutex_);
  if (!playCache_) {
    playback::PlayCache::Services s;
    s.findSource = [this](const catalogue::Track& t, const host::CancelToken& c) {
      return toSourceAnswer(matcher().findSource(t, c));
    };
    s.runEngine = [this](const std::string& url, const std::string& dir, const host::CancelToken& c) {
      return engine::runEngine(engine(), url, dir, engine::AUDIO_FORMAT_SELECTOR, {}, c);
    };
    s.applePreview = [](const std::string& id) { return catalogue::applePreview(id); };
    s.spotifyTrackEntity = [](const std::string& id) {
      return catalogue::SpotifyClient::shared().fetchEntity("track", id);
    };
    playCache_ = std::make_unique<playback::PlayCache>(host::dirs().temp, std::move(s));
  }
  return *playCache_;
}

queue::DownloadQueue& Application::queue() {
  std::lock_guard lock(partsMutex_);
  if (!queue_) {
    AppItemServices::Wiring w;
    w.native = &native_;
    w.engine = &engine();
    w.encoder = &encoder();
    w.matcher = &matcher();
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
    itemServices_ = std::make_unique<AppItemServices>(std::move(w));
    host::DirectoryRecord d = host::dirs();
    queue::DownloadQueue::Options o;
    o.dataDir = d.data;
    o.tempDir = d.temp;
    o.settings = &settings();
    o.scheduler = &scheduler_;
    o.services = itemServices_.get();
    o.restoredAfterFirstEnqueue = restoredAfterFirstEnqueue_;
    queue_ = std::make_unique<queue::DownloadQueue>(o);
    // Front ends hear what changed at most ten times a second, never once per progress line.
    queueEventsOff_ = queue_->subscribe([this] {
      {
        std::lock_guard l(partsMutex_);
        if (queueEventPending_) return;
        queueEventPending_ = true;
      }
      scheduler_.after(std::chrono::milliseconds(100), [this] {
        queue::QueueChanges c;
        {
          std::lock_guard l(partsMutex_);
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

foundation::Settings& Application::settings() {
  std::lock_guard lock(settingsMutex_);
  if (!settings_) {
    host::DirectoryRecord d = host::dirs();
    settings_ = std::make_unique<foundation::Settings>(d.data, d.music, scheduler_);
  }
  return *settings_;
}

void Application::registerCommands() {
  foundation::registerHostCommands(table_, events_, cancels_);
  registerCatalogueCommands(*this);
  registerQueueCommands(*this);
  registerMatchingCommands(*this);
  registerEngineCommands(*this);
  registerLyricsCommands(*this);
  registerEnqueueTracksCommand(*this);

  table_.add("settings_get", [this](const Json&, const CallContext&) { return CommandResult(settings().load()); });
  table_.add("settings_update", [this](const Json& a, const CallContext&) {
    Args args("settings_update", a);
    Json record = settings().update(args.object("change"));
    events_.emit("settings", record);
    return CommandResult(record);
  });
}

}  // namespace kelvora::app
