#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.h"

namespace kelvora::engine::testing {
namespace {

class Installer : public EngineFixture {};

TEST_F(Installer, FirstStartInstallsTheLatestReleaseWithProgress) {
  auto installer = makeInstaller();
  const std::string path = installer->ensureEngine();

  EXPECT_EQ(path, paths().ytdlp);
  EXPECT_EQ(host::readFile(path), standIn_);
  EXPECT_FALSE(host::exists(path + ".new"));
  EXPECT_EQ(*host::readText(paths().record), R"({"version":"2026.11.02","checkedAt":)" + std::to_string(kT0) + "}");

  auto seen = states();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_TRUE(seen.front().installing);
  EXPECT_EQ(seen.front().progress, 0);
  EXPECT_FALSE(seen.front().ytdlp);
  bool sawBytes = false;
  for (const auto& s : seen) {
    if (s.installing && s.received > 0) {
      sawBytes = true;
      EXPECT_EQ(s.total, standIn_.size() + runtime_.size());  // one progress with the script runtime
      EXPECT_EQ(s.progress, static_cast<int>(std::lround(s.received * 100.0 / s.total)));
    }
  }
  EXPECT_TRUE(sawBytes);
  EngineState last = installer->engineState();
  EXPECT_EQ(last, seen.back());
  EXPECT_EQ(last.ytdlp, path);
  EXPECT_EQ(last.version, "2026.11.02");
  EXPECT_FALSE(last.installing);
  EXPECT_EQ(last.progress, 100);
  EXPECT_FALSE(last.error);
  // The release query asked for the API's JSON.
  auto q = releases_.server().requestsTo(fakes::ReleaseHost::latestPath());
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].header("accept"), "application/vnd.github+json");
}

TEST_F(Installer, FreshRecordMakesNoRequest) {
  preinstall(standIn_, "2026.09.01", kT0 - 23 * kHour);
  auto installer = makeInstaller();
  EXPECT_EQ(installer->ensureEngine(), paths().ytdlp);
  EXPECT_TRUE(releases_.server().requests().empty());
  EXPECT_EQ(installer->engineState().version, "2026.09.01");
  EXPECT_EQ(installer->engineState().ytdlp, paths().ytdlp);
  EXPECT_FALSE(installer->engineState().installing);
}

TEST_F(Installer, StaleRecordWithLatestVersionIsOnlyRefreshed) {
  preinstall(standIn_, "2026.11.02", kT0 - 25 * kHour);
  auto installer = makeInstaller();
  installer->ensureEngine();
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 1u);
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::sumsPath("2026.11.02")), 0u);
  EngineRecord r = readRecord(paths().record);
  EXPECT_EQ(r.version, "2026.11.02");
  EXPECT_EQ(r.checkedAt, kT0);
  for (const auto& s : states()) EXPECT_FALSE(s.installing);
}

TEST_F(Installer, RecheckFallsDueAtExactly24Hours) {
  preinstall(standIn_, "2026.11.02", kT0 - 24 * kHour);
  makeInstaller()->ensureEngine();
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 1u);
}

TEST_F(Installer, ForcedEnsureQueriesButDownloadsNothingWhenCurrent) {
  preinstall(standIn_, "2026.11.02", kT0 - kHour);
  auto installer = makeInstaller();
  installer->ensureEngine();
  EXPECT_TRUE(releases_.server().requests().empty());
  now_ += 5000;
  installer->ensureEngine(true);
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 1u);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(readRecord(paths().record).checkedAt, kT0 + 5000);
}

TEST_F(Installer, NewerReleaseReplacesTheEngine) {
  preinstall(standIn_, "2026.09.01", kT0 - 30 * kHour);
  // Bytes after the end of the program keep it runnable and make it a different file.
  const std::string newer = standIn_ + "\nrelease 2026.12.01\n";
  releases_.publish("2026.12.01", newer);
  auto installer = makeInstaller();
  EXPECT_EQ(installer->ensureEngine(), paths().ytdlp);
  EXPECT_EQ(host::readFile(paths().ytdlp), newer);
  EXPECT_EQ(readRecord(paths().record).version, "2026.12.01");
  auto seen = states();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().installing);  // the set-up screen shows the update too
  EXPECT_EQ(seen.back().progress, 100);
  EXPECT_FALSE(seen.back().installing);
  EXPECT_EQ(seen.back().version, "2026.12.01");
}

struct FailedUpdate {
  const char* name;
  std::function<void(fakes::ReleaseHost&, const std::string& standIn)> arrange;
  std::string message;  ///< expected error, or a prefix of it when it ends in "*"
};

class FailedUpdateTable : public EngineFixture, public ::testing::WithParamInterface<FailedUpdate> {};

TEST_P(FailedUpdateTable, KeepsTheInstalledEngine) {
  const std::string old = standIn_ + "\nold\n";
  preinstall(old, "2026.09.01", kT0 - 30 * kHour);
  GetParam().arrange(releases_, standIn_);
  auto installer = makeInstaller();
  EXPECT_EQ(installer->ensureEngine(), paths().ytdlp);
  EXPECT_EQ(host::readFile(paths().ytdlp), old);
  EXPECT_EQ(readRecord(paths().record).version, "2026.09.01");
  EngineState s = installer->engineState();
  EXPECT_FALSE(s.installing);
  ASSERT_TRUE(s.error);
  const std::string& want = GetParam().message;
  if (!want.empty() && want.back() == '*') {
    EXPECT_EQ(s.error->substr(0, want.size() - 1), want.substr(0, want.size() - 1)) << *s.error;
  } else {
    EXPECT_EQ(*s.error, want);
  }
  // The old engine was never replaced, so a usable path is not announced by this run.
  EXPECT_FALSE(s.ytdlp);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedUpdateTable,
    ::testing::Values(
        FailedUpdate{"SumsMissing",
                     [](fakes::ReleaseHost& r, const std::string& s) {
                       r.publish("2026.12.01", s + "x");
                       r.server().alwaysFault(fakes::ReleaseHost::sumsPath("2026.12.01"), fakes::Fault::withStatus(404));
                     },
                     "HTTP 404 for github.com"},
        FailedUpdate{"SumsWithoutAsset",
                     [](fakes::ReleaseHost& r, const std::string& s) {
                       r.publish("2026.12.01", s + "x");
                       r.setSums("2026.12.01", "abc  yt-dlp\nabd  yt-dlp.exe\n");
                     },
                     "No checksum for yt-dlp_linux in yt-dlp 2026.12.01"},
        FailedUpdate{"DigestMismatch",
                     [](fakes::ReleaseHost& r, const std::string& s) {
                       r.publish("2026.12.01", s + "x");
                       r.setSums("2026.12.01", std::string(64, 'a') + "  yt-dlp_linux\n");
                     },
                     "checksum mismatch*"},
        FailedUpdate{"SmokeTestFails",
                     [](fakes::ReleaseHost& r, const std::string&) {
                       r.publish("2026.12.01", "#!/bin/sh\necho 'ImportError: no module named yt_dlp' >&2\nexit 3\n");
                     },
                     "The downloaded yt-dlp did not start: ImportError: no module named yt_dlp"},
        FailedUpdate{"NotAProgram",
                     [](fakes::ReleaseHost& r, const std::string&) { r.publish("2026.12.01", "garbage bytes"); },
                     "could not start *"},
        FailedUpdate{"AssetGone",
                     [](fakes::ReleaseHost& r, const std::string& s) {
                       r.publish("2026.12.01", s + "x");
                       r.server().alwaysFault(r.storagePath("2026.12.01"), fakes::Fault::withStatus(404));
                     },
                     "HTTP 404 for *"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Installer, SmokeTestMessageKeepsTheLast200Characters) {
  std::string script = "#!/bin/sh\nprintf 'start";
  for (int i = 0; i < 300; ++i) script += "y";
  script += "END' >&2\nexit 1\n";
  releases_.publish("2026.12.01", script);
  auto installer = makeInstaller();
  try {
    installer->ensureEngine();
    FAIL() << "no engine should be usable";
  } catch (const std::exception& e) {
    std::string msg = e.what();
    const std::string prefix = "The downloaded yt-dlp did not start: ";
    ASSERT_EQ(msg.substr(0, prefix.size()), prefix);
    EXPECT_EQ(msg.substr(prefix.size()), std::string(197, 'y') + "END");
  }
}

TEST_F(Installer, NoEngineNoNetworkFailsAndTriesAgainNextTime) {
  releases_.server().alwaysFault(fakes::ReleaseHost::latestPath(), fakes::Fault::withStatus(503));
  auto installer = makeInstaller();
  EXPECT_THROW(
      {
        try {
          installer->ensureEngine();
        } catch (const std::exception& e) {
          EXPECT_STREQ(e.what(), "HTTP 404 for github.com");
          throw;
        }
      },
      std::exception);
  // The fallback version was tried.
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::sumsPath(std::string(kFallbackVersion))), 1u);
  EngineState s = installer->engineState();
  EXPECT_FALSE(s.installing);
  EXPECT_EQ(s.error, "HTTP 404 for github.com");
  EXPECT_FALSE(s.ytdlp);
  EXPECT_FALSE(host::exists(paths().ytdlp));

  // The failure was forgotten: the next call starts again and gets the fallback release.
  releases_.publish(std::string(kFallbackVersion), standIn_, /*latest=*/false);
  EXPECT_EQ(installer->ensureEngine(), paths().ytdlp);
  EXPECT_EQ(readRecord(paths().record).version, kFallbackVersion);
  EXPECT_FALSE(installer->engineState().error);
}

TEST_F(Installer, LaterStartWithoutNetworkKeepsTheEngineQuietly) {
  preinstall(standIn_, "2026.09.01", kT0 - 48 * kHour);
  releases_.server().alwaysFault(fakes::ReleaseHost::latestPath(), fakes::Fault::withStatus(500));
  auto installer = makeInstaller();
  EXPECT_EQ(installer->ensureEngine(), paths().ytdlp);
  EXPECT_EQ(readRecord(paths().record).checkedAt, kT0);
  EXPECT_FALSE(installer->engineState().error);
  EXPECT_EQ(installer->engineState().version, "2026.09.01");
}

TEST_F(Installer, RecordThatIsNotJsonFailsBeforeTouchingTheState) {
  preinstall(standIn_, "2026.09.01", kT0);
  host::writeText(paths().record, "{not json");
  auto installer = makeInstaller();
  try {
    installer->ensureEngine();
    FAIL() << "expected a parse failure";
  } catch (const Json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos);
  }
  EXPECT_TRUE(states().empty());
  EXPECT_TRUE(releases_.server().requests().empty());
  EXPECT_EQ(host::readFile(paths().ytdlp), standIn_);
  // Every later call fails the same way until the file is repaired.
  EXPECT_THROW(installer->ensureEngine(), Json::parse_error);
}

TEST_F(Installer, RecordOfAnotherShapeOrMissingEngineMeansReinstall) {
  host::writeText(paths().record, R"({"version":"2026.09.01"})");
  host::writeFile(paths().ytdlp, "stale");
  auto installer = makeInstaller();
  installer->ensureEngine();
  EXPECT_EQ(host::readFile(paths().ytdlp), standIn_);
  EXPECT_EQ(readRecord(paths().record).version, "2026.11.02");

  host::removePath(paths().ytdlp);
  makeInstaller()->ensureEngine();
  EXPECT_EQ(host::readFile(paths().ytdlp), standIn_);
}

TEST_F(Installer, RecordFromTheFutureIsCheckedAgain) {
  preinstall(standIn_, "2026.11.02", kT0 + 10 * kHour);
  makeInstaller()->ensureEngine();
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 1u);
  EXPECT_EQ(readRecord(paths().record).checkedAt, kT0);
}

TEST_F(Installer, ConcurrentCallsShareOneOperation) {
  releases_.server().injectFaults(fakes::ReleaseHost::latestPath(), {fakes::Fault::delayed(std::chrono::milliseconds(200))});
  auto installer = makeInstaller();
  std::vector<std::string> results(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = installer->ensureEngine(); });
  }
  for (const auto& r : results) EXPECT_EQ(r, paths().ytdlp);
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 1u);
  EXPECT_EQ(downloads(), 1u);
  // Within the run a success is remembered; only a forced call asks again.
  installer->ensureEngine();
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 1u);
  installer->ensureEngine(true);
  EXPECT_EQ(releases_.server().count(fakes::ReleaseHost::latestPath()), 2u);
}

TEST_F(Installer, UnsubscribedListenerHearsNothing) {
  auto installer = makeInstaller();
  int calls = 0;
  auto off = installer->onEngineState([&](const EngineState&) { ++calls; });
  off();
  installer->ensureEngine();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(states().empty());
}

}  // namespace
}  // namespace kelvora::engine::testing
