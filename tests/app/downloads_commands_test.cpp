// What the downloads panel asks of the core: the changed records after a `queue` event, the
// batch a playing song belongs to, and playing a whole batch.
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/player_commands.h"
#include "playback/player.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

// Stands in for real audio so a test can read which file the player loaded. It keeps just the
// source: `play()` reports success at once, the position and duration stay 0, and the listener is
// dropped, so the player gets no events from it.
class SilentOutput : public playback::AudioOutput {
 public:
  void setListener(Listener) override {}
  void setSource(const std::string& s) override { source = s; }
  void clearSource() override { source.clear(); }
  bool hasSource() const override { return !source.empty(); }
  bool play() override { return true; }
  void pause() override {}
  bool paused() const override { return false; }
  double position() const override { return 0; }
  void setPosition(double) override {}
  double duration() const override { return 0; }
  void setVolume(double) override {}
  void setMuted(bool) override {}
  // Public so that a test can read it directly; an empty string means no source, which
  // `hasSource()` relies on.
  std::string source;
};

Json trackRow(const std::string& id, const std::string& title) {
  return Json{{"id", id}, {"title", title}, {"artists", Json::array({Json{{"name", "A"}}, Json{{"name", "B"}}})},
              {"cover", "http://img/" + id + ".jpg"}};
}

// The key is the batch and track ids joined by a colon, as in "b1:ta". The id is copied out first
// because `t` is moved into the record. Finished states, "done" and "skipped", get progress 100
// and the others 0.
Json item(const std::string& batch, Json t, double index, const std::string& state) {
  std::string id = t["id"];
  return Json{{"key", batch + ":" + id}, {"batchId", batch}, {"track", std::move(t)}, {"index", index},
              {"format", "mp3"}, {"state", state}, {"progress", state == "done" || state == "skipped" ? 100 : 0},
              {"attempts", 0}};
}

// Writes a stored queue of two batches. Song "ta" is in both, with a file in b1 and none in the
// newer b2. The b1 items are stored as ta, tb, tc but have indexes 2, 0, 1, so the batch order is
// tb, tc, ta, and code that kept the stored order would fail.
class DownloadsCommandsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Must stay below `dir`, since members are initialised in declaration order and this one uses
  // it.
  testing::ScopedEnv data{"KELVORA_DATA_DIR", dir / "data"};
  std::string fileA, fileB;

  // Runs before each test body, so the queue file is on disk by the time a test creates its
  // `Application`.
  void SetUp() override {
    fileA = dir.write("Music/One/a.mp3", "ID3");
    fileB = dir.write("Music/One/b.mp3", "ID3");
    Json a = item("b1", trackRow("ta", "Song A"), 2, "done");
    a["path"] = fileA;
    Json b = item("b1", trackRow("tb", "Song B"), 0, "skipped");
    b["path"] = fileB;
    // Just this track has a thumbnail, so the tests see both the preferred image and the fallback
    // to the cover.
    b["track"]["thumbnail"] = "http://img/small-tb.jpg";
    Json c = item("b1", trackRow("tc", "Song C"), 1, "failed");
    c["error"] = "No matching recording was found.";
    Json d = item("b2", trackRow("ta", "Song A"), 0, "cancelled");
    Json batches = Json::array({Json{{"id", "b1"}, {"title", "One"}, {"cover", nullptr}, {"createdAt", 1000}, {"done", true},
                                     {"folder", dir / "Music/One"}},
                                Json{{"id", "b2"}, {"title", "Two"}, {"cover", nullptr}, {"createdAt", 2000}, {"done", true},
                                     {"folder", dir / "Music/Two"}}});
    // The "data" folder here has to match the one named in `KELVORA_DATA_DIR`.
    dir.write("data/queue.json", Json{{"batches", batches}, {"items", Json::array({a, b, c, d})},
                                      {"library", Json{{"ta", fileA}, {"tb", fileB}}}, {"folders", Json::object()}}
                                     .dump());
  }
};

TEST_F(DownloadsCommandsTest, QueueRecordsAnswersOnlyWhatStillExists) {
  Application app;
  // Ids that are not found are left out without an error. Items are looked up by key alone:
  // "b2:ta" is answered although b2 is not among the batches asked for.
  Json r = std::get<Json>(app.commands().invoke(
      "queue_records", Json{{"batches", {"b1", "gone"}}, {"items", {"b1:tc", "b1:nope", "b2:ta"}}}));
  ASSERT_EQ(r["batches"].size(), 1u);
  EXPECT_EQ(r["batches"][0]["id"], "b1");
  EXPECT_EQ(r["batches"][0]["total"], 3);
  // The exact comparison means that states with no items do not appear, not even as zero; the
  // three counts add up to the total of 3.
  EXPECT_EQ(r["batches"][0]["counts"], (Json{{"done", 1}, {"failed", 1}, {"skipped", 1}}));
  EXPECT_EQ(r["batches"][0]["downloadingProgress"], 0);
  ASSERT_EQ(r["items"].size(), 2u);
  EXPECT_EQ(r["items"][0]["key"], "b1:tc");
  EXPECT_EQ(r["items"][0]["error"], "No matching recording was found.");
  EXPECT_EQ(r["items"][1]["state"], "cancelled");
  EXPECT_TRUE(r["version"].is_number());
  // A plain string is refused, not read as a list of one.
  EXPECT_THROW(app.commands().invoke("queue_records", Json{{"batches", "b1"}, {"items", Json::array()}}),
               foundation::CommandError);
}

TEST_F(DownloadsCommandsTest, BatchOfTrackPrefersTheItemWithThatFile) {
  Application app;
  auto of = [&](Json args) { return std::get<Json>(app.commands().invoke("batch_of_track", args)); };
  EXPECT_EQ(of({{"id", "ta"}, {"path", fileA}}), "b1") << "the item whose file plays";
  EXPECT_EQ(of({{"id", "ta"}}), "b2") << "without a path: the newest batch of the song";
  // A path that no item has gives the same answer as no path: b2, created at 2000, against b1 at
  // 1000.
  EXPECT_EQ(of({{"id", "ta"}, {"path", dir / "elsewhere.mp3"}}), "b2");
  // An unknown song gives JSON null, not an exception.
  EXPECT_EQ(of({{"id", "nobody"}}), Json());
}

TEST_F(DownloadsCommandsTest, BatchEntriesFollowTheBatchOrderFromTheGivenItem) {
  Application app;
  auto [entries, start] = batchEntries(app.queue(), "b1", std::string("b1:ta"));
  ASSERT_EQ(entries.size(), 3u) << "skipped and failed items play too";
  EXPECT_EQ(entries[0].id, "tb");
  EXPECT_EQ(entries[1].id, "tc");
  EXPECT_EQ(entries[2].id, "ta");
  // The start is a position in the sorted entries, not in the stored list, where "b1:ta" comes
  // first at 0.
  EXPECT_EQ(start, 2);
  EXPECT_EQ(entries[0].artists, "A, B");
  EXPECT_EQ(entries[0].cover, "http://img/small-tb.jpg") << "the thumbnail before the cover";
  EXPECT_EQ(entries[2].cover, "http://img/ta.jpg");
  EXPECT_EQ(entries[0].path, fileB);
  // The failed item has no file, so its path is empty, but its entry still carries the track.
  EXPECT_EQ(entries[1].path, std::nullopt);
  ASSERT_TRUE(entries[1].track);
  EXPECT_EQ(entries[1].track->title, "Song C");
  EXPECT_EQ(batchEntries(app.queue(), "b1", std::string("b9:zz")).second, 0) << "an unknown key plays from the first";
  EXPECT_EQ(batchEntries(app.queue(), "b1", std::nullopt).second, 0);
  EXPECT_TRUE(batchEntries(app.queue(), "gone", std::nullopt).first.empty());
}

TEST_F(DownloadsCommandsTest, PlayBatchStartsThePlayerAtTheItem) {
  Application app;
  auto out = std::make_unique<SilentOutput>();
  // Taken before the move, because `out` is null afterwards; `output` is read while `app` is still
  // alive.
  SilentOutput* output = out.get();
  app.setAudioOutput(std::move(out));
  EXPECT_EQ(std::get<Json>(app.commands().invoke("play_batch", Json{{"batchId", "b1"}, {"key", "b1:tb"}})), true);
  Json state = std::get<Json>(app.commands().invoke("player_state", Json::object()));
  EXPECT_EQ(state["queue"].size(), 3u);
  EXPECT_EQ(state["current"]["id"], "tb");
  EXPECT_EQ(output->source, fileB);
  // A batch that is not there answers false and does not throw.
  EXPECT_EQ(std::get<Json>(app.commands().invoke("play_batch", Json{{"batchId", "gone"}})), false);
}

}  // namespace
}  // namespace kelvora::app
