// The real window under a virtual display (ctest runs this under xvfb-run): it opens on the demo
// services with KELVORA_OPEN, the page shows the album, a snapshot of the page is not blank,
// and the process ends with status 0 when the window closes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "host/json.h"
#include "support/demo_services.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvora::testing {
namespace {

struct Snapshot {
  int width = 0, height = 0;
  size_t colours = 0;
};

/// Reads a PNG and counts its distinct colours.
Snapshot readSnapshot(const std::string& path) {
  Snapshot out;
  GError* error = nullptr;
  GdkTexture* texture = gdk_texture_new_from_filename(path.c_str(), &error);
  if (!texture) {
    ADD_FAILURE() << "no snapshot at " << path << ": " << (error ? error->message : "");
    g_clear_error(&error);
    return out;
  }
  out.width = gdk_texture_get_width(texture);
  out.height = gdk_texture_get_height(texture);
  std::vector<guchar> pixels(static_cast<size_t>(out.width) * out.height * 4);
  gdk_texture_download(texture, pixels.data(), static_cast<size_t>(out.width) * 4);
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 3 < pixels.size(); i += 4)
    colours.insert(pixels[i] | pixels[i + 1] << 8 | pixels[i + 2] << 16 | uint32_t(pixels[i + 3]) << 24);
  out.colours = colours.size();
  g_object_unref(texture);
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
    ASSERT_FALSE(demo.hostMap.empty()) << "the demo services did not start";
  }

  ProcessResult openWindow(const std::string& binary, const std::string& waitFor) {
    return runProcess({binary}, {{"KELVORA_DATA_DIR", dir / "data"},
                                 {"KELVORA_DOWNLOAD_DIR", dir / "Music"},
                                 {"KELVORA_HOST_MAP", demo.hostMap},
                                 {"KELVORA_OPEN", demo.links.at("album")},
                                 {"KELVORA_WINDOW_PROBE", probe},
                                 {"KELVORA_WINDOW_PROBE_TEXT", waitFor},
                                 {"KELVORA_AUDIO_SINK", "fake"}});
  }

  DemoServices demo;
  TempDir dir;
  std::string probe = dir / "probe";
};

TEST_F(WindowTest, StandInPageDrivesTheTransport) {
  auto run = openWindow(std::string(KELVORA_BINARY_DIR) + "/kelvora-window-standin", "page finished");
  EXPECT_EQ(run.status, 0) << run.err;
  std::string text = TempDir::read(probe + ".txt");
  EXPECT_NE(text.find("Quiet Harbour"), std::string::npos) << text;
  EXPECT_NE(text.find("Quiet Harbour Track 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Quiet Harbour Track 8"), std::string::npos) << text;
  EXPECT_NE(text.find("inline script refused"), std::string::npos) << text;
  EXPECT_NE(text.find("bytes round trip"), std::string::npos) << text;
  EXPECT_NE(text.find("error: invalid args `path` for command `read_text`"), std::string::npos) << text;
  EXPECT_NE(text.find("unknown: "), std::string::npos) << text;
  // The channel: only the page's commands, only in the top frame of the page's own world.
  EXPECT_NE(text.find("outside the list: command run_tool not found"), std::string::npos) << text;
  EXPECT_NE(text.find("no handler in the page world"), std::string::npos) << text;
  EXPECT_NE(text.find("frame refused"), std::string::npos) << text;
  EXPECT_NE(text.find("download events arrived"), std::string::npos) << text;
  EXPECT_NE(text.find("shell answers: dark boolean string boolean"), std::string::npos) << text;
  EXPECT_EQ(text.find("page failed"), std::string::npos) << text;
  // The data directory was made before the window, and the page wrote into it.
  EXPECT_TRUE(std::filesystem::exists(dir / "data/bytes.bin"));

  Snapshot shot = readSnapshot(probe + ".png");
  EXPECT_GE(shot.width, 900);
  EXPECT_GE(shot.height, 600);
  EXPECT_GT(shot.colours, 2u) << "the snapshot is blank";

  Json times = Json::parse(TempDir::read(probe + ".json"));
  EXPECT_TRUE(times["windowFirstFrameAt"].is_number());
  EXPECT_TRUE(times["pageLoadedAt"].is_number());
}

#if KELVORA_WINDOW_HAS_PAGE
TEST_F(WindowTest, KelvoraShowsTheAlbumInKelvoraOpen) {
  auto run = openWindow(kelvoraBinary(), "Quiet Harbour Track 8");
  EXPECT_EQ(run.status, 0) << run.err;
  std::string text = TempDir::read(probe + ".txt");
  EXPECT_NE(text.find("Quiet Harbour"), std::string::npos) << text;
  EXPECT_NE(text.find("Quiet Harbour Track 1"), std::string::npos) << text;
  Snapshot shot = readSnapshot(probe + ".png");
  EXPECT_GT(shot.colours, 2u) << "the snapshot is blank";
  // The window shows its first frame before the page is asked for; the notices, the followed
  // collections' schedule and the media keys start only once the page has loaded and called.
  Json times = Json::parse(TempDir::read(probe + ".json"));
  const Json& marks = times["marks"];
  ASSERT_TRUE(marks.contains("load asked") && marks.contains("first paint") && marks.contains("deferred start") &&
              marks.contains("call settings_get"))
      << times.dump(2);
  EXPECT_LE(marks["first paint"].get<double>(), marks["load asked"].get<double>());
  EXPECT_GE(marks["deferred start"].get<double>(), times["pageLoadedAt"].get<double>());
  // The settings came with the document: the page had them before it asked the window.
  std::optional<double> settingsAt;
  for (const auto& entry : times.value("page", Json::array()))
    if (entry.value("name", "") == "kelvora-settings") settingsAt = entry.value("at", 0.0);
  ASSERT_TRUE(settingsAt) << times.dump(2);
  EXPECT_LT(*settingsAt, marks["call settings_get"].get<double>());
}
#endif

// `kelvora` with KELVORA_SELFTEST: the window runs the self test instead of its screens and
// stays open until it is ended from outside. Answers the report, read back once it is written
// (the window is then ended).
Json selfTestInWindow(const std::map<std::string, std::string>& env, const std::string& report) {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::unsetenv("KELVORA_WINDOW_PROBE");
    std::string bin = kelvoraBinary();
    ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // An outside process: nothing to be told by, so the report file is looked for.
  bool exited = false;
  for (int i = 0; i < 1200 && !std::filesystem::exists(report); ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(exited) << "the window stays open after the self test";
  if (!exited) {
    // The report appears whole (written beside it, then renamed).
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  if (!std::filesystem::exists(report)) {
    ADD_FAILURE() << "no report at " << report;
    return Json();
  }
  return Json::parse(TempDir::read(report));
}

TEST_F(WindowTest, SelfTestSetsTheWindowThemeAndReportsTheWebViewsAgent) {
  const std::string report = dir / "report.json";
  std::string instructions = dir.write("in.json", Json{{"run", "theme:dark"}, {"out", report}}.dump());
  Json j = selfTestInWindow({{"KELVORA_DATA_DIR", dir / "data"},
                             {"KELVORA_HOST_MAP", demo.hostMap},
                             {"KELVORA_SELFTEST", instructions},
                             {"KELVORA_AUDIO_SINK", "fake"}},
                            report);
  EXPECT_EQ(j["scenario"], (Json{{"ok", true}, {"now", "dark"}})) << j.dump(2);
  const std::string agent = j.value("userAgent", std::string());
  EXPECT_NE(agent.find("AppleWebKit"), std::string::npos) << "the web view's own: " << agent;
}

TEST_F(WindowTest, SelfTestPlaysAFileAndSeeks) {
  const std::string song = dir / "song.mp3";
  auto made = runProcess({programOnPath("ffmpeg"), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100:duration=40", "-c:a", "libmp3lame", song});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string report = dir / "report.json";
  std::string instructions = dir.write("in.json", Json{{"run", "play:" + song}, {"out", report}}.dump());
  Json j = selfTestInWindow({{"KELVORA_DATA_DIR", dir / "data"},
                             {"KELVORA_HOST_MAP", demo.hostMap},
                             {"KELVORA_SELFTEST", instructions},
                             {"KELVORA_AUDIO_SINK", "fake"}},
                            report);
  const Json& s = j["scenario"];
  EXPECT_EQ(s["playing"], true) << j.dump(2);
  EXPECT_TRUE(s["error"].is_null()) << s;
  EXPECT_NEAR(s.value("duration", 0.0), 40.0, 0.5) << s;
  EXPECT_GT(s.value("timeAfter2s", 0.0), 0.0) << s;
  EXPECT_GE(s.value("afterSeek", 0.0), 29.5) << s;
  EXPECT_EQ(s.size(), 5u) << s;
}

#if KELVORA_WINDOW_HAS_PAGE
TEST_F(WindowTest, ASelfTestThatCannotReadItsInstructionsShowsTheScreens) {
  const std::string bad = dir.write("bad.json", "{not json");
  auto run = runProcess({kelvoraBinary()}, {{"KELVORA_DATA_DIR", dir / "data"},
                                            {"KELVORA_DOWNLOAD_DIR", dir / "Music"},
                                            {"KELVORA_HOST_MAP", demo.hostMap},
                                            {"KELVORA_OPEN", demo.links.at("album")},
                                            {"KELVORA_SELFTEST", bad},
                                            {"KELVORA_WINDOW_PROBE", probe},
                                            {"KELVORA_WINDOW_PROBE_TEXT", "Quiet Harbour Track 8"},
                                            {"KELVORA_AUDIO_SINK", "fake"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("the self test did not run"), std::string::npos) << run.err;
  EXPECT_NE(TempDir::read(probe + ".txt").find("Quiet Harbour Track 1"), std::string::npos);
}
#endif

TEST(WindowStart, DataDirectoryThatCannotBeResolvedStopsBeforeTheWindow) {
  // Neither KELVORA_DATA_DIR nor HOME: there is no per-user data directory.
  auto run = runProcess({"/usr/bin/env", "-u", "HOME", "-u", "XDG_DATA_HOME", "-u", "KELVORA_DATA_DIR",
                         std::string(KELVORA_BINARY_DIR) + "/kelvora-window-standin"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("error while running Kelvora: ", 0), 0u) << run.err;
}

}  // namespace
}  // namespace kelvora::testing
