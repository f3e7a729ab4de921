// kelvora sync as a user runs it: a folder kept in step with a playlist whose contents change
// between runs, with pruned files ending up in the desktop's trash.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "cli/cli_support.h"
#include "fakes/fake_server.h"
#include "fakes/lyrics_service.h"
#include "fakes/media.h"
#include "fakes/release_host.h"
#include "fakes/spotify_fake.h"
#include "fakes/youtube_search.h"
#include "host/download.h"
#include "host/files.h"
#include "host/json.h"
#include "support/demo_services.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using testing::filesBelow;
using testing::kelvoraBinary;
using testing::runProcess;

const char* kArtist = "Harbour Quartet";

// The outside services with one album of four short songs (the first has synced lyrics) and a
// playlist of some of them that the test changes between runs.
class SyncWorld {
 public:
  SyncWorld() : releases_(fakes::ReleaseHost::readFile(KELVORA_STAND_IN_ENGINE)) {
    cdn.get("/image/.*",
            [](const httplib::Request&, httplib::Response& res) { res.set_content(fakes::coverPng(), "image/png"); });
    fakes::SpotifyArtistRef artist{fakes::FakeSpotify::makeId(kArtist), kArtist};
    album = fakes::FakeSpotify::makeAlbum("Tides", artist, 4);
    const char* names[] = {"Café Ü", "Second Wave", "Third Wave", "Fourth Wave"};
    std::map<std::string, int> seeds;
    for (size_t i = 0; i < album.tracks.size(); ++i) {
      auto& t = album.tracks[i];
      t.name = names[i];
      t.durationMs = 4000;
      std::string videoId = fakes::FakeSpotify::makeId("v" + t.id).substr(0, 11);
      youtube.music.addResults(std::string(kArtist) + " - " + t.name, {{videoId, t.name, {kArtist}, 4, "Tides"}});
      seeds[videoId] = static_cast<int>(i);
    }
    fakes::LyricsRecord words{names[0], kArtist, "Tides", 4.0};
    words.plainLyrics = "One line";
    words.syncedLyrics = "[00:00.50] One line";
    lyrics.add(words);
    youtube.video.server().get("/watch", [seeds](const httplib::Request& req, httplib::Response& res) {
      auto it = seeds.find(req.get_param_value("v"));
      res.set_header("X-Fake-Engine-Ext", "wav");
      res.set_content(fakes::toneWav(it == seeds.end() ? 9 : it->second), "audio/wav");
    });
    spotify.addAlbum(album);
    // A song no search finds: its download fails.
    lost = fakes::SpotifyTrackDef{fakes::FakeSpotify::makeId("lost-wave"), "Lost Wave", {artist}, 4000};
    spotify.addTrack(lost);
  }

  /// The playlist now lists these tracks of the album (-1: the lost song), in this order.
  void list(const std::vector<int>& tracks) {
    fakes::SpotifyPlaylistDef p{playlistId, "Sync Mix", "Kelvora Tester", {}};
    for (int i : tracks) p.items.push_back({i < 0 ? lost.id : album.tracks[static_cast<size_t>(i)].id});
    spotify.addPlaylist(p);
  }

  std::map<std::string, std::string> env(const std::string& dataDir, const std::string& xdgData) const {
    std::map<std::string, std::string> map = spotify.hostMap();
    for (auto& [k, v] : youtube.hostMap()) map[k] = v;
    for (auto& [k, v] : releases_.hostMap()) map[k] = v;
    for (auto& [k, v] : lyrics.hostMap()) map[k] = v;
    map["i.scdn.co"] = cdn.base();
    return {{"KELVORA_DATA_DIR", dataDir}, {"KELVORA_HOST_MAP", Json(map).dump()}, {"XDG_DATA_HOME", xdgData}};
  }

  fakes::FakeSpotify spotify;
  fakes::YouTubeFakes youtube;
  fakes::LyricsServiceFake lyrics;
  fakes::FakeServer cdn;
  fakes::SpotifyAlbumDef album;
  fakes::SpotifyTrackDef lost;
  const std::string playlistId = fakes::FakeSpotify::makeId("sync-playlist");
  std::string link() const { return "spotify:playlist:" + playlistId; }

 private:
  fakes::ReleaseHost releases_;
};

struct SyncTest : ::testing::Test {
  SyncWorld world;
  testing::TempDir dir;
  std::string folder() { return dir / "Mix"; }
  std::string trash() { return dir / "xdg/Trash"; }
  std::map<std::string, std::string> env() { return world.env(dir / "data", dir / "xdg"); }
  void SetUp() override {
    auto r = runProcess({kelvoraBinary(), "call", "engine_ensure", "{}"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testing::ProcessResult sync(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kelvoraBinary(), "sync", world.link(), "--to", folder()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProcess(argv, env());
  }
  std::string file(const std::string& name) { return folder() + "/" + name; }
  bool has(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }
};

TEST_F(SyncTest, AddsWhatIsNewKeepsWhatIsThereAndPrunesToTheTrash) {
  world.list({0, 1, 2});
  auto first = sync();
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  for (const char* added : {"01 Harbour Quartet - Café Ü.mp3", "02 Harbour Quartet - Second Wave.mp3",
                            "03 Harbour Quartet - Third Wave.mp3"})
    EXPECT_TRUE(has(first.out, std::string("Added: ") + added)) << first.out;
  EXPECT_TRUE(has(first.out, "Added 3, kept 0, moved 0 to the trash.")) << first.out;
  ASSERT_TRUE(std::filesystem::exists(file("01 Harbour Quartet - Café Ü.lrc")));
  for (const auto& f : filesBelow(folder()))
    if (std::filesystem::path(f).extension() == ".mp3") {
      EXPECT_TRUE(testing::decodesCleanly(f)) << f;
    }

  // The person's own files, one of them named like a song that the playlist gains.
  dir.write("Mix/notes.txt", "mine");
  dir.write("Mix/02 Harbour Quartet - Fourth Wave.mp3", "my own recording");

  // The playlist loses its first two songs and gains the fourth, second.
  world.list({2, 3});
  auto second = sync();
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_TRUE(has(second.out, "Kept: 03 Harbour Quartet - Third Wave.mp3")) << second.out;
  EXPECT_TRUE(has(second.out, "Added: 02 Harbour Quartet - Fourth Wave (2).mp3")) << second.out;
  EXPECT_TRUE(has(second.out, "2 tracks no longer listed stay; --prune moves them to the trash.")) << second.out;
  EXPECT_TRUE(has(second.out, "Added 1, kept 1, moved 0 to the trash.")) << second.out;
  EXPECT_TRUE(std::filesystem::exists(file("01 Harbour Quartet - Café Ü.mp3")));
  EXPECT_FALSE(std::filesystem::exists(trash()));

  auto third = sync({"--prune"});
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_TRUE(has(third.out, "Moved to the trash: 01 Harbour Quartet - Café Ü.mp3")) << third.out;
  EXPECT_TRUE(has(third.out, "Moved to the trash: 01 Harbour Quartet - Café Ü.lrc")) << third.out;
  EXPECT_TRUE(has(third.out, "Moved to the trash: 02 Harbour Quartet - Second Wave.mp3")) << third.out;
  // Three files of two tracks: the count is of files.
  EXPECT_TRUE(has(third.out, "Added 0, kept 2, moved 3 to the trash.")) << third.out;

  // What is left: the kept songs and the person's files, untouched.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(folder())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".kelvora-sync.json", "02 Harbour Quartet - Fourth Wave (2).mp3",
                                            "02 Harbour Quartet - Fourth Wave.mp3",
                                            "03 Harbour Quartet - Third Wave.mp3", "notes.txt"}));
  EXPECT_EQ(testing::TempDir::read(file("02 Harbour Quartet - Fourth Wave.mp3")), "my own recording");

  // The trash holds the pruned files, each with its info file.
  const std::string encodedFolder = folder();  // the temporary folder's name needs no escapes
  const std::map<std::string, std::string> trashed = {
      {"01 Harbour Quartet - Café Ü.mp3", "01%20Harbour%20Quartet%20-%20Caf%C3%A9%20%C3%9C.mp3"},
      {"01 Harbour Quartet - Café Ü.lrc", "01%20Harbour%20Quartet%20-%20Caf%C3%A9%20%C3%9C.lrc"},
      {"02 Harbour Quartet - Second Wave.mp3", "02%20Harbour%20Quartet%20-%20Second%20Wave.mp3"}};
  EXPECT_EQ(filesBelow(trash() + "/files", /*withLyrics=*/true).size(), trashed.size());
  for (const auto& [name, encoded] : trashed) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(std::filesystem::exists(trash() + "/files/" + name));
    auto info = host::readText(trash() + "/info/" + name + ".trashinfo");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->substr(0, info->find("DeletionDate=")),
              "[Trash Info]\nPath=" + encodedFolder + "/" + encoded + "\n");
    EXPECT_NE(info->find("\nDeletionDate=20"), std::string::npos) << *info;
  }

  // The record names only what the sync made and still keeps.
  Json record = Json::parse(*host::readText(file(".kelvora-sync.json")));
  EXPECT_EQ(record["link"], world.link());
  EXPECT_EQ(record["title"], "Sync Mix");
  ASSERT_EQ(record["tracks"].size(), 2u);
  EXPECT_EQ(record["tracks"][0]["title"], "Third Wave");
  EXPECT_EQ(record["tracks"][1]["files"][0]["path"], "02 Harbour Quartet - Fourth Wave (2).mp3");

  // A record that cannot be read is reported; the run goes on as a first one and finds its
  // own files again instead of downloading them twice.
  dir.write("Mix/.kelvora-sync.json", "{\"link\": 3");
  auto fourth = sync({"--prune"});
  ASSERT_EQ(fourth.status, 0) << fourth.out << fourth.err;
  EXPECT_NE(fourth.err.find(".kelvora-sync.json cannot be read"), std::string::npos) << fourth.err;
  EXPECT_TRUE(has(fourth.out, "Added 0, kept 2, moved 0 to the trash.")) << fourth.out;
  EXPECT_TRUE(std::filesystem::exists(file("02 Harbour Quartet - Fourth Wave.mp3")));
  Json rewritten = Json::parse(*host::readText(file(".kelvora-sync.json")));
  EXPECT_EQ(rewritten["tracks"].size(), 2u);
}

// One bad entry costs only itself: the rest of the record still counts, so a copy of the folder
// fetches nothing again as "(2)" copies. And prune moves only files that hold what the sync
// wrote: not one the person put in place of a synced file (same name, same size), not one an
// earlier version's record names without saying what it wrote.
TEST_F(SyncTest, ABadRecordEntryCostsOnlyItselfAndPruneMovesOnlyWhatTheSyncWrote) {
  world.list({0, 1, 2});
  ASSERT_EQ(sync().status, 0);
  // From here on a copy of the folder, which only its record ties to the sync.
  std::filesystem::copy(folder(), dir / "Copy", std::filesystem::copy_options::recursive);
  auto file = [&](const std::string& name) { return dir / ("Copy/" + name); };
  auto sync = [&](std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kelvoraBinary(), "sync", world.link(), "--to", dir / "Copy"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProcess(argv, env());
  };
  Json record = Json::parse(*host::readText(file(".kelvora-sync.json")));
  ASSERT_EQ(record["tracks"].size(), 3u);
  for (const auto& t : record["tracks"])
    for (const auto& f : t["files"]) EXPECT_EQ(f["sha256"], host::sha256File(file(f["path"]))) << f;
  record["tracks"][0]["files"][1]["path"] = "/etc/passwd";  // the lyrics entry of the first song
  record["tracks"].push_back({{"id", "x"}, {"title", "X"}, {"files", {{{"path", "../outside.mp3"}, {"size", 1}}}}});
  record["tracks"].push_back({{"id", "y"}, {"title", 7}});
  record["tracks"][2]["files"][0].erase("sha256");  // as an earlier version wrote it
  dir.write("Copy/.kelvora-sync.json", record.dump());

  auto again = sync();
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(has(again.out, "Added 0, kept 3, moved 0 to the trash.")) << again.out;
  EXPECT_EQ(again.err.find("cannot be read"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("kelvora sync: left out track 1 of the record: the path \"/etc/passwd\""), std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("left out track 4 of the record"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("left out track 5 of the record"), std::string::npos) << again.err;
  EXPECT_EQ(filesBelow(dir / "Copy").size(), 4u) << "the three songs and the record, no copies";

  // The person puts their own recording in place of the second song: same name, same size.
  const std::string second = file("02 Harbour Quartet - Second Wave.mp3");
  const std::string mine(std::filesystem::file_size(second), 'm');
  dir.write("Copy/02 Harbour Quartet - Second Wave.mp3", mine);
  world.list({0});
  auto pruned = sync({"--prune"});
  ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
  EXPECT_TRUE(
      has(pruned.out, "Left in place: 02 Harbour Quartet - Second Wave.mp3 — it changed since the sync made it"))
      << pruned.out;
  EXPECT_TRUE(has(pruned.out,
                  "Left in place: 03 Harbour Quartet - Third Wave.mp3 — the record of an earlier version "
                  "does not say what the sync wrote"))
      << pruned.out;
  EXPECT_TRUE(has(pruned.out, "Added 0, kept 1, moved 0 to the trash.")) << pruned.out;
  EXPECT_EQ(testing::TempDir::read(second), mine);
  EXPECT_TRUE(std::filesystem::exists(file("03 Harbour Quartet - Third Wave.mp3")));
  EXPECT_FALSE(std::filesystem::exists(trash() + "/files"));
}

TEST_F(SyncTest, AFailedDownloadIsNamedAndEndsWithStatusOne) {
  world.list({-1, 1});
  auto r = sync();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed: Lost Wave — "), std::string::npos) << r.out;
  EXPECT_TRUE(has(r.out, "Added: 02 Harbour Quartet - Second Wave.mp3")) << r.out;
  EXPECT_TRUE(has(r.out, "Added 1, kept 0, moved 0 to the trash.")) << r.out;
  EXPECT_TRUE(has(r.out, "1 failed.")) << r.out;
  Json record = Json::parse(*host::readText(file(".kelvora-sync.json")));
  ASSERT_EQ(record["tracks"].size(), 1u);
  EXPECT_EQ(record["tracks"][0]["title"], "Second Wave");

  // A list that comes back empty is more likely a fault than a wish: nothing is pruned.
  world.list({});
  auto empty = sync({"--prune"});
  EXPECT_EQ(empty.status, 0) << empty.out << empty.err;
  EXPECT_TRUE(has(empty.out, "The link lists no tracks now, so nothing was moved to the trash.")) << empty.out;
  EXPECT_TRUE(std::filesystem::exists(file("02 Harbour Quartet - Second Wave.mp3")));
}

// Titles from the catalogue carry escape sequences (retitle the terminal, clear it), a C1
// control and bidirectional overrides: `kelvora sync` and `kelvora get` print them without
// any of these, and --json writes them as escapes that read back as the title.
TEST_F(SyncTest, CatalogueTextsReachTheTerminalWithoutControls) {
  const std::string title =
      "Evil\x1b]0;owned\x07 \x1b[2J\xc2\x9b"
      "2J\xe2\x80\xae"
      "evil\xe2\x81\xa6!";
  fakes::SpotifyTrackDef evil{
      fakes::FakeSpotify::makeId("evil"), title, {{fakes::FakeSpotify::makeId(kArtist), kArtist}}, 4000};
  world.spotify.addTrack(evil);
  world.spotify.addPlaylist({world.playlistId, "Mix " + title, "Kelvora Tester", {{evil.id}}});
  auto clean = [](const std::string& text) {
    for (std::string bad : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6"})
      if (text.find(bad) != std::string::npos) return false;
    return true;
  };
  const std::string shown = "Evil]0;owned [2J2Jevil!";

  auto synced = sync();
  EXPECT_EQ(synced.status, 1);
  EXPECT_TRUE(clean(synced.out) && clean(synced.err)) << synced.out << synced.err;
  EXPECT_NE(synced.out.find("Failed: " + shown + " — "), std::string::npos) << synced.out;

  auto got = runProcess({kelvoraBinary(), "get", world.link(), "--to", dir / "Get"}, env());
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(clean(got.out) && clean(got.err)) << got.out << got.err;
  EXPECT_NE(got.out.find("Mix " + shown + "\n  folder: "), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("Failed: " + shown + " — "), std::string::npos) << got.out;

  auto json = runProcess({kelvoraBinary(), "get", world.link(), "--to", dir / "Get", "--json"}, env());
  EXPECT_TRUE(clean(json.out) && clean(json.err)) << json.out << json.err;
  bool sawTitle = false;
  std::istringstream lines(json.out);
  for (std::string line; std::getline(lines, line);) {
    Json event = Json::parse(line);
    sawTitle |= event.value("title", "") == title;
  }
  EXPECT_TRUE(sawTitle) << json.out;
}

TEST_F(SyncTest, RefusesBadUsageAndAnotherCollectionsFolder) {
  world.list({0});
  EXPECT_EQ(runProcess({kelvoraBinary(), "sync", world.link()}, env()).status, 2);
  EXPECT_EQ(runProcess({kelvoraBinary(), "sync", "--to", folder()}, env()).status, 2);
  EXPECT_EQ(sync({"--format", "ogg"}).status, 2);
  auto track =
      runProcess({kelvoraBinary(), "sync", "spotify:track:" + world.album.tracks[0].id, "--to", folder()}, env());
  EXPECT_EQ(track.status, 2);
  EXPECT_EQ(track.err, "kelvora sync: takes a playlist, album or artist link\n");

  ASSERT_EQ(sync().status, 0);
  auto other =
      runProcess({kelvoraBinary(), "sync", "spotify:album:" + world.album.id, "--to", folder(), "--prune"}, env());
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("is kept in step with " + world.link() + " (Sync Mix)"), std::string::npos) << other.err;
  EXPECT_EQ(filesBelow(folder()).size(), 2u) << "the song and the record, nothing moved";
}

TEST(SyncArtistTest, AnArtistsFolderHoldsItsWholeDiscographyByRelease) {
  testing::DemoServices services;
  testing::TempDir dir;
  const std::map<std::string, std::string> env = {
      {"KELVORA_DATA_DIR", dir / "data"}, {"KELVORA_HOST_MAP", services.hostMap}, {"XDG_DATA_HOME", dir / "xdg"}};
  ASSERT_EQ(runProcess({kelvoraBinary(), "call", "engine_ensure", "{}"}, env).status, 0);
  const std::vector<std::string> argv = {
      kelvoraBinary(), "sync", services.links["artist"], "--to", dir / "Artist", "--format", "wav", "--prune"};
  auto first = runProcess(argv, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Added 17, kept 0, moved 0 to the trash.\n"), std::string::npos) << first.out;
  auto files = filesBelow(dir / "Artist");
  EXPECT_EQ(files.size(), 18u);  // the songs and the record
  EXPECT_TRUE(std::filesystem::exists(dir / "Artist/Quiet Harbour/01 Northern Lights - Quiet Harbour Track 1.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Artist/Collected Lights/01 Northern Lights - Night Drive Track 1.wav"));

  auto second = runProcess(argv, env);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Kept: Tidal EP/02 Northern Lights - Tidal EP Track 2.wav\n"), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("Added 0, kept 17, moved 0 to the trash.\n"), std::string::npos) << second.out;
  EXPECT_EQ(filesBelow(dir / "Artist"), files);
}

}  // namespace
}  // namespace kelvora
