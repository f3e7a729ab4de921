// The player against a scripted audio element and scripted play-cache services, with time
// driven by the manual scheduler.
#include "playback/player.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace kelvora::playback {
namespace {

using namespace std::chrono_literals;

// An audio element that does what it is told and reports events only when the test fires them.
class ScriptedOutput : public AudioOutput {
 public:
  // Kept outside ScriptedOutput because the player takes the output over as a unique_ptr. The test
  // holds a second shared_ptr to this log, and so can still read what the player did and change
  // what the element reports.
  struct Log {
    std::vector<std::string> sources;  // every setSource
    std::optional<std::string> source;
    bool paused = true;
    double position = 0;
    double duration = 0;
    // Begins outside the range of volumes, so that finding 0.9 here shows the player applied its
    // volume when it was built.
    double volume = -1;
    bool muted = false;
    int plays = 0;
    bool refusePlay = false;
    std::vector<double> seeks;
    Listener listener;
    bool stale = false;  // what eventIsStale answers
  };
  explicit ScriptedOutput(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  void setListener(Listener l) override { log_->listener = std::move(l); }
  void setSource(const std::string& s) override {
    log_->sources.push_back(s);
    log_->source = s;
  }
  void clearSource() override {
    log_->source.reset();
    log_->position = 0;
    log_->duration = 0;
  }
  bool hasSource() const override { return log_->source.has_value(); }
  // Counts the attempt even when it is refused, and fires no event: a test that needs the player
  // to hear of the start fires AudioEvent::Playing itself.
  bool play() override {
    ++log_->plays;
    if (log_->refusePlay) return false;
    log_->paused = false;
    return true;
  }
  void pause() override { log_->paused = true; }
  bool paused() const override { return log_->paused; }
  double position() const override { return log_->position; }
  void setPosition(double s) override {
    log_->seeks.push_back(s);
    log_->position = s;
  }
  double duration() const override { return log_->duration; }
  void setVolume(double v) override { log_->volume = v; }
  void setMuted(bool m) override { log_->muted = m; }
  bool eventIsStale() const override { return log_->stale; }

 private:
  std::shared_ptr<Log> log_;
};

// The play cache as the player sees it: fetches that finish after a set time (or fail), one per
// track at a time, remembered once done; previews from a table.
struct ScriptedCache {
  struct Plan {
    std::chrono::milliseconds after{0};
    bool fails = false;
  };
  foundation::ManualScheduler& clock;
  std::map<std::string, Plan> plans;  // track id → how its fetch goes
  std::map<std::string, std::string> previews;
  std::map<std::string, std::string> library;
  std::set<std::string> onDisk;
  std::set<std::string> done;  // fetched files, remembered
  // One fetch under way: the callbacks of everyone who asked for the track meanwhile, and the
  // timer that will end it.
  struct InFlight {
    std::vector<std::function<void(FetchOutcome)>> waiting;
    foundation::Scheduler::TimerId timer;
  };
  std::map<std::string, InFlight> inFlight;
  std::vector<std::string> started;    // every fetch started, in order
  std::vector<std::string> cancelled;  // every fetch cancelled

  static std::string fileOf(const std::string& id) { return "/play/" + id + "/source.webm"; }

  // Takes the entry out of the map before calling back, because a callback may start or cancel
  // fetches and so change inFlight; the extracted node keeps the waiting callbacks alive. The id
  // must be in flight, as an empty node has no mapped value. Only an outcome with a path is
  // remembered, so a failed or cancelled track is fetched afresh.
  void finish(const std::string& id, FetchOutcome o) {
    auto node = inFlight.extract(id);
    if (o.path) done.insert(id);
    for (auto& d : node.mapped().waiting) d(o);
  }

  Player::Services services() {
    Player::Services s;
    // A remembered file is answered before this returns, a fetch under way gains one more waiter,
    // and otherwise a new fetch starts. Only the last case adds to `started`, so that list shows
    // real fetches and not mere requests.
    s.fetchForPlay = [this](const catalogue::Track& t, std::function<void(FetchOutcome)> cb) {
      if (done.count(t.id)) return cb({fileOf(t.id), ""});
      if (auto it = inFlight.find(t.id); it != inFlight.end()) return it->second.waiting.push_back(std::move(cb));
      started.push_back(t.id);
      // A track without a plan gets a default one here: success, with a delay of 0 ms handed to
      // the clock.
      Plan plan = plans[t.id];
      auto& f = inFlight[t.id];
      f.waiting.push_back(std::move(cb));
      // The timer outlives this call, so it captures a copy of the id and not the caller's track,
      // which is a reference.
      std::string id = t.id;
      f.timer = clock.after(plan.after, [this, id, plan] {
        finish(id, plan.fails ? FetchOutcome{std::nullopt, "No match"} : FetchOutcome{fileOf(id), ""});
      });
    };
    s.previewUrl = [this](const catalogue::Track& t, std::function<void(std::optional<std::string>)> cb) {
      auto it = previews.find(t.id);
      cb(it == previews.end() ? std::nullopt : std::optional(it->second));
    };
    // Gathers the ids first, since finish() erases entries and would break the loop over the map.
    // The timer is cancelled before finish(): left running, it would later look for an entry that
    // is gone.
    s.cancelOtherFetches = [this](const std::set<std::string>& keep) {
      std::vector<std::string> ids;
      for (auto& [id, f] : inFlight)
        if (!keep.count(id)) ids.push_back(id);
      for (auto& id : ids) {
        clock.cancel(inFlight[id].timer);
        cancelled.push_back(id);
        finish(id, {std::nullopt, "Cancelled"});
      }
    };
    // Answers from the table without looking at onDisk, so a test can have a library entry whose
    // file is not there.
    s.libraryFile = [this](const std::string& id) -> std::optional<std::string> {
      auto it = library.find(id);
      return it == library.end() ? std::nullopt : std::optional(it->second);
    };
    s.exists = [this](const std::string& p) { return onDisk.count(p) > 0; };
    return s;
  }
};

struct RecordedControls : MediaControls {
  std::vector<std::string> titles;
  std::vector<std::string> artists;
  void nowPlaying(const std::string&, const std::string& title, const std::string& artist,
                  const std::optional<std::string>&) override {
    titles.push_back(title);
    artists.push_back(artist);
  }
};

PlayerEntry song(const std::string& id, std::optional<std::string> path = std::nullopt) {
  PlayerEntry e;
  e.id = id;
  e.title = "Song " + id;
  e.artists = "Artist " + id;
  e.path = std::move(path);
  catalogue::Track t;
  t.id = id;
  t.title = e.title;
  e.track = t;
  return e;
}

// The player is declared after the clock and the cache, so it is destroyed before them; it holds a
// reference to the one and callbacks into the other.
class PlayerTest : public ::testing::Test {
 protected:
  foundation::ManualScheduler clock;
  ScriptedCache cache{clock};
  std::shared_ptr<ScriptedOutput::Log> out = std::make_shared<ScriptedOutput::Log>();
  std::unique_ptr<Player> player;
  std::shared_ptr<RecordedControls> controls = std::make_shared<RecordedControls>();

  void SetUp() override { makePlayer(); }
  void makePlayer() {
    player = std::make_unique<Player>(std::make_unique<ScriptedOutput>(out), clock, cache.services());
    player->setMediaControls(controls);
  }
  // Calls the player's listener directly on the test's thread, so the state can be checked as soon
  // as this returns.
  void fire(AudioEvent e) { out->listener(e); }
  PlayerState st() const { return player->state(); }
  // A downloaded song, its file on disk.
  PlayerEntry downloaded(const std::string& id) {
    std::string path = "/music/" + id + ".mp3";
    // Without this the player would take the path for a deleted file and look elsewhere for the
    // song.
    cache.onDisk.insert(path);
    return song(id, path);
  }
};

TEST_F(PlayerTest, StartsWithTheInitialState) {
  auto s = st();
  EXPECT_EQ(s.index, -1);
  EXPECT_DOUBLE_EQ(s.volume, 0.9);
  EXPECT_DOUBLE_EQ(out->volume, 0.9);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.current(), nullptr);
}

TEST_F(PlayerTest, ADownloadedSongStartsAtOnce) {
  ASSERT_TRUE(player->play({downloaded("a")}, 0));
  auto s = st();
  EXPECT_EQ(out->source, "/music/a.mp3");
  EXPECT_FALSE(out->paused);
  EXPECT_FALSE(s.loading);
  EXPECT_FALSE(s.preview);
  EXPECT_FALSE(s.error);
  EXPECT_TRUE(cache.started.empty());
  EXPECT_EQ(controls->titles, std::vector<std::string>{"Song a"});
  EXPECT_EQ(controls->artists, std::vector<std::string>{"Artist a"});
  fire(AudioEvent::Playing);
  EXPECT_TRUE(st().playing);
}

TEST_F(PlayerTest, TheLibrarysFileIsPlayedWhenTheEntryHasNoPath) {
  cache.library["a"] = "/music/lib-a.flac";
  cache.onDisk.insert("/music/lib-a.flac");
  // The entry does carry a path, but nothing is on disk there, so the player goes on to the
  // library's file.
  player->play({song("a", "/music/gone.mp3")}, 0);
  EXPECT_EQ(out->source, "/music/lib-a.flac");
}

TEST_F(PlayerTest, ADirectDownloadPlaysFromTheWeb) {
  auto e = song("ep");
  e.track->direct = catalogue::Direct{"https://feeds.example/ep.mp3", "ep.mp3"};
  player->play({e}, 0);
  EXPECT_EQ(out->source, "https://feeds.example/ep.mp3");
  EXPECT_TRUE(cache.started.empty());
}

TEST_F(PlayerTest, AFiveSecondFetchPlaysInFull) {
  cache.plans["a"] = {5000ms};
  cache.previews["a"] = "https://p.example/a.mp3";
  player->play({song("a")}, 0);
  // One millisecond before the fetch ends there is still no source; at 5000 ms the full song
  // starts. That is earlier than the 8 s after which a preview steps in, so the preview on offer
  // stays unused.
  clock.advance(4999ms);
  EXPECT_TRUE(st().loading);
  EXPECT_FALSE(out->source);
  clock.advance(1ms);
  EXPECT_EQ(out->source, ScriptedCache::fileOf("a"));
  EXPECT_FALSE(st().preview);
  EXPECT_FALSE(st().loading);
  EXPECT_EQ(out->plays, 1);
}

TEST_F(PlayerTest, ASlowFetchIsBridgedByThePreviewAndPlaysInFullNextTime) {
  cache.plans["a"] = {20000ms};
  cache.previews["a"] = "https://p.example/a.mp3";
  player->play({song("a")}, 0);
  // The wait for the full song lasts 8 s: at 7999 ms the player is still loading, at 8000 ms the
  // preview takes over. The fetch is not given up; another 12000 ms bring the clock to its end at
  // 20000 ms.
  clock.advance(7999ms);
  EXPECT_TRUE(st().loading);
  clock.advance(1ms);
  EXPECT_EQ(out->source, "https://p.example/a.mp3");
  EXPECT_TRUE(st().preview);
  EXPECT_FALSE(st().loading);
  clock.advance(12000ms);  // the fetch finishes and is kept; the preview goes on
  EXPECT_EQ(out->source, "https://p.example/a.mp3");
  EXPECT_TRUE(cache.done.count("a"));

  // The file is remembered by now, so the fetch is answered within play() and the full song starts
  // without the clock moving.
  player->play({song("a")}, 0);
  EXPECT_EQ(out->source, ScriptedCache::fileOf("a"));
  EXPECT_FALSE(st().preview);
}

TEST_F(PlayerTest, AFailedFetchFallsBackToThePreviewAtOnce) {
  cache.plans["a"] = {2000ms, true};
  cache.previews["a"] = "https://p.example/a.mp3";
  player->play({song("a")}, 0);
  // The failure at 2 s brings the preview in by itself, with no need to reach the 8 s mark.
  clock.advance(2000ms);
  EXPECT_EQ(out->source, "https://p.example/a.mp3");
  EXPECT_TRUE(st().preview);
  EXPECT_EQ(clock.pending(), 0u);  // the 8 s wait is over too
}

TEST_F(PlayerTest, WithoutAPreviewTheSlowFetchIsAwaited) {
  cache.plans["a"] = {20000ms};
  player->play({song("a")}, 0);
  // At 8 s there is no preview to change to, so loading goes on until the fetch ends at 8 + 12 =
  // 20 s.
  clock.advance(8000ms);
  EXPECT_TRUE(st().loading);
  EXPECT_FALSE(out->source);
  clock.advance(12000ms);
  EXPECT_EQ(out->source, ScriptedCache::fileOf("a"));
  EXPECT_FALSE(st().preview);
  EXPECT_FALSE(st().loading);
}

TEST_F(PlayerTest, NoSongAndNoPreviewIsAnError) {
  struct Case {
    const char* name;
    ScriptedCache::Plan plan;
    std::chrono::milliseconds until;
  };
  // One failure comes before the 8 s preview mark and one after it. In both the player keeps
  // loading until the fetch has failed, and reports the error at that moment and not a millisecond
  // sooner.
  for (const Case& c : {Case{"fails early", {1000ms, true}, 1000ms}, Case{"fails late", {15000ms, true}, 15000ms}}) {
    SCOPED_TRACE(c.name);
    cache.plans["x"] = c.plan;
    player->play({song("x")}, 0);
    clock.advance(c.until - 1ms);
    EXPECT_TRUE(st().loading);
    clock.advance(1ms);
    EXPECT_FALSE(st().loading);
    EXPECT_EQ(st().error, kSongFailed);
    EXPECT_FALSE(out->source);
  }
}

TEST_F(PlayerTest, PausingWhileLoadingKeepsTheSongFromStarting) {
  cache.plans["a"] = {5000ms};
  player->play({song("a")}, 0);
  // Toggling during a load sets `held`. When the fetch ends, the source is put in place but play()
  // is not called, which is why `plays` stays 0 until the second toggle.
  player->toggle();
  EXPECT_TRUE(st().held);
  clock.advance(5000ms);
  EXPECT_EQ(out->source, ScriptedCache::fileOf("a"));
  EXPECT_EQ(out->plays, 0);
  EXPECT_FALSE(st().playing);
  EXPECT_FALSE(st().loading);
  player->toggle();  // now it starts
  EXPECT_EQ(out->plays, 1);
}

// With an argument, toggle() asks for a state: false for paused, true for playing, so repeating a
// wish changes nothing. Without one it flips whatever the state is.
TEST_F(PlayerTest, ToggleWithAWish) {
  player->play({downloaded("a")}, 0);
  player->toggle(false);
  EXPECT_TRUE(out->paused);
  player->toggle(false);
  EXPECT_TRUE(out->paused);
  player->toggle(true);
  EXPECT_FALSE(out->paused);
  player->toggle();
  EXPECT_TRUE(out->paused);
}

TEST_F(PlayerTest, QuickSkipsCancelTheSkippedFetches) {
  for (auto id : {"a", "b", "c", "d", "e"}) cache.plans[id] = {10000ms};
  std::vector<PlayerEntry> list{song("a"), song("b"), song("c"), song("d"), song("e")};
  player->play(list, 0);
  player->next();
  player->next();
  player->next();
  EXPECT_EQ(st().index, 3);
  // Three skips from "a" leave "a", "b" and "c" behind, each with its fetch cancelled. "e" is not
  // fetched while "d" loads, and the element has been given no skipped song.
  EXPECT_EQ(cache.cancelled, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cache.started, (std::vector<std::string>{"a", "b", "c", "d"}));
  clock.advance(10000ms);
  EXPECT_EQ(out->sources, std::vector<std::string>{ScriptedCache::fileOf("d")});
  // The song after it is fetched ahead once the current one plays.
  EXPECT_EQ(cache.started.back(), "e");
}

TEST_F(PlayerTest, QuickSkipsBackKeepTheFetchOfTheNextSong) {
  for (auto id : {"a", "b", "c"}) cache.plans[id] = {10000ms};
  player->play({song("a"), song("b"), song("c")}, 2);
  player->prev();
  player->prev();
  // Having gone back from 2 to 0, the player needs "a" now and "b" next. That leaves "c" as the
  // one fetch to cancel.
  EXPECT_EQ(st().index, 0);
  EXPECT_EQ(cache.cancelled, std::vector<std::string>{"c"});  // "b" comes next: it goes on
  clock.advance(10000ms);
  EXPECT_EQ(out->sources, std::vector<std::string>{ScriptedCache::fileOf("a")});
  EXPECT_TRUE(cache.done.count("b"));
}

TEST_F(PlayerTest, AStaleLoadChangesNothing) {
  cache.plans["a"] = {3000ms};
  cache.previews["a"] = "https://p.example/a.mp3";
  player->play({song("a"), downloaded("b")}, 0);
  player->next();
  auto before = st();
  // Twenty seconds pass both the 3 s fetch of "a" and its 8 s preview mark. Neither may touch the
  // source or raise the version once "b" is playing.
  clock.advance(20000ms);
  EXPECT_EQ(out->sources, std::vector<std::string>{"/music/b.mp3"});
  EXPECT_EQ(st().version, before.version);
}

TEST_F(PlayerTest, PrevRestartsAfterThreeSeconds) {
  struct Case {
    double at;
    int index;
    bool restarted;
  };
  // Under three seconds prev() goes to the song before: 2.5 gives index 0 and no seek. Past it the
  // song starts over: 3.5 keeps index 1 and seeks to 0.
  for (const Case& c : {Case{2.5, 0, false}, Case{3.5, 1, true}}) {
    SCOPED_TRACE(c.at);
    player->play({downloaded("a"), downloaded("b")}, 1);
    out->position = c.at;
    out->seeks.clear();
    player->prev();
    EXPECT_EQ(st().index, c.index);
    EXPECT_EQ(out->seeks, c.restarted ? std::vector<double>{0} : std::vector<double>{});
  }
}

TEST_F(PlayerTest, PrevOnTheFirstSongRestartsIt) {
  player->play({downloaded("a"), downloaded("b")}, 0);
  out->position = 1;
  // At 1 s prev() would normally go back a song. There is none before index 0, so it seeks to the
  // start instead.
  player->prev();
  EXPECT_EQ(st().index, 0);
  EXPECT_EQ(out->seeks, std::vector<double>{0});
}

TEST_F(PlayerTest, TheLastSongEnding) {
  player->play({downloaded("a"), downloaded("b")}, 0);
  fire(AudioEvent::Ended);
  EXPECT_EQ(st().index, 1);
  EXPECT_EQ(out->source, "/music/b.mp3");
  fire(AudioEvent::Playing);
  out->position = 1.5;
  fire(AudioEvent::Position);
  EXPECT_DOUBLE_EQ(st().time, 1.5);
  // The version rises with published changes, so an equal number shows that next() on the last
  // song did nothing at all.
  uint64_t v = player->getVersion();
  player->next();  // at the last song: nothing
  EXPECT_EQ(player->getVersion(), v);
  // With no song left, Ended stops playback and sets the time to 0, while the index and the queue
  // stay as they were.
  fire(AudioEvent::Ended);
  auto s = st();
  EXPECT_FALSE(s.playing);
  EXPECT_DOUBLE_EQ(s.time, 0);
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(s.queue.size(), 2u);
}

TEST_F(PlayerTest, VolumeZeroMutesAndAboveUnmutes) {
  player->setVolume(0);
  EXPECT_TRUE(st().muted);
  EXPECT_TRUE(out->muted);
  player->setVolume(0.5);
  EXPECT_FALSE(st().muted);
  EXPECT_FALSE(out->muted);
  EXPECT_DOUBLE_EQ(out->volume, 0.5);
  // Out of range: 7 is stored as 1, the upper bound.
  player->setVolume(7);
  EXPECT_DOUBLE_EQ(st().volume, 1);
  player->toggleMute();
  EXPECT_TRUE(st().muted);
  EXPECT_TRUE(out->muted);
}

TEST_F(PlayerTest, TimeIsPublishedAtMostEveryQuarterSecond) {
  player->play({downloaded("a")}, 0);
  int calls = 0;
  auto off = player->subscribe([&] { ++calls; });
  struct Step {
    std::chrono::milliseconds advance;
    double position;
    double published;
  };
  // A position goes out once 250 ms have passed since the last one published. 0.1 goes out at
  // once; after 100 and 249 ms it still stands; at 250 ms 0.36 replaces it. The next window counts
  // from there: 249 ms hold 0.61 back, 250 ms let it through. That makes three notifications.
  for (const Step& s : {Step{0ms, 0.1, 0.1}, Step{100ms, 0.2, 0.1}, Step{149ms, 0.35, 0.1}, Step{1ms, 0.36, 0.36},
                        Step{249ms, 0.6, 0.36}, Step{1ms, 0.61, 0.61}}) {
    clock.advance(s.advance);
    out->position = s.position;
    fire(AudioEvent::Position);
    EXPECT_DOUBLE_EQ(st().time, s.published);
  }
  EXPECT_EQ(calls, 3);
  off();
}

TEST_F(PlayerTest, SeekIsClampedToTheDuration) {
  player->play({downloaded("a")}, 0);
  player->seek(42);  // duration unknown: only the lower bound
  EXPECT_DOUBLE_EQ(st().time, 42);
  out->duration = 100;
  fire(AudioEvent::MetadataLoaded);
  EXPECT_DOUBLE_EQ(st().duration, 100);
  player->seek(150);
  EXPECT_DOUBLE_EQ(st().time, 100);
  player->seek(-5);
  EXPECT_DOUBLE_EQ(st().time, 0);
  // The element receives the clamped values: 42 while the duration is unknown, then 100 for 150
  // and 0 for -5.
  EXPECT_EQ(out->seeks, (std::vector<double>{42, 100, 0}));
}

TEST_F(PlayerTest, AnElementErrorOnItsSourceStopsPlayback) {
  player->play({downloaded("a"), downloaded("b")}, 0);
  fire(AudioEvent::Playing);
  // A broken file does not make the player skip ahead: "b" is next in the queue, yet the index
  // stays at 0 and the error is shown.
  fire(AudioEvent::Error);
  auto s = st();
  EXPECT_EQ(s.error, kFileFailed);
  EXPECT_FALSE(s.playing);
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(s.queue.size(), 2u);
}

TEST_F(PlayerTest, AnErrorWithoutASourceIsIgnored) {
  cache.plans["a"] = {5000ms};
  player->play({song("a")}, 0);
  fire(AudioEvent::Error);  // left over from the source removed by the load
  EXPECT_FALSE(st().error);
  EXPECT_TRUE(st().loading);
}

// Events the element was already delivering when the source changed (its second error, its
// end) belong to the old source: the new song neither fails nor is skipped by them.
TEST_F(PlayerTest, EventsOfAReplacedSourceAreIgnored) {
  player->play({downloaded("a"), downloaded("b"), downloaded("c")}, 0);
  fire(AudioEvent::Error);
  EXPECT_EQ(st().error, kFileFailed);
  player->next();
  ASSERT_EQ(st().index, 1);
  EXPECT_FALSE(st().error);
  // From here the element says its events belong to the old source. Taken at face value, the Error
  // would fail "b" and the Ended would move on to "c".
  out->stale = true;
  fire(AudioEvent::Error);
  fire(AudioEvent::Ended);
  out->stale = false;
  auto s = st();
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.index, 1);
  EXPECT_EQ(out->source, "/music/b.mp3");
  fire(AudioEvent::Error);  // the current source's own error still counts
  EXPECT_EQ(st().error, kFileFailed);
}

TEST_F(PlayerTest, ARefusedStartLeavesPlayingFalse) {
  out->refusePlay = true;
  player->play({downloaded("a")}, 0);
  // A refused start is an attempt without an error: loading is over, and `playing` stays false.
  EXPECT_EQ(out->plays, 1);
  EXPECT_FALSE(st().playing);
  EXPECT_FALSE(st().loading);
  EXPECT_FALSE(st().error);
}

TEST_F(PlayerTest, TheNextSongIsFetchedAheadOnlyWhenItIsNotOnDisk) {
  // In the library but not on disk yet: the entry alone keeps the player from fetching "c" ahead.
  // Its file is added before the second Ended, so "c" then plays from it and "d" is the first
  // fetch.
  cache.library["c"] = "/music/c.mp3";
  player->play({downloaded("a"), downloaded("b"), song("c"), song("d")}, 0);
  EXPECT_TRUE(cache.started.empty());  // "b" has a file
  fire(AudioEvent::Ended);
  EXPECT_TRUE(cache.started.empty());  // "c" is in the library
  cache.onDisk.insert("/music/c.mp3");
  fire(AudioEvent::Ended);
  EXPECT_EQ(cache.started, std::vector<std::string>{"d"});
}

TEST_F(PlayerTest, PlayRefusesAnEmptyPositionAndWithoutAnElement) {
  EXPECT_FALSE(player->play({}, 0));
  // Index 1 is one past the end of a list of one.
  EXPECT_FALSE(player->play({downloaded("a")}, 1));
  // A player without an output takes the calls and publishes nothing, so its version stays 0.
  Player silent(nullptr, clock, cache.services());
  EXPECT_FALSE(silent.play({downloaded("a")}, 0));
  silent.toggle();
  silent.next();
  silent.setVolume(0.2);
  EXPECT_EQ(silent.state().version, 0u);
}

// fileFor() reports both refusals through the callback and before it returns, which is why `error`
// can be read on the next line. The first player has no fetch function, the second entry has no
// track.
TEST_F(PlayerTest, FileForWithoutAFetcherOrTrack) {
  Player::Services none;
  Player p(std::make_unique<ScriptedOutput>(out), clock, none);
  std::string error;
  p.fileFor(song("a"), [&](FetchOutcome o) { error = o.error; });
  EXPECT_EQ(error, "no fetching outside the app");
  PlayerEntry bare = song("b");
  bare.track.reset();
  player->fileFor(bare, [&](FetchOutcome o) { error = o.error; });
  EXPECT_EQ(error, "nothing to fetch");
}

TEST_F(PlayerTest, EntriesAndStateAsJson) {
  Json j = Json::parse(R"({"id":"spotify:1","title":"T","artists":"A, B","cover":"https://i/1.jpg",
                           "track":{"id":"spotify:1","title":"T"}})");
  auto e = j.get<PlayerEntry>();
  EXPECT_EQ(e.artists, "A, B");
  EXPECT_FALSE(e.path);
  ASSERT_TRUE(e.track);
  EXPECT_EQ(Json(e).get<PlayerEntry>(), e);
  // The id is the member an entry cannot do without.
  EXPECT_THROW(Json::parse(R"({"title":"x"})").get<PlayerEntry>(), std::invalid_argument);

  player->play({downloaded("a")}, 0);
  // The second argument decides whether the whole queue is included; `current` and `count` are
  // there without it.
  Json s = playerStateJson(player->state(), false);
  EXPECT_EQ(s["current"]["id"], "a");
  EXPECT_EQ(s["count"], 1);
  EXPECT_FALSE(s.contains("queue"));
  EXPECT_TRUE(s["error"].is_null());
  EXPECT_EQ(playerStateJson(player->state(), true)["queue"].size(), 1u);
}

}  // namespace
}  // namespace kelvora::playback
