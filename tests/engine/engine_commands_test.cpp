// The engine commands through the real command-line binary, against in-process fakes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "engine_fixture.h"

namespace kelvora::engine::testing {
namespace {

struct CallResult {
  int status = -1;
  std::string out;
  std::vector<Json> events;  ///< the event lines of standard error
  std::string errorText;     ///< the other lines of standard error
};

class Commands : public EngineFixture {
 protected:
  Commands() {
    media_.serveBytes("/watch", fakes::randomBytes(512 * 1024, 3), "audio/webm");
    Json map = Json::object();
    for (auto& [host, base] : releases_.hostMap()) map[host] = base;
    map["www.youtube.com"] = media_.base();
    hostMap_ = map.dump();
  }

  CallResult call(const std::string& name, const Json& args) {
    if (!host::exists(kelvoraBinary())) throw std::runtime_error("build the kelvora binary first");
    const std::string out = tmp_ / "call.out";
    const std::string err = tmp_ / "call.err";
    const std::string command = "env KELVORA_DATA_DIR='" + tmp_.path() + "' KELVORA_HOST_MAP='" + hostMap_ + "' '" +
                                kelvoraBinary() + "' call " + name + " '" + args.dump() + "' >'" + out + "' 2>'" +
                                err + "'";
    int raw = std::system(command.c_str());
    CallResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ::kelvora::testing::TempDir::read(out);
    std::istringstream lines(::kelvora::testing::TempDir::read(err));
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("event")) {
        r.events.push_back(j);
      } else {
        r.errorText += line;
      }
    }
    return r;
  }

  static std::vector<Json> named(const CallResult& r, const std::string& event) {
    std::vector<Json> out;
    for (const auto& e : r.events)
      if (e["event"] == event) out.push_back(e["payload"]);
    return out;
  }

  fakes::FakeServer media_;
  std::string hostMap_;
};

TEST_F(Commands, EnsureInstallsThenRunFetches) {
  CallResult ensure = call("engine_ensure", Json::object());
  ASSERT_EQ(ensure.status, 0) << ensure.errorText;
  Json state = Json::parse(ensure.out);
  EXPECT_EQ(state["ytdlp"], paths().ytdlp);
  EXPECT_EQ(state["version"], "2026.11.02");
  EXPECT_EQ(state["progress"], 100);
  EXPECT_EQ(host::readFile(paths().ytdlp), standIn_);
  auto engineEvents = named(ensure, "engine");
  ASSERT_GE(engineEvents.size(), 2u);
  EXPECT_EQ(engineEvents.front()["installing"], true);
  EXPECT_EQ(engineEvents.back(), state);  // each event carries the whole record
  EXPECT_FALSE(named(ensure, "download-progress").empty());
  // The smoke test's output went out as run lines.
  bool sawVersion = false;
  for (const auto& l : named(ensure, "run-line")) sawVersion |= l["line"] == "2026.10.21";
  EXPECT_TRUE(sawVersion);

  // A new run of the program starts with an empty state.
  CallResult fresh = call("engine_state", Json::object());
  ASSERT_EQ(fresh.status, 0);
  EXPECT_TRUE(Json::parse(fresh.out)["ytdlp"].is_null());

  const std::string dir = tmp_ / "work/item";
  CallResult run = call("engine_run", Json{{"url", "https://www.youtube.com/watch?v=abc"}, {"dir", dir}});
  ASSERT_EQ(run.status, 0) << run.errorText;
  EXPECT_EQ(Json::parse(run.out)["path"], dir + "/source.webm");
  EXPECT_EQ(host::readFile(dir + "/source.webm").size(), 512u * 1024u);
  bool sawProgress = false;
  for (const auto& l : named(run, "run-line")) sawProgress |= l["line"].get<std::string>().rfind("KELVORA ", 0) == 0;
  EXPECT_TRUE(sawProgress);
  // The record was fresh: the second program made no release query.
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 1u);
}

// A link that looks like an option is refused before anything runs.
TEST_F(Commands, RunTakesOnlyWebAddresses) {
  const std::string marker = tmp_ / "owned";
  CallResult run = call("engine_run", Json{{"url", "--exec=touch " + marker}, {"dir", tmp_ / "work/item"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errorText, "invalid args `url` for command `engine_run`: takes an http:// or https:// address");
  EXPECT_TRUE(named(run, "run-line").empty());
  EXPECT_FALSE(host::exists(marker));
}

TEST_F(Commands, FailuresReachTheCaller) {
  releases_.setSums("2026.11.02", "0000  yt-dlp\n");
  CallResult ensure = call("engine_ensure", Json{{"force", true}});
  EXPECT_EQ(ensure.status, 1);
  EXPECT_EQ(ensure.errorText, "No checksum for yt-dlp_linux in yt-dlp 2026.11.02");
  EXPECT_EQ(named(ensure, "engine").back()["error"], "No checksum for yt-dlp_linux in yt-dlp 2026.11.02");

  releases_.publish("2026.11.02", standIn_);
  media_.get("/blocked", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Fake-Engine-Error", "geo");
    res.set_content("", "text/html");
  });
  CallResult run = call("engine_run", Json{{"url", "https://www.youtube.com/blocked?v=x"}, {"dir", tmp_ / "w"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.errorText, "This recording is not available in your country.");
}

}  // namespace
}  // namespace kelvora::engine::testing
