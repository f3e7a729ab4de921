/*
 * Tests PlayCache against a scripted matcher, engine and preview lookups. The fixture gives the
 * cache a temp directory and callbacks bound to one FakeWorld; a fetch goes through findSource to
 * runEngine, which writes a small file into the directory the cache passes in. Fetches run on
 * several threads, so the fake's counters sit behind one mutex, and its condition variable lets a
 * test wait until a run has begun before it cancels or releases it. Sharing and remembering are
 * judged by how many searches and engine runs took place.
 */
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host/cancel.h"
#include "host/files.h"
#include "playback/play_cache.h"
#include "support/temp_dir.h"

namespace kelvora::playback {
namespace {

using catalogue::Track;
using testing::TempDir;

Track track(const std::string& id) {
  Track t;
  t.id = id;
  t.title = "Song " + id;
  t.artists = {{std::nullopt, "Artist"}};
  return t;
}

// A matcher and an engine that record what was asked of them; engine runs can be held until
// released or cancelled.
struct FakeWorld {
  std::mutex mutex;
  std::condition_variable cv;
  int searches = 0, engineRuns = 0;
  bool hold = false;
  std::set<std::string> noMatch;
  std::set<std::string> engineFails;  // track ids whose next engine run fails
  std::vector<std::string> previewCalls;

  PlayCache::Services services() {
    PlayCache::Services s;
    s.findSource = [this](const Track& t, const host::CancelToken& signal) {
      signal.throwIfCancelled();
      std::lock_guard lock(mutex);
      ++searches;
      queue::SourceAnswer a;
      if (noMatch.count(t.id)) {
        a.message = "No match found on YouTube.";
        return a;
      }
      a.ok = true;
      a.url = "https://www.youtube.com/watch?v=" + t.id;
      return a;
    };
    s.runEngine = [this](const std::string& url, const std::string& dir, const host::CancelToken& signal) {
      // Cancelling has to wake the wait below, which looks at its predicate again only after a
      // notify. Taking the mutex first keeps the notify from falling between the predicate check
      // and the sleep.
      auto wake = signal.onCancel([this] {
        std::lock_guard lock(mutex);
        cv.notify_all();
      });
      std::string id = url.substr(url.find("v=") + 2);
      {
        std::unique_lock lock(mutex);
        ++engineRuns;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold || signal.cancelled(); });
        signal.throwIfCancelled();
        // erase returns how many ids it removed, so a scripted failure fires once: the first
        // uncancelled run of the id throws, the next one succeeds.
        if (engineFails.erase(id)) throw std::runtime_error("The connection dropped.");
      }
      std::string path = dir + "/source.webm";
      host::writeFile(path, "audio of " + url);
      return path;
    };
    s.applePreview = [this](const std::string& id) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      previewCalls.push_back("apple " + id);
      return "https://audio.apple.example/" + id + ".m4a";
    };
    // Three answers by id: "broken" throws, "silent" is an entity without a preview, others carry
    // a URL. The call is recorded before the throw, so a failed request still counts as asked.
    s.spotifyTrackEntity = [this](const std::string& id) -> Json {
      std::lock_guard lock(mutex);
      previewCalls.push_back("spotify " + id);
      if (id == "broken") throw std::runtime_error("embed page failed");
      if (id == "silent") return Json{{"name", "x"}};
      return Json{{"audioPreview", {{"url", "https://p.scdn.example/" + id}}}};
    };
    return s;
  }
  // Gives false after 20 seconds instead of hanging when the awaited run does not come. The
  // predicate is called with the mutex held, so it must not lock it again.
  template <typename P>
  bool waitFor(P pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    cv.notify_all();
  }
};

// Member order matters: the cache is declared last and so destroyed first, while the FakeWorld
// that its services point to still exists.
struct PlayCacheTest : ::testing::Test {
  TempDir dir;
  FakeWorld world;
  PlayCache cache{dir.path(), world.services()};
};

TEST_F(PlayCacheTest, TwoCallersOfOneTrackShareOneFetch) {
  world.hold = true;
  auto first = std::async(std::launch::async, [&] { return cache.fetchForPlay(track("a")); });
  ASSERT_TRUE(world.waitFor([&] { return world.engineRuns == 1; }));
  auto second = std::async(std::launch::async, [&] { return cache.fetchForPlay(track("a")); });
  // The second caller finds the fetch under way (it is held) and waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause above only gives the second call time to arrive. Should it come later, it would find
  // the finished file, and the counts below would still be one each.
  world.release();
  PlayedFile a = first.get(), b = second.get();
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.sourceUrl, "https://www.youtube.com/watch?v=a");
  EXPECT_EQ(b.sourceUrl, a.sourceUrl);
  EXPECT_EQ(world.searches, 1);
  EXPECT_EQ(world.engineRuns, 1);
  EXPECT_EQ(a.path, cache.playDir() + "/a/source.webm");
}

TEST_F(PlayCacheTest, AFinishedFetchIsRememberedWhileItsFileExists) {
  PlayedFile first = cache.fetchForPlay(track("a"));
  ASSERT_TRUE(cache.playedFile("a"));
  EXPECT_EQ(cache.playedFile("a")->path, first.path);
  EXPECT_EQ(cache.playedFile("a")->sourceUrl, first.sourceUrl);
  EXPECT_EQ(cache.fetchForPlay(track("a")).path, first.path);
  EXPECT_EQ(world.searches, 1) << "played again: no new search";
  EXPECT_EQ(world.engineRuns, 1);

  // The record alone is not enough: the cache looks for the file too, so deleting it makes the
  // next fetch search and run the engine a second time.
  host::removePath(first.path);
  EXPECT_FALSE(cache.playedFile("a")) << "a deleted file is not handed out";
  PlayedFile again = cache.fetchForPlay(track("a"));
  EXPECT_TRUE(host::exists(again.path));
  EXPECT_EQ(world.searches, 2);
  EXPECT_EQ(world.engineRuns, 2);
  EXPECT_FALSE(cache.playedFile("never played"));
}

TEST_F(PlayCacheTest, AFailedFetchIsNotRemembered) {
  world.noMatch = {"a"};
  // The inner catch checks the message and rethrows, so that EXPECT_THROW still sees the exception
  // and can check its type.
  EXPECT_THROW(
      try { cache.fetchForPlay(track("a")); } catch (const PlayFetchError& e) {
        EXPECT_STREQ(e.what(), "No match found on YouTube.");
        throw;
      },
      PlayFetchError);
  world.noMatch.clear();
  world.engineFails = {"a"};
  EXPECT_THROW(cache.fetchForPlay(track("a")), std::runtime_error);
  EXPECT_FALSE(cache.playedFile("a"));
  PlayedFile ok = cache.fetchForPlay(track("a"));
  EXPECT_TRUE(host::exists(ok.path));
  // Three fetches: one without a match (a search, no run), one whose engine run throws, one that
  // succeeds. That makes 3 searches and 2 runs, so the failed run's source was not kept either.
  EXPECT_EQ(world.searches, 3);
  EXPECT_EQ(world.engineRuns, 2);
}

TEST_F(PlayCacheTest, CancelOtherFetchesStopsOnlyTheOthers) {
  world.hold = true;
  std::map<std::string, std::future<PlayedFile>> fetches;
  for (const char* id : {"a", "b", "c"})
    fetches[id] = std::async(std::launch::async, [this, id] { return cache.fetchForPlay(track(id)); });
  ASSERT_TRUE(world.waitFor([&] { return world.engineRuns == 3; }));
  cache.cancelOtherFetches({"a", "b"});
  // Taken before release(), while the engine still holds its runs: "c" can end here through the
  // cancel alone.
  EXPECT_THROW(fetches["c"].get(), host::CancelledError);
  world.release();
  EXPECT_TRUE(host::exists(fetches["a"].get().path));
  EXPECT_TRUE(host::exists(fetches["b"].get().path));
  EXPECT_FALSE(cache.playedFile("c"));
  // The cancelled fetch is gone: the next one starts afresh.
  EXPECT_TRUE(host::exists(cache.fetchForPlay(track("c")).path));
}

TEST_F(PlayCacheTest, AStoppedJobCancelsTheFetchOfItsTrack) {
  world.hold = true;
  host::CancelToken job;
  auto fetch = std::async(std::launch::async, [&] { return cache.fetchForPlay(track("a"), job); });
  ASSERT_TRUE(world.waitFor([&] { return world.engineRuns == 1; }));
  job.cancel();
  EXPECT_THROW(fetch.get(), host::CancelledError);
  EXPECT_THROW(cache.fetchForPlay(track("a"), job), host::CancelledError) << "a job stopped before it starts";
  EXPECT_EQ(world.engineRuns, 1);
}

TEST_F(PlayCacheTest, PreviewsComeFromTheTrackThenItsCatalogue) {
  struct Case {
    std::string id;
    std::optional<std::string> own;
    std::optional<std::string> expected;
    std::optional<std::string> asked;  // the catalogue request made, if any
  };
  // The track's own preview wins without a request. Otherwise an "apple:" id goes to the Apple
  // lookup and the other ids to the Spotify entity. An empty string counts as no preview ("sp2"),
  // and an entity that lacks one or throws gives nullopt, with no second lookup.
  const std::vector<Case> cases = {
      {"apple:1", "https://own.example/p.mp3", "https://own.example/p.mp3", std::nullopt},
      {"sp1", "https://own.example/q.mp3", "https://own.example/q.mp3", std::nullopt},
      {"apple:2", std::nullopt, "https://audio.apple.example/apple:2.m4a", "apple apple:2"},
      {"sp2", "", "https://p.scdn.example/sp2", "spotify sp2"},
      {"silent", std::nullopt, std::nullopt, "spotify silent"},
      {"broken", std::nullopt, std::nullopt, "spotify broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    world.previewCalls.clear();
    Track t = track(c.id);
    t.preview = c.own;
    EXPECT_EQ(cache.previewUrl(t), c.expected);
    EXPECT_EQ(world.previewCalls, c.asked ? std::vector<std::string>{*c.asked} : std::vector<std::string>{});
  }
}

TEST_F(PlayCacheTest, ClearingRemovesThePlayDirectory) {
  PlayedFile f = cache.fetchForPlay(track("a"));
  ASSERT_TRUE(host::exists(f.path));
  cache.clearPlayCache();
  EXPECT_FALSE(host::exists(cache.playDir()));
  EXPECT_FALSE(cache.playedFile("a"));
}

}  // namespace
}  // namespace kelvora::playback
