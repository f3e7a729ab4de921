// kelvora follow and unfollow as a user runs them on the demo services, a kill during a check,
// and the systemd user timer that runs the checks without a display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
using testing::filesBelow;
using testing::kelvoraBinary;
using testing::runProcess;
using testing::TempDir;

// Runs follow and unfollow as real processes against the demo services, then checks the exit
// status, the printed text, the files in the folder and the stored follows.json. Commands within
// one fixture test share a data folder, so each run starts from what the one before it stored, and
// the engine has to be set up before the first of them. The kill test starts its process by hand
// because it needs the process id while the command runs. The timer test downloads nothing: it
// fills in the unit template and hands the units to systemd-analyze.
bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// The audio files below a folder (not the folder's record).
std::vector<std::string> audioBelow(const std::string& dir) {
  auto files = filesBelow(dir);
  // The folder's record, .kelvora-sync.json, goes out by its extension. Anything else stays in the
  // list, including an unfinished .part file.
  std::erase_if(files, [](const std::string& f) { return std::filesystem::path(f).extension() == ".json"; });
  return files;
}

// A missing file gives a null value and unreadable JSON gives a discarded one, so a caller can
// tell the two apart and no exception ends the test.
Json follows(const std::string& dataDir) {
  auto text = host::readText(dataDir + "/follows.json");
  return text ? Json::parse(*text, nullptr, /*allow_exceptions=*/false) : Json();
}

struct FollowCliTest : ::testing::Test {
  DemoServices services;
  TempDir dir;
  // The data folders lie inside the temporary folder, so follows stored by one test are not seen
  // by another.
  std::map<std::string, std::string> env() {
    return {{"KELVORA_DATA_DIR", dir / "data"}, {"KELVORA_HOST_MAP", services.hostMap}, {"XDG_DATA_HOME", dir / "xdg"}};
  }
  testing::ProcessResult kelvora(std::vector<std::string> args) {
    args.insert(args.begin(), kelvoraBinary());
    return runProcess(args, env());
  }
  // Following a link downloads at once, so the engine has to be there first. A failed assertion
  // here makes gtest skip the test body.
  void SetUp() override {
    auto r = kelvora({"call", "engine_ensure", "{}"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(FollowCliTest, FollowThenCheckTwiceTheSecondAddsNothing) {
  const std::string folder = dir / "Harbour";
  auto first = kelvora({"follow", services.links["album"], "--to", folder, "--format", "wav"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_TRUE(has(first.out, "Following Quiet Harbour. Its new songs go to " + folder + ".")) << first.out;
  EXPECT_TRUE(has(first.out, "Quiet Harbour: 8 new, 0 already here")) << first.out;
  auto files = audioBelow(folder);
  // This has to stop the test on a mismatch, because files[0] is read next.
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(std::filesystem::path(files[0]).filename(), "01 Northern Lights - Quiet Harbour Track 1.wav");
  for (const auto& f : files) EXPECT_TRUE(decodesCleanly(f)) << f;
  // The folder is kept the way `kelvora sync` keeps one.
  EXPECT_TRUE(std::filesystem::exists(folder + "/.kelvora-sync.json"));

  // The first round shows that a check builds on what the follow recorded, the second that a check
  // which found nothing leaves that record usable. Comparing the whole list also catches a second
  // copy under another name.
  for (int run = 0; run < 2; ++run) {
    auto check = kelvora({"follow", "--check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(has(check.out, "Quiet Harbour: 0 new, 8 already here")) << check.out;
    EXPECT_EQ(audioBelow(folder), files);
  }

  auto list = kelvora({"follow", "--list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_TRUE(has(list.out, "Quiet Harbour (album)")) << list.out;
  EXPECT_TRUE(has(list.out, "folder: " + folder)) << list.out;
  EXPECT_TRUE(has(list.out, ": nothing new\n")) << list.out;

  auto stop = kelvora({"unfollow", services.links["album"]});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_TRUE(has(stop.out, "Stopped following Quiet Harbour. Its files stay.")) << stop.out;
  EXPECT_EQ(audioBelow(folder), files);
  EXPECT_EQ(follows(dir / "data")["follows"].size(), 0u);
  // Stopping a follow that is no longer there is an error, but a check with nothing to follow
  // succeeds, so a timer run with an empty list does not count as failed.
  auto again = kelvora({"unfollow", services.links["album"]});
  EXPECT_EQ(again.status, 1);
  auto none = kelvora({"follow", "--check"});
  EXPECT_EQ(none.status, 0);
}

TEST_F(FollowCliTest, ACheckThatFailsExitsOneAndUsageMistakesExitTwo) {
  // A song link is well formed but of a kind that can't be followed, which gives status 1. The
  // calls after it are wrong in their arguments and give 2.
  auto track = kelvora({"follow", services.links["track"]});
  EXPECT_EQ(track.status, 1);
  EXPECT_TRUE(has(track.err, "Only playlists, albums, artists and podcasts can be followed.")) << track.err;
  EXPECT_EQ(kelvora({"follow"}).status, 2);
  EXPECT_EQ(kelvora({"follow", "--list", "--check"}).status, 2);
  EXPECT_EQ(kelvora({"follow", "--check", "--prune"}).status, 2);
  EXPECT_EQ(kelvora({"follow", services.links["album"], "--format", "ogg"}).status, 2);
  EXPECT_EQ(kelvora({"unfollow"}).status, 2);

  // A follow whose service then goes away: the check says why and exits 1.
  auto ok = kelvora({"follow", services.links["podcast"], "--to", dir / "Talks"});
  ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
  Json doc = follows(dir / "data");
  // The new link keeps the form of a show link but names another show. The stored title is
  // untouched, which is why the output below still begins with Harbour Talks. Editing the file
  // between runs works because each command is a new process that reads it afresh.
  doc["follows"][0]["link"] = "spotify:show:" + std::string(22, 'Z');
  host::writeText(dir / "data/follows.json", doc.dump());
  auto failed = kelvora({"follow", "--check"});
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_TRUE(has(failed.out, "Harbour Talks — Couldn’t check: ")) << failed.out;
  // The reason is stored as well as printed. A check that was cut off leaves lastCheck null
  // instead, as the kill test below expects.
  EXPECT_TRUE(follows(dir / "data")["follows"][0]["lastCheck"]["error"].is_string());
}

// A kill in the middle of a check (an episode arriving) leaves the follows file whole; the next
// check finishes the work without fetching anything twice.
TEST(FollowKillTest, AKillDuringACheckLeavesTheFollowsFileWhole) {
  DemoServices services({"--rate", "20000"});  // each episode takes seconds to arrive
  TempDir dir;
  std::map<std::string, std::string> env = {{"KELVORA_DATA_DIR", dir / "data"}, {"KELVORA_HOST_MAP", services.hostMap}};
  const std::string folder = dir / "Talks";
  // Forked by hand because runProcess only hands back a finished result, and this process has to
  // be killed while it works.
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Set in the child only; execl passes this environment on to the command.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string bin = kelvoraBinary();
    ::execl(bin.c_str(), bin.c_str(), "follow", services.links["podcast"].c_str(), "--to", folder.c_str(), nullptr);
    ::_exit(127);
  }
  auto arriving = [&] {
    // directory_iterator throws on a folder that does not exist, and the command may not have made
    // it yet.
    if (!std::filesystem::exists(folder)) return false;
    for (auto& e : std::filesystem::directory_iterator(folder))
      if (e.path().extension() == ".part") return true;
    return false;
  };
  // Waits at most 1200 times 25 ms, which is 30 seconds. The kill follows either way, and the
  // assertion after it tells whether the download had begun.
  for (int i = 0; i < 1200 && !arriving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Looked at after the process is gone, so the partial file can't be renamed in between. It
  // proves that the kill fell inside a download.
  ASSERT_TRUE(arriving()) << "the check was downloading when the process was killed";

  Json doc = follows(dir / "data");
  ASSERT_FALSE(doc.is_discarded()) << "the follows file reads";
  // The follow must be stored before its first check ends, or the kill would have lost it.
  ASSERT_EQ(doc["follows"].size(), 1u);
  EXPECT_EQ(doc["follows"][0]["title"], "Harbour Talks");
  EXPECT_TRUE(doc["follows"][0]["lastCheck"].is_null()) << "the check did not end";
  for (const auto& e : std::filesystem::directory_iterator(dir / "data"))
    EXPECT_EQ(e.path().filename().string().find("damaged"), std::string::npos) << e.path();

  auto r = runProcess({kelvoraBinary(), "follow", "--check"}, env);
  // The exact list compared below also rules out a leftover .part file, since audioBelow drops
  // only .json files.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only the newest episode, once, whole.
  EXPECT_EQ(audioBelow(folder), std::vector<std::string>{folder + "/Making Quiet Harbour.mp3"});
  EXPECT_TRUE(decodesCleanly(folder + "/Making Quiet Harbour.mp3"));
  doc = follows(dir / "data");
  EXPECT_FALSE(doc["follows"][0]["lastCheck"]["error"].is_string()) << doc.dump();
}

// The timer's units as installed, checked by systemd itself.
TEST(FollowTimer, TheUnitsAreValidAndRunTheChecks) {
  TempDir dir;
  const std::string source = std::string(KELVORA_SOURCE_DIR) + "/packaging/systemd/";
  std::string service = *host::readText(source + "kelvora-follow.service.in");
  const std::string marker = "@KELVORA_BIN@";
  // Without the marker the replace below would get npos as its position and throw.
  ASSERT_NE(service.find(marker), std::string::npos);
  service.replace(service.find(marker), marker.size(), kelvoraBinary());
  // Saved without the .in ending, because systemd tells the type of a unit by its suffix. The
  // timer and the service share a name, which is how a timer finds its service by default.
  host::writeText(dir / "units/kelvora-follow.service", service);
  host::writeText(dir / "units/kelvora-follow.timer", *host::readText(source + "kelvora-follow.timer"));
  // The newline is part of the match, so no further argument may follow --check.
  EXPECT_NE(service.find("ExecStart=" + kelvoraBinary() + " follow --check\n"), std::string::npos);
  std::filesystem::create_directories(dir / "runtime");
  auto r = runProcess({testing::programOnPath("systemd-analyze"), "--user", "verify",
                       dir / "units/kelvora-follow.timer", dir / "units/kelvora-follow.service"},
                      {{"XDG_RUNTIME_DIR", dir / "runtime"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // A warning counts as a failure too, even when the status is 0.
  EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
}  // namespace kelvora
