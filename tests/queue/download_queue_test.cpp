/*
 * Tests DownloadQueue from enqueue to finished file, with matcher, engine, lyrics, encoder and
 * direct downloads replaced by scripted services. QueueTest supplies temp directories, a scheduler
 * moved by hand and a clock that counts up. Items run on other threads, so a test waits for a
 * state, releases what it held and calls idle() before reading results. Fake audio files spell out
 * their source URL, format and lyrics, so their content tells which run made them. Some tests
 * write or read queue.json themselves, and the playlist tests compare the text of the .m3u8 that
 * follows a finished batch.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "engine/runner.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "host/errors.h"
#include "host/files.h"
#include "queue/download_queue.h"
#include "queue/playlist_file.h"
#include "support/temp_dir.h"

namespace kelvora::queue {
namespace {

using catalogue::Track;
using ms = std::chrono::milliseconds;
using testing::TempDir;

Track track(const std::string& id, const std::string& title = "") {
  Track t;
  t.id = id;
  t.title = title.empty() ? "Song " + id : title;
  t.artists = {{std::nullopt, "Artist"}};
  return t;
}

// Ids count from 1, so "t2" is the second track, has index 1 and gets a file name that begins with
// 02.
std::vector<Track> album(int n) {
  std::vector<Track> out;
  for (int i = 1; i <= n; ++i) out.push_back(track("t" + std::to_string(i)));
  return out;
}

// A tenth of a second of 8 kHz mono 16-bit silence.
std::string silentWav() {
  // Puts out the lowest `bytes` bytes of v, least significant first, as RIFF wants them: le(8000,
  // 4) gives 40 1F 00 00.
  auto le = [](uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return out;
  };
  // 8000 samples a second at 2 bytes each make 16000 bytes a second, so 1600 bytes last a tenth of
  // a second. The RIFF size is 36 + 1600 = 1636: the whole file of 1644 bytes without its first
  // eight.
  const uint32_t dataBytes = 1600;
  return "RIFF" + le(36 + dataBytes, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(8000, 4) +
         le(16000, 4) + le(2, 2) + le(16, 2) + "data" + le(dataBytes, 4) + std::string(dataBytes, '\0');
}

// Services that do what each test scripts, recording what was asked of them.
struct FakeServices : ItemServices {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, std::vector<std::string>> engineFailures;  // url -> failure classes, in turn
  std::set<std::string> noMatch;                                   // track ids the matcher cannot place
  std::map<std::string, PlayedFile> played;
  std::optional<FoundLyrics> lyrics;
  bool holdEngine = false;    // engine runs wait until released (or cancelled)
  bool holdEncode = false;    // encodes wait until released
  bool holdDownload = false;  // direct downloads wait until released (or cancelled)
  bool progressAfterCancel = false;  // a cancelled engine run or download still reports progress
  bool realWav = false;              // encodes write a short real WAV file
  std::function<void()> onLrc;       // runs when the lyrics side file is made
  int running = 0, maxRunning = 0, searches = 0, engineRuns = 0, lyricLookups = 0, encodes = 0, downloads = 0;
  std::vector<std::string> engineUrls;

  /// Waits (bounded) until `pred` holds under the lock; answers whether it does.
  template <typename P>
  bool waitFor(P pred) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), pred);
  }

  Track enrich(const Track& t) override { return t; }
  std::optional<PlayedFile> playedFile(const std::string& id) override {
    std::lock_guard lock(mutex);
    auto it = played.find(id);
    return it == played.end() ? std::nullopt : std::optional(it->second);
  }
  SourceAnswer findSource(const Track& t, const host::CancelToken& signal) override {
    signal.throwIfCancelled();
    std::lock_guard lock(mutex);
    ++searches;
    SourceAnswer a;
    if (noMatch.count(t.id)) {
      a.message = "No match found on YouTube.";
      a.failureClass = "no_match";
      // The candidate's URL ends in "pick" plus the id, unlike the URL a successful search gives,
      // so a picked download can be told from a matched one.
      a.candidates = Json::array({Json{{"url", "https://www.youtube.com/watch?v=pick" + t.id}, {"title", "x"}}});
      return a;
    }
    a.ok = true;
    a.url = "https://www.youtube.com/watch?v=" + t.id;
    a.matchedBy = "ytmusic";
    return a;
  }
  std::string runEngine(const std::string& url, const std::string& workDir, const EngineProgress& onProgress,
                        const host::CancelToken& signal) override {
    // Without this notify a held run would sleep on after a cancel, as the wait below rechecks its
    // predicate only when woken.
    auto wake = signal.onCancel([this] {
      std::lock_guard lock(mutex);
      cv.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      ++engineRuns;
      engineUrls.push_back(url);
      // Goes up before the wait and down after it, so held runs count as running and maxRunning
      // records the largest overlap.
      maxRunning = std::max(maxRunning, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return !holdEngine || signal.cancelled(); });
      --running;
      // Each run of a URL uses up one scripted failure from the front; once the list is empty the
      // URL succeeds. This comes before the cancel check, so a scripted failure wins over a
      // cancel.
      auto& failures = engineFailures[url];
      if (!failures.empty()) {
        std::string cls = failures.front();
        failures.erase(failures.begin());
        throw engine::DownloadError(cls == "rate_limited" ? "YouTube is rate limiting this connection."
                                                          : "Failure of class " + cls + ".",
                                    cls);
      }
    }
    if (signal.cancelled()) {
      if (progressAfterCancel) onProgress(42, std::string("2.00MiB/s"));
      // A cancelled engine run ends in a DownloadError of class "cancelled", while the direct
      // download below throws CancelledError. The queue has to take both as a cancel and not as a
      // failure.
      throw engine::DownloadError("Cancelled", "cancelled");
    }
    onProgress(57.7, std::string("1.00MiB/s"));
    std::string path = workDir + "/source.m4a";
    // The URL becomes the file's content, so a test can read from the final file which source it
    // was made from.
    host::writeFile(path, "audio of " + url);
    return path;
  }
  // Lifts the three holds at once, and they stay lifted: later runs pass straight through until a
  // test sets a hold again.
  void release() {
    {
      std::lock_guard lock(mutex);
      holdEngine = holdEncode = holdDownload = false;
    }
    cv.notify_all();
  }
  FoundLyrics lookupLyrics(const Track&, const host::CancelToken&) override {
    std::lock_guard lock(mutex);
    ++lyricLookups;
    return lyrics.value_or(FoundLyrics{});
  }
  std::optional<std::string> fetchCover(const std::string&) override { return std::nullopt; }
  EncodedFile encode(const std::string& source, const Track&, const std::optional<std::string>&,
                     const std::optional<std::string>& plainLyrics, const std::string& format,
                     const std::string& workDir) override {
    {
      std::unique_lock lock(mutex);
      ++encodes;
      cv.notify_all();
      cv.wait(lock, [&] { return !holdEncode; });  // encoding is never interrupted
    }
    std::string staged = workDir + "/out.encoded";
    if (realWav) {
      host::writeFile(staged, silentWav());
      return {staged, "wav"};
    }
    host::writeFile(staged, host::readFile(source) + "|" + format + "|" + plainLyrics.value_or(""));
    return {staged, format};
  }
  std::string formatLrc(const Track& t, const std::string& synced) override {
    if (onLrc) onLrc();
    return "[ti:" + t.title + "]\n" + synced;
  }
  uint64_t download(const std::string& url, const std::string& dest, const DownloadProgress& onProgress,
                    const host::CancelToken& signal) override {
    auto wake = signal.onCancel([this] {
      std::lock_guard lock(mutex);
      cv.notify_all();
    });
    {
      std::unique_lock lock(mutex);
      ++downloads;
      cv.notify_all();
      cv.wait(lock, [&] { return !holdDownload || signal.cancelled(); });
    }
    if (signal.cancelled()) {
      if (progressAfterCancel) onProgress(42, 100);
      throw host::CancelledError();
    }
    // One report without a known total and one with it, so both forms reach the queue.
    onProgress(5, std::nullopt);
    onProgress(10, 10);
    host::writeFile(dest, "episode from " + url);
    return 10;
  }
};

// The queue is declared after the directory, clock, settings and services it points to, and so is
// destroyed before them.
struct QueueTest : ::testing::Test {
  TempDir dir;
  foundation::ManualScheduler clock;
  foundation::Settings settings{dir / "data", dir / "Music", clock};
  FakeServices services;
  int64_t now = 1700000000000;
  std::unique_ptr<DownloadQueue> queue;

  bool restoredAfterFirstEnqueue = false;

  // A download directory set in the developer's environment could otherwise take the place of the
  // temp one. Concurrency is fixed at 3 before the queue opens, and several tests count on that
  // number.
  QueueTest() {
    ::unsetenv("KELVORA_DOWNLOAD_DIR");
    settings.update({{"concurrency", 3}});
    open();
  }
  void open(foundation::Settings* with = nullptr) {
    DownloadQueue::Options o;
    o.dataDir = dir / "data";
    o.tempDir = dir / "work";
    o.settings = with ? with : &settings;
    o.restoredAfterFirstEnqueue = restoredAfterFirstEnqueue;
    o.scheduler = &clock;
    o.services = &services;
    // Each call gives a later time than the one before, so batches made in quick succession still
    // have an order.
    o.now = [this] { return now++; };
    queue = std::make_unique<DownloadQueue>(o);
  }
  // Order matters: the old queue writes its file and is closed before the new one reads the same
  // file.
  void reopen() {
    queue->flush();
    queue.reset();
    open();
  }
  void idle() { queue->waitIdle(); }
  // Polls for up to 2000 × 5 ms = 10 seconds, then checks once more. A failed ASSERT leaves this
  // helper, not the test that called it.
  template <typename F>
  void waitUntil(F pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(ms(5));
    ASSERT_TRUE(pred());
  }
  // The title is fixed, so `source` is what tells batches apart: the same source joins the batch
  // already there, another one makes a new batch.
  EnqueueResult enqueue(std::vector<Track> tracks, std::optional<std::string> format = std::nullopt,
                        std::string source = "album:A", bool force = false) {
    EnqueueRequest r;
    r.source = source;
    r.title = "Album A";
    r.tracks = std::move(tracks);
    r.format = format;
    r.force = force;
    return queue->enqueue(r);
  }
};

TEST_F(QueueTest, DownloadsAnAlbumIntoItsFolderWithNumberedNames) {
  auto r = enqueue(album(3));
  EXPECT_EQ(r.queued, 3);
  idle();
  auto items = queue->batchItems(r.batchId);
  ASSERT_EQ(items.size(), 3u);
  for (const auto& it : items) {
    EXPECT_EQ(it.state, "done") << it.error.value_or("");
    EXPECT_EQ(it.progress, 100);
    EXPECT_EQ(it.matchedBy, "ytmusic");
  }
  // The path is built from the music folder, "Kelvora", the batch title and a two-digit number:
  // index 1 becomes "02".
  EXPECT_EQ(*items[1].path, dir / "Music/Kelvora/Album A/02 Artist - Song t2.mp3");
  EXPECT_EQ(host::readFile(*items[1].path), "audio of https://www.youtube.com/watch?v=t2|mp3|");
  EXPECT_EQ(queue->library().at("t2"), *items[1].path);
  EXPECT_TRUE(queue->batch(r.batchId)->done);
  // The item's working directory, named after batch and track, is gone once the item is done.
  EXPECT_FALSE(host::exists(dir / "work/" + r.batchId + "_t1"));
  EXPECT_FALSE(queue->busy());
}

TEST_F(QueueTest, LibraryFilesAreSkippedForTheirOwnFormatOnly) {
  enqueue(album(3));
  idle();
  auto again = enqueue(album(12), "mp3", "album:B");
  // t1 to t3 are there as MP3s, so 3 of the 12 are skipped and 9 are queued. Asked for as FLAC
  // below, the same 12 find no file of that format and are all queued.
  EXPECT_EQ(again.queued, 9);
  EXPECT_EQ(again.skipped, 3);
  auto items = queue->batchItems(again.batchId);
  EXPECT_EQ(items[0].state, "skipped");
  EXPECT_EQ(items[0].progress, 100);
  EXPECT_EQ(items[0].path, queue->library().at("t1"));
  idle();
  auto flac = enqueue(album(12), "flac", "album:C");
  EXPECT_EQ(flac.queued, 12);
  EXPECT_EQ(flac.skipped, 0);
  idle();
}

TEST_F(QueueTest, EnqueueAgainReusesTheBatchAndLeavesRunningItemsAlone) {
  services.holdEngine = true;
  settings.update({{"concurrency", 2}});
  auto first = enqueue(album(4));
  waitUntil([&] { return queue->activeCount() == 2; });
  auto second = enqueue(album(4));
  EXPECT_EQ(second.batchId, first.batchId);
  EXPECT_EQ(second.queued, 0);  // running or waiting: neither queued nor skipped
  EXPECT_EQ(second.skipped, 0);
  services.release();
  idle();
  // By now the four have finished, so the library has their files and the same request counts them
  // as skipped.
  auto third = enqueue(album(4));
  EXPECT_EQ(third.skipped, 4);
  EXPECT_EQ(queue->batches().size(), 1u);
}

TEST_F(QueueTest, ATrackListedTwiceIsQueuedOnce) {
  auto r = enqueue({track("x"), track("x")});
  EXPECT_EQ(r.queued, 1);
  EXPECT_EQ(queue->batchItems(r.batchId).size(), 1u);
  idle();
}

TEST_F(QueueTest, ConcurrencyBoundsTheRunningPipelines) {
  services.holdEngine = true;
  enqueue(album(10));
  waitUntil([&] { return queue->activeCount() == 3; });
  // Gives a fourth pipeline the time to start, if the limit let it, before the count is read
  // again.
  std::this_thread::sleep_for(ms(50));
  EXPECT_EQ(queue->activeCount(), 3u);
  services.release();
  idle();
  EXPECT_LE(services.maxRunning, 3);
  EXPECT_EQ(services.engineRuns, 10);
}

TEST_F(QueueTest, ARetryableFailureIsRetriedOnceAfterThreeSeconds) {
  // Two failures, so that the retry fails as well and the item ends as failed.
  services.engineFailures["https://www.youtube.com/watch?v=t1"] = {"rate_limited", "rate_limited"};
  auto r = enqueue({track("t1")});
  std::string key = r.batchId + ":t1";
  // An item that waits for its retry holds no slot: the active count drops to 0 while its state is
  // "queued".
  waitUntil([&] { return queue->activeCount() == 0; });
  auto waiting = *queue->item(key);
  EXPECT_EQ(waiting.state, "queued");
  EXPECT_EQ(waiting.error, "YouTube is rate limiting this connection. Retrying\u2026");
  EXPECT_EQ(services.engineRuns, 1);
  // The retry hangs on the manual clock, so it cannot come early: nothing runs at 2999 ms, and the
  // next millisecond starts it.
  clock.advance(ms(2999));
  EXPECT_EQ(services.engineRuns, 1);
  clock.advance(ms(1));
  idle();
  auto failed = *queue->item(key);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.error, "YouTube is rate limiting this connection.");
  EXPECT_EQ(failed.failureClass, "rate_limited");
  EXPECT_EQ(services.searches, 1);  // the retry kept the source
  EXPECT_EQ(failed.attempts, 2);
}

TEST_F(QueueTest, AFinalFailureClassFailsAtOnce) {
  // One scripted failure only: a retry would have succeeded, so the failed state and the single
  // engine run both show that none was made.
  services.engineFailures["https://www.youtube.com/watch?v=t1"] = {"age_restricted"};
  auto r = enqueue({track("t1")});
  idle();
  auto it = *queue->item(r.batchId + ":t1");
  EXPECT_EQ(it.state, "failed");
  EXPECT_EQ(it.failureClass, "age_restricted");
  EXPECT_EQ(services.engineRuns, 1);
}

TEST_F(QueueTest, NoMatchKeepsCandidatesAndPickDownloadsTheChoice) {
  services.noMatch = {"t1"};
  auto r = enqueue({track("t1")});
  idle();
  std::string key = r.batchId + ":t1";
  auto failed = *queue->item(key);
  EXPECT_EQ(failed.state, "failed");
  EXPECT_EQ(failed.failureClass, "no_match");
  ASSERT_TRUE(failed.candidates);
  // The candidate is handed back as the search gave it. Its URL goes straight to the engine, so
  // the search count stays 1 although the matcher still has no answer for t1.
  queue->pick(key, (*failed.candidates)[0]);
  idle();
  auto done = *queue->item(key);
  EXPECT_EQ(done.state, "done");
  EXPECT_EQ(done.matchedBy, "picked");
  EXPECT_EQ(done.sourceUrl, "https://www.youtube.com/watch?v=pickt1");
  EXPECT_EQ(services.searches, 1);
}

TEST_F(QueueTest, PickDuringARunNeverRunsTheItemTwiceAtOnce) {
  services.holdEngine = true;
  auto r = enqueue({track("t1")});
  std::string key = r.batchId + ":t1";
  waitUntil([&] { return services.engineRuns == 1; });
  // Both picks arrive while the first run is held. The last one decides the source, and its run
  // begins after the replaced one has left the engine, as maxRunning of 1 shows.
  queue->pick(key, Json{{"url", "https://www.youtube.com/watch?v=other"}});
  queue->pick(key, Json{{"url", "https://www.youtube.com/watch?v=third"}});
  services.release();
  idle();
  EXPECT_EQ(services.maxRunning, 1);
  auto it = *queue->item(key);
  EXPECT_EQ(it.state, "done");
  EXPECT_EQ(it.sourceUrl, "https://www.youtube.com/watch?v=third");
  EXPECT_EQ(services.engineUrls.back(), "https://www.youtube.com/watch?v=third");
}

TEST_F(QueueTest, CancelBatchStopsRunningAndWaitingItems) {
  services.holdEngine = true;
  auto r = enqueue(album(6));
  waitUntil([&] { return services.engineRuns == 3; });
  queue->cancelBatch(r.batchId);
  // The state changes within cancelBatch(), before the runs have ended: three items were in the
  // engine, three were still waiting for a slot.
  for (const auto& it : queue->batchItems(r.batchId)) EXPECT_EQ(it.state, "cancelled");
  EXPECT_TRUE(queue->batch(r.batchId)->done);
  idle();
  // Still 3: the slots freed by the cancel were not given to the waiting items of the same batch.
  EXPECT_EQ(services.engineRuns, 3);
  for (const auto& it : queue->batchItems(r.batchId)) EXPECT_EQ(it.state, "cancelled");
  // retryFailed() takes up cancelled items too. The engine is still held, so they wait for
  // release().
  queue->retryFailed(r.batchId);
  services.release();
  idle();
  for (const auto& it : queue->batchItems(r.batchId)) EXPECT_EQ(it.state, "done");
}

TEST_F(QueueTest, ARestartPutsUnfinishedItemsBackInStoredOrder) {
  // Closed before the file is written by hand, so that the old queue cannot write its own state
  // over it.
  queue.reset();
  std::string done = dir.write("Music/Kelvora/A/01 Artist - Song t1.mp3", "old");
  Json item = {{"batchId", "b1"}, {"format", "mp3"}, {"index", 0}, {"progress", 0}, {"attempts", 0}};
  Json t1 = item, t2 = item, t3 = item;
  t1.update({{"key", "b1:t1"}, {"track", track("t1")}, {"state", "done"}, {"progress", 100}, {"path", done}});
  // t3 has the higher index but is stored before t2, so the order of the engine runs below tells
  // which of the two orders counts.
  t3.update({{"key", "b1:t3"}, {"track", track("t3")}, {"state", "queued"}, {"index", 2}});
  t2.update({{"key", "b1:t2"}, {"track", track("t2")}, {"state", "downloading"}, {"progress", 40},
             {"speed", "1MiB/s"}, {"attempts", 1}, {"index", 1}});
  Json file = {{"batches", {{{"id", "b1"}, {"title", "A"}, {"createdAt", 1}, {"done", false},
                             {"folder", dir / "Music/Kelvora/A"}}}},
               {"items", {t1, t3, t2}},
               {"library", {{"t1", done}}},
               {"folders", {{"album:A", "A"}}}};
  host::writeText(dir / "data/queue.json", file.dump());
  settings.update({{"concurrency", 1}});
  services.holdEngine = true;
  open();
  // With one slot and a held engine t3 is running, so t2 has to wait. The state and speed it had
  // when the file was written must not be shown as if it were still downloading.
  auto waiting = *queue->item("b1:t2");
  EXPECT_NE(waiting.state, "downloading");
  EXPECT_FALSE(waiting.speed);
  services.release();
  idle();
  // Stored order: t3 was stored before t2.
  EXPECT_EQ(services.engineUrls, (std::vector<std::string>{"https://www.youtube.com/watch?v=t3",
                                                           "https://www.youtube.com/watch?v=t2"}));
  EXPECT_EQ(queue->item("b1:t1")->state, "done");
  EXPECT_EQ(host::readFile(done), "old");
  EXPECT_EQ(queue->item("b1:t2")->state, "done");
  EXPECT_EQ(queue->item("b1:t2")->attempts, 2);  // the interrupted attempt still counts
}

TEST_F(QueueTest, AnOlderQueueFileKeepsItsFileWhenAnotherFormatIsDownloaded) {
  // Written before the library kept one file per format: one file per track, no "files".
  queue.reset();
  std::string mp3 = dir.write("Music/Kelvora/Album A/01 Artist - Song t1.mp3", "old");
  Json item = {{"batchId", "b1"}, {"format", "mp3"}, {"index", 0}, {"progress", 100}, {"attempts", 1},
               {"key", "b1:t1"}, {"track", track("t1")}, {"state", "done"}, {"path", mp3}};
  Json file = {{"batches", {{{"id", "b1"}, {"title", "Album A"}, {"createdAt", 1}, {"done", true},
                             {"folder", dir / "Music/Kelvora/Album A"}}}},
               {"items", {item}},
               {"library", {{"t1", mp3}}},
               {"folders", {{"album:A", "Album A"}}}};
  host::writeText(dir / "data/queue.json", file.dump());
  open();
  // The FLAC becomes the newest file of t1. If loading had not noted the format of the MP3,
  // nothing would point at it any more.
  enqueue({track("t1")}, "flac");
  idle();
  // The MP3 made before is still known: asking for it again finds it instead of downloading.
  auto again = enqueue({track("t1")}, "mp3", "album:B");
  EXPECT_EQ(again.skipped, 1);
  EXPECT_EQ(queue->libraryFile("t1", "mp3"), mp3);
  EXPECT_EQ(host::readFile(mp3), "old");
}

TEST_F(QueueTest, QueueFileKeepsItsShapeAndLeavesAbsentMembersOut) {
  auto r = enqueue(album(1));
  idle();
  queue->flush();
  Json file = Json::parse(*host::readText(dir / "data/queue.json"));
  std::vector<std::string> members;
  for (auto& [k, v] : file.items()) members.push_back(k);
  // The list is not alphabetical, so this checks the order in which the members were written as
  // well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"batches", "items", "library", "folders", "libraryFormats"}));
  Json item = file["items"][0];
  EXPECT_FALSE(item.contains("speed"));
  EXPECT_FALSE(item.contains("error"));
  EXPECT_EQ(item["state"], "done");
  EXPECT_EQ(file["folders"]["album:A"], "Album A");
  EXPECT_EQ(file["batches"][0]["id"], r.batchId);
}

TEST_F(QueueTest, DamagedQueueFilesGiveAnEmptyOrPartialQueue) {
  queue.reset();
  host::writeText(dir / "data/queue.json", "{not json");
  open();
  EXPECT_TRUE(queue->batches().empty());
  queue.reset();
  // One batch and one item are usable. The second batch has no id, "zz:y" belongs to a batch that
  // is not there, "b1:q" has no track, the library is an array and the folders are null. Damaged
  // parts are dropped one by one and the rest still loads.
  host::writeText(dir / "data/queue.json",
                  R"({"batches":[{"id":"b1","title":"T","folder":"/f"},{"title":"no id"}],)"
                  R"("items":[{"key":"b1:x","batchId":"b1","track":{"id":"x","title":"X"},"state":"done","path":"/f/x.mp3"},)"
                  R"({"key":"zz:y","batchId":"zz","track":{"id":"y"}},{"key":"b1:q"}],"library":[1],"folders":null})");
  open();
  ASSERT_EQ(queue->batches().size(), 1u);
  ASSERT_EQ(queue->batchItems("b1").size(), 1u);
  EXPECT_TRUE(queue->library().empty());
}

TEST_F(QueueTest, RemoveBatchKeepsTheLibrary) {
  auto r = enqueue(album(2));
  idle();
  // Removing a batch takes away its record, not its files or library entries, so the same album is
  // skipped when it comes again.
  queue->removeBatch(r.batchId);
  EXPECT_TRUE(queue->batches().empty());
  auto again = enqueue(album(2));
  EXPECT_EQ(again.skipped, 2);
}

TEST_F(QueueTest, BatchOfTrackPrefersTheBatchOfTheGivenFile) {
  auto older = enqueue({track("t1")}, "mp3", "album:old");
  idle();
  auto newer = enqueue({track("t1")}, "flac", "album:new");
  idle();
  std::string oldPath = *queue->item(older.batchId + ":t1")->path;
  // Given a file, the batch whose item has that path wins, even though it is older. Without one
  // the newer batch is the answer.
  EXPECT_EQ(queue->batchOfTrack("t1", oldPath), older.batchId);
  EXPECT_EQ(queue->batchOfTrack("t1"), newer.batchId);
  EXPECT_EQ(queue->latestFor("t1")->batchId, newer.batchId);
}

TEST_F(QueueTest, APlayedFileIsEncodedWithoutAnotherFetch) {
  std::string playedPath = dir.write("play/t1/source.webm", "played audio");
  // Served by playedFile(), which leads to "played" as the match and no engine run. The content
  // goes through the encoder, and the played file itself stays where it was, as the player may
  // still need it.
  services.played["t1"] = {playedPath, "https://www.youtube.com/watch?v=played"};
  auto r = enqueue({track("t1")});
  idle();
  auto it = *queue->item(r.batchId + ":t1");
  EXPECT_EQ(it.matchedBy, "played");
  EXPECT_EQ(services.engineRuns, 0);
  EXPECT_EQ(host::readFile(*it.path), "played audio|mp3|");
  EXPECT_TRUE(host::exists(playedPath));
}

TEST_F(QueueTest, SyncedLyricsGetASideFileAndPlainOnesGoIntoTheTags) {
  services.lyrics = FoundLyrics{"plain words", "[00:01.00]words"};
  auto r = enqueue({track("t1")});
  idle();
  std::string path = *queue->item(r.batchId + ":t1")->path;
  // Cutting 4 characters removes ".mp3", so the lyrics file has the same name as the song with
  // another extension.
  EXPECT_EQ(host::readText(path.substr(0, path.size() - 4) + ".lrc"), "[ti:Song t1]\n[00:01.00]words");
  EXPECT_NE(host::readFile(path).find("plain words"), std::string::npos);

  // The setting is changed while the queue is open. With it off the lookup itself is left out, not
  // just the writing of its result.
  settings.update({{"lyrics", false}});
  int before = services.lyricLookups;
  auto r2 = enqueue({track("t2")}, "mp3", "album:B");
  idle();
  EXPECT_EQ(services.lyricLookups, before);
  std::string p2 = *queue->item(r2.batchId + ":t2")->path;
  EXPECT_FALSE(host::exists(p2.substr(0, p2.size() - 4) + ".lrc"));
}

TEST_F(QueueTest, DownloadingAgainReplacesTheFileOfTheSameFormat) {
  auto r = enqueue({track("t1")});
  idle();
  std::string first = *queue->item(r.batchId + ":t1")->path;
  enqueue({track("t1")}, "mp3", "album:A", /*force=*/true);
  idle();
  EXPECT_EQ(*queue->item(r.batchId + ":t1")->path, first);
  // Another format does not replace the MP3: the WAV gets a path of its own, and library() points
  // at the newer of the two.
  enqueue({track("t1")}, "wav", "album:A", /*force=*/true);
  idle();
  std::string wav = *queue->item(r.batchId + ":t1")->path;
  EXPECT_NE(wav, first);
  EXPECT_TRUE(host::exists(first));
  EXPECT_EQ(queue->library().at("t1"), wav);
}

// The files of one track in a folder, by name.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(QueueTest, SwitchingFormatsKeepsOneFileOfEachFormat) {
  auto r = enqueue({track("t1")}, "mp3");
  idle();
  const std::string key = r.batchId + ":t1";
  const std::string mp3 = *queue->item(key)->path;
  enqueue({track("t1")}, "flac");
  idle();
  const std::string flac = *queue->item(key)->path;
  EXPECT_EQ(flac, dir / "Music/Kelvora/Album A/01 Artist - Song t1.flac");
  // The MP3 is still there, so asking for it again finds it.
  auto again = enqueue({track("t1")}, "mp3");
  EXPECT_EQ(again.skipped, 1);
  EXPECT_EQ(again.queued, 0);
  // Downloading it again overwrites it in place.
  auto forced = enqueue({track("t1")}, "mp3", "album:A", /*force=*/true);
  EXPECT_EQ(forced.queued, 1);
  idle();
  EXPECT_EQ(*queue->item(key)->path, mp3);
  EXPECT_EQ(namesIn(dir / "Music/Kelvora/Album A"),
            (std::vector<std::string>{"01 Artist - Song t1.flac", "01 Artist - Song t1.mp3"}));
  enqueue({track("t1")}, "flac", "album:A", /*force=*/true);
  idle();
  EXPECT_EQ(*queue->item(key)->path, flac);
  EXPECT_EQ(namesIn(dir / "Music/Kelvora/Album A"),
            (std::vector<std::string>{"01 Artist - Song t1.flac", "01 Artist - Song t1.mp3"}));
  // The item keeps a path per format, while its `path` is the file made last, here the FLAC.
  EXPECT_EQ(queue->item(key)->files, (std::map<std::string, std::string>{{"flac", flac}, {"mp3", mp3}}));

  // Asked per format, the library answers that format's file; the newest file otherwise.
  EXPECT_EQ(queue->libraryFile("t1", "mp3"), mp3);
  EXPECT_EQ(queue->libraryFile("t1", "flac"), flac);
  EXPECT_EQ(queue->libraryFile("t1"), flac);
  EXPECT_EQ(queue->libraryFile("t1", "wav"), std::nullopt);
  EXPECT_EQ(queue->inLibrary({"t1", "t2"}, "mp3"), (std::set<std::string>{"t1"}));
  EXPECT_EQ(queue->inLibrary({"t1"}, "wav"), (std::set<std::string>{}));
  // A skipped item of another batch points at the file of the format it asked for.
  auto other = enqueue({track("t1")}, "mp3", "album:B");
  EXPECT_EQ(other.skipped, 1);
  EXPECT_EQ(queue->item(other.batchId + ":t1")->path, mp3);

  // Kept across a restart; with the newest file gone, any format still counts.
  reopen();
  EXPECT_EQ(queue->libraryFile("t1", "mp3"), mp3);
  // The newest file is removed behind the queue's back, so the answers below depend on a look at
  // the disk and not just at the stored paths.
  std::filesystem::remove(flac);
  EXPECT_EQ(queue->libraryFile("t1"), mp3);
  EXPECT_EQ(queue->inLibrary({"t1"}), (std::set<std::string>{"t1"}));
  EXPECT_EQ(queue->libraryFile("t1", "flac"), std::nullopt);
}

TEST_F(QueueTest, AQueueFileOfTheOlderShapeLoadsAndItsFileIsReplacedInPlace) {
  queue.reset();
  std::string mp3 = dir.write("Music/Kelvora/A/01 Artist - Song t1.mp3", "old");
  Json t1 = {{"key", "b1:t1"}, {"batchId", "b1"}, {"track", track("t1")}, {"index", 0},  {"format", "mp3"},
             {"state", "done"}, {"progress", 100},  {"path", mp3},          {"attempts", 1}};
  // The batch is stored with source "album:A", the one the enqueue helper uses by default, so the
  // requests below join b1. Neither "files" nor "libraryFormats" is there, which makes the queue
  // work out the MP3 from the item and the library.
  Json file = {{"batches", {{{"id", "b1"}, {"source", "album:A"}, {"title", "A"}, {"createdAt", 1}, {"done", true},
                             {"folder", dir / "Music/Kelvora/A"}}}},
               {"items", {t1}},
               {"library", {{"t1", mp3}}},
               {"folders", {{"album:A", "A"}}}};
  host::writeText(dir / "data/queue.json", file.dump());
  open();
  EXPECT_EQ(queue->libraryFile("t1", "mp3"), mp3);
  EXPECT_EQ(queue->inLibrary({"t1"}, "flac"), (std::set<std::string>{}));
  auto flac = enqueue({track("t1")}, "flac");
  EXPECT_EQ(flac.batchId, "b1");
  EXPECT_EQ(flac.queued, 1);
  idle();
  enqueue({track("t1")}, "mp3", "album:A", /*force=*/true);
  idle();
  EXPECT_EQ(queue->item("b1:t1")->path, mp3);
  // The content is no longer "old": the forced download wrote to the path known from the old file,
  // and the folder below holds no second MP3.
  EXPECT_EQ(host::readFile(mp3), "audio of https://www.youtube.com/watch?v=t1|mp3|");
  std::vector<std::string> names = namesIn(dir / "Music/Kelvora/A");
  EXPECT_EQ(names, (std::vector<std::string>{"01 Artist - Song t1.flac", "01 Artist - Song t1.mp3"}));
  queue->flush();
  Json stored = Json::parse(*host::readText(dir / "data/queue.json"));
  EXPECT_EQ(stored["libraryFormats"]["t1"]["mp3"], mp3);
  EXPECT_EQ(stored["libraryFormats"]["t1"]["flac"], dir / "Music/Kelvora/A/01 Artist - Song t1.flac");
  EXPECT_EQ(stored["items"][0]["files"]["mp3"], mp3);
  // The MP3 was made after the FLAC, so the entry that holds one file per track points at it
  // again.
  EXPECT_EQ(stored["library"]["t1"], mp3);
}

TEST_F(QueueTest, DirectDownloadsSkipMatchingAndEncoding) {
  Track ep = track("pod:1:0:30", "Episode One");
  // The file name comes with the track, so the item gets no number and stays an MP3 although FLAC
  // was asked for.
  ep.direct = catalogue::Direct{"https://feeds.example/ep1.mp3", "Episode One.mp3"};
  auto r = enqueue({ep}, "flac", "podcast:1");
  idle();
  auto it = *queue->item(r.batchId + ":" + ep.id);
  EXPECT_EQ(it.state, "done");
  EXPECT_EQ(*it.path, dir / "Music/Kelvora/Album A/Episode One.mp3");
  EXPECT_EQ(services.searches, 0);
}

TEST_F(QueueTest, ListenersHearChangesAndTakeChangesNamesThem) {
  // Atomic because listeners may be called from the threads that run the items.
  std::atomic<int> calls{0};
  auto off = queue->subscribe([&] { ++calls; });
  auto r = enqueue({track("t1")});
  idle();
  off();
  EXPECT_GT(calls.load(), 2);
  auto changes = queue->takeChanges();
  EXPECT_TRUE(changes.items.count(r.batchId + ":t1"));
  EXPECT_TRUE(changes.batches.count(r.batchId));
  // Taking the changes empties the set, so a second call with nothing in between has none to
  // report.
  EXPECT_TRUE(queue->takeChanges().items.empty());
}


// Goes into sub-folders, gives paths relative to `folder`, and answers an empty list when the
// folder does not exist.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(folder)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), folder).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(QueueTest, RemovingABatchJustAsItsItemsStartStopsThemAndFreesTheirSlots) {
  settings.update({{"concurrency", 8}});
  // Enqueues and removes back to back, 40 times with 8 tracks and 8 slots, so that the removal
  // meets items at different points of their start. A slot that was not given back would show as
  // an active count above 0, and the album after the loop would have fewer to run in.
  for (int round = 0; round < 40; ++round) {
    std::vector<Track> tracks;
    for (int i = 0; i < 8; ++i) tracks.push_back(track("r" + std::to_string(round) + "_" + std::to_string(i)));
    auto r = enqueue(tracks, "mp3", "album:r" + std::to_string(round));
    queue->removeBatch(r.batchId);
  }
  idle();
  EXPECT_EQ(queue->activeCount(), 0u);
  EXPECT_TRUE(queue->batches().empty());
  EXPECT_TRUE(queue->snapshot()["items"].empty());
  auto after = enqueue(album(2), "mp3", "album:after");
  idle();
  for (const auto& it : queue->batchItems(after.batchId)) EXPECT_EQ(it.state, "done") << it.error.value_or("");
}

TEST_F(QueueTest, ARunReplacedWhileEncodingWritesNothing) {
  struct Case {
    const char* name;
    bool pick;  // else: cancel the batch and enqueue the track again with another source
  };
  for (const Case c : {Case{"pick", true}, Case{"cancel and enqueue again", false}}) {
    SCOPED_TRACE(c.name);
    std::string id = c.pick ? "p1" : "e1";
    std::string source = std::string("album:") + id;
    std::string chosen = "https://www.youtube.com/watch?v=chosen" + id;
    // Encoding is not interrupted, so the replaced run still comes back with a finished file. It
    // must not save or record it, as the item belongs to the new run by then.
    services.holdEncode = true;
    // The fake's counters carry over from the first case, so the wait below is for one encode more
    // than before.
    int encodesBefore = services.encodes;
    auto r = enqueue({track(id)}, "mp3", source);
    std::string key = r.batchId + ":" + id;
    ASSERT_TRUE(services.waitFor([&] { return services.encodes == encodesBefore + 1; }));
    if (c.pick) {
      queue->pick(key, Json{{"url", chosen}});
    } else {
      queue->cancelBatch(r.batchId);
      EnqueueRequest again;
      again.source = source;
      again.title = "Album A";
      again.tracks = {track(id)};
      // With a source given in the request the item needs no search and uses this URL, which makes
      // the new file's content differ from the old run's.
      again.sources[id] = chosen;
      EXPECT_EQ(queue->enqueue(again).queued, 1);
    }
    services.release();
    idle();
    auto it = *queue->item(key);
    EXPECT_EQ(it.state, "done") << it.error.value_or("");
    std::string folder = queue->batch(r.batchId)->folder;
    // A single file under the plain name: had the old run saved its own, either a second file or
    // the wrong content would be found here.
    EXPECT_EQ(filesIn(folder), std::vector<std::string>{"01 Artist - Song " + id + ".mp3"});
    EXPECT_EQ(it.path, folder + "/01 Artist - Song " + id + ".mp3");
    EXPECT_EQ(host::readFile(*it.path), "audio of " + chosen + "|mp3|");
    EXPECT_EQ(queue->library().at(id), *it.path);
  }
}

TEST_F(QueueTest, RemovingABatchWhileAnItemEncodesStillRecordsItsFile) {
  services.holdEncode = true;
  auto r = enqueue({track("t1")});
  ASSERT_TRUE(services.waitFor([&] { return services.encodes == 1; }));
  // Read now, because the batch and its folder can no longer be asked for once it is removed.
  std::string folder = queue->batch(r.batchId)->folder;
  queue->removeBatch(r.batchId);
  services.release();
  idle();
  // Unlike a run that was replaced, one whose batch is removed while it encodes still saves its
  // file and enters it in the library. The next request therefore finds it and does not download
  // it a second time.
  ASSERT_EQ(queue->library().count("t1"), 1u);
  EXPECT_EQ(queue->library().at("t1"), folder + "/01 Artist - Song t1.mp3");
  EXPECT_TRUE(host::exists(queue->library().at("t1")));
  auto again = enqueue({track("t1")});
  EXPECT_EQ(again.skipped, 1);
  EXPECT_EQ(again.queued, 0);
  idle();
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"01 Artist - Song t1.mp3"}) << "no second copy";
  EXPECT_EQ(services.engineRuns, 1);
}

TEST_F(QueueTest, ProgressThatComesAfterACancelIsDropped) {
  services.progressAfterCancel = true;
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct download" : "engine");
    Track t = track(direct ? "pod:1:0:1" : "t1");
    if (direct) t.direct = catalogue::Direct{"https://feeds.example/ep.mp3", "Episode.mp3"};
    // Nothing releases these holds; the cancel alone ends the wait, in the engine as in the direct
    // download.
    services.holdEngine = services.holdDownload = true;
    int before = direct ? services.downloads : services.engineRuns;
    auto r = enqueue({t}, "mp3", direct ? "podcast:1" : "album:A");
    ASSERT_TRUE(services.waitFor([&] { return (direct ? services.downloads : services.engineRuns) == before + 1; }));
    queue->cancelBatch(r.batchId);
    idle();
    auto it = *queue->item(r.batchId + ":" + t.id);
    EXPECT_EQ(it.state, "cancelled");
    // The late report said 42. Had it been taken, the cancelled item would show that progress, and
    // the engine's report a speed too.
    EXPECT_EQ(it.progress, 0);
    EXPECT_FALSE(it.speed);
  }
}

TEST_F(QueueTest, TheTargetIsSavedBeforeTheMoveAndTheRestOfTheSavesWaitForTheDelay) {
  services.lyrics = FoundLyrics{std::nullopt, "[00:01.00]words"};
  std::optional<Json> onDiskAtMove;
  // The lyrics file is made after the audio has been moved, so this hook reads what queue.json
  // held at that moment.
  services.onLrc = [&] {  // the audio file is in place, the item not yet finished
    auto text = host::readText(dir / "data/queue.json");
    onDiskAtMove = text ? Json::parse(*text) : Json();
  };
  auto r = enqueue({track("t1")});
  idle();
  std::string path = *queue->item(r.batchId + ":t1")->path;
  ASSERT_TRUE(onDiskAtMove);
  ASSERT_TRUE((*onDiskAtMove)["items"].is_array()) << onDiskAtMove->dump();
  EXPECT_EQ((*onDiskAtMove)["items"][0].value("replaces", ""), path) << "a kill now overwrites this same file";
  // The finished state is not forced out at once: it is written with the next timed save.
  EXPECT_NE(Json::parse(*host::readText(dir / "data/queue.json"))["items"][0]["state"], "done");
  // The delayed save hangs on the manual clock; 600 ms are enough for it to run. By then the item
  // is done and `replaces` has been left out again.
  clock.advance(ms(600));
  Json saved = Json::parse(*host::readText(dir / "data/queue.json"));
  EXPECT_EQ(saved["items"][0]["state"], "done");
  EXPECT_FALSE(saved["items"][0].contains("replaces"));
  EXPECT_EQ(saved["library"]["t1"], path);
}

TEST_F(QueueTest, WholeIndexesAreWrittenAsIntegers) {
  EnqueueRequest r;
  r.source = "album:A";
  r.title = "Album A";
  r.tracks = {track("t1"), track("t2")};
  // The first value of a placement is the index. 0.0 has to be written as 0, which the text search
  // below confirms, while 1.5 keeps its fraction.
  r.placement = std::vector<Placement>{{0.0, 1, std::nullopt}, {1.5, 2, std::nullopt}};
  queue->enqueue(r);
  idle();
  queue->flush();
  std::string text = *host::readText(dir / "data/queue.json");
  Json file = Json::parse(text);
  EXPECT_TRUE(file["items"][0]["index"].is_number_integer());
  EXPECT_NE(text.find(R"("index":0,)"), std::string::npos) << text;
  EXPECT_EQ(file["items"][1]["index"], 1.5);
}

TEST_F(QueueTest, ANewFolderNameIsAChangeOfTheQueue) {
  // The version counts changes, so it must rise when a folder name is recorded and stay the same
  // when the same name is asked for again.
  uint64_t before = queue->version();
  EXPECT_EQ(queue->folderName("album:Z", "Zed"), "Zed");
  EXPECT_GT(queue->version(), before);
  queue->flush();
  EXPECT_EQ(Json::parse(*host::readText(dir / "data/queue.json"))["folders"]["album:Z"], "Zed");
  uint64_t recorded = queue->version();
  EXPECT_EQ(queue->folderName("album:Z", "Zed"), "Zed");
  EXPECT_EQ(queue->version(), recorded) << "a name given before changes nothing";
}

TEST_F(QueueTest, RestoredWorkCanWaitForTheFirstEnqueueAndGoAfterIt) {
  settings.update({{"concurrency", 1}});
  services.holdEngine = true;
  auto old = enqueue({track("old1"), track("old2")}, "mp3", "album:old");
  ASSERT_TRUE(services.waitFor([&] { return services.engineRuns == 1; }));
  queue.reset();  // closing keeps the unfinished items
  // Released only after the queue has closed, so "old1" cannot finish first and both old items are
  // still unfinished when it opens again.
  services.release();
  // Drops the URL of the interrupted run, so that the list holds just what runs after the
  // reopening.
  services.engineUrls.clear();
  restoredAfterFirstEnqueue = true;
  open();
  // The restored items stay idle until a request comes. With one slot, the order of the engine
  // runs then shows the new tracks going ahead of the old.
  EXPECT_EQ(queue->activeCount(), 0u);
  auto fresh = enqueue({track("new1"), track("new2")}, "mp3", "album:new");
  idle();
  EXPECT_EQ(services.engineUrls,
            (std::vector<std::string>{"https://www.youtube.com/watch?v=new1", "https://www.youtube.com/watch?v=new2",
                                      "https://www.youtube.com/watch?v=old1", "https://www.youtube.com/watch?v=old2"}));
  for (const auto& id : {old.batchId, fresh.batchId})
    for (const auto& it : queue->batchItems(id)) EXPECT_EQ(it.state, "done");
}

TEST_F(QueueTest, AFileDeletedFromTheLibraryIsDownloadedAgain) {
  auto r = enqueue({track("t1")});
  idle();
  std::string path = *queue->item(r.batchId + ":t1")->path;
  host::removePath(path);
  // The entry is judged by its file: once that is gone the track counts as absent, and the same
  // request queues it again.
  EXPECT_TRUE(queue->inLibrary({"t1"}).empty());
  auto again = enqueue({track("t1")});
  EXPECT_EQ(again.queued, 1);
  EXPECT_EQ(again.skipped, 0);
  idle();
  EXPECT_TRUE(host::exists(path));
  EXPECT_EQ(services.engineRuns, 2);
}

TEST_F(QueueTest, RetryingAnItemOfAFinishedBatchMakesTheBatchUnfinished) {
  services.engineFailures["https://www.youtube.com/watch?v=t1"] = {"age_restricted"};
  auto r = enqueue({track("t1")});
  idle();
  ASSERT_TRUE(queue->batch(r.batchId)->done);
  // Keeps the retried item in the engine, so that clearFinished() meets the batch in the middle of
  // its run.
  services.holdEngine = true;
  queue->retry(r.batchId + ":t1");
  EXPECT_FALSE(queue->batch(r.batchId)->done);
  queue->clearFinished();
  ASSERT_TRUE(queue->batch(r.batchId)) << "a batch whose item downloads is not cleared";
  services.release();
  idle();
  ASSERT_TRUE(queue->item(r.batchId + ":t1"));
  EXPECT_EQ(queue->item(r.batchId + ":t1")->state, "done");
}

TEST_F(QueueTest, TracksSkippedForTheLibraryStaySkippedWhenTheAlbumComesAgain) {
  enqueue({track("t1")}, "mp3", "album:single");
  idle();
  auto album = enqueue({track("t1"), track("t2")}, "mp3", "album:B");
  EXPECT_EQ(album.skipped, 1);
  idle();
  int runs = services.engineRuns;
  auto again = enqueue({track("t1"), track("t2")}, "mp3", "album:B");
  // t1 was skipped the first time and t2 has been downloaded since. Both count as skipped now, and
  // t1 keeps its state instead of being queued for a file the library already has.
  EXPECT_EQ(again.queued, 0);
  EXPECT_EQ(again.skipped, 2);
  idle();
  EXPECT_EQ(services.engineRuns, runs);
  EXPECT_EQ(queue->item(album.batchId + ":t1")->state, "skipped");
}

TEST_F(QueueTest, AHandEditedConcurrencyIsHeldToOneToEight) {
  struct Case {
    Json stored;
    size_t running;
  };
  // 0 and -3 are raised to 1 and 50 is lowered to 8, while a value that is not a number gives 3.
  for (const Case& c : {Case{0, 1}, Case{50, 8}, Case{-3, 1}, Case{"many", 3}}) {
    SCOPED_TRACE(c.stored.dump());
    queue.reset();
    TempDir other;
    host::writeText(other / "data/settings.json", Json{{"concurrency", c.stored}}.dump());
    foundation::Settings edited{other / "data", other / "Music", clock};
    services.holdEngine = true;
    open(&edited);
    std::vector<Track> tracks;
    // Ten tracks, more than the upper bound of 8, so that the setting is what limits the count and
    // not the length of the list.
    for (int i = 0; i < 10; ++i) tracks.push_back(track("c" + std::to_string(i)));
    enqueue(tracks, "mp3", "album:" + c.stored.dump(), /*force=*/true);
    // Read without waiting: the slots are taken within enqueue(), and the held engine keeps them
    // taken.
    size_t running = queue->activeCount();
    EXPECT_EQ(running, c.running);
    services.release();
    if (running > 0) idle();
    queue.reset();  // before the settings it reads go
  }
  // `edited` is gone with the loop, so the fixture gets a queue on its own settings again.
  open();
}

// ---- playlist files ----------------------------------------------------------------------

struct PlaylistFileTest : QueueTest {
  // The base class has opened the queue by now. Setting this afterwards is enough, because the
  // queue keeps a pointer to the settings and not a copy.
  PlaylistFileTest() { settings.update({{"playlistFile", true}}); }
  static Track timed(const std::string& id, const std::string& title, int64_t durationMs) {
    Track t = track(id, title);
    t.durationMs = durationMs;
    return t;
  }
  std::string listPath(const std::string& folder = "Album A", const std::string& name = "Album A") {
    return dir / "Music/Kelvora/" + folder + "/" + name + ".m3u8";
  }
};

TEST_F(PlaylistFileTest, FinishedAlbumListsItsFilesInOrderAndIsRewrittenWhenTheBatchChanges) {
  services.noMatch = {"t2"};
  auto r = enqueue({timed("t1", "Één", 61400), timed("t2", "Two", 120000), track("t3", "Line\nbreak")});
  idle();
  ASSERT_TRUE(queue->batch(r.batchId)->done);
  // t2 found no match and is left out, but t3 keeps its number 03. 61400 ms become 61 whole
  // seconds, and a missing duration becomes -1. The line break in a title turns into a space here,
  // as it would split the entry; the file name simply lacks it.
  EXPECT_EQ(host::readFile(listPath()),
            "#EXTM3U\n"
            "#EXTINF:61,Artist - Één\n01 Artist - Één.mp3\n"
            "#EXTINF:-1,Artist - Line break\n03 Artist - Linebreak.mp3\n");

  services.noMatch.clear();
  // One retried item makes the batch run and finish again, which writes the list anew with t2 in
  // its place between the others.
  queue->retry(r.batchId + ":t2");
  idle();
  EXPECT_EQ(host::readFile(listPath()),
            "#EXTM3U\n"
            "#EXTINF:61,Artist - Één\n01 Artist - Één.mp3\n"
            "#EXTINF:120,Artist - Two\n02 Artist - Two.mp3\n"
            "#EXTINF:-1,Artist - Line break\n03 Artist - Linebreak.mp3\n");
  // The name a half-written list would have; it must not be left behind in the album folder.
  EXPECT_FALSE(host::exists(dir / "Music/Kelvora/Album A/Album A.tmp"));
}

// A line that begins with "#" is a comment to every player: a file whose relative path begins
// with one (a sub-folder named "#1 Hits") is written "./#…", and the "#EXTINF" line stays
// with it.
TEST(PlaylistFileText, APathBeginningWithAHashIsNotAComment) {
  // Built by hand and given to playlistFileText() directly, with no queue involved. The track has
  // no artists, so the line says "Unknown Artist", and 2000 ms give 2.
  QueueItem it;
  it.state = kStateDone;
  it.track.title = "T";
  it.track.durationMs = 2000;
  it.path = "/m/Mix/#1 Hits/01 A - T.mp3";
  QueueItem plain = it;
  plain.path = "/m/Mix/02 A - T.mp3";
  EXPECT_EQ(playlistFileText("/m/Mix", {it, plain}),
            "#EXTM3U\n#EXTINF:2,Unknown Artist - T\n./#1 Hits/01 A - T.mp3\n"
            "#EXTINF:2,Unknown Artist - T\n02 A - T.mp3\n");
}

TEST_F(PlaylistFileTest, NoFileWhileTheBatchRunsOrWhenTheSettingIsOff) {
  services.holdEngine = true;
  auto r = enqueue(album(2));
  waitUntil([&] { return queue->activeCount() == 2; });
  // Both items are held in the engine, so the batch is unfinished and there must be no list yet.
  EXPECT_FALSE(host::exists(listPath()));
  services.release();
  idle();
  EXPECT_TRUE(host::exists(listPath()));

  settings.update({{"playlistFile", false}});
  auto other = enqueue(album(2), "flac", "playlist:P");
  idle();
  EXPECT_TRUE(queue->batch(other.batchId)->done);
  EXPECT_FALSE(host::exists(dir / "Music/Kelvora/Album A (2)/Album A.m3u8"));
}

TEST(PlaylistFileSetting, IsOffByDefault) {
  EXPECT_FALSE(foundation::Settings::playlistFile(foundation::Settings::defaults("/data", std::nullopt)));
  EXPECT_FALSE(foundation::Settings::playlistFile(Json::object()));
  // A string is not taken for a yes: the setting counts as on only when it is the boolean true.
  EXPECT_FALSE(foundation::Settings::playlistFile(Json{{"playlistFile", "yes"}}));
  EXPECT_TRUE(foundation::Settings::playlistFile(Json{{"playlistFile", true}}));
}

TEST_F(QueueTest, PlaylistFileIsNotWrittenWithoutTheSetting) {
  auto r = enqueue(album(2));
  idle();
  ASSERT_TRUE(queue->batch(r.batchId)->done);
  EXPECT_FALSE(host::exists(dir / "Music/Kelvora/Album A/Album A.m3u8"));
}

TEST_F(PlaylistFileTest, OnlyAlbumsAndPlaylistsGetOne) {
  struct Case {
    std::string source;
    bool wanted;
  };
  // The kind in the source decides, with or without "apple:" before it: albums and playlists get a
  // list, while searches, single tracks, artists and podcasts do not.
  const std::vector<Case> cases = {{"album:a", true},           {"playlist:p", true},  {"apple:album:us:1", true},
                                   {"apple:playlist:us:2", true}, {"search:words", false}, {"track:t1", false},
                                   {"artist:x", false},           {"podcast:show", false}, {"apple:track:us:3", false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    EnqueueRequest req;
    req.source = cases[i].source;
    req.title = "Batch " + std::to_string(i);
    // A new track for each case, so that it is downloaded and not skipped for a file of the case
    // before.
    req.tracks = {track("s" + std::to_string(i))};
    auto r = queue->enqueue(req);
    idle();
    ASSERT_TRUE(queue->batch(r.batchId)->done) << cases[i].source;
    EXPECT_EQ(host::exists(listPath(req.title, req.title)), cases[i].wanted) << cases[i].source;
  }
}

TEST_F(PlaylistFileTest, AlbumOfLibraryTracksPointsAtTheirFilesAndTheTitleIsMadeSafe) {
  enqueue(album(2));
  idle();
  EnqueueRequest req;
  req.source = "playlist:mix";
  req.title = "Mix: A/B?";
  req.tracks = album(2);
  // No item runs here, so no idle() is needed: the batch is done when enqueue() returns, and its
  // list has to be there by then too.
  auto r = queue->enqueue(req);  // both tracks are already in the library: done at once
  ASSERT_TRUE(queue->batch(r.batchId)->done);
  // "Mix: A/B?" becomes "Mix - A-B" for both folder and list. The entries are relative to that
  // folder, so they go up one level and into "Album A", where the files are; no copies are made.
  EXPECT_EQ(host::readFile(dir / "Music/Kelvora/Mix - A-B/Mix - A-B.m3u8"),
            "#EXTM3U\n"
            "#EXTINF:-1,Artist - Song t1\n../Album A/01 Artist - Song t1.mp3\n"
            "#EXTINF:-1,Artist - Song t2\n../Album A/02 Artist - Song t2.mp3\n");
}

// Every entry opens in ffprobe, and a missing file would be reported.
TEST_F(PlaylistFileTest, ReadsBackInFfprobe) {
  // ffprobe reads the audio itself, so the usual text content will not do here.
  services.realWav = true;
  // 100 ms is the length of the WAV the encoder writes. The titles bring an accented letter and a
  // "#" in the middle of a name into the list.
  std::vector<Track> tracks = {timed("w1", "Première", 100), timed("w2", "Second #2", 100),
                               timed("w3", "Third", 100)};
  EnqueueRequest req;
  req.source = "album:wav";
  req.title = "Wav Album";
  req.tracks = tracks;
  req.format = "wav";
  auto r = queue->enqueue(req);
  idle();
  auto items = queue->batchItems(r.batchId);
  for (const auto& it : items) ASSERT_EQ(it.state, "done") << it.error.value_or("");
  const std::string list = dir / "Music/Kelvora/Wav Album/Wav Album.m3u8";
  auto probe = [&] {
    // The playlist reader only takes files whose content matches its list of segment types
    // unless told otherwise; WAV is not on that list.
    std::string cmd = "ffprobe -v warning -f hls -extension_picky 0 -protocol_whitelist file -count_packets "
                      "-show_entries stream=nb_read_packets -of csv=p=0 '" + list + "' 2>&1";
    // The command sends its warnings to standard output as well, so one pipe carries both the
    // packet counts and the complaints that are searched for below. It needs ffprobe on the path.
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose() waits for the command and gives its exit status, which is 0 on success.
    int status = pclose(p);
    return std::pair{status, out};
  };
  auto [status, out] = probe();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("Failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_NE(out.find_first_of("123456789"), std::string::npos) << out;  // packets were read

  // Shows that the checks above can fail: with the second file gone, the same command has to
  // complain. Only the message is compared, not the exit status.
  host::removePath(*items[1].path);
  auto [missingStatus, missingOut] = probe();
  EXPECT_NE(missingOut.find("Failed to open segment"), std::string::npos) << missingOut;
}

}  // namespace
}  // namespace kelvora::queue
