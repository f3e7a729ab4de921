// The self test's scenarios on the demo services (kelvora-fakes) and the stand-in engine,
// through the application as every front end builds it.
#include "app/scenarios.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/application.h"
#include "app/selftest.h"
#include "app/shell.h"
#include "fakes/fake_server.h"
#include "fakes/product_host.h"
#include "host/transport.h"
#include "playback/audio_output.h"
#include "support/demo_services.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

using testing::DemoServices;

// One set of demo services for the whole binary (each start costs a moment).
DemoServices& demo() {
  // Built at the first call and kept until the program ends, so the tests share its state.
  static DemoServices services;
  return services;
}

// Turns the JSON text into the map this process resolves hosts with. The same text goes unparsed
// into KELVORA_HOST_MAP for the engine's process. A value that is not a string makes get() throw.
std::map<std::string, std::string> hostMapOf(const std::string& json) {
  return Json::parse(json).get<std::map<std::string, std::string>>();
}

// A shell without a window: it notes the paths it is asked to open or reveal, and hands back from
// theme() what setTheme() stored, so a scenario can read its own change.
class RecordingShell : public Shell {
 public:
  void openPath(const std::string& path) override { opened.push_back(path); }
  void revealPath(const std::string& path) override { revealed.push_back(path); }
  std::optional<std::string> pickFolder(const std::string&) override { return std::nullopt; }
  std::string clipboardText() override { return ""; }
  void setTheme(const std::optional<std::string>& t) override { theme_ = t; }
  std::optional<std::string> theme() override { return theme_; }
  void setFullScreen(bool) override {}
  bool fullScreen() override { return false; }
  void restart() override {}
  std::vector<std::string> opened, revealed;

 private:
  // No value means the system's theme, which the theme scenario reports as null.
  std::optional<std::string> theme_;
};

// Gives each test its own directories and Application on the shared demo services. The order
// counts: the environment members are set when the fixture is constructed, and SetUp builds the
// Application after that, once the host map is in place.
struct ScenariosTest : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedEnv data{"KELVORA_DATA_DIR", dir / "data"};
  testing::ScopedEnv home{"HOME", dir / "home"};
  testing::ScopedEnv config{"XDG_CONFIG_HOME", dir / "home/.config"};
  testing::ScopedEnv hostMap{"KELVORA_HOST_MAP", demo().hostMap};  // for the engine's process
  std::unique_ptr<Application> app;
  ScenarioOptions options;
  // The durations the scenarios asked for, noted before they are shortened.
  std::vector<std::chrono::milliseconds> waits;

  void SetUp() override {
    // A fatal failure here skips the test body, but TearDown still runs. It then finds app null,
    // and reset() on a null pointer does nothing.
    ASSERT_FALSE(demo().hostMap.empty()) << "kelvora-fakes did not start";
    // This map is global to the process, so TearDown has to empty it again.
    host::HostMap::global().set(hostMapOf(demo().hostMap));
    // The scenarios' fixed waits are noted and shortened a hundredfold (the download's polls
    // of the queue then come every 10 ms).
    options.wait = [this](std::chrono::milliseconds ms) {
      waits.push_back(ms);
      std::this_thread::sleep_for(ms / 100);
    };
    app = std::make_unique<Application>();
  }
  void TearDown() override {
    // The Application goes first: whatever it still requests while shutting down is then resolved
    // through the demo map, not sent to the real hosts.
    app.reset();
    host::HostMap::global().set({});
  }
  Json run(const std::string& command) { return runScenario(*app, command, options); }
};

TEST_F(ScenariosTest, OpenCountsTheTracksOfAnAlbumAndTheTopTracksOfAnArtist) {
  Json album = run("open:" + demo().links["album"]);
  EXPECT_EQ(album["kind"], "album");
  EXPECT_EQ(album["title"], "Quiet Harbour");
  EXPECT_EQ(album["tracks"], 8);
  EXPECT_TRUE(album["ms"].is_number_integer());
  // The size pins the answer to kind, title, tracks and ms; a member added to it fails here.
  EXPECT_EQ(album.size(), 4u) << album.dump();
  Json artist = run("open:" + demo().links["artist"]);
  EXPECT_EQ(artist["kind"], "artist");
  EXPECT_EQ(artist["tracks"], 3) << "its top tracks";
}

TEST_F(ScenariosTest, Open2ResolvesEachTextAndNamesTheFailures) {
  // The bars separate three texts. The failing one sits in the middle to show that it keeps its
  // place in the list and does not stop the one after it.
  Json list = run("open2:" + demo().links["album"] + "|https://example.com/not-music|" + demo().links["playlist"]);
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["title"], "Quiet Harbour");
  // rfind with position 0 can match at the very start alone, so this asks whether the title begins
  // with "FAIL ".
  EXPECT_EQ(list[1]["title"].get<std::string>().rfind("FAIL ", 0), 0u) << list[1];
  // "FAIL " is 5 characters long, so a longer title has text after it.
  EXPECT_GT(list[1]["title"].get<std::string>().size(), 5u) << "the error's message follows";
  EXPECT_EQ(list[2]["title"], "Evening Mix");
  for (const Json& e : list) {
    EXPECT_EQ(e.size(), 2u);
    EXPECT_TRUE(e["ms"].is_number_integer());
  }
}

TEST_F(ScenariosTest, MatchWithACountOfZeroMatchesThreeTracks) {
  struct Case {
    std::string suffix;
    size_t expected;
  };
  // A count of 0 is treated like a missing one and gives the default of 3, not an empty list.
  for (const Case& c : {Case{"|0", 3}, Case{"", 3}, Case{"|2", 2}}) {
    SCOPED_TRACE(c.suffix);
    Json list = run("match:" + demo().links["album"] + c.suffix);
    ASSERT_EQ(list.size(), c.expected) << list.dump();
    EXPECT_EQ(list[0]["title"], "Quiet Harbour Track 1");
    for (const Json& e : list) {
      EXPECT_EQ(e["ok"], true) << e;
      EXPECT_TRUE(e["by"].is_string());
      EXPECT_NE(e["url"].get<std::string>().find("watch?v="), std::string::npos) << e;
      EXPECT_TRUE(e["ms"].is_number_integer());
    }
  }
  Json weak = run("match:" + demo().links["weak"]);
  // No count was given, yet one result comes back: the default of 3 is an upper limit, and a link
  // with fewer tracks gives fewer results.
  ASSERT_EQ(weak.size(), 1u);
  EXPECT_EQ(weak[0]["ok"], false);
  EXPECT_TRUE(weak[0]["by"].is_string()) << "the failure class";
  EXPECT_TRUE(weak[0]["url"].is_string()) << "the message";
}

TEST_F(ScenariosTest, DownloadWaitsForTheBatchAndReportsItsItem) {
  app->commands().invoke("engine_ensure", Json::object());
  // The number after the bar is a position here, not a count as in match: 0 picks the first track,
  // whose track number is 1.
  Json r = run("download:" + demo().links["album"] + "|0");
  ASSERT_EQ(r["items"].size(), 1u) << r.dump(2);
  const Json& item = r["items"][0];
  EXPECT_EQ(item["title"], "Quiet Harbour Track 1");
  EXPECT_EQ(item["state"], "done") << item;
  EXPECT_TRUE(item["error"].is_null());
  EXPECT_TRUE(item["matchedBy"].is_string());
  EXPECT_NE(item["source"].get<std::string>().find("watch?v="), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(item["path"].get<std::string>()));
  EXPECT_EQ(item["album"], "Quiet Harbour");
  EXPECT_EQ(item["number"], 1);
  EXPECT_EQ(item["year"], 2021);
  // Nine members are checked by name above; the size also holds the tenth.
  EXPECT_EQ(item.size(), 10u);
  EXPECT_EQ(r["batches"], 1);
  // A result of 0 from find means that the text begins with "album".
  EXPECT_EQ(r["source"].get<std::string>().find("album"), 0u) << r["source"];
  EXPECT_TRUE(r["folder"].is_string());
  EXPECT_TRUE(r["tools"].is_object());
  EXPECT_TRUE(r["ms"].is_number_integer());
  // waits holds the 1000 ms asked for, not the 10 ms slept. A batch that is done before the first
  // wait leaves the list empty, and the loop then checks nothing.
  for (auto w : waits) EXPECT_EQ(w, std::chrono::milliseconds(1000)) << "polled every second";
}

TEST_F(ScenariosTest, RevealOpensTheFolderMadeWhenMissingOrTellsWhyNot) {
  // Neither Music nor Batch exists yet, so the scenario has to create the parent as well.
  const std::string folder = dir / "Music/Batch";
  // No shell in this front end: the folder is still made, and the failure is a notice.
  Json without = run("reveal:" + folder);
  ASSERT_EQ(without["notices"].size(), 1u) << without;
  EXPECT_EQ(without["notices"][0].get<std::string>().rfind("Couldn’t open the folder: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  RecordingShell shell;
  // Adds the shell's commands to the table of the running Application, so the same scenario now
  // succeeds.
  registerShellCommands(app->commands(), shell);
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the commas inside the braces.
  EXPECT_EQ(run("reveal:" + folder), (Json{{"notices", Json::array()}}));
  EXPECT_EQ(shell.opened, std::vector<std::string>{folder});
}

// Plays nothing, and says so: a source set is paused until play() is called.
class PausedOutput : public playback::AudioOutput {
 public:
  void setListener(Listener) override {}
  void setSource(const std::string& s) override { source_ = s; }
  void clearSource() override { source_.clear(); }
  bool hasSource() const override { return !source_.empty(); }
  // The assignment is also the result: it marks the output as playing and returns true, meaning
  // that the start succeeded.
  bool play() override { return playing_ = true; }
  void pause() override { playing_ = false; }
  bool paused() const override { return !playing_; }
  double position() const override { return 0; }
  void setPosition(double) override {}
  double duration() const override { return 0; }
  void setVolume(double) override {}
  void setMuted(bool) override {}

 private:
  std::string source_;
  bool playing_ = false;
};

TEST_F(ScenariosTest, PlaylinkEndsPausedEvenWhileTheSongIsStillLoading) {
  app->setAudioOutput(std::make_unique<PausedOutput>());
  // The slow song's recording takes about a minute and its preview only comes after the
  // player's 8 s: at the end of the (shortened) 20 s the song is still loading.
  Json r = run("playlink:" + demo().links["slow"]);
  EXPECT_EQ(r["playing"], false) << r.dump();
  EXPECT_TRUE(r["startedAfter"].is_null()) << r.dump();
  Json state = std::get<Json>(app->commands().invoke("player_state", Json::object()));
  // Fatal, because the check of held below means something only while the song is still loading.
  ASSERT_EQ(state["loading"], true) << state.dump();
  // Held: when the source arrives it is set but does not start.
  EXPECT_EQ(state["held"], true) << state.dump();
}

TEST_F(ScenariosTest, ThemeNeedsAWindowShell) {
  Json without = run("theme:dark");
  EXPECT_EQ(without["ok"], false);
  EXPECT_TRUE(without["error"].is_string());
  RecordingShell shell;
  registerShellCommands(app->commands(), shell);
  EXPECT_EQ(run("theme:dark"), (Json{{"ok", true}, {"now", "dark"}}));
  EXPECT_EQ(run("theme:system"), (Json{{"ok", true}, {"now", nullptr}}));
  // A name that is no theme is refused even with a shell present.
  EXPECT_EQ(run("theme:purple")["ok"], false);
}

TEST_F(ScenariosTest, FetchSendsEachHeaderSetOnce) {
  fakes::FakeServer server;
  // Sends the Accept header back as the body, so the byte counts below tell which header arrived:
  // "accept=application/json" is 23 bytes and "accept=x/y" is 10.
  server.get("/page", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("accept=" + req.get_header_value("Accept"), "text/plain");
  });
  // The first bar ends the address, and each further part is one set of headers and one request.
  Json list = run("fetch:" + server.base() + "/page|{\"Accept\":\"application/json\"}|{\"Accept\":\"x/y\"}");
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["headers"], "{\"Accept\":\"application/json\"}");
  EXPECT_EQ(list[0]["status"], 200);
  EXPECT_EQ(list[0]["bytes"], std::string("accept=application/json").size());
  EXPECT_EQ(list[1]["bytes"], std::string("accept=x/y").size());
  for (const Json& e : list) {
    EXPECT_EQ(e.size(), 5u);
    EXPECT_TRUE(e["headersMs"].is_number_integer());
    EXPECT_TRUE(e["bodyMs"].is_number_integer());
  }
  Json plain = run("fetch:" + server.base() + "/page");
  ASSERT_EQ(plain.size(), 1u);
  // Without a header set, one request is made with this default.
  EXPECT_EQ(plain[0]["headers"], "{\"Accept\":\"text/html\"}");
  EXPECT_EQ(plain[0]["bytes"], std::string("accept=text/html").size());
  // Two requests from the first run and one from the second make 3; a repeated request would raise
  // the count.
  EXPECT_EQ(server.count("/page"), 3u) << "no retries";
}

TEST_F(ScenariosTest, UpdateCheckAsksTheProductHost) {
  // The demo's web site offers the running version.
  Json none = run("update:check");
  EXPECT_EQ(none["available"], false);
  EXPECT_TRUE(none["ms"].is_number_integer());
  EXPECT_EQ(none.size(), 2u);

  fakes::ProductHost product;
  // Replaces the demo's map, so the update address now leads to this test's own product host.
  host::HostMap::global().set(product.hostMap());
  fakes::MinisignKey otherKey;  // not the key the configuration trusts
  // The signature covers the very bytes that are published, so the key is the one thing wrong with
  // the package.
  product.setManifest(
      fakes::ProductHost::manifestFor("9.1.0", product.publishPackage("p.tar.gz", "bytes"), otherKey.sign("bytes")));
  Json newer = run("update:check");
  EXPECT_EQ(newer["available"], true);
  // This is the running version, so the number has to change along with the product's.
  EXPECT_EQ(newer["current"], "0.2.1");
  EXPECT_EQ(newer["version"], "9.1.0");
  EXPECT_EQ(newer.size(), 4u);
  // A package whose signature does not verify is never installed: the scenario fails.
  try {
    run("update");
    ADD_FAILURE() << "a package signed with another key was accepted";
  } catch (const std::exception& e) {
    // The message is checked too, since a failed download would also throw and could pass for a
    // refused signature.
    EXPECT_NE(std::string(e.what()).find("signed with another key"), std::string::npos) << e.what();
  }
  product.setManifest("<html>not json</html>");
  // An unreadable manifest has to be an error; an answer of "nothing available" would hide it.
  EXPECT_ANY_THROW(run("update:check"));
}

TEST_F(ScenariosTest, AnUnknownCommandSaysSo) {
  EXPECT_EQ(run("rewind:10"), (Json{{"ok", false}, {"error", "unknown scenario rewind:10"}}));
  // The known prefix "update:" is not enough: the part after it has to be known too, and the error
  // repeats the whole command.
  EXPECT_EQ(run("update:later"), (Json{{"ok", false}, {"error", "unknown scenario update:later"}}));
}

TEST_F(ScenariosTest, TheSelfTestRecordsTheScenarioOrItsFailure) {
  // A braced list in a range-based for needs elements of one type. The first is already a
  // std::string, so the literal is wrapped to match it.
  for (const std::string& command :
       {"open2:" + demo().links["album"], std::string("open:https://example.com/not-music")}) {
    SCOPED_TRACE(command);
    const std::string report = dir / "report.json";
    dir.write("in.json", Json{{"run", command}, {"out", report}}.dump());
    SelfTestOptions o;
    o.userAgent = "Agent/1";
    // Passes on the shortened waits, which the self test would not get otherwise.
    o.scenarios = options;
    // No value is returned for the failing scenario either: its failure belongs in the report, not
    // in the result of the self test.
    ASSERT_EQ(runSelfTest(*app, dir / "in.json", o), std::nullopt);
    Json j = Json::parse(testing::TempDir::read(report));
    EXPECT_EQ(j["userAgent"], "Agent/1");
    if (command.rfind("open2:", 0) == 0) {
      ASSERT_TRUE(j["scenario"].is_array()) << j;
      EXPECT_EQ(j["scenario"][0]["title"], "Quiet Harbour");
    } else {
      // The scenario threw, and the self test recorded that as an object with ok and error in
      // place of the list.
      EXPECT_EQ(j["scenario"]["ok"], false) << j;
      EXPECT_TRUE(j["scenario"]["error"].is_string());
    }
  }
}

}  // namespace
}  // namespace kelvora::app
