#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/runner.h"
#include "engine_fixture.h"

namespace kelvora::engine::testing {
namespace {

const std::string kWatch = "https://www.youtube.com/watch?v=dQw4w9WgXcQ";

// The stand-in engine installed with a fresh record, and a fake of the video host that the
// stand-in fetches from (through KELVORA_HOST_MAP, since it is another process).
class Runner : public EngineFixture {
 protected:
  Runner() : hostEnv_("KELVORA_HOST_MAP", Json{{"www.youtube.com", media_.base()}}.dump()) {
    preinstall(standIn_, "2026.11.02", kT0);
    installer_ = makeInstaller();
    work_ = tmp_ / "work/item-1";
  }

  void serveAudio(size_t bytes, const std::string& type = "audio/mp4") {
    audio_ = fakes::randomBytes(bytes, 7);
    media_.serveBytes("/watch", audio_, type);
  }

  /// Serves a scripted engine failure: the stand-in prints the matching ERROR text.
  void scriptFailure(const std::string& word, int status = 200) {
    media_.get("/watch", [word, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_header("X-Fake-Engine-Error", word);
      res.set_content("no", "text/html");
    });
  }

  std::string run(const ProgressCallback& onProgress = {}, const host::CancelToken& signal = host::CancelToken::none()) {
    return runEngine(*installer_, kWatch, work_, AUDIO_FORMAT_SELECTOR, onProgress, signal);
  }

  fakes::FakeServer media_;
  ::kelvora::testing::ScopedEnv hostEnv_;
  std::unique_ptr<EngineInstaller> installer_;
  std::string work_;
  std::string audio_;
};

TEST_F(Runner, FetchesTheStreamIntoTheWorkDirectory) {
  serveAudio(3 * 1024 * 1024);
  std::mutex m;
  std::vector<std::pair<double, std::optional<std::string>>> reports;
  std::vector<std::string> lines;
  auto off = events_.subscribe([&](const std::string& name, const Json& payload) {
    std::lock_guard lock(m);
    if (name == "run-line") lines.push_back(payload["line"].get<std::string>());
  });

  const std::string file = run([&](double p, const std::optional<std::string>& speed) {
    std::lock_guard lock(m);
    reports.emplace_back(p, speed);
  });
  off();

  EXPECT_EQ(file, work_ + "/source.m4a");
  EXPECT_EQ(host::readFile(file), audio_);
  EXPECT_FALSE(host::exists(file + ".part"));

  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front().first, 0.0);
  EXPECT_EQ(reports.front().second, std::nullopt);  // "Unknown B/s" at the start
  bool sawSpeed = false;
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_LE(reports[i].first, 99.0);
    if (i > 0) {
      EXPECT_GE(reports[i].first, reports[i - 1].first);
    }
    if (reports[i].second) sawSpeed = true;
  }
  EXPECT_TRUE(sawSpeed);
  EXPECT_EQ(reports.back().first, 99.0);  // the engine's 100.0% is held at 99
  // The engine printed padded markers and the file line; every line reached the event stream.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "KELVORA   0.0%  Unknown B/s"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "KELVORAFILE " + file), lines.end());
}

TEST_F(Runner, WorkDirectoryWithPercentSignsIsTakenLiterally) {
  serveAudio(1000);
  work_ = tmp_ / "work/100% %(id)s";
  EXPECT_EQ(run(), work_ + "/source.m4a");
  EXPECT_TRUE(host::exists(work_ + "/source.m4a"));
  // Nothing went to a directory named after the video.
  EXPECT_FALSE(host::exists(tmp_ / "work/100% dQw4w9WgXcQ"));
}

TEST_F(Runner, StreamExtensionComesFromTheEngine) {
  serveAudio(1000, "audio/webm");
  EXPECT_EQ(run(), work_ + "/source.webm");
}

struct Scripted {
  std::string word;
  int status;
  std::string failureClass;
  std::string message;
};

class ScriptedFailure : public Runner, public ::testing::WithParamInterface<Scripted> {};

TEST_P(ScriptedFailure, IsClassified) {
  if (GetParam().word.empty()) {
    media_.alwaysFault("/watch", fakes::Fault::withStatus(GetParam().status, "blocked"));
  } else {
    scriptFailure(GetParam().word, GetParam().status);
  }
  try {
    run();
    FAIL() << "the run should fail";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.failureClass, GetParam().failureClass);
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ScriptedFailure,
    ::testing::Values(
        Scripted{"age", 200, "age_restricted", "This video is age-restricted."},
        Scripted{"bot", 200, "bot_block", std::string(BOT_CHECK_MESSAGE)},
        Scripted{"geo", 200, "region_blocked", "This recording is not available in your country."},
        Scripted{"unavailable", 200, "unavailable", "The source video is no longer available."},
        Scripted{"private", 200, "unavailable", "The source video is no longer available."},
        Scripted{"removed", 200, "unavailable", "The source video is no longer available."},
        Scripted{"403", 200, "download_refused", "YouTube refused the download."},
        Scripted{"429", 200, "rate_limited", "YouTube is rate limiting this connection."},
        Scripted{"timeout", 200, "network", "The connection dropped."},
        Scripted{"dns", 200, "network", "The connection dropped."},
        Scripted{"crash", 200, "unknown", "Download failed."},
        Scripted{"missing-file", 200, "missing_file", "yt-dlp finished without a file."},
        // A line that is not UTF-8 ends the host's reading of that stream: the file line is lost.
        Scripted{"non-utf8", 200, "missing_file", "yt-dlp finished without a file."},
        Scripted{"", 403, "download_refused", "YouTube refused the download."},
        Scripted{"", 429, "rate_limited", "YouTube is rate limiting this connection."},
        Scripted{"", 404, "unknown",
                 "Download failed: [generic] Unable to download webpage: HTTP Error 404: Not Found (caused by "
                 "<HTTPError 404: Not Found>)"}),
    [](const auto& info) {
      std::string n = info.param.word.empty() ? "status" + std::to_string(info.param.status) : info.param.word;
      for (auto& c : n)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return "w" + n;
    });

// The proxy reaches the engine through its environment: its password is in none of the
// arguments, which every user of the machine can read in the process list.
TEST_F(Runner, TheEngineIsGivenTheCookieBrowserAndProxy) {
  serveAudio(64 * 1024);
  const std::string log = tmp_ / "engine-args.log";
  const std::string proxyLog = tmp_ / "engine-proxy.log";
  ::kelvora::testing::ScopedEnv logEnv("KELVORA_FAKE_ENGINE_ARGS_LOG", log);
  ::kelvora::testing::ScopedEnv proxyLogEnv("KELVORA_FAKE_ENGINE_PROXY_LOG", proxyLog);
  // Set in this process: the engine's own proxy replaces it, and its exceptions do not apply.
  ::kelvora::testing::ScopedEnv noProxy("no_proxy", "127.0.0.1,localhost");
  const std::string proxy = "http://kelvora:s3cr%40t@127.0.0.1:3128";
  runEngine(*installer_, kWatch, work_, AUDIO_FORMAT_SELECTOR, {}, host::CancelToken::none(),
            NetworkOptions{std::string("chromium"), proxy});
  runEngine(*installer_, kWatch, work_ + "-2", AUDIO_FORMAT_SELECTOR, {}, host::CancelToken::none());
  std::ifstream in(log);
  std::vector<Json> runs;
  for (std::string line; std::getline(in, line);) runs.push_back(Json::parse(line));
  ASSERT_EQ(runs.size(), 2u);
  auto valueAfter = [](const Json& args, const std::string& option) -> std::optional<std::string> {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == option) return args[i + 1].get<std::string>();
    return std::nullopt;
  };
  EXPECT_EQ(valueAfter(runs[0], "--cookies-from-browser"), "chromium");
  EXPECT_FALSE(valueAfter(runs[0], "--proxy"));
  for (const auto& a : runs[0]) EXPECT_EQ(a.get<std::string>().find("s3cr"), std::string::npos) << a;
  EXPECT_EQ(runs[0][runs[0].size() - 2], "--");
  EXPECT_EQ(runs[0].back(), kWatch);
  EXPECT_FALSE(valueAfter(runs[1], "--cookies-from-browser"));
  EXPECT_FALSE(valueAfter(runs[1], "--proxy"));
  std::ifstream proxies(proxyLog);
  std::vector<Json> seen;
  for (std::string line; std::getline(proxies, line);) seen.push_back(Json::parse(line));
  EXPECT_EQ(seen, (std::vector<Json>{Json(proxy), Json()}));
}

// Only http(s) links reach the engine; anything else fails before a program starts.
TEST_F(Runner, ALinkThatIsNotAWebAddressStartsNothing) {
  const std::string log = tmp_ / "engine-args.log";
  ::kelvora::testing::ScopedEnv logEnv("KELVORA_FAKE_ENGINE_ARGS_LOG", log);
  for (const std::string& link : {"--exec=touch " + (tmp_ / "owned"), std::string("file:///etc/passwd")}) {
    try {
      runEngine(*installer_, link, work_);
      ADD_FAILURE() << link << " ran";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.failureClass, "unavailable") << link;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "owned"));
}

TEST_F(Runner, CancelWhileDownloadingIsCancelled) {
  serveAudio(2 * 1024 * 1024);
  media_.injectFaults("/watch", {fakes::Fault::stall(std::chrono::seconds(30))});
  host::CancelToken token;
  try {
    run([&](double, const std::optional<std::string>&) { token.cancel(); }, token);
    FAIL() << "the run should be cancelled";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.failureClass, "cancelled");
    EXPECT_STREQ(e.what(), "Cancelled");
  }
  EXPECT_EQ(cancels_.size(), 0u);
}

// The ids of this process's child processes.
std::vector<pid_t> childProcesses() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    pid_t pid = 0;
    while (in >> pid) out.push_back(pid);
  }
  return out;
}

// The cancel lands after the engine has finished with status 0 (and was reaped), while its
// last line is still being handled: the run is still cancelled, not a success.
TEST_F(Runner, CancelAfterTheEngineExitedCleanlyIsCancelled) {
  serveAudio(1000);
  host::CancelToken token;
  auto handler = events_.subscribe([&](const std::string& name, const Json& payload) {
    if (name != "run-line" || !payload["line"].get<std::string>().starts_with("KELVORAFILE ")) return;
    // The file line is the engine's last word; wait until no child process is left.
    while (!childProcesses().empty()) std::this_thread::yield();
    token.cancel();
  });
  try {
    run({}, token);
    FAIL() << "the run should be cancelled";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.failureClass, "cancelled");
  }
  handler();
}

TEST_F(Runner, CancelledBeforeStartRunsNothing) {
  serveAudio(1000);
  host::CancelToken token;
  token.cancel();
  try {
    run({}, token);
    FAIL() << "the run should be cancelled";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.failureClass, "cancelled");
  }
  EXPECT_EQ(media_.count("/watch"), 0u);
}

TEST_F(Runner, EngineThatCannotBeInstalledFailsUnclassified) {
  host::removePath(paths().ytdlp);
  releases_.server().alwaysFault(fakes::ReleaseHost::latestPath(), fakes::Fault::withStatus(500));
  auto fresh = makeInstaller();
  try {
    runEngine(*fresh, kWatch, work_);
    FAIL() << "the engine should be missing";
  } catch (const DownloadError&) {
    FAIL() << "an install failure carries no class";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "HTTP 404 for github.com");
  }
}

}  // namespace
}  // namespace kelvora::engine::testing
