// The engine's script runtime: QuickJS-ng's qjs fetched from its release list on the release
// host fake (the stand-in qjs), runtimes on PATH taken only at versions the engine supports, the
// bundled one first, the daily check, and what the engine is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/runner.h"
#include "engine/runtime.h"
#include "engine_fixture.h"
#include "foundation/scheduler.h"

namespace kelvora::engine::testing {
namespace {

namespace fs = std::filesystem;

// A program on PATH that answers `--version` with `answer` (a shell script, as node and deno
// are found by the engine).
std::string fakeRuntime(::kelvora::testing::TempDir& tmp, const std::string& path, const std::string& answer) {
  std::string file = tmp.write(path, "#!/bin/sh\n[ \"$1\" = --version ] && printf '%s\\n' '" + answer + "'\n");
  fs::permissions(file, fs::perms::owner_all);
  return file;
}

class Runtime : public EngineFixture {
 protected:
  // No runtime of this machine takes part unless a test puts one on PATH.
  Runtime() {
    fs::create_directories(tmp_ / "empty-path");
    onPath(tmp_ / "empty-path");
  }
  void onPath(const std::string& dirs) {
    path_.reset();  // the old value comes back first, so the last one restores the original
    path_ = std::make_unique<::kelvora::testing::ScopedEnv>("PATH", dirs);
  }
  std::unique_ptr<::kelvora::testing::ScopedEnv> path_;
};

struct DigestCase {
  const char* name;
  fakes::ReleaseHost::Digest digest;
  const char* error;  ///< none: installed; a prefix when it ends in "*"
};

class RuntimeDigest : public Runtime, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(RuntimeDigest, TheDownloadMustMatchTheListedDigest) {
  releases_.publishRuntime(kRuntimeTag, runtime_, GetParam().digest);
  auto installer = makeInstaller();
  // The engine is installed whatever becomes of its runtime.
  EXPECT_EQ(installer->ensureEngine(), paths().ytdlp);
  EngineState s = installer->engineState();
  EXPECT_EQ(s.ytdlp, paths().ytdlp);
  EXPECT_FALSE(s.installing);
  EXPECT_FALSE(s.error);
  EXPECT_FALSE(host::exists(paths().runtime + ".new"));
  if (!GetParam().error) {
    EXPECT_EQ(host::readFile(paths().runtime), runtime_);
    EXPECT_EQ(*host::readText(paths().runtimeRecord),
              R"({"version":"v0.10.1","checkedAt":)" + std::to_string(kT0) + "}");
    EXPECT_EQ(s.runtime, (ScriptRuntime{"quickjs-ng", paths().runtime, "0.10.1"}));
    EXPECT_FALSE(s.runtimeError);
    EXPECT_EQ(runtimeDownloads(), 1u);
    return;
  }
  // Refused: nothing installed, no record, and the state says why.
  EXPECT_FALSE(host::exists(paths().runtime));
  EXPECT_FALSE(host::exists(paths().runtimeRecord));
  EXPECT_FALSE(s.runtime);
  ASSERT_TRUE(s.runtimeError);
  const std::string want = GetParam().error;
  if (want.back() == '*') {
    EXPECT_EQ(s.runtimeError->substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << *s.runtimeError;
  } else {
    EXPECT_EQ(*s.runtimeError, want);
  }
  if (GetParam().digest == fakes::ReleaseHost::Digest::None) {
    EXPECT_EQ(runtimeDownloads(), 0u) << "nothing fetched";
  }

  // A forced ensure (the drawer's "Update engine") tries again, and a good release installs.
  releases_.publishRuntime(kRuntimeTag, runtime_, fakes::ReleaseHost::Digest::Right);
  installer->ensureEngine(true);
  EXPECT_EQ(host::readFile(paths().runtime), runtime_);
  EXPECT_EQ(installer->engineState().runtime, (ScriptRuntime{"quickjs-ng", paths().runtime, "0.10.1"}));
  EXPECT_FALSE(installer->engineState().runtimeError);
}

INSTANTIATE_TEST_SUITE_P(Digests, RuntimeDigest,
                         ::testing::Values(DigestCase{"Match", fakes::ReleaseHost::Digest::Right, nullptr},
                                           DigestCase{"Mismatch", fakes::ReleaseHost::Digest::Wrong,
                                                      "checksum mismatch*"},
                                           DigestCase{"NoDigest", fakes::ReleaseHost::Digest::None,
                                                      "No checksum for qjs-linux-x86_64 in QuickJS-ng v0.10.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runtime, OneProgressCoversTheEngineAndTheRuntime) {
  auto installer = makeInstaller();
  installer->ensureEngine();
  const uint64_t both = standIn_.size() + runtime_.size();
  bool sawRuntimeBytes = false;
  uint64_t last = 0;
  for (const auto& s : states()) {
    if (!s.installing || s.received == 0) continue;  // the first state comes before the lists
    EXPECT_EQ(s.total, both) << "the total is known from the release lists at once";
    EXPECT_GE(s.received, last) << "received only grows";
    last = s.received;
    if (s.received > standIn_.size()) sawRuntimeBytes = true;
  }
  EXPECT_TRUE(sawRuntimeBytes);
  EXPECT_EQ(installer->engineState().progress, 100);
}

TEST_F(Runtime, MissingReleaseListIsSaidAndTheEngineStillRuns) {
  releases_.server().alwaysFault(fakes::ReleaseHost::runtimeLatestPath(), fakes::Fault::withStatus(404));
  auto installer = makeInstaller();
  EXPECT_EQ(installer->ensureEngine(), paths().ytdlp);
  EngineState s = installer->engineState();
  EXPECT_EQ(s.ytdlp, paths().ytdlp);
  EXPECT_FALSE(s.runtime);
  EXPECT_EQ(s.runtimeError, "HTTP 404 for api.github.com");
  Json j = s;
  EXPECT_TRUE(j["runtime"].is_null());
  EXPECT_EQ(j["runtimeError"], "HTTP 404 for api.github.com");
}

struct PathCase {
  const char* name;
  const char* program;
  const char* answer;
  bool used;  ///< else the installed qjs
};

class RuntimeOnPath : public Runtime, public ::testing::WithParamInterface<PathCase> {};

TEST_P(RuntimeOnPath, IsUsedOnlyAtASupportedVersion) {
  preinstall(standIn_, "2026.11.02", kT0);
  const std::string program = fakeRuntime(tmp_, std::string("bin/") + GetParam().program, GetParam().answer);
  onPath(tmp_ / "empty-path" + ":" + tmp_ / "bin");
  auto installer = makeInstaller();
  installer->ensureEngine();
  EngineState s = installer->engineState();
  ASSERT_TRUE(s.runtime);
  if (GetParam().used) {
    EXPECT_EQ(s.runtime->path, program);
    EXPECT_EQ(s.runtime->kind, GetParam().program);
  } else {
    EXPECT_EQ(*s.runtime, (ScriptRuntime{"quickjs-ng", paths().runtime, "0.10.1"}));
  }
  // A fresh record: nothing was asked of the release host for either.
  EXPECT_TRUE(releases_.server().requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, RuntimeOnPath,
                         ::testing::Values(PathCase{"Node18PassedOver", "node", "v18.19.0", false},
                                           PathCase{"Node22Used", "node", "v22.11.0", true},
                                           PathCase{"Deno1PassedOver", "deno", "deno 1.46.3 (stable, release)", false},
                                           PathCase{"Deno2Used", "deno", "deno 2.0.0 (stable, release)", true},
                                           PathCase{"NodeThatSaysNothing", "node", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runtime, TheBundledQjsComesFirstAndNothingIsFetched) {
  resources_ = tmp_ / "resources";
  const std::string bundled = tmp_.write("resources/qjs", runtime_);
  fs::permissions(bundled, fs::perms::owner_all);
  fakeRuntime(tmp_, "bin/node", "v22.11.0");
  onPath(tmp_ / "bin");
  auto installer = makeInstaller();
  installer->ensureEngine();
  EXPECT_EQ(installer->engineState().runtime, (ScriptRuntime{"quickjs-ng", bundled, "0.10.1"}));
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::runtimeLatestPath()), 0u);
  EXPECT_FALSE(host::exists(paths().runtime));
  EXPECT_FALSE(host::exists(paths().runtimeRecord));
}

TEST_F(Runtime, TheDailyCheckKeepsBothCurrent) {
  foundation::ManualScheduler clock;
  auto installer = makeInstaller(&clock);
  installer->ensureEngine();
  ASSERT_EQ(readRecord(paths().runtimeRecord).version, kRuntimeTag);
  const size_t queries = releases_.server().count(fakes::ReleaseHost::runtimeLatestPath());
  ASSERT_EQ(queries, 1u);

  // Bytes after the end of the program keep it runnable and make it a different file.
  const std::string newer = runtime_ + "\nrelease v0.10.2\n";
  releases_.publishRuntime("v0.10.2", newer);
  now_ += 23 * kHour;
  clock.advance(std::chrono::hours(23));
  installer->waitForDailyCheck();
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::runtimeLatestPath()), queries) << "not yet a day";

  now_ += kHour;
  clock.advance(std::chrono::hours(1));
  installer->waitForDailyCheck();
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::runtimeLatestPath()), queries + 1);
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 2u) << "the engine is checked too";
  EXPECT_EQ(host::readFile(paths().runtime), newer);
  EXPECT_EQ(readRecord(paths().runtimeRecord).version, "v0.10.2");
  EXPECT_EQ(readRecord(paths().runtimeRecord).checkedAt, kT0 + 24 * kHour);
  EXPECT_EQ(readRecord(paths().record).checkedAt, kT0 + 24 * kHour);
  EXPECT_FALSE(installer->engineState().installing);
  EXPECT_EQ(installer->engineState().runtime->path, paths().runtime);
  // And again the next day.
  now_ += 24 * kHour;
  clock.advance(std::chrono::hours(24));
  installer->waitForDailyCheck();
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::runtimeLatestPath()), queries + 2);
}

TEST_F(Runtime, AStaleRecordOfTheLatestReleaseIsOnlyRefreshed) {
  preinstall(standIn_, "2026.11.02", kT0 - 25 * kHour);
  auto installer = makeInstaller();
  installer->ensureEngine();
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::runtimeLatestPath()), 1u);
  EXPECT_EQ(runtimeDownloads(), 0u);
  EXPECT_EQ(readRecord(paths().runtimeRecord).checkedAt, kT0);
  for (const auto& s : states()) EXPECT_FALSE(s.installing);
}

TEST_F(Runtime, TheEngineIsGivenTheInstalledRuntime) {
  fakes::FakeServer media;
  media.serveBytes("/watch", fakes::randomBytes(4096, 3), "audio/mp4");
  ::kelvora::testing::ScopedEnv hostEnv("KELVORA_HOST_MAP", Json{{"www.youtube.com", media.base()}}.dump());
  const std::string log = tmp_ / "engine-args.log";
  ::kelvora::testing::ScopedEnv logEnv("KELVORA_FAKE_ENGINE_ARGS_LOG", log);
  auto installer = makeInstaller();
  runEngine(*installer, "https://www.youtube.com/watch?v=dQw4w9WgXcQ", tmp_ / "work/item", AUDIO_FORMAT_SELECTOR);
  // The log's last run is the fetch (the first ones are the installer's smoke tests).
  std::ifstream in(log);
  Json args;
  for (std::string line; std::getline(in, line);) args = Json::parse(line);
  ASSERT_TRUE(args.is_array());
  ASSERT_FALSE(args.empty());
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--") << "the engine's options end before the link";
  EXPECT_EQ(args.back(), "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  auto at = std::find(args.begin(), args.end(), Json("--js-runtimes"));
  ASSERT_NE(at, args.end()) << args.dump();
  EXPECT_EQ(*(at + 1), "quickjs:" + paths().runtime);
  EXPECT_EQ(std::count(args.begin(), args.end(), Json("--no-js-runtimes")), 1);
}

}  // namespace
}  // namespace kelvora::engine::testing
