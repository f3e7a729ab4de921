// Whole runs of `kelvora get` against services that fail in every way the outside world does:
// each failing track ends as its kind of failure says, and the rest of the album carries on.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "cli/cli_support.h"
#include "fakes/fake_server.h"
#include "fakes/lyrics_service.h"
#include "fakes/media.h"
#include "fakes/release_host.h"
#include "fakes/spotify_fake.h"
#include "fakes/youtube_search.h"
#include "host/files.h"
#include "host/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using fakes::Fault;
using testing::filesBelow;
using testing::itemsByTitle;
using testing::kelvoraBinary;
using testing::runProcess;

// Runs the built program as a child process against fake services that live in the test process,
// then judges it by exit status, printed text, the items stored in the data directory and the
// files left on disk. FailingWorld ties each video id to a behaviour, and its host map sends the
// program's requests to the fakes. Before each test the fixture has the engine installed through
// the same map. A test then registers an album and runs the link it gets back, so behaviours,
// search results and faults must be in place before the run they are meant for.
const char* kFlakyArtist = "Lantern Field";

// The outside services with one album whose tracks behave as told: the watch page of a track
// answers with a tone, or tells the stand-in engine to fail with one of its failures
// ("garbage" answers bytes that are no audio at all).
class FailingWorld {
 public:
  FailingWorld() : releases_(fakes::ReleaseHost::readFile(KELVORA_STAND_IN_ENGINE)) {
    cdn.get("/image/.*", [this](const httplib::Request&, httplib::Response& res) {
      // Read on every request from a server thread, hence atomic: a test may flip it after the
      // world is built.
      if (coversMissing) {
        res.status = 404;
        return;
      }
      res.set_content(fakes::coverPng(), "image/png");
    });
    youtube.video.server().get("/watch", [this](const httplib::Request& req, httplib::Response& res) {
      std::string how;
      {
        // Tracks download in parallel, so requests can overlap. The behaviour is copied out under
        // the lock and the audio is made after it is released.
        std::lock_guard lock(mutex_);
        auto it = behaviour_.find(req.get_param_value("v"));
        // An id that no album registered leaves this empty and so plays fine; the hand-written ids
        // in the search test rely on that.
        if (it != behaviour_.end()) how = it->second;
      }
      res.set_header("X-Fake-Engine-Ext", "wav");
      if (how == "garbage") {
        // The answer still looks like a successful WAV download, so the fault can only show once
        // the bytes are decoded.
        res.set_content(fakes::randomBytes(50000, 3), "audio/wav");
      } else {
        if (!how.empty()) res.set_header("X-Fake-Engine-Error", how);
        res.set_content(fakes::toneWav(static_cast<int>(how.size())), "audio/wav");
      }
    });
  }

  // An album with one track per behaviour ("" plays fine), each titled by its behaviour
  // unless a title is given. Returns its link.
  std::string album(const std::string& name, const std::vector<std::pair<std::string, std::string>>& tracks,
                    bool listed = true) {
    fakes::SpotifyArtistRef artist{fakes::FakeSpotify::makeId(kFlakyArtist), kFlakyArtist};
    auto spec = fakes::FakeSpotify::makeAlbum(name, artist, static_cast<int>(tracks.size()));
    for (size_t i = 0; i < tracks.size(); ++i) {
      auto& t = spec.tracks[i];
      t.name = tracks[i].first;
      // 4000 ms agrees with the 4 seconds given in the search result below, so length gives no
      // reason to turn the match down.
      t.durationMs = 4000;
      // Cut to the 11 characters of a YouTube id. The search result and the behaviour map must use
      // the same id, or the watch page would not find how this track should act.
      std::string videoId = fakes::FakeSpotify::makeId("v" + t.id).substr(0, 11);
      // With listed false the search knows nothing of the track, and the test supplies its own
      // results.
      if (listed)
        youtube.music.addResults(std::string(kFlakyArtist) + " - " + t.name, {{videoId, t.name, {kFlakyArtist}, 4, name}});
      std::lock_guard lock(mutex_);
      behaviour_[videoId] = tracks[i].second;
    }
    spotify.addAlbum(spec);
    return "spotify:album:" + spec.id;
  }

  // Merges the fakes' host maps into one; on a shared host name the later entry wins. The result
  // travels as JSON text in an environment variable, because the program runs in another process.
  std::map<std::string, std::string> env(const std::string& dataDir) const {
    std::map<std::string, std::string> map = spotify.hostMap();
    for (auto& [k, v] : youtube.hostMap()) map[k] = v;
    for (auto& [k, v] : releases_.hostMap()) map[k] = v;
    for (auto& [k, v] : lyrics.hostMap()) map[k] = v;
    map["i.scdn.co"] = cdn.base();
    return {{"KELVORA_DATA_DIR", dataDir}, {"KELVORA_HOST_MAP", Json(map).dump()}};
  }

  fakes::FakeSpotify spotify;
  fakes::YouTubeFakes youtube;
  fakes::LyricsServiceFake lyrics;
  fakes::FakeServer cdn;
  std::atomic<bool> coversMissing{false};

 private:
  fakes::ReleaseHost releases_;
  std::mutex mutex_;
  std::map<std::string, std::string> behaviour_;
};

// GoogleTest builds a new fixture for each test, so no state crosses tests. Within one test every
// run shares the data directory, so a later run's items join those of the earlier ones.
struct ReliabilityTest : ::testing::Test {
  FailingWorld world;
  testing::TempDir dir;
  std::string data() { return dir / "data"; }
  std::string music() { return dir / "Music"; }
  std::map<std::string, std::string> env() { return world.env(data()); }
  // A fatal failure here keeps the test body from running, so a broken engine install is not
  // mistaken for a download failure.
  void SetUp() override {
    auto r = runProcess({kelvoraBinary(), "call", "engine_ensure", "{}"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  testing::ProcessResult get(const std::string& link, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kelvoraBinary(), "get", link, "--to", music()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProcess(argv, env());
  }
};

TEST_F(ReliabilityTest, EveryEngineFailureEndsAsItsClassSaysAndTheOthersFinish) {
  struct Case {
    std::string how, failureClass, message;
    int attempts;  // 1: failed at once; 2: retried once
  };
  const std::vector<Case> cases = {
      {"age", "age_restricted", "This video is age-restricted.", 1},
      {"bot", "bot_block",
       "YouTube asked this computer to prove it isn't a bot. Try again later, or set \"Cookies from browser\" in "
       "Settings (kelvora get --cookies-from-browser NAME) or a \"Proxy\" (--proxy URL).",
       1},
      {"geo", "region_blocked", "This recording is not available in your country.", 1},
      {"unavailable", "unavailable", "The source video is no longer available.", 1},
      {"private", "unavailable", "The source video is no longer available.", 1},
      {"removed", "unavailable", "The source video is no longer available.", 1},
      {"403", "download_refused", "YouTube refused the download.", 2},
      {"429", "rate_limited", "YouTube is rate limiting this connection.", 2},
      {"timeout", "network", "The connection dropped.", 2},
      {"dns", "network", "The connection dropped.", 2},
      {"crash", "unknown", "Download failed.", 2},
      {"missing-file", "missing_file", "yt-dlp finished without a file.", 2},
      {"garbage", "decode", "Could not decode the audio: ", 2},  // followed by the decoder's words
  };
  // Healthy tracks stand first and last, to show that the 13 failures between them neither stop
  // the queue nor spoil what was already running.
  std::vector<std::pair<std::string, std::string>> tracks = {{"Fine Start", ""}};
  for (const auto& c : cases) tracks.push_back({"Fails " + c.how, c.how});
  tracks.push_back({"Fine End", ""});
  // FLAC is chosen because the finished files can then be checked with the flac tool's own test
  // mode at the end.
  auto r = get(world.album("Trouble", tracks), {"--concurrency", "8", "--format", "flac"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;

  auto items = itemsByTitle(data());
  // Must hold before the lookups below: indexing a missing title would quietly add an empty item.
  ASSERT_EQ(items.size(), tracks.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const Json& item = items["Fails " + c.how];
    EXPECT_EQ(item["state"], "failed");
    EXPECT_EQ(item["failureClass"], c.failureClass);
    EXPECT_EQ(item["attempts"], c.attempts);
    std::string error = item.value("error", "");
    // Only the beginning is compared, since the decode message goes on with words that vary. An
    // error shorter than the message simply compares unequal.
    EXPECT_EQ(error.substr(0, c.message.size()), c.message);
    // After a retry the stored text must be the final failure, not the notice shown between
    // attempts.
    EXPECT_EQ(error.find("Retrying"), std::string::npos);
    EXPECT_NE(r.out.find(error), std::string::npos) << "the summary names each failure";
  }
  for (const char* fine : {"Fine Start", "Fine End"}) {
    EXPECT_EQ(items[fine]["state"], "done");
    EXPECT_EQ(items[fine]["attempts"], 1);
  }
  // Lyrics files are counted too, so two files also means that no failed track left one behind.
  auto files = filesBelow(music(), /*withLyrics=*/true);
  ASSERT_EQ(files.size(), 2u) << "only the two fine tracks are in the folder";
  for (const auto& f : files) {
    auto t = runProcess({"/usr/bin/flac", "-t", "-s", f});
    EXPECT_EQ(t.status, 0) << f << t.err;
  }
}

TEST_F(ReliabilityTest, SearchFailuresAndNoMatchFailAtOnceWithTheirCandidates) {
  // "Hidden" is listed under another artist with the wrong length: a candidate, not a match.
  auto album = world.album("Searches", {{"Found", ""}, {"Hidden", ""}}, /*listed=*/false);
  world.youtube.music.addResults(std::string(kFlakyArtist) + " - Found",
                                 {{"foundvideo1", "Found", {kFlakyArtist}, 4, "Searches"}});
  // The result runs 400 seconds against the track's 4 and names another artist, so it is kept as a
  // candidate but not chosen.
  world.youtube.music.addResults(std::string(kFlakyArtist) + " - Hidden",
                                 {{"othervideo1", "Hidden (Live at the Hall)", {"Someone Else"}, 400}});
  auto r = get(album);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto items = itemsByTitle(data());
  EXPECT_EQ(items["Found"]["state"], "done");
  EXPECT_EQ(items["Hidden"]["state"], "failed");
  EXPECT_EQ(items["Hidden"]["failureClass"], "no_match");
  EXPECT_EQ(items["Hidden"]["attempts"], 1);
  ASSERT_TRUE(items["Hidden"].contains("candidates")) << items["Hidden"].dump();
  EXPECT_NE(items["Hidden"]["candidates"].dump().find("othervideo1"), std::string::npos);

  // Both search services refuse every search.
  world.youtube.music.server().alwaysFault("/youtubei/v1/search", Fault::withStatus(403));
  world.youtube.video.server().alwaysFault("/youtubei/v1/search", Fault::withStatus(403));
  // This album is listed in the search fake, so only the refused searches can explain its failure.
  // The faults are permanent and therefore come after the first run, which needed a working
  // search.
  auto second = get(world.album("Offline Searches", {{"Unsearchable", ""}}));
  EXPECT_EQ(second.status, 1);
  auto after = itemsByTitle(data());
  EXPECT_EQ(after["Unsearchable"]["state"], "failed");
  EXPECT_EQ(after["Unsearchable"]["failureClass"], "search_failed");
  EXPECT_EQ(after["Unsearchable"]["attempts"], 1);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(after["Unsearchable"].value("error", "").rfind("Could not search YouTube: ", 0), 0u)
      << after["Unsearchable"].dump();
  EXPECT_EQ(after["Found"]["state"], "done") << "the earlier album is untouched";
}

TEST_F(ReliabilityTest, CoverAndLyricsOutagesLeaveFilesWithoutThem) {
  // Title, artist, album and length all agree with the track, so missing lyrics can only come from
  // the outage and not from a failed match.
  fakes::LyricsRecord words{"Quiet", kFlakyArtist, "Outage", 4.0};
  words.plainLyrics = "A line";
  words.syncedLyrics = "[00:00.50] A line";
  world.lyrics.add(words);
  world.lyrics.server().alwaysFault(fakes::LyricsServiceFake::kGet, Fault::withStatus(503));
  world.lyrics.server().alwaysFault(fakes::LyricsServiceFake::kSearch, Fault::withStatus(503));
  world.coversMissing = true;
  auto r = get(world.album("Outage", {{"Quiet", ""}}));
  // Covers and lyrics are extras: losing both still counts as a success.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto files = filesBelow(music(), /*withLyrics=*/true);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(std::filesystem::path(files[0]).filename(), std::string("01 ") + kFlakyArtist + " - Quiet.mp3");
  // An embedded cover would appear as a second stream of its own, which is why exactly one stream
  // is expected.
  auto probe = runProcess(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_type:format_tags", "-of", "json", files[0]});
  ASSERT_EQ(probe.status, 0) << probe.err;
  Json info = Json::parse(probe.out);
  ASSERT_EQ(info["streams"].size(), 1u) << "no picture stream: " << probe.out;
  EXPECT_EQ(info["streams"][0]["codec_type"], "audio");
  EXPECT_EQ(info["format"]["tags"].value("title", ""), "Quiet");
  // Plain and synced lyrics both contain this text, so one search of the whole output covers
  // either form under whatever tag name.
  EXPECT_EQ(probe.out.find("A line"), std::string::npos) << "no lyrics in the tags";
}

TEST_F(ReliabilityTest, AFullDiskFailsTheTracksThatDoNotFitAndLeavesNoPartialFiles) {
  // The music folder is a 400 KiB file system of its own (room for two of the four tracks),
  // mounted in a mount namespace of the run alone; the listing is taken before it goes away.
  auto album = world.album("Full Disk", {{"One", ""}, {"Two", ""}, {"Three", ""}, {"Four", ""}});
  // Lies outside the mounted folder, so it outlives the mount. It is written only after a
  // successful mount, which lets its existence tell whether the run took place.
  const std::string listing = dir / "listing";
  std::filesystem::create_directories(music());
  // The script's $1 to $4 are the folder, the program, the link and the listing; the extra "sh"
  // argument fills $0. The program's status is saved first so that find and sort cannot replace
  // it.
  const std::string script =
      "mount -t tmpfs -o size=400k tmpfs \"$1\" || exit 97\n"
      "\"$2\" get \"$3\" --to \"$1\" --concurrency 2; status=$?\n"
      "find \"$1\" -type f | sort > \"$4\"\n"
      "exit $status\n";
  testing::ProcessResult r;
  // A failed mount exits before the program starts, so the second attempt finds the data directory
  // as the first did.
  for (const char* flags : {"-m", "-rm"}) {  // as root, else in a user namespace of its own
    r = runProcess({"/usr/bin/unshare", flags, "/bin/sh", "-c", script, "sh", music(), kelvoraBinary(), album, listing},
                   env());
    if (std::filesystem::exists(listing)) break;
  }
  if (!std::filesystem::exists(listing)) GTEST_SKIP() << "no small file system can be mounted here: " << r.err;

  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto items = itemsByTitle(data());
  ASSERT_EQ(items.size(), 4u);
  // Which tracks fit depends on how the two parallel downloads interleave, so the test asks for at
  // least one of each outcome and not for exact numbers.
  int done = 0, failed = 0;
  for (const auto& [title, item] : items) {
    SCOPED_TRACE(title);
    if (item["state"] == "done") {
      ++done;
      continue;
    }
    ++failed;
    EXPECT_EQ(item["state"], "failed");
    EXPECT_EQ(item["failureClass"], "unknown");
    EXPECT_EQ(item["error"], "No space left on device (os error 28)");
    EXPECT_EQ(item["attempts"], 2) << "retried once";
  }
  EXPECT_GE(done, 1);
  EXPECT_GE(failed, 1);
  // Only the finished tracks are in the folder: no partial copies of the others.
  std::string files = *host::readText(listing);
  // Each listed path ends in a newline, so newlines count files. No lyrics were added for this
  // album, leaving one file per finished track.
  EXPECT_EQ(static_cast<int>(std::count(files.begin(), files.end(), '\n')), done) << files;
  // Checked apart from the count, which would still agree if a partial file stood in for a
  // finished one.
  EXPECT_EQ(files.find(".part"), std::string::npos) << files;
}

}  // namespace
}  // namespace kelvora
