// A front end stops play fetches through the command table: by the job id it gave
// `play_fetch`, or by naming the songs it still wants.
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "app/application.h"
#include "fakes/youtube_search.h"
#include "foundation/command_table.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

// Drives the application through its command table, as a front end does. The fetch tests start
// `play_fetch` on a second thread, wait until its search has reached a fake server that is slow to
// answer, cancel it from the test's thread and read the error text from the future. The library
// tests write a queue file first and then ask which songs have files.
struct PlayCommandsTest : ::testing::Test {
  testing::TempDir dir;
  fakes::YouTubeFakes youtube;  // every search answers only after a long wait
  std::unique_ptr<Application> app;

  // `Application` takes no arguments here, so the data folder is passed through the environment
  // and must be set before it is made. The faults are in place by then as well.
  void SetUp() override {
    ::setenv("KELVORA_DATA_DIR", (dir / "data").c_str(), 1);
    for (auto* server : {&youtube.music.server(), &youtube.video.server()})
      server->alwaysFault("/youtubei/v1/search", fakes::Fault::delayed(std::chrono::seconds(30)));
    app = std::make_unique<Application>();
  }
  void TearDown() override {
    // Destroyed while the variable and the fake servers are still there.
    app.reset();
    ::unsetenv("KELVORA_DATA_DIR");
  }
  // Starts a play fetch; its future answers the command's error text ("" on success).
  std::future<std::string> fetch(const std::string& id, const std::optional<std::string>& job) {
    Json args = {{"track", {{"id", id}, {"title", "Song " + id}, {"artists", {{{"name", "Artist"}}}}}}};
    if (job) args["job"] = *job;
    // `play_fetch` blocks until it ends, so it needs a thread of its own for the test to cancel it
    // meanwhile. The arguments are captured by copy because this function returns before they are
    // used.
    return std::async(std::launch::async, [this, args] {
      try {
        app->commands().invoke("play_fetch", args);
        return std::string();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    });
  }
  // Waits until the fetches' searches have reached the search service.
  void waitForSearches(size_t n) {
    // Adds up both servers, so a search on either one counts. It gives up quietly after 2000 waits
    // of 10 ms, about 20 seconds, which is less than the 30 seconds the answers are delayed.
    for (int i = 0; i < 2000 && youtube.music.server().count("/youtubei/v1/search") + youtube.video.server().count("/youtubei/v1/search") < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST_F(PlayCommandsTest, CancellingTheJobOfAPlayFetchStopsIt) {
  auto pending = fetch("t1", "play-1");
  // Without this wait the cancel could arrive before the fetch is listening for it.
  waitForSearches(1);
  Json cancelled = std::get<Json>(app->commands().invoke("cancel", {{"id", "play-1"}}));
  EXPECT_EQ(cancelled, true) << "the job was listening";
  EXPECT_NE(pending.get().find("cancelled"), std::string::npos);
}

TEST_F(PlayCommandsTest, CancelOtherFetchesKeepsTheNamedSongs) {
  // Has no job id, so it can be stopped just by being absent from the list of songs to keep.
  auto other = fetch("t2", std::nullopt);
  waitForSearches(1);
  EXPECT_EQ(std::get<Json>(app->commands().invoke("cancel_other_fetches", {{"ids", {"t9"}}})), Json());
  EXPECT_NE(other.get().find("cancelled"), std::string::npos);
  // The ids must be an array; a bare string is refused.
  EXPECT_THROW(app->commands().invoke("cancel_other_fetches", {{"ids", "t9"}}), foundation::CommandError);
}

// The page gives the player the downloaded file of each listed song.
TEST(LibraryFilesCommand, AnswersTheFilesThatAreStillThere) {
  testing::TempDir dir;
  std::string kept = dir.write("Music/kept.mp3", "ID3");
  // Both songs are in the library, but the second one's file is not created.
  Json library = {{"t1", kept}, {"t2", dir / "Music/gone.mp3"}};
  dir.write("data/queue.json", Json{{"batches", Json::array()}, {"items", Json::array()}, {"library", library}}.dump());
  ::setenv("KELVORA_DATA_DIR", (dir / "data").c_str(), 1);
  {
    // The inner block destroys the application before the variable is removed.
    Application app;
    Json files = std::get<Json>(app.commands().invoke("library_files", {{"ids", {"t1", "t2", "t3"}}}));
    EXPECT_EQ(files, (Json{{"t1", kept}})) << "a missing file and an unknown song are left out";
    EXPECT_THROW(app.commands().invoke("library_files", {{"ids", "t1"}}), foundation::CommandError);
  }
  ::unsetenv("KELVORA_DATA_DIR");
}

TEST(LibraryFilesCommand, AnswersTheFileOfTheFormatAsked) {
  testing::TempDir dir;
  std::string mp3 = dir.write("Music/a.mp3", "ID3");
  std::string flac = dir.write("Music/a.flac", "fLaC");
  // Two files exist for one song. `library` names the FLAC, which is the answer when no format is
  // asked for; `libraryFormats` has one path per format.
  dir.write("data/queue.json", Json{{"batches", Json::array()},
                                    {"items", Json::array()},
                                    {"library", {{"t1", flac}}},
                                    {"libraryFormats", {{"t1", {{"mp3", mp3}, {"flac", flac}}}}}}
                                   .dump());
  ::setenv("KELVORA_DATA_DIR", (dir / "data").c_str(), 1);
  {
    Application app;
    auto files = [&](Json args) { return std::get<Json>(app.commands().invoke("library_files", args)); };
    EXPECT_EQ(files({{"ids", {"t1"}}}), (Json{{"t1", flac}}));
    EXPECT_EQ(files({{"ids", {"t1"}}, {"format", "mp3"}}), (Json{{"t1", mp3}}));
    // A format the song does not have gives an empty object, not the file of another format.
    EXPECT_EQ(files({{"ids", {"t1"}}, {"format", "wav"}}), Json::object());
    Json any = std::get<Json>(app.commands().invoke("in_library", {{"ids", {"t1"}}}));
    EXPECT_EQ(any, Json::array({"t1"}));
    Json wav = std::get<Json>(app.commands().invoke("in_library", {{"ids", {"t1"}}, {"format", "wav"}}));
    EXPECT_EQ(wav, Json::array());
  }
  ::unsetenv("KELVORA_DATA_DIR");
}

}  // namespace
}  // namespace kelvora::app
