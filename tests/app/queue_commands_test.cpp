// The queue's commands as a page calls them, over a queue restored from its file.
#include <gtest/gtest.h>

#include "app/application.h"
#include "host/files.h"
#include "queue/download_queue.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

Json item(const std::string& batch, const std::string& track, const std::string& state, int index) {
  return {{"key", batch + ":" + track},
          {"batchId", batch},
          {"track", {{"id", track}, {"title", "Song " + track}}},
          {"format", "mp3"},
          {"index", index},
          {"state", state},
          {"progress", state == "done" ? 100 : 0},
          {"attempts", 1}};
}

Json batch(const std::string& id, int64_t createdAt) {
  return {{"id", id}, {"title", "Batch " + id}, {"createdAt", createdAt}, {"done", true}, {"folder", "/tmp/" + id}};
}

class QueueCommandsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv data{"KELVORA_DATA_DIR", dir / "data"};
};

TEST_F(QueueCommandsTest, LatestItemsGivesTheNewestBatchsItemOfEachListedTrack) {
  // t1 is in three batches, stored oldest, newest, middle; t2 failed once; t3 is queued nowhere.
  Json t1Newest = item("b2", "t1", "failed", 0);
  t1Newest["error"] = "No match found";
  Json t2 = item("b1", "t2", "failed", 1);
  t2["error"] = "Video unavailable";
  Json file = {{"batches", {batch("b1", 1000), batch("b2", 5000), batch("b3", 3000)}},
               {"items", {item("b1", "t1", "done", 0), t2, t1Newest, item("b3", "t1", "cancelled", 0)}},
               {"library", Json::object()},
               {"folders", Json::object()}};
  host::writeText(dir / "data/queue.json", file.dump());
  Application app;

  Json answer = std::get<Json>(app.commands().invoke("latest_items", {{"trackIds", {"t1", "t2", "t3"}}}));
  Json expected = {{"t1", {{"key", "b2:t1"}, {"state", "failed"}, {"progress", 0}, {"error", "No match found"}}},
                   {"t2", {{"key", "b1:t2"}, {"state", "failed"}, {"progress", 0}, {"error", "Video unavailable"}}}};
  EXPECT_EQ(answer, expected);
  // One pass over the queue chooses as the per-track lookup does.
  for (const std::string id : {"t1", "t2"}) EXPECT_EQ(app.queue().latestFor(id)->key, answer[id]["key"]) << id;

  Json none = std::get<Json>(app.commands().invoke("latest_items", {{"trackIds", Json::array()}}));
  EXPECT_EQ(none, Json::object());
  EXPECT_THROW(app.commands().invoke("latest_items", Json::object()), foundation::CommandError);
}

// A "link" that begins with "-" would reach the engine as an option: retry and pick take only
// http(s) addresses and leave the item as it was otherwise.
TEST_F(QueueCommandsTest, RetryAndPickTakeOnlyWebAddresses) {
  Json file = {{"batches", {batch("b1", 1000)}},
               {"items", {item("b1", "t1", "failed", 0)}},
               {"library", Json::object()},
               {"folders", Json::object()}};
  host::writeText(dir / "data/queue.json", file.dump());
  Application app;
  for (const std::string bad : {"--exec=touch /tmp/owned", "-o/tmp/x", "file:///etc/passwd"}) {
    try {
      app.commands().invoke("retry", {{"key", "b1:t1"}, {"url", bad}});
      ADD_FAILURE() << bad << " was taken";
    } catch (const foundation::CommandError& e) {
      EXPECT_NE(std::string(e.what()).find("takes an http:// or https:// address"), std::string::npos) << e.what();
    }
    EXPECT_THROW(app.commands().invoke("pick", {{"key", "b1:t1"}, {"candidate", {{"url", bad}}}}),
                 foundation::CommandError)
        << bad;
    auto it = app.queue().item("b1:t1");
    ASSERT_TRUE(it);
    EXPECT_EQ(it->state, "failed") << bad;
    EXPECT_FALSE(it->sourceUrl) << bad;
  }
}

}  // namespace
}  // namespace kelvora::app
