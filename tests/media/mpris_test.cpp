// Media controls on a private session bus (ctest runs this under dbus-run-session): a client on
// the bus drives the player and reads what it plays.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "media/media.h"
#include "playback/player.h"
#include "support/temp_dir.h"

namespace kelvora::media {
namespace {

// Plays nothing and drops the listener, so no events reach the player; what it shows comes from
// direct calls. The counters and flags are public for the tests to read.
class QuietOutput : public playback::AudioOutput {
 public:
  int plays = 0;
  int pauses = 0;
  bool isPaused = true;
  void setListener(Listener) override {}
  void setSource(const std::string&) override {}
  void clearSource() override {}
  bool hasSource() const override { return true; }
  bool play() override {
    ++plays;
    isPaused = false;
    return true;
  }
  void pause() override {
    ++pauses;
    isPaused = true;
  }
  bool paused() const override { return isPaused; }
  double position() const override { return at; }
  void setPosition(double seconds) override { at = seconds; }
  double at = 0;
  double duration() const override { return 0; }
  void setVolume(double) override {}
  void setMuted(bool) override {}
};

playback::PlayerEntry entry(const std::string& id) {
  playback::PlayerEntry e;
  e.id = id;
  e.title = "Song " + id;
  e.artists = "Artist " + id + ", Guest";
  e.cover = "https://images.example/" + id + ".jpg";
  e.path = "/music/" + id + ".mp3";
  return e;
}

class MprisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    auto o = std::make_unique<QuietOutput>();
    out = o.get();
    playback::Player::Services s;
    s.exists = [](const std::string&) { return true; };
    player = std::make_unique<playback::Player>(std::move(o), clock, s);
    keys = startMediaKeys(*player);
    ASSERT_NE(keys, nullptr);
    GError* error = nullptr;
    // A connection of its own: g_bus_get would hand out one shared by the whole process, which the
    // controls may be using too. Both flags are needed, to log in as a client and to be given a
    // name by the bus.
    client = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(client, nullptr) << (error ? error->message : "");
  }
  // Runs even when SetUp stopped at a failed assertion, so client may be null. The controls were
  // given the player and go before it.
  void TearDown() override {
    if (client) {
      g_dbus_connection_close_sync(client, nullptr, nullptr);
      g_object_unref(client);
    }
    keys.reset();
  }

  void call(const char* method) {
    GError* error = nullptr;
    // The test thread blocks here for up to 5 s, so the answer must come from another thread of
    // this process. The tests read the player right after, which needs the action to be finished
    // before the reply.
    GVariant* r = g_dbus_connection_call_sync(client, "org.mpris.MediaPlayer2.kelvora", "/org/mpris/MediaPlayer2",
                                              "org.mpris.MediaPlayer2.Player", method, nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    ASSERT_NE(r, nullptr) << method << ": " << (error ? error->message : "");
    g_variant_unref(r);
  }
  // The value of a property of the player interface (to unref).
  GVariant* property(const char* name) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(client, "org.mpris.MediaPlayer2.kelvora", "/org/mpris/MediaPlayer2",
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.mpris.MediaPlayer2.Player", name),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    EXPECT_NE(r, nullptr) << name << ": " << (error ? error->message : "");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    // Get answers with the value boxed in a one-item tuple. This unboxes it and takes a new
    // reference, so r can be released while v goes to the caller.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  // Gives an empty string when the key is absent or holds another type. Array items are joined
  // with "|", so "Artist a, Guest" without one means a single item.
  std::string metadataText(const char* key) {
    GVariant* m = property("Metadata");
    if (!m) return "";
    std::string text;
    if (GVariant* v = g_variant_lookup_value(m, key, nullptr)) {
      if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        text = g_variant_get_string(v, nullptr);
      } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING_ARRAY)) {
        // Just the array is newly allocated; the strings belong to v, so g_free is right for the
        // array and the text is copied before v is released.
        const gchar** items = g_variant_get_strv(v, nullptr);
        for (int i = 0; items && items[i]; ++i) text += (i ? "|" : "") + std::string(items[i]);
        g_free(items);
      }
      g_variant_unref(v);
    }
    g_variant_unref(m);
    return text;
  }

  // Members are destroyed from the bottom up: the controls before the player, the player before
  // its clock.
  foundation::ManualScheduler clock;
  QuietOutput* out = nullptr;
  std::unique_ptr<playback::Player> player;
  std::unique_ptr<MediaKeys> keys;
  GDBusConnection* client = nullptr;
};

TEST_F(MprisTest, ActionsReachThePlayer) {
  player->play({entry("a"), entry("b")}, 0);
  EXPECT_FALSE(out->isPaused);
  call("PlayPause");
  EXPECT_TRUE(out->isPaused);
  call("PlayPause");
  EXPECT_FALSE(out->isPaused);
  call("Pause");
  EXPECT_TRUE(out->isPaused);
  call("Play");
  EXPECT_FALSE(out->isPaused);
  call("Next");
  EXPECT_EQ(player->state().index, 1);
  // The output still stands at 0, so Previous goes back a song; past 3 s it would restart the
  // current one.
  call("Previous");
  EXPECT_EQ(player->state().index, 0);
}

TEST_F(MprisTest, MetadataFollowsEveryLoad) {
  EXPECT_EQ(metadataText("xesam:title"), "");
  player->play({entry("a"), entry("b")}, 0);
  EXPECT_EQ(metadataText("xesam:title"), "Song a");
  EXPECT_EQ(metadataText("xesam:artist"), "Artist a, Guest");
  EXPECT_EQ(metadataText("mpris:artUrl"), "https://images.example/a.jpg");
  call("Next");
  EXPECT_EQ(metadataText("xesam:title"), "Song b");
  EXPECT_EQ(metadataText("xesam:artist"), "Artist b, Guest");
  GVariant* next = property("CanGoNext");
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(next));  // "b" is the last
  g_variant_unref(next);
}

// What `gdbus` prints for a command on the test's session bus.
std::string gdbus(const std::string& args) {
  // Error output is merged in, so the message of a failed command shows up when the comparison
  // fails.
  std::string out;
  FILE* p = ::popen(("gdbus " + args + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST_F(MprisTest, TheDesktopEntryNamesTheLauncherFile) {
  // Asked from a separate process. gdbus prints the reply as a tuple holding a boxed string, hence
  // the angle brackets and the trailing comma.
  const std::string answer = gdbus(
      "call --session --dest org.mpris.MediaPlayer2.kelvora --object-path /org/mpris/MediaPlayer2 "
      "--method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 DesktopEntry");
  EXPECT_EQ(answer, "(<'app.kelvora.Kelvora'>,)\n");
  // The launcher file the desktop matches it with.
  EXPECT_TRUE(std::filesystem::exists(std::string(KELVORA_SOURCE_DIR) + "/packaging/app.kelvora.Kelvora.desktop"));
}

// The positions of the Seeked signals a client on the bus hears.
class SeekedSignals {
 public:
  // The handler is delivered through the main context of this thread, which waitFor runs, so heard
  // needs no lock. It gets this as its data: the object must stay in place and be unsubscribed
  // before it goes.
  explicit SeekedSignals(GDBusConnection* client) : client_(client) {
    id_ = g_dbus_connection_signal_subscribe(
        client, nullptr, "org.mpris.MediaPlayer2.Player", "Seeked", "/org/mpris/MediaPlayer2", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          gint64 at = 0;
          g_variant_get(params, "(x)", &at);
          static_cast<SeekedSignals*>(data)->heard.push_back(at);
        },
        this, nullptr);
  }
  ~SeekedSignals() { g_dbus_connection_signal_unsubscribe(client_, id_); }
  // Delivers what has arrived until `count` signals are heard (or a generous bound passes).
  const std::vector<gint64>& waitFor(size_t count) {
    // Up to 500 rounds of 10 ms, about 5 s. The last loop picks up what has arrived beyond count,
    // so a surplus signal makes the comparison fail. The result holds what was heard since the
    // start, not since the last call.
    for (int i = 0; i < 500 && heard.size() < count; ++i) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      if (heard.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return heard;
  }
  std::vector<gint64> heard;

 private:
  GDBusConnection* client_;
  guint id_ = 0;
};

TEST_F(MprisTest, EverySeekIsAnnouncedWhoeverMadeIt) {
  // A local of the test body, so it unsubscribes before TearDown closes the connection.
  SeekedSignals seeked(client);
  player->play({entry("a"), entry("b")}, 1);
  call("Play");        // a round trip: the subscription has reached the bus
  // The bus counts in microseconds: 42.5 s is announced as 42'500'000.
  player->seek(42.5);  // from the page
  EXPECT_EQ(seeked.waitFor(1), (std::vector<gint64>{42'500'000}));
  player->prev();  // past 3 s: "previous" restarts the song
  EXPECT_EQ(player->state().index, 1);
  EXPECT_EQ(seeked.waitFor(2), (std::vector<gint64>{42'500'000, 0}));
  // A seek asked on the bus is announced once.
  GError* error = nullptr;
  // Seek on the bus is relative: 5 s from the restart at 0 gives 5'000'000.
  GVariant* r = g_dbus_connection_call_sync(
      client, "org.mpris.MediaPlayer2.kelvora", "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player", "Seek",
      g_variant_new("(x)", gint64{5'000'000}), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(r, nullptr) << (error ? error->message : "");
  g_variant_unref(r);
  player->seek(7);  // the next signal follows it directly: no second one for the bus's seek
  // A second announcement of the bus's seek would stand in fourth place instead of 7'000'000.
  EXPECT_EQ(seeked.waitFor(4), (std::vector<gint64>{42'500'000, 0, 5'000'000, 7'000'000}));
}

TEST_F(MprisTest, StopStopsAtTheStart) {
  SeekedSignals seeked(client);
  player->play({entry("a")}, 0);
  player->seek(30);
  call("Stop");
  EXPECT_TRUE(out->isPaused);
  EXPECT_EQ(out->at, 0);
  // Stopped is kept apart from paused: the output is merely paused at 0, while the player and the
  // bus report a stop.
  EXPECT_TRUE(player->state().stopped);
  GVariant* status = property("PlaybackStatus");
  ASSERT_NE(status, nullptr);
  EXPECT_STREQ(g_variant_get_string(status, nullptr), "Stopped");
  g_variant_unref(status);
  EXPECT_EQ(seeked.waitFor(2), (std::vector<gint64>{30'000'000, 0}));
  // Play starts the song again from its start.
  call("Play");
  EXPECT_FALSE(out->isPaused);
  EXPECT_EQ(out->at, 0);
}

TEST(MprisWithoutBus, PlaybackWorksWithoutMediaControls) {
  // Nothing listens at this address, so the connection fails; the result is null and the player
  // works on without it.
  testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvora-bus");
  foundation::ManualScheduler clock;
  auto o = std::make_unique<QuietOutput>();
  QuietOutput* out = o.get();
  playback::Player::Services s;
  s.exists = [](const std::string&) { return true; };
  playback::Player player(std::move(o), clock, s);
  EXPECT_EQ(startMediaKeys(player), nullptr);
  EXPECT_TRUE(player.play({entry("a")}, 0));
  EXPECT_EQ(out->plays, 1);
}

}  // namespace
}  // namespace kelvora::media
