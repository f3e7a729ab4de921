// kelvora get with several links, a file of links and JSON lines, on the demo services.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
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
using testing::filesBelow;
using testing::kelvoraBinary;
using testing::runProcess;
using testing::TempDir;

// Runs kelvora get on several inputs at once, from the command line, a list file or standard
// input, and checks the files, messages and exit status that come out. The fixture prepares the
// engine and gives its commands one data folder, so a later call in the same test finds the
// earlier downloads already here. For --json the output is parsed line by line and then filtered
// by event name, which keeps the printed order. The interrupt test forks its own process, because
// it has to send a signal while the download runs.
const std::string kBadLink = "https://example.org/not-music";
// The apostrophe is the typographic one, U+2019. The same text is expected on stderr, in the plain
// output and in the JSON error field.
const std::string kUnsupported = "That link isn\u2019t supported";

struct GetManyTest : ::testing::Test {
  DemoServices services;
  TempDir dir;
  std::map<std::string, std::string> env() {
    return {{"KELVORA_DATA_DIR", dir / "data"}, {"KELVORA_HOST_MAP", services.hostMap}};
  }
  void SetUp() override {
    // The commands reach the demo services through this map, so an empty one ends the test before
    // anything is run.
    ASSERT_FALSE(services.hostMap.empty());
    auto r = runProcess({kelvoraBinary(), "call", "engine_ensure", "{}"}, env());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // The arguments go after the binary and "get". The input is passed on as standard input, and
  // only the calls that read a list from "-" give one.
  testing::ProcessResult get(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    args.insert(args.begin(), {kelvoraBinary(), "get"});
    return runProcess(args, env(), input);
  }
  std::string trackFile(const std::string& music) {
    return music + "/Night Drive Track 3/01 Northern Lights - Night Drive Track 3.mp3";
  }
  // Listed in sorted order, as the comparisons need. The names end in .mp3 even when another
  // format is asked for, because episodes keep the format they are published in.
  std::vector<std::string> podcastFiles(const std::string& music) {
    return {music + "/Harbour Talks/Making Quiet Harbour.mp3", music + "/Harbour Talks/Touring the Coast.mp3"};
  }
};

TEST_F(GetManyTest, EachLinkIsItsOwnDownloadAndOneThatFailsDoesNotStopTheOthers) {
  const std::string music = dir / "Music";
  auto r = get({services.links["track"], kBadLink, services.links["podcast"], "--to", music});
  // One link that fails is enough for status 1, although the other two bring all their files.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto expected = podcastFiles(music);
  expected.insert(expected.begin(), trackFile(music));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(filesBelow(music), expected);
  for (const auto& f : filesBelow(music)) EXPECT_TRUE(decodesCleanly(f)) << f;
  EXPECT_EQ(r.err, kUnsupported + "\n");
  EXPECT_NE(r.out.find("Not downloaded: " + kBadLink + " \u2014 " + kUnsupported + "\n"), std::string::npos) << r.out;
  // The two counts measure different things: 3 is the files (one song and two episodes), while "1
  // of 3" is the inputs given on the command line.
  EXPECT_NE(r.out.find("3 done or already here, 0 failed, 0 unfinished, 1 of 3 links or searches not downloaded\n"),
            std::string::npos)
      << r.out;

  // All of them fine: success, each already here.
  r = get({services.links["podcast"], services.links["track"], "--to", music});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Harbour Talks: 0 queued, 2 already here"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Night Drive Track 3: 0 queued, 1 already here"), std::string::npos) << r.out;
  // Two episodes and one song make 3. The newline right after "0 unfinished" shows that the part
  // about inputs not downloaded is left out when there are none.
  EXPECT_NE(r.out.find("3 done or already here, 0 failed, 0 unfinished\n"), std::string::npos) << r.out;

  // Words that are not all links stay one search, as they always were: the song found above.
  r = get({"Night", "Drive", "Track", "3", "--to", music});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Resolving Night Drive Track 3\n"), std::string::npos) << r.out;
  // The second search starts just past the first match, so npos means there is only one such line
  // and the four words were not looked up one by one.
  EXPECT_EQ(r.out.find("Resolving", r.out.find("Resolving") + 1), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Night Drive Track 3: 0 queued, 1 already here"), std::string::npos) << r.out;
}

TEST_F(GetManyTest, AFileOfLinksSkipsBlankAndCommentLinesAndGoesPastAFailingLine) {
  const std::string music = dir / "Music";
  const std::string list = dir / "links.txt";
  // Three inputs remain from this list: the album, the bad link and the podcast. The spaces around
  // the album link and the carriage return after the bad one must be trimmed, and the line holding
  // only a tab counts as blank.
  host::writeText(list, "# my list\n\n  " + services.links["album"] + "  \n# " + services.links["track"] + "\n" +
                            kBadLink + "\r\n\t\n" + services.links["podcast"] + "\n");
  auto r = get({"-i", list, "--to", music, "--format", "flac"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto files = filesBelow(music);
  ASSERT_EQ(files.size(), 10u) << r.out;  // the album's 8 and the podcast's 2; the commented song not
  // Only the album's 8 songs are converted; the two episodes stay MP3 files.
  EXPECT_EQ(std::count_if(files.begin(), files.end(), [](const std::string& f) { return f.ends_with(".flac"); }), 8);
  for (const auto& f : podcastFiles(music)) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_FALSE(std::filesystem::exists(trackFile(music)));
  EXPECT_EQ(r.err, kUnsupported + "\n");
  EXPECT_NE(r.out.find("1 of 3 links or searches not downloaded"), std::string::npos) << r.out;

  // "-" reads the list from standard input, after the links of the command line.
  r = get({services.links["podcast"], "--input", "-", "--to", music}, "\n" + services.links["track"] + "\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Compares positions in the output, so the link of the command line must be resolved first. If
  // its line were missing, npos would be the larger value and the check would fail.
  EXPECT_LT(r.out.find("Resolving " + services.links["podcast"]), r.out.find("Resolving " + services.links["track"]));
  EXPECT_TRUE(std::filesystem::exists(trackFile(music)));

  // A list that can't be read is a usage mistake with status 2, unlike a link that fails, which
  // gives 1.
  r = get({"-i", dir / "missing.txt"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kelvora get: cannot read " + (dir / "missing.txt") + "\n");
  EXPECT_EQ(get({"-i"}).status, 2);
  // A list of nothing but comments and blank lines is refused as well, and the message names the
  // source as it was given, here "-".
  r = get({"-i", "-"}, "# nothing yet\n\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "kelvora get: no links or searches in -\n");
}

// A line that is not JSON parses to a discarded value, which is no object, so the check fails and
// shows the line. It is an EXPECT because gtest's ASSERT macros can't be used in a function that
// returns a value.
std::vector<Json> jsonLines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(j.is_object() && j.contains("event") && j["event"].is_string()) << line;
    lines.push_back(j);
  }
  return lines;
}

// Keeps the order of printing, so the first "resolved" event belongs to the first input that
// resolved.
std::vector<Json> eventsOf(const std::vector<Json>& lines, const std::string& event) {
  std::vector<Json> out;
  for (const auto& j : lines)
    if (j.value("event", "") == event) out.push_back(j);
  return out;
}

TEST_F(GetManyTest, JsonPrintsOnlyOneObjectPerLineForEachEvent) {
  const std::string music = dir / "Music";
  // Two kinds of failure are mixed in: the bad link does not resolve at all, while the weak one
  // resolves but its song finds no recording.
  auto r = get(
      {"--json", services.links["track"], kBadLink, services.links["weak"], services.links["podcast"], "--to", music});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // No escape character may appear, since colours or cursor movements would break the JSON for a
  // program reading it.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(r.err, kUnsupported + "\n");
  // getline also accepts a last line without its newline, so the ending is checked on the raw
  // text.
  ASSERT_EQ(r.out.back(), '\n');
  auto lines = jsonLines(r.out);
  ASSERT_FALSE(lines.empty());

  auto resolved = eventsOf(lines, "resolved");
  // Four inputs less the bad link. The weak link takes index 1, which puts the podcast at index 2.
  ASSERT_EQ(resolved.size(), 3u) << r.out;
  EXPECT_EQ(resolved[0]["input"], services.links["track"]);
  EXPECT_EQ(resolved[0]["kind"], "track");
  EXPECT_EQ(resolved[0]["tracks"], 1);
  EXPECT_EQ(resolved[0]["queued"], 1);
  EXPECT_EQ(resolved[0]["alreadyHere"], 0);
  EXPECT_EQ(resolved[0]["folder"], music + "/Night Drive Track 3");
  EXPECT_EQ(resolved[2]["kind"], "podcast");
  EXPECT_EQ(resolved[2]["title"], "Harbour Talks");
  // Whole objects are compared, so a field too many fails as well as a wrong one.
  EXPECT_EQ(eventsOf(lines, "unresolved"),
            std::vector<Json>{Json({{"event", "unresolved"}, {"input", kBadLink}, {"error", kUnsupported}})});

  // Every item once, with its file or its error.
  std::map<std::string, Json> items;
  for (const auto& item : eventsOf(lines, "item")) {
    // emplace reports false when the title is already in the map, which catches an item printed
    // twice.
    EXPECT_TRUE(items.emplace(item["title"].get<std::string>(), item).second) << item.dump();
  }
  // One song, one weak song and two episodes.
  ASSERT_EQ(items.size(), 4u) << r.out;
  for (const auto& [title, item] : items) {
    if (title == "Faded Signal Track 1") {
      EXPECT_EQ(item["state"], "failed");
      EXPECT_EQ(item["error"], "No matching recording was found.");
      // A failed item carries an error in place of a path.
      EXPECT_FALSE(item.contains("path"));
      continue;
    }
    EXPECT_EQ(item["state"], "done") << title;
    ASSERT_TRUE(item["path"].is_string()) << item.dump();
    EXPECT_TRUE(decodesCleanly(item["path"].get<std::string>())) << item.dump();
  }
  EXPECT_EQ(items["Night Drive Track 3"]["path"], trackFile(music));
  EXPECT_EQ(items["Night Drive Track 3"]["artist"], "Northern Lights");

  // Progress counts up to the whole, with no negative time left.
  auto progress = eventsOf(lines, "progress");
  ASSERT_FALSE(progress.empty());
  int last = 0;
  for (const auto& p : progress) {
    // The count may stand still from one event to the next but never fall.
    EXPECT_GE(p["finished"].get<int>(), last) << p.dump();
    last = p["finished"].get<int>();
    // The total is the full 4 from the first progress event on, and the weak song is part of it.
    EXPECT_EQ(p["total"], 4);
    // Null stands for no estimate.
    EXPECT_TRUE(p["secondsLeft"].is_null() || p["secondsLeft"].get<double>() >= 0) << p.dump();
  }
  // A failed item counts as finished too: 3 done and 1 failed make 4.
  EXPECT_EQ(progress.back()["finished"], 4);

  // Items and inputs are counted apart. The items are 3 done and 1 failed; of the 4 inputs only
  // the bad link failed, since the weak one did resolve. The status field repeats the exit status
  // checked above.
  EXPECT_EQ(lines.back(), Json({{"event", "summary"},
                                {"done", 3},
                                {"skipped", 0},
                                {"failed", 1},
                                {"unfinished", 0},
                                {"inputs", 4},
                                {"inputsFailed", 1},
                                {"stopped", false},
                                {"status", 1}}));

  // Already here: nothing queued, the item with its file, success.
  r = get({services.links["track"], "--to", music, "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  lines = jsonLines(r.out);
  resolved = eventsOf(lines, "resolved");
  ASSERT_EQ(resolved.size(), 1u) << r.out;
  EXPECT_EQ(resolved[0]["queued"], 0);
  EXPECT_EQ(resolved[0]["alreadyHere"], 1);
  auto again = eventsOf(lines, "item");
  // The item is reported although nothing was queued, so a reader still learns where the file is.
  ASSERT_EQ(again.size(), 1u) << r.out;
  EXPECT_EQ(again[0]["path"], trackFile(music));
  EXPECT_EQ(lines.back()["event"], "summary");
  EXPECT_EQ(lines.back()["failed"], 0);
  EXPECT_EQ(lines.back()["status"], 0);
}

TEST_F(GetManyTest, JsonEndsWithASummaryWhenInterrupted) {
  // The slow demo song takes about a minute to arrive; Ctrl-C comes once it is queued.
  const std::string out = dir / "out.jsonl";
  // Made before the child starts, so polling never races with its creation.
  host::writeText(out, "");
  pid_t pid = ::fork();
  if (pid == 0) {
    int file = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(file, 1);
    ::dup2(devnull, 2);
    for (auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
    std::string bin = kelvoraBinary(), to = dir / "Music";
    ::execl(bin.c_str(), bin.c_str(), "get", "--json", services.links["slow"].c_str(), "--to", to.c_str(), nullptr);
    ::_exit(127);
  }
  // The quotes are part of the search, so it matches the JSON string and not the word inside some
  // other text.
  auto queued = [&] { return host::readText(out).value_or("").find("\"progress\"") != std::string::npos; };
  // Waits at most 600 times 50 ms, which is 30 seconds, and then the signal is sent either way.
  for (int i = 0; i < 600 && !queued(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tells a wait that ran out from an interrupt that came in time.
  ASSERT_TRUE(queued());
  // True only if the command ended by itself after the signal. Had SIGINT killed it, there would
  // be no exit status to read and no summary.
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus 2, the number of SIGINT, as shells report it.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // Parsing every line also shows that the interrupt left no half-written one.
  auto lines = jsonLines(host::readText(out).value_or(""));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "summary");
  EXPECT_EQ(lines.back()["stopped"], true);
  EXPECT_EQ(lines.back()["status"], 130);
  // The song that was cut off counts as unfinished.
  EXPECT_EQ(lines.back()["unfinished"], 1);
}

}  // namespace
}  // namespace kelvora
