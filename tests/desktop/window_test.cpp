// The real window under a virtual display (ctest runs this under xvfb-run): it opens on the demo
// services with KELVORA_OPEN, the page shows the album, a snapshot of the page is not blank,
// and the process ends with status 0 when the window closes.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>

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
                                 {"KELVORA_WINDOW_PROBE_TEXT", waitFor}});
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
  EXPECT_NE(text.find("download events arrived"), std::string::npos) << text;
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
