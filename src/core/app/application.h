// The composition root: owns the long-lived objects and the command table that every front
// end (desktop window, `kelvora serve`, `kelvora call`, `kelvora get`) drives.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app/sync_steps.h"
#include "foundation/command_table.h"
#include "foundation/native.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "host/cancel.h"

namespace kelvora::engine {
class EngineInstaller;
}
namespace kelvora::audio {
class EncodePipeline;
}
namespace kelvora::matching {
class Matcher;
}
namespace kelvora::playback {
class AudioOutput;
class BackgroundTasks;
class PlayCache;
class Player;
}  // namespace kelvora::playback
namespace kelvora::update {
class PackageInstaller;
class ReleaseUpdater;
class UpdateService;
}  // namespace kelvora::update
namespace kelvora::queue {
class DownloadQueue;
class ItemServices;
}  // namespace kelvora::queue

namespace kelvora::app {

class CoverCache;
class FollowService;

inline constexpr const char* kProductName = "Kelvora";
inline constexpr const char* kVersion = "0.2.1";

/// Which front end runs the application: the window, `kelvora serve`, or a command
/// (`kelvora get`, `call`, `selftest` …).
enum class FrontEnd { Command, Window, Serve };

class Application {
 public:
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  foundation::CommandTable& commands() { return table_; }
  foundation::Events& events() { return events_; }
  host::Cancels& cancels() { return cancels_; }
  foundation::Scheduler& scheduler() { return scheduler_; }
  foundation::Native& native() { return native_; }
  /// Created on first use (it needs the directory record).
  foundation::Settings& settings();
  // The long-lived subsystems, each created on first use and shared by every front end.
  engine::EngineInstaller& engine();
  audio::EncodePipeline& encoder();
  const matching::Matcher& matcher();
  playback::PlayCache& playCache();
  /// The front end's audio element, given before the first use of the player (a front end
  /// without one gives none: playing then fails with a message).
  void setAudioOutput(std::unique_ptr<playback::AudioOutput> output);
  /// Or a maker of it, called once, at the first use of the player (and without holding up
  /// the other parts meanwhile): the audio system's start-up then costs nothing at start.
  /// The maker answers none when there is no output.
  void setAudioOutputMaker(std::function<std::unique_ptr<playback::AudioOutput>()> make);
  /// Created on first use with the audio element given, if any; its changes go out as the
  /// `player` event.
  playback::Player& player();
  /// Called once by the window and by `kelvora serve` as they start, before `updates()` is
  /// first used: which front end this is and the system's update installer (none: installing
  /// fails with a message). Only the window checks in the background, downloads and installs,
  /// and only in a copy whose installer can install; `kelvora serve` never downloads. The play
  /// folder is emptied here: once per application start.
  void startFrontEnd(FrontEnd frontEnd, std::unique_ptr<update::PackageInstaller> installer = nullptr);
  FrontEnd frontEnd() const { return frontEnd_; }
  /// Empties the play folder the first time it is asked in this run (what it holds is an
  /// earlier run's); later calls, such as every page load, leave it alone. The folder is left
  /// alone too while another Kelvora process uses it.
  void clearPlayFolderOnce();
  /// Created on first use; its changes go out as the `update` event.
  update::UpdateService& updates();
  /// The release checker and installer behind `updates()` (the self test's `update:`
  /// scenarios drive it directly).
  update::ReleaseUpdater& updater();
  /// The page's cover images, cached in the cache directory's `covers` folder; created on first use.
  CoverCache& covers();
  /// Restores queue.json on first use and starts unfinished work.
  queue::DownloadQueue& queue();
  /// Called before the first `queue()`: restored unfinished work waits for the first enqueue
  /// and goes on after its items (`kelvora get`).
  void restoredWorkAfterFirstEnqueue() { restoredAfterFirstEnqueue_ = true; }
  /// The desktop's trash, given before the first use of `follows()` by a front end that has one
  /// (without it, a follow that prunes leaves every file in place, saying why).
  void setTrash(MoveToTrash trash);
  /// The followed collections; created on first use. Its checks run only when asked, and on
  /// their own once a front end calls startSchedule() on it (the window does).
  FollowService& follows();

 private:
  void registerCommands();

  host::Cancels cancels_;
  foundation::Events events_;
  foundation::CommandTable table_;
  foundation::ThreadScheduler scheduler_;
  foundation::Native native_{cancels_, events_};
  std::mutex settingsMutex_;
  std::unique_ptr<foundation::Settings> settings_;
  std::recursive_mutex partsMutex_;
  std::unique_ptr<engine::EngineInstaller> engine_;
  std::unique_ptr<audio::EncodePipeline> encoder_;
  std::unique_ptr<matching::Matcher> matcher_;
  std::unique_ptr<playback::PlayCache> playCache_;
  std::unique_ptr<playback::AudioOutput> audioOutput_;
  std::function<std::unique_ptr<playback::AudioOutput>()> audioOutputMaker_;
  std::mutex playerMaking_;  // one thread makes the player (and its output) at a time
  std::unique_ptr<playback::BackgroundTasks> playerTasks_;
  std::unique_ptr<playback::Player> player_;
  std::function<void()> playerEventsOff_;
  std::unique_ptr<update::PackageInstaller> updateInstaller_;
  FrontEnd frontEnd_ = FrontEnd::Command;
  bool playFolderCleared_ = false;
  std::unique_ptr<update::ReleaseUpdater> updater_;
  std::unique_ptr<update::UpdateService> updates_;
  std::function<void()> updateEventsOff_;
  std::unique_ptr<CoverCache> covers_;
  std::unique_ptr<queue::ItemServices> itemServices_;
  std::unique_ptr<queue::DownloadQueue> queue_;
  std::function<void()> queueEventsOff_;
  MoveToTrash trash_;
  std::unique_ptr<FollowService> follows_;
  bool queueEventPending_ = false;
  bool restoredAfterFirstEnqueue_ = false;
};

}  // namespace kelvora::app
