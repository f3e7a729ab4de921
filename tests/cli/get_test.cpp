// kelvora get and kelvora queue as a user runs them: real processes against the demo services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "cli/cli_support.h"
#include "host/files.h"
#include "host/json.h"
#include "support/demo_services.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using testing::decodesCleanly;
using testing::DemoServices;
using testing::kelvoraBinary;
using testing::runProcess;
using testing::TempDir;

std::vector<std::string> audioFiles(const std::string& dir) { return testing::filesBelow(dir); }

struct GetTest : ::testing::Test {
  DemoServices services;
  TempDir dir;
  std::map<std::string, std::string> env() {
    return {{"KELVORA_DATA_DIR", dir / "data"}, {"KELVORA_HOST_MAP", services.hostMap}};
  }
  void installEngine() {
    auto r = runProcess({kelvoraBinary(), "call", "engine_ensure", "{}"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(GetTest, DownloadsTheDemoAlbumAndSkipsItTheSecondTime) {
  installEngine();
  auto r =
      runProcess({kelvoraBinary(), "get", services.links["album"], "--to", dir / "Music", "--format", "flac"}, env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto files = audioFiles(dir / "Music");
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(std::filesystem::path(files[0]).filename(), "01 Northern Lights - Quiet Harbour Track 1.flac");
  for (const auto& f : files) {
    auto t = runProcess({"/usr/bin/flac", "-t", "-s", f});
    EXPECT_EQ(t.status, 0) << f << t.err;
  }
  auto again =
      runProcess({kelvoraBinary(), "get", services.links["album"], "--to", dir / "Music", "--format", "flac"}, env());
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("0 queued, 8 already here"), std::string::npos) << again.out;
  EXPECT_EQ(audioFiles(dir / "Music").size(), 8u);
}

TEST_F(GetTest, DiscographyFilesEveryReleaseIntoItsOwnFolder) {
  installEngine();
  const std::string music = dir / "Music";
  auto r = runProcess({kelvoraBinary(), "get", services.links["artist"], "--discography", "--to", music, "--format",
                       "wav", "--concurrency", "4"},
                      env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Northern Lights: 5 releases, 17 tracks"), std::string::npos) << r.out;
  // Albums, then the single and the EP, then the compilation. The single's first song is an
  // album song again (1.5 s longer) and comes only from the album; its second keeps number 02.
  // The compilation's "Night Drive Track 1" is 3 s longer: a recording of its own.
  std::vector<std::string> expected;
  auto add = [&](const std::string& folder, int number, const std::string& title) {
    expected.push_back(music + "/Northern Lights/" + folder + "/" + (number < 10 ? "0" : "") + std::to_string(number) +
                       " Northern Lights - " + title + ".wav");
  };
  for (int i = 1; i <= 4; ++i) add("Night Drive", i, "Night Drive Track " + std::to_string(i));
  for (int i = 1; i <= 8; ++i) add("Quiet Harbour", i, "Quiet Harbour Track " + std::to_string(i));
  add("Lanterns", 2, "Lanterns Track 2");
  for (int i = 1; i <= 2; ++i) add("Tidal EP", i, "Tidal EP Track " + std::to_string(i));
  add("Collected Lights", 1, "Night Drive Track 1");
  add("Collected Lights", 2, "Collected Lights Track 2");
  std::sort(expected.begin(), expected.end());
  auto files = audioFiles(music);
  EXPECT_EQ(files, expected);
  for (const auto& f : files) EXPECT_TRUE(decodesCleanly(f)) << f;

  // Without the flag an artist link still brings its three top tracks (here already).
  auto top = runProcess({kelvoraBinary(), "get", services.links["artist"], "--to", music, "--format", "wav"}, env());
  ASSERT_EQ(top.status, 0) << top.out << top.err;
  EXPECT_NE(top.out.find("Northern Lights: 0 queued, 3 already here"), std::string::npos) << top.out;
  // The flag wants an artist.
  auto album = runProcess({kelvoraBinary(), "get", services.links["album"], "--discography"}, env());
  EXPECT_EQ(album.status, 2);
  EXPECT_EQ(album.err, "kelvora get: --discography takes an artist link\n");
}

// Each engine run as the stand-in logged its arguments: the value after `option`, if given.
std::vector<std::optional<std::string>> loggedValues(const std::string& log, const std::string& option) {
  std::vector<std::optional<std::string>> out;
  std::istringstream in(host::readText(log).value_or(""));
  for (std::string line; std::getline(in, line);) {
    Json args = Json::parse(line);
    std::optional<std::string> value;
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == option) value = args[i + 1].get<std::string>();
    out.push_back(value);
  }
  return out;
}

TEST_F(GetTest, CookieBrowserAndProxyReachEveryEngineRun) {
  installEngine();
  auto e = env();
  const std::string log = dir / "engine-args.log";
  e["KELVORA_FAKE_ENGINE_ARGS_LOG"] = log;
  // For one run from the command line: every engine run has them, the settings keep none.
  auto r = runProcess({kelvoraBinary(), "get", services.links["album"], "--to", dir / "A", "--cookies-from-browser",
                       "firefox", "--proxy", "socks5://127.0.0.1:1080"},
                      e);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto cookies = loggedValues(log, "--cookies-from-browser");
  ASSERT_EQ(cookies.size(), 8u);
  for (const auto& v : cookies) EXPECT_EQ(v, "firefox");
  for (const auto& v : loggedValues(log, "--proxy")) EXPECT_EQ(v, "socks5://127.0.0.1:1080");
  auto stored = runProcess({kelvoraBinary(), "call", "settings_get"}, e);
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(Json::parse(stored.out)["cookiesFromBrowser"], nullptr);
  EXPECT_EQ(Json::parse(stored.out)["proxy"], nullptr);

  // From the settings: refused values leave them as they were.
  auto bad = runProcess({kelvoraBinary(), "call", "settings_update", R"({"change":{"cookiesFromBrowser":"safari"}})"}, e);
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("Cookies can come from Firefox, Chromium, Chrome, Brave, Edge, Opera or Vivaldi, or from no "
                         "browser."),
            std::string::npos)
      << bad.err;
  bad = runProcess({kelvoraBinary(), "call", "settings_update", R"({"change":{"proxy":"--exec=true"}})"}, e);
  EXPECT_NE(bad.status, 0);
  auto set = runProcess({kelvoraBinary(), "call", "settings_update",
                         R"({"change":{"cookiesFromBrowser":"brave","proxy":"http://proxy.lan:3128"}})"},
                        e);
  ASSERT_EQ(set.status, 0) << set.err;
  std::filesystem::remove(log);
  r = runProcess({kelvoraBinary(), "get", services.links["track"], "--to", dir / "B", "--force"}, e);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(loggedValues(log, "--cookies-from-browser"), (std::vector<std::optional<std::string>>{"brave"}));
  EXPECT_EQ(loggedValues(log, "--proxy"), (std::vector<std::optional<std::string>>{"http://proxy.lan:3128"}));

  // Values the engine does not know end the command before anything runs.
  for (auto args : {std::vector<std::string>{"--cookies-from-browser", "safari"},
                    std::vector<std::string>{"--proxy", "--exec=true"}, std::vector<std::string>{"--proxy"}}) {
    std::vector<std::string> cmd = {kelvoraBinary(), "get", services.links["track"]};
    cmd.insert(cmd.end(), args.begin(), args.end());
    EXPECT_EQ(runProcess(cmd, e).status, 2) << args[0];
  }
}

// --replay-gain for one run (the setting stays off), then the setting itself: the files carry
// the track gain only when one of them asks for it.
TEST_F(GetTest, LoudnessTagsFromTheOptionOrTheSetting) {
  installEngine();
  auto e = env();
  auto fileIn = [](const std::string& folder) {
    auto files = audioFiles(folder);
    EXPECT_EQ(files.size(), 1u) << folder;
    return files.empty() ? std::string() : host::readFile(files[0]);
  };
  auto r = runProcess(
      {kelvoraBinary(), "get", services.links["track"], "--to", dir / "A", "--format", "flac", "--replay-gain"}, e);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(fileIn(dir / "A").find("REPLAYGAIN_TRACK_GAIN="), std::string::npos);
  auto stored = runProcess({kelvoraBinary(), "call", "settings_get"}, e);
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_EQ(Json::parse(stored.out)["replayGain"], false);

  r = runProcess({kelvoraBinary(), "get", services.links["track"], "--to", dir / "B", "--format", "mp3", "--force"}, e);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(fileIn(dir / "B").find("REPLAYGAIN"), std::string::npos);

  auto set = runProcess({kelvoraBinary(), "call", "settings_update", R"({"change":{"replayGain":true}})"}, e);
  ASSERT_EQ(set.status, 0) << set.err;
  // Downloaded again in the same format, the library's MP3 is replaced where it is.
  r = runProcess({kelvoraBinary(), "get", services.links["track"], "--format", "mp3", "--force"}, e);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string mp3 = fileIn(dir / "B");
  EXPECT_NE(mp3.find(std::string("TXXX")), std::string::npos);
  EXPECT_NE(mp3.find(std::string("REPLAYGAIN_TRACK_PEAK\0", 22)), std::string::npos);
}

TEST_F(GetTest, PodcastEpisodesAreFetchedAsTheFilesTheFeedNames) {
  // Episodes are plain files on the web: no download engine is needed and none is installed.
  auto r = runProcess({kelvoraBinary(), "get", services.links["podcast"], "--to", dir / "Music"}, env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto files = audioFiles(dir / "Music");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], dir / "Music/Harbour Talks/Making Quiet Harbour.mp3");
  EXPECT_EQ(files[1], dir / "Music/Harbour Talks/Touring the Coast.mp3");
  for (const auto& f : files) EXPECT_TRUE(decodesCleanly(f)) << f;
  EXPECT_FALSE(std::filesystem::exists(dir / "data/tools"));
}

TEST_F(GetTest, BadInputEndsWithAMessageAndAFailureStatus) {
  auto r = runProcess({kelvoraBinary(), "get", "https://example.org/not-music"}, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "That link isn\u2019t supported\n");
  EXPECT_EQ(runProcess({kelvoraBinary(), "get"}, env()).status, 2);
  EXPECT_EQ(runProcess({kelvoraBinary(), "get", "x", "--format", "ogg"}, env()).status, 2);
}

TEST_F(GetTest, SurvivesKillsAtRandomMomentsAndFinishesWithoutRepeating) {
  installEngine();
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      for (auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
      std::string bin = kelvoraBinary(), to = dir / "Music";
      ::execl(bin.c_str(), bin.c_str(), "get", services.links["album"].c_str(), "--to", to.c_str(), "--concurrency",
              "3", nullptr);
      ::_exit(127);
    }
    // Kill once the album is in the queue (a slow build may take a while to get there),
    // at a random moment of the downloads.
    for (int i = 0; i < 600 && !std::filesystem::exists(dir / "data/queue.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 900));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto text = host::readText(dir / "data/queue.json");
    if (text) {
      EXPECT_FALSE(Json::parse(*text, nullptr, /*allow_exceptions=*/false).is_discarded()) << "round " << round;
    }
    for (const auto& f : audioFiles(dir / "Music")) EXPECT_TRUE(decodesCleanly(f)) << f;
  }
  auto before = audioFiles(dir / "Music");
  auto r = runProcess({kelvoraBinary(), "queue"}, env());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto after = audioFiles(dir / "Music");
  ASSERT_EQ(after.size(), 8u) << r.out;
  for (const auto& f : after) EXPECT_TRUE(decodesCleanly(f)) << f;
  // Files finished before the last kill were neither fetched nor written again.
  for (const auto& f : before) EXPECT_NE(std::find(after.begin(), after.end(), f), after.end()) << f;
  Json queue = Json::parse(*host::readText(dir / "data/queue.json"));
  for (const auto& item : queue["items"]) EXPECT_EQ(item["state"], "done") << item.dump();
}


TEST(GetKillTest, AKillDuringAPodcastDownloadLeavesNoPartialEpisodeAndTheQueueFinishesIt) {
  DemoServices services({"--rate", "20000"});  // each episode takes seconds to arrive
  TempDir dir;
  std::map<std::string, std::string> env = {{"KELVORA_DATA_DIR", dir / "data"},
                                            {"KELVORA_HOST_MAP", services.hostMap}};
  const std::string music = dir / "Music";
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string bin = kelvoraBinary();
    ::execl(bin.c_str(), bin.c_str(), "get", services.links["podcast"].c_str(), "--to", music.c_str(), nullptr);
    ::_exit(127);
  }
  // Kill once an episode is arriving (its partial file is there).
  auto arriving = [&] {
    if (!std::filesystem::exists(music)) return false;
    for (auto& e : std::filesystem::recursive_directory_iterator(music))
      if (e.path().extension() == ".part") return true;
    return false;
  };
  for (int i = 0; i < 1200 && !arriving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(arriving()) << "the download was under way when the process was killed";
  for (const auto& f : audioFiles(music)) {
    if (std::filesystem::path(f).extension() == ".part") continue;
    EXPECT_TRUE(decodesCleanly(f)) << f;
  }
  auto text = host::readText(dir / "data/queue.json");
  ASSERT_TRUE(text);
  EXPECT_FALSE(Json::parse(*text, nullptr, /*allow_exceptions=*/false).is_discarded());

  auto r = runProcess({kelvoraBinary(), "queue"}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The same names as an uninterrupted run: no copy beside a half-fetched one, no partial file.
  EXPECT_EQ(audioFiles(music), (std::vector<std::string>{music + "/Harbour Talks/Making Quiet Harbour.mp3",
                                                         music + "/Harbour Talks/Touring the Coast.mp3"}));
  for (const auto& f : audioFiles(music)) EXPECT_TRUE(decodesCleanly(f)) << f;
  Json queue = Json::parse(*host::readText(dir / "data/queue.json"));
  for (const auto& item : queue["items"]) EXPECT_EQ(item["state"], "done") << item.dump();
}

}  // namespace
}  // namespace kelvora
