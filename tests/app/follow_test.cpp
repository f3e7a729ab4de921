// Following collections: the follows file, and checks of a playlist, an artist and a podcast
// show that change between checks, on the fakes of the catalogue services, a queue whose
// pipeline writes small files, and the manual scheduler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "app/folder_sync.h"
#include "app/follow_service.h"
#include "app/strings.h"
#include "fakes/podcast_directory.h"
#include "fakes/spotify_fake.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "host/files.h"
#include "queue/download_queue.h"
#include "support/follow_world.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

namespace fs = std::filesystem;
using catalogue::Track;
using fakes::FakeSpotify;
using fakes::SpotifyAlbumDef;
using testing::FollowWorld;
using testing::QuickServices;
using testing::TempDir;

// Runs the follow service against fake catalogues, a real download queue and a hand-moved clock,
// all inside one temporary folder. A test follows a link, changes what the fake catalogue lists,
// asks for a check or advances the clock, then compares the files on disk with the check's result,
// the stored follow and the events heard. The service borrows the settings, queue, scheduler and
// events by pointer, so it is made last and released first. The store tests near the end work on a
// follows file directly, without the service, and the last one covers the wording of titles and
// the episode ids.
struct FollowTest : ::testing::Test {
  FollowWorld world;
  TempDir dir;
  foundation::ManualScheduler clock;
  // Built from `dir` and `clock`, so both must stay declared above it: members are initialised in
  // the order of their declaration.
  foundation::Settings settings{dir / "data", dir / "Music", clock};
  QuickServices services;
  std::unique_ptr<queue::DownloadQueue> queue;
  foundation::Events events;
  // Guards `heard`, because checks announce their events from another thread while the test reads
  // the list.
  std::mutex eventsMutex;
  std::vector<std::pair<std::string, Json>> heard;
  // The subscription is made while the members are initialised, so `events`, `eventsMutex` and
  // `heard` have to come before it. The function it returns ends the subscription.
  std::function<void()> eventsOff = events.subscribe([this](const std::string& name, const Json& payload) {
    std::lock_guard l(eventsMutex);
    heard.emplace_back(name, payload);
  });
  std::vector<std::string> trashed;
  std::unique_ptr<FollowService> follows;
  // Looked up on each call, so a test can set it after the service is open. A replacement that
  // captures a test's locals by reference must have finished its last call before the test body
  // returns.
  std::function<Listing(const std::string&, const host::CancelToken&)> list;  // replaces the catalogue's
  // Milliseconds since 1970, as the service sees the time of day. It is independent of `clock`:
  // advancing the scheduler leaves it as it is, and moving it makes no scheduled check due.
  int64_t now = 1712000000000;                                                // 2024-04-01

  // The queue has to exist before `open()`, which hands its address to the service. The
  // environment variable is cleared first, so a value inherited from the shell is gone before
  // either of them is made.
  FollowTest() {
    ::unsetenv("KELVORA_DOWNLOAD_DIR");
    queue::DownloadQueue::Options o;
    o.dataDir = dir / "data";
    o.tempDir = dir / "work";
    o.settings = &settings;
    o.scheduler = &clock;
    o.services = &services;
    queue = std::make_unique<queue::DownloadQueue>(o);
    open();
  }
  // The service goes first, while the queue, events and callbacks it uses still exist. The
  // subscription ends after it, so an event sent during shutdown still finds a live listener.
  ~FollowTest() override {
    follows.reset();
    eventsOff();
  }
  // Wires the service to the fixture. Listing, trash and time are callbacks into this object, so
  // tests can change them without building a new service.
  void open() {
    FollowService::Options f;
    f.dataDir = dir / "data";
    f.settings = &settings;
    f.queue = queue.get();
    f.scheduler = &clock;
    f.events = &events;
    f.services.list = [this](const std::string& link, const host::CancelToken& cancel) {
      return list ? list(link, cancel) : listCollection(link, cancel);
    };
    // Stands in for the desktop's trash: the file moves to `trash/` under its bare name and the
    // name is noted in order. Sub-folders are dropped, so `Winter Songs/01 x.mp3` becomes
    // `trash/01 x.mp3`. The rename works because both places are under the same temporary folder.
    f.services.trash = [this](const std::string& path) {
      std::string to = dir / ("trash/" + fs::path(path).filename().string());
      fs::create_directories(dir / "trash");
      fs::rename(path, to);
      trashed.push_back(fs::path(path).filename());
      return TrashAnswer{true, ""};
    };
    f.services.now = [this] { return now; };
    follows = std::make_unique<FollowService>(std::move(f));
  }

  /// Follows and waits for the first check.
  Follow follow(const std::string& link, FollowRequest r = {}) {
    // Any link already in the request is overwritten; the other fields pass through. The returned
    // follow is a copy taken before the wait, so the outcome of the first check has to be read
    // through `stored()`.
    r.link = link;
    Follow f = follows->follow(r);
    follows->waitIdle();
    return f;
  }
  // Moves the time of day on by one hour, then blocks until the check's result is there. Tests
  // that need overlapping checks call the service directly and keep the futures.
  CheckResult check(const std::string& key) {
    now += 3600000;
    return follows->check(key).get();
  }
  // Names are relative to the folder, so files in sub-folders keep that part, as in `Summer
  // Songs/01 ….mp3`. The sync record is left out because it is bookkeeping, and a folder that does
  // not exist gives an empty set.
  std::set<std::string> filesIn(const std::string& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file() && e.path().filename() != kSyncRecordName)
        names.insert(fs::relative(e.path(), folder).string());
    return names;
  }
  // Copies the matching payloads in the order they arrived, so `front()` is the earliest and
  // `back()` the latest. An empty state matches any payload, including one that has no state.
  std::vector<Json> heardOf(const std::string& name, const std::string& state = "") {
    std::lock_guard l(eventsMutex);
    std::vector<Json> out;
    for (const auto& [n, p] : heard)
      if (n == name && (state.empty() || p.value("state", "") == state)) out.push_back(p);
    return out;
  }
  // Reads the follow afresh from the service. A missing key is reported with `ADD_FAILURE` because
  // gtest's fatal assertions cannot be used in a function that returns a value.
  Follow stored(const std::string& key) {
    for (const auto& f : follows->list())
      if (f.key == key) return f;
    ADD_FAILURE() << key << " is not followed";
    return {};
  }
};

// In `songFile(0, 1)` the first number picks the song and the second is the place that goes into
// its file name, counted from 1. Songs 3 and 4, added later, are therefore expected with places 4
// and 5.
TEST_F(FollowTest, APlaylistGainingTwoSongsGetsExactlyThoseInItsFolderNamedInOrder) {
  Follow f = follow(world.playlistLink());
  EXPECT_EQ(f.key, "playlist:" + world.playlistId);
  EXPECT_EQ(f.kind, "playlist");
  EXPECT_EQ(f.title, "Summer Mix");
  EXPECT_EQ(f.folder, dir / "Music/Kelvora/Summer Mix");
  EXPECT_EQ(f.format, "mp3");
  EXPECT_FALSE(f.prune);
  // The first check brings the folder in step, as a download of the playlist names its songs.
  EXPECT_EQ(filesIn(f.folder),
            (std::set<std::string>{world.songFile(0, 1), world.songFile(1, 2), world.songFile(2, 3)}));
  Follow first = stored(f.key);
  ASSERT_TRUE(first.lastCheck);
  EXPECT_EQ(first.lastCheck->found, 3);
  EXPECT_FALSE(first.lastCheck->error);
  EXPECT_TRUE(first.firstReadAt);
  auto firstBatch = queue->batch(*first.lastCheck->batchId);
  ASSERT_TRUE(firstBatch);
  EXPECT_EQ(firstBatch->title, "Summer Mix");
  EXPECT_EQ(firstBatch->folder, f.folder);

  // Nothing new: nothing is queued.
  CheckResult same = check(f.key);
  EXPECT_FALSE(same.error);
  EXPECT_EQ(same.found, 0);
  EXPECT_EQ(same.kept, 3);
  EXPECT_FALSE(same.batchId);
  // Taken after the check that found nothing, so the difference further down counts just the
  // fetches of the next one.
  const size_t enginesBefore = services.engineUrls.size();

  world.list({0, 1, 2, 3, 4});
  CheckResult gained = check(f.key);
  EXPECT_FALSE(gained.error) << *gained.error;
  EXPECT_EQ(gained.found, 2);
  EXPECT_EQ(gained.done, 2);
  EXPECT_EQ(services.engineUrls.size(), enginesBefore + 2) << "only the two new songs are fetched";
  EXPECT_EQ(filesIn(f.folder), (std::set<std::string>{world.songFile(0, 1), world.songFile(1, 2), world.songFile(2, 3),
                                                      world.songFile(3, 4), world.songFile(4, 5)}));
  // A batch of their own, named for what it holds.
  ASSERT_TRUE(gained.batchId);
  auto batch = queue->batch(*gained.batchId);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->title, "2 new songs from Summer Mix");
  EXPECT_EQ(queue->batchItems(*gained.batchId).size(), 2u);
  // The first event belongs to the check made on following and the last to the one above, which is
  // why their `first` flags differ.
  auto found = heardOf("follow-check", "found");
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found.back()["text"], "2 new songs from Summer Mix");
  EXPECT_EQ(found.back()["batchId"], *gained.batchId);
  EXPECT_EQ(found.back()["first"], false);
  EXPECT_EQ(found.front()["first"], true);
  // The folder's record names every file, as `kelvora sync` reads it.
  auto record = loadSyncRecord(f.folder);
  ASSERT_TRUE(record.record);
  EXPECT_EQ(record.record->key, f.key);
  EXPECT_EQ(record.record->tracks.size(), 5u);
  EXPECT_EQ(stored(f.key).lastCheck->found, 2);

  // A song the person deleted is not new: it stays deleted.
  fs::remove(fs::path(f.folder) / world.songFile(1, 2));
  CheckResult afterDelete = check(f.key);
  EXPECT_FALSE(afterDelete.error);
  EXPECT_EQ(afterDelete.found, 0);
  EXPECT_FALSE(fs::exists(fs::path(f.folder) / world.songFile(1, 2)));
}

TEST_F(FollowTest, ASongRemovedStaysUnlessPruningIsOnThenGoesToTheTrash) {
  Follow f = follow(world.playlistLink());
  // Lies in the followed folder but was not downloaded by the follow, so pruning has to leave it
  // alone.
  const std::string mine = dir.write("Music/Kelvora/Summer Mix/notes.txt", "mine");

  // Drops song 0 from the playlist. Without pruning the check just counts it as unlisted and the
  // file stays.
  world.list({1, 2});
  CheckResult kept = check(f.key);
  EXPECT_FALSE(kept.error);
  EXPECT_EQ(kept.unlisted, 1);
  EXPECT_EQ(kept.moved, 0);
  EXPECT_TRUE(fs::exists(fs::path(f.folder) / world.songFile(0, 1)));
  EXPECT_TRUE(trashed.empty());

  // The same link followed again with pruning: the follow changes, its folder stays.
  FollowRequest r;
  r.prune = true;
  // Following again also runs a check, and the helper waits for it. The song dropped earlier is
  // therefore moved here, with no separate call to `check()`.
  Follow again = follow(world.playlistLink(), r);
  EXPECT_TRUE(again.prune);
  EXPECT_EQ(again.folder, f.folder);
  EXPECT_EQ(follows->list().size(), 1u);
  EXPECT_EQ(trashed, std::vector<std::string>{world.songFile(0, 1)});
  EXPECT_FALSE(fs::exists(fs::path(f.folder) / world.songFile(0, 1)));
  EXPECT_TRUE(fs::exists(mine)) << "files put there by hand are never moved";
  EXPECT_EQ(stored(f.key).lastCheck->moved, 1);

  // A list that comes back empty prunes nothing.
  world.list({});
  // Songs 1 and 2 are still on disk and pruning is still on, so taking the empty list literally
  // would move both. The count in `trashed` stays at the one file from before.
  CheckResult empty = check(f.key);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.moved, 0);
  EXPECT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(fs::exists(fs::path(f.folder) / world.songFile(1, 2)));
}

TEST_F(FollowTest, PruningLeavesAFileReplacedSinceItsDownloadEvenOfTheSameSize) {
  FollowRequest r;
  r.prune = true;
  Follow f = follow(world.playlistLink(), r);
  const fs::path song = fs::path(f.folder) / world.songFile(0, 1);
  // Measured before the file is overwritten, so that the replacement can be given exactly this
  // length. A comparison of sizes alone could then not tell the two apart.
  const auto size = fs::file_size(song);
  // The person puts a file of their own under the same name, with the same size.
  dir.write(fs::relative(song, dir.path()).string(), std::string(size, 'x'));

  world.list({1, 2});
  CheckResult c = check(f.key);
  EXPECT_FALSE(c.error);
  EXPECT_EQ(c.moved, 0);
  EXPECT_TRUE(trashed.empty());
  EXPECT_EQ(fs::file_size(song), size);
  // Skipping a file is not silent: the check's notes name it and give the reason.
  EXPECT_NE(std::find(c.notes.begin(), c.notes.end(),
                      "Left in place: " + world.songFile(0, 1) + " — it changed since it was downloaded"),
            c.notes.end())
      << ::testing::PrintToString(c.notes);
}

TEST_F(FollowTest, NothingGoesToTheTrashWhenTheListCouldNotBeReadInFull) {
  SpotifyAlbumDef winter = FakeSpotify::makeAlbum("Winter Songs", world.artist, 2, "2022-01-01T00:00:00Z");
  world.spotify.addRelease(world.artist.id, winter);
  FollowRequest r;
  r.prune = true;
  Follow f = follow(world.artistLink(), r);
  const auto before = filesIn(f.folder);
  // Six songs of the first album and two of the new one. The fatal assertion stops the test here
  // if the starting point is wrong, since the later comparisons rest on it.
  ASSERT_EQ(before.size(), 8u);
  // The second album leaves the discography while the first one's songs cannot be read.
  fakes::SpotifyArtistDef a;
  a.id = world.artist.id;
  a.name = world.artist.name;
  a.topTrackIds = {world.album.tracks[0].id};
  a.albumIds = {world.album.id};
  // Uses the same id, so this definition takes the place of the earlier one and the discography
  // now holds the first album alone.
  world.spotify.addArtist(a);
  world.spotify.failOperationFor("queryAlbumTracks", "spotify:album:" + world.album.id, 500);
  // Two songs are really gone, but the six of the unreadable album are absent from the listing as
  // well. Pruning by this partial list could move all eight, so the check must end in an error and
  // move nothing.
  CheckResult c = check(f.key);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(*c.error, text("followIncomplete"));
  EXPECT_TRUE(trashed.empty());
  EXPECT_EQ(filesIn(f.folder), before);

  world.spotify.clearOperationFaults();
  // The discography is the same as in the failed check; just the fault is gone. Now the six songs
  // are seen again and the two of the other album can be told apart as removed.
  CheckResult whole = check(f.key);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.moved, 2) << "both songs of the album that left";
  EXPECT_EQ(trashed, (std::vector<std::string>{"01 Coral Static - Winter Songs Track 1.mp3",
                                               "02 Coral Static - Winter Songs Track 2.mp3"}));
}

TEST_F(FollowTest, AnArtistsNewSingleLandsInItsOwnSubFolder) {
  Follow f = follow(world.artistLink());
  EXPECT_EQ(f.kind, "artist");
  EXPECT_EQ(f.folder, dir / "Music/Kelvora/Coral Static");
  auto before = filesIn(f.folder);
  ASSERT_EQ(before.size(), 6u);
  // `rfind` with position 0 tries a match at the very start and nowhere else, so this is a test
  // for the prefix.
  for (const auto& name : before) EXPECT_EQ(name.rfind("Summer Songs/", 0), 0u) << name;

  SpotifyAlbumDef single = FakeSpotify::makeAlbum("Night Swim", world.artist, 1, "2024-05-01T00:00:00Z");
  single.type = "SINGLE";
  world.spotify.addRelease(world.artist.id, single);
  CheckResult r = check(f.key);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(queue->batch(*r.batchId)->title, "1 new song from Coral Static");
  auto after = filesIn(f.folder);
  std::set<std::string> added;
  // `set_difference` needs both ranges sorted, which `std::set` guarantees. What is left are the
  // names that appeared with the single.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(added, added.end()));
  EXPECT_EQ(added, std::set<std::string>{"Night Swim/01 Coral Static - Night Swim Track 1.mp3"});
}

TEST_F(FollowTest, AShowsNewEpisodeIsDownloadedAndItsOldEpisodesAreNot) {
  Follow f = follow(world.showLink());
  EXPECT_EQ(f.kind, "podcast");
  EXPECT_EQ(f.key, "podcast:424242");
  // The first check takes the newest episode only.
  EXPECT_EQ(filesIn(f.folder), std::set<std::string>{"Episode 3.mp3"});
  ASSERT_EQ(services.downloads.size(), 1u);
  // The feed starts with three episodes. The newest is downloaded and the other two are remembered
  // here, so that later checks do not take them for new ones.
  EXPECT_EQ(stored(f.key).backCatalogue.size(), 2u);

  EXPECT_EQ(check(f.key).found, 0) << "nothing was published";
  world.podcasts.publishEpisode(FollowWorld::kShow, {.title = "Episode 4", .pubDate = "Tue, 16 Apr 2024 09:00:00 GMT"});
  CheckResult r = check(f.key);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.found, 1);
  EXPECT_EQ(queue->batch(*r.batchId)->title, "1 new episode from Tide Talk");
  EXPECT_EQ(filesIn(f.folder), (std::set<std::string>{"Episode 3.mp3", "Episode 4.mp3"}));
  EXPECT_EQ(services.downloads.size(), 2u) << "the back catalogue is never fetched";
  // Episode 3 is known by its audio address although its place in the feed moved.
  EXPECT_EQ(check(f.key).found, 0);
}

TEST_F(FollowTest, AShowFollowedWithAllEpisodesGetsItsBackCatalogueToo) {
  FollowRequest r;
  // The one difference from the test above: with this set, the first check also downloads the two
  // older episodes.
  r.allEpisodes = true;
  Follow f = follow(world.showLink(), r);
  EXPECT_EQ(filesIn(f.folder), (std::set<std::string>{"Episode 1.mp3", "Episode 2.mp3", "Episode 3.mp3"}));
}

TEST_F(FollowTest, ACheckWhileTheServiceIsDownRecordsTheFailureAndTheNextIntervalSucceeds) {
  Follow f = follow(world.playlistLink());
  world.list({0, 1, 2, 3});
  // Set after the first check has succeeded, so the follow and its three files already exist. The
  // fault stays until it is cleared, which means that a repeated request within the check fails
  // too.
  world.spotify.server().alwaysFault(FakeSpotify::embedPath("playlist", world.playlistId),
                                     fakes::Fault::withStatus(503));
  // Automatic checks begin here. Nothing runs until the manual clock reaches the first delay, and
  // `waitIdle()` is then needed because the check itself runs on another thread.
  follows->startSchedule();
  clock.advance(kFirstFollowCheck);
  follows->waitIdle();
  Follow failed = stored(f.key);
  ASSERT_TRUE(failed.lastCheck);
  ASSERT_TRUE(failed.lastCheck->error);
  EXPECT_FALSE(failed.lastCheck->error->empty());
  EXPECT_EQ(failed.lastCheck->found, 0);
  EXPECT_EQ(heardOf("follow-check", "failed").size(), 1u);
  EXPECT_FALSE(fs::exists(fs::path(f.folder) / world.songFile(3, 4)));

  world.spotify.server().clearFaults();
  // Stops one millisecond short of the six-hour interval, then steps over it. The pair shows that
  // a failed check is repeated at the normal interval, not sooner.
  clock.advance(std::chrono::hours(6) - std::chrono::milliseconds(1));
  follows->waitIdle();
  EXPECT_TRUE(stored(f.key).lastCheck->error) << "not checked again before the interval";
  clock.advance(std::chrono::milliseconds(1));
  follows->waitIdle();
  Follow recovered = stored(f.key);
  EXPECT_FALSE(recovered.lastCheck->error);
  EXPECT_EQ(recovered.lastCheck->found, 1);
  EXPECT_TRUE(fs::exists(fs::path(f.folder) / world.songFile(3, 4)));
}

TEST_F(FollowTest, TheIntervalSettingGovernsTheAutomaticChecks) {
  Follow f = follow(world.playlistLink());
  // Atomic because the service calls the listing from its own thread while the test reads the
  // count.
  std::atomic<int> reads{0};
  list = [&](const std::string& link, const host::CancelToken& cancel) {
    ++reads;
    return listCollection(link, cancel);
  };
  // Zero switches the automatic checks off. The 48 hours that follow would otherwise hold several
  // checks at the default interval of six hours.
  settings.update({{kFollowHoursSetting, 0}});
  follows->startSchedule();
  clock.advance(std::chrono::hours(48));
  follows->waitIdle();
  EXPECT_EQ(reads, 0) << "off means no automatic checks";

  settings.update({{kFollowHoursSetting, 1}});  // counted from start: the first check is due
  clock.runDue();
  follows->waitIdle();
  EXPECT_EQ(reads, 1);
  clock.advance(std::chrono::hours(1));
  follows->waitIdle();
  EXPECT_EQ(reads, 2);
  // The new interval counts from the last check. That one ran at hour 49 after the start, so at
  // hour 72 nothing is due and at hour 73 the third read happens.
  settings.update({{kFollowHoursSetting, 24}});
  clock.advance(std::chrono::hours(23));
  follows->waitIdle();
  EXPECT_EQ(reads, 2);
  clock.advance(std::chrono::hours(1));
  follows->waitIdle();
  EXPECT_EQ(reads, 3);
  // Not every number of hours is accepted: 5 is refused with an exception. Settings without the
  // key fall back to 6.
  EXPECT_THROW(settings.update({{kFollowHoursSetting, 5}}), std::invalid_argument);
  EXPECT_EQ(followCheckHours(Json::object()), 6);
  (void)f;
}

TEST_F(FollowTest, TwoChecksOfOneCollectionAtOnceRunAsOne) {
  Follow f = follow(world.playlistLink());
  world.list({0, 1, 2, 3});
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  int reads = 0;
  // Holds the first listing until `go` is set, so the check is certainly still running when the
  // other requests arrive. `reads` can be a plain int since it changes under the mutex.
  list = [&](const std::string& link, const host::CancelToken& cancel) {
    {
      std::unique_lock l(m);
      ++reads;
      cv.wait(l, [&] { return go; });
    }
    return listCollection(link, cancel);
  };
  auto a = follows->check(f.key);
  auto b = follows->check(f.key);
  // Answers one future per followed collection. Just one is followed here, so its result is at
  // index 0.
  auto all = follows->checkAll();
  {
    // Setting the flag under the mutex keeps the wake-up from being lost between the listing
    // thread's test of `go` and its going to sleep.
    std::lock_guard l(m);
    go = true;
  }
  cv.notify_all();
  // All three futures are collected before the locals used by the listing go out of scope. Equal
  // batch ids then show that they share one check.
  CheckResult ra = a.get(), rb = b.get(), rc = all.at(0).get();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(ra.found, 1);
  EXPECT_EQ(ra.batchId, rb.batchId);
  EXPECT_EQ(ra.batchId, rc.batchId);
  int batches = 0;
  for (const auto& bt : queue->batches())
    if (bt.source && bt.source->rfind("follow:", 0) == 0) ++batches;
  EXPECT_EQ(batches, 2) << "the first check's and this one's";
}

TEST_F(FollowTest, AnotherProcessCheckingTheSameCollectionGoesFirst) {
  Follow f = follow(world.playlistLink());
  world.list({0, 1, 2, 3});
  std::atomic<int> reads{0};
  list = [&](const std::string& link, const host::CancelToken& cancel) {
    ++reads;
    return listCollection(link, cancel);
  };
  // The lock of the collection's checks, as another Kelvora holds it while it checks.
  const std::string lockPath = dir / ("data/checks/playlist_" + world.playlistId + ".lock");
  // The file was left by the first check, so the open below needs no `O_CREAT`. The assertion also
  // pins the lock's path: another name would lock nothing the service looks at.
  ASSERT_TRUE(fs::exists(lockPath));
  int other = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // `flock` locks belong to the open file description, not to the process. A second `open` of the
  // same file therefore conflicts with the service's own lock, and one process is enough to play
  // both sides.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  // Following has already sent a `started` event, so the loop below waits for the count to grow
  // rather than for any such event.
  const size_t started = heardOf("follow-check", "started").size();
  auto result = follows->check(f.key);
  while (heardOf("follow-check", "started").size() == started) std::this_thread::yield();
  EXPECT_EQ(reads, 0) << "nothing is read while the other check runs";
  ::flock(other, LOCK_UN);
  ::close(other);
  // The check was waiting on the lock, so the result can be collected only after the release
  // above.
  EXPECT_EQ(result.get().found, 1);
  EXPECT_EQ(reads, 1);
}

TEST_F(FollowTest, UnfollowingKeepsTheFilesAndAnyWayOfWritingTheLinkFindsTheFollow) {
  Follow f = follow(world.playlistLink());
  auto files = filesIn(f.folder);
  EXPECT_TRUE(follows->find("spotify:playlist:" + world.playlistId));
  EXPECT_TRUE(follows->find(f.key));
  // A well-formed link to a playlist that is not followed answers false and leaves the existing
  // follow in place.
  EXPECT_FALSE(follows->unfollow("spotify:playlist:" + FakeSpotify::makeId("other")));
  EXPECT_TRUE(follows->unfollow("https://open.spotify.com/playlist/" + world.playlistId));
  EXPECT_TRUE(follows->list().empty());
  EXPECT_EQ(filesIn(f.folder), files);
  EXPECT_TRUE(loadSyncRecord(f.folder).record);
  // Checking a key that is no longer followed gives a result with its error set; the future does
  // not throw.
  EXPECT_TRUE(follows->check(f.key).get().error);
}

TEST_F(FollowTest, ATrackLinkOrAFolderOfAnotherCollectionIsRefused) {
  EXPECT_THROW(follows->follow({"spotify:track:" + world.album.tracks[0].id}), NotFollowableError);
  Follow f = follow(world.playlistLink());
  FollowRequest r;
  r.link = world.artistLink();
  r.folder = f.folder;
  // The folder already belongs to the playlist's follow, and two collections must not share one.
  EXPECT_THROW(follows->follow(r), std::invalid_argument);
  r.link = world.playlistLink();
  r.folder = dir / "Elsewhere";
  EXPECT_THROW(follows->follow(r), std::invalid_argument) << "a follow keeps its folder";
  // Neither refused request left an entry behind.
  EXPECT_EQ(follows->list().size(), 1u);
}

TEST_F(FollowTest, FilesTheQueueMadeInTheFolderAreFoundAgainNotFetchedTwice) {
  // The album downloaded before, into the folder a follow of it then uses.
  queue::EnqueueRequest get;
  get.source = "album:" + world.album.id;
  get.title = "Summer Songs";
  // The same resolver that the service uses supplies the tracks and their placements, so the queue
  // puts the files where the follow will look for them.
  auto resolved = listCollection("spotify:album:" + world.album.id);
  get.tracks = resolved.tracks;
  get.placement = resolved.placements;
  queue->enqueue(get);
  queue->waitIdle();
  // Read once the queue is idle, so an unchanged count after following proves that no song was
  // fetched again.
  const size_t fetched = services.engineUrls.size();
  Follow f = follow("spotify:album:" + world.album.id);
  EXPECT_EQ(services.engineUrls.size(), fetched);
  ASSERT_TRUE(stored(f.key).lastCheck);
  // Files found in place do not count as new, yet the folder's record must still list all six.
  EXPECT_EQ(stored(f.key).lastCheck->found, 0);
  EXPECT_EQ(filesIn(f.folder).size(), 6u);
  EXPECT_EQ(loadSyncRecord(f.folder).record->tracks.size(), 6u);
}

// ---- the follows file ---------------------------------------------------------------------

TEST(FollowStoreTest, FollowsReadBackAsTheyWereWritten) {
  TempDir dir;
  FollowStore store(dir.path());
  Follow f;
  f.key = "podcast:1";
  f.link = "spotify:show:x";
  f.kind = "podcast";
  f.title = "Tide Talk ✨";
  f.folder = dir / "Tide Talk";
  f.format = "flac";
  f.followedAt = 5;
  f.lastCheck = FollowCheck{7, 1, 0, 0, std::nullopt, std::string("b1")};
  f.backCatalogue = {{"pod:1:a", "Episode 1", std::string("2024-03-26")}};
  // The callback edits the list handed to it and returns true; the read below shows the change in
  // the file.
  store.update([&](std::vector<Follow>& list) {
    list.push_back(f);
    return true;
  });
  auto loaded = store.read();
  EXPECT_FALSE(loaded.problem);
  ASSERT_EQ(loaded.follows.size(), 1u);
  // Compared as JSON, so one assertion covers every field that is written out, including the
  // optional ones.
  EXPECT_EQ(Json(loaded.follows[0]), Json(f));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename());
  // An exact set of names: a temporary file left over from writing would fail the test, while the
  // lock file is expected to stay.
  EXPECT_EQ(names, (std::set<std::string>{"follows.json", "follows.lock"}));
}

TEST(FollowStoreTest, ADamagedFileIsSetAsideAndReportedNeverSilentlyEmptied) {
  struct Case {
    const char* name;
    std::string content;
    size_t kept;  // follows still read
  };
  // One valid entry, reused in the cases below so that each of those differs from a readable file
  // in a single respect.
  const std::string good =
      R"({"key":"playlist:a","link":"spotify:playlist:a","kind":"playlist","title":"A","cover":null,)"
      R"("folder":"/music/A","format":"mp3","prune":false,"allEpisodes":false,"followedAt":1,"lastCheck":null})";
  // A file that cannot be parsed, or has no list, yields no follows. Otherwise the good entries
  // survive: one beside a bad entry, and one of two with the same key. The 5000 brackets are
  // balanced, so depth is the sole objection to them.
  const std::vector<Case> cases = {
      {"cut short", R"({"follows":[{"key":"playlist:a","link")", 0},
      {"not json", "\x01\x02 garbage", 0},
      {"no list", R"({"follow":[]})", 0},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'), 0},
      {"one bad entry", R"({"follows":[)" + good + R"(,{"key":"album:b","kind":"song"}]})", 1},
      {"relative folder", R"({"follows":[)" + std::string(good).replace(good.find("/music/A"), 8, "music/A") + "]}", 0},
      {"listed twice", R"({"follows":[)" + good + "," + good + "]}", 1},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the count of files set aside starts from zero.
    TempDir dir;
    const std::string path = dir.write("follows.json", c.content);
    FollowStore store(dir.path());
    auto loaded = store.read();
    ASSERT_TRUE(loaded.problem) << c.name;
    EXPECT_NE(loaded.problem->find("follows.damaged-"), std::string::npos) << *loaded.problem;
    EXPECT_EQ(loaded.follows.size(), c.kept) << c.name;
    // The damaged file is kept as it was, beside a file that now reads.
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().rfind("follows.damaged-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(TempDir::read(aside[0]), c.content) << c.name;
    // The second read finds the file written in place of the damaged one, so the problem is
    // reported once and the surviving follows are still there.
    auto again = store.read();
    EXPECT_FALSE(again.problem) << c.name;
    EXPECT_EQ(again.follows.size(), c.kept) << c.name;
  }
}

TEST_F(FollowTest, TheServiceReportsADamagedFollowsFile) {
  // Written after the service was opened, so the damage is noticed when the list is next read.
  dir.write("data/follows.json", "{\"follows\": [");
  EXPECT_TRUE(follows->list().empty());
  ASSERT_TRUE(follows->problem());
  Json listed = follows->listJson();
  EXPECT_TRUE(listed["problem"].is_string());
  auto notices = heardOf("notice");
  // Exactly one notice, although the list has been asked for more than once by now.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["text"], text("followDamaged"));
  // Following goes on with a new file.
  follow(world.playlistLink());
  EXPECT_EQ(follows->list().size(), 1u);
}

TEST(FollowTexts, NewSongsAndEpisodes) {
  EXPECT_EQ(foundText("playlist", 3, "Summer Mix"), "3 new songs from Summer Mix");
  EXPECT_EQ(foundText("album", 1, "Summer Mix"), "1 new song from Summer Mix");
  EXPECT_EQ(foundText("podcast", 2, "Tide Talk"), "2 new episodes from Tide Talk");
  EXPECT_EQ(foundText("podcast", 1, "Tide Talk"), "1 new episode from Tide Talk");
  // The id depends on the show and the audio address, so it survives a move within the feed. Its
  // length is fixed: `pod:7:` has 6 characters and 16 follow, which makes 22 whatever the address.
  EXPECT_EQ(stableEpisodeId("7", "https://a/b.mp3"), stableEpisodeId("7", "https://a/b.mp3"));
  EXPECT_NE(stableEpisodeId("7", "https://a/b.mp3"), stableEpisodeId("7", "https://a/c.mp3"));
  EXPECT_EQ(stableEpisodeId("7", "x").size(), std::string("pod:7:").size() + 16);
}

}  // namespace
}  // namespace kelvora::app
