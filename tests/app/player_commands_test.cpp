// The player's commands and event through the application's command table.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/application.h"
#include "app/player_commands.h"
#include "playback/player.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

// An output that makes no sound and writes the source it is given into a string of the test, so
// the test can still read what the player loaded after the output itself has been handed over by
// unique_ptr. play() reports success, while position and duration stay 0 whatever is called.
class SilentOutput : public playback::AudioOutput {
 public:
  // Not owned, so the string has to outlive the output. The tests declare it before the
  // Application, since locals are destroyed in reverse order. An empty string stands for no
  // source.
  std::string* source;
  explicit SilentOutput(std::string* s) : source(s) {}
  void setListener(Listener) override {}
  void setSource(const std::string& s) override { *source = s; }
  void clearSource() override { source->clear(); }
  bool hasSource() const override { return !source->empty(); }
  bool play() override { return true; }
  void pause() override {}
  bool paused() const override { return false; }
  double position() const override { return 0; }
  void setPosition(double) override {}
  double duration() const override { return 0; }
  void setVolume(double) override {}
  void setMuted(bool) override {}
};

// Runs a command for its failure alone: the result is dropped, a CommandError gives its message,
// and success gives empty text. Other exception types are not caught here and fail the test that
// called it.
std::string errorOf(Application& app, const std::string& name, const Json& args) {
  try {
    app.commands().invoke(name, args);
  } catch (const foundation::CommandError& e) {
    return e.what();
  }
  return "";
}

class PlayerCommandsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Set before a test body builds its Application, so the data directory lies in the temporary
  // one. dir has to be declared first because this initializer uses it.
  testing::ScopedEnv data{"KELVORA_DATA_DIR", dir / "data"};
};

TEST_F(PlayerCommandsTest, PlayingWithoutAnAudioOutputFailsWithAMessage) {
  Application app;
  std::string song = dir.write("a.mp3", "x");
  // The file exists and index 0 is valid, which leaves the missing output as the reason for the
  // refusal.
  EXPECT_EQ(errorOf(app, "player_play", Json{{"entries", Json::array({Json{{"id", "a"}, {"path", song}}})}, {"index", 0}}),
            kNoAudioOutput);
}

TEST_F(PlayerCommandsTest, CommandsDriveThePlayerAndItsEventCarriesTheState) {
  std::string source;
  Application app;
  app.setAudioOutput(std::make_unique<SilentOutput>(&source));
  // Guards events, which the subscriber fills and the test reads, whichever thread an event is
  // delivered on.
  std::mutex m;
  std::vector<Json> events;
  // The callback refers to m and events, which are declared after app and so destroyed before it.
  // That is why off() is called at the end of the test, while both still exist.
  auto off = app.events().subscribe([&](const std::string& name, const Json& payload) {
    std::lock_guard lock(m);
    if (name == "player") events.push_back(payload);
  });
  std::string a = dir.write("a.mp3", "x"), b = dir.write("b.flac", "y");
  Json entries = Json::array({Json{{"id", "a"}, {"title", "A"}, {"artists", "X"}, {"path", a}},
                              Json{{"id", "b"}, {"title", "B"}, {"artists", "Y"}, {"path", b}}});
  app.commands().invoke("player_play", Json{{"entries", entries}, {"index", 1}});
  // Index 1 of the two entries is b. The step back then loads index 0, which is a.
  EXPECT_EQ(source, b);
  app.commands().invoke("player_prev", Json::object());
  EXPECT_EQ(source, a);
  app.commands().invoke("player_volume", Json{{"volume", 0}});
  Json state = std::get<Json>(app.commands().invoke("player_state", Json::object()));
  EXPECT_EQ(state["current"]["id"], "a");
  EXPECT_EQ(state["queue"].size(), 2u);
  // No mute command was sent: volume 0 alone makes the state report muted.
  EXPECT_EQ(state["muted"], true);
  EXPECT_EQ(state["loading"], false);
  {
    // The lock ends with this block. Held any longer, it could deadlock with the subscriber, which
    // takes the same non-recursive mutex when a later command raises an event.
    std::lock_guard lock(m);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["muted"], true);
    EXPECT_EQ(events.back()["current"]["title"], "A");
    // The event leaves the queue out; the answer of player_state above holds it, with both
    // entries.
    EXPECT_FALSE(events.back().contains("queue"));
  }
  // With two entries the valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_NE(errorOf(app, "player_play", Json{{"entries", entries}, {"index", 2}}), "");
  EXPECT_NE(errorOf(app, "player_play", Json{{"entries", Json::array({Json{{"title", "no id"}}})}, {"index", 0}}), "");
  // A logic_error marks a mistake in the calling program, unlike the CommandError that a command's
  // caller gets.
  EXPECT_THROW(app.setAudioOutput(nullptr), std::logic_error);
  off();
}

// The output's maker runs once, at the first use of the player, also when several commands
// need the player at once; the player then plays through what it made.
TEST_F(PlayerCommandsTest, AnOutputMakerRunsOnceAtTheFirstUseOfThePlayer) {
  std::string source;
  // Atomic because the maker may run on any of the four threads below, whichever needs the player
  // first.
  std::atomic<int> made{0};
  Application app;
  app.setAudioOutputMaker([&]() -> std::unique_ptr<playback::AudioOutput> {
    ++made;
    return std::make_unique<SilentOutput>(&source);
  });
  app.commands().invoke("settings_get", Json::object());
  EXPECT_EQ(made, 0) << "made before the player was used";
  std::vector<std::thread> callers;
  // All four may find the player not yet built. If each made its own output, the count read after
  // the joins would be above 1.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { app.commands().invoke("player_state", Json::object()); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(made, 1);
  std::string song = dir.write("a.mp3", "x");
  app.commands().invoke("player_play", Json{{"entries", Json::array({Json{{"id", "a"}, {"path", song}}})}, {"index", 0}});
  // The path arrives in source through the output the maker returned, which shows that the player
  // uses that one.
  EXPECT_EQ(source, song);
  EXPECT_THROW(app.setAudioOutputMaker(nullptr), std::logic_error);
}

// A maker that finds no output (or fails) leaves the player silent, saying so when asked to play.
TEST_F(PlayerCommandsTest, AMakerWithoutAnOutputLeavesThePlayerSilent) {
  Application app;
  // The maker's exception must not escape the command: errorOf catches CommandError alone, so a
  // runtime_error would end the test. The text expected is the fixed one, not "no sound".
  app.setAudioOutputMaker([]() -> std::unique_ptr<playback::AudioOutput> { throw std::runtime_error("no sound"); });
  std::string song = dir.write("a.mp3", "x");
  EXPECT_EQ(errorOf(app, "player_play", Json{{"entries", Json::array({Json{{"id", "a"}, {"path", song}}})}, {"index", 0}}),
            kNoAudioOutput);
}

TEST_F(PlayerCommandsTest, NumbersOutOfRangeAreRefusedNamingTheValue) {
  std::string source;
  Application app;
  app.setAudioOutput(std::make_unique<SilentOutput>(&source));
  std::string a = dir.write("a.mp3", "x"), b = dir.write("b.mp3", "y");
  const Json entries = Json::array({Json{{"id", "a"}, {"path", a}}, Json{{"id", "b"}, {"path", b}}});
  struct Case {
    const char* command;
    Json args;
    std::string error;  ///< empty: accepted
  };
  const std::string play = "invalid args `index` for command `player_play`: ";
  // The indexes are picked for what a careless conversion would do. 4294967296 is 2^32 and becomes
  // 0 when cut to 32 bits, 18446744073709551615 is 2^64-1 and becomes -1 as a signed number, and
  // 0.5 truncates to 0. 1e300 fits no integer type, so casting it is undefined. A whole number
  // written as 1.0 is accepted as index 1.
  const Case cases[] = {
      {"player_play", Json{{"entries", entries}, {"index", 1e300}}, play + "no entry at 1e+300"},
      {"player_play", Json{{"entries", entries}, {"index", -1e300}}, play + "no entry at -1e+300"},
      {"player_play", Json{{"entries", entries}, {"index", 4294967296.0}}, play + "no entry at 4294967296.0"},
      {"player_play", Json{{"entries", entries}, {"index", 18446744073709551615ull}},
       play + "no entry at 18446744073709551615"},
      {"player_play", Json{{"entries", entries}, {"index", 0.5}}, play + "no entry at 0.5"},
      {"player_play", Json{{"entries", entries}, {"index", -1}}, play + "no entry at -1"},
      {"player_play", Json{{"entries", entries}, {"index", 2}}, play + "no entry at 2"},
      {"player_play", Json{{"entries", entries}, {"index", "1"}}, play + "expected a number"},
      {"player_play", Json{{"entries", entries}, {"index", 1.0}}, ""},
      {"player_seek", Json{{"seconds", 1e300}},
       "invalid args `seconds` for command `player_seek`: 1e+300 is out of range"},
      {"player_seek", Json{{"seconds", -1e300}},
       "invalid args `seconds` for command `player_seek`: -1e+300 is out of range"},
      {"player_seek", Json{{"seconds", "3"}}, "invalid args `seconds` for command `player_seek`: expected a number"},
      {"player_seek", Json{{"seconds", 12.5}}, ""},
      {"player_volume", Json{{"volume", 1e300}}, ""},  // clamped to 1
      {"player_volume", Json{{"volume", true}}, "invalid args `volume` for command `player_volume`: expected a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump().substr(0, 120));
    // The cases share one Application, so what an accepted command changed is still there for the
    // state check after the loop.
    EXPECT_EQ(errorOf(app, c.command, c.args), c.error);
  }
  Json state = std::get<Json>(app.commands().invoke("player_state", Json::object()));
  EXPECT_EQ(state["current"]["id"], "b") << "only the accepted play loaded an entry";
  // 1e300 was clamped to 1.0, and the boolean sent after it was refused, so the clamped value
  // stands.
  EXPECT_EQ(state["volume"], 1.0);
}

}  // namespace
}  // namespace kelvora::app
