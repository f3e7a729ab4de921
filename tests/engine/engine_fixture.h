// A data directory, the release host fake serving the stand-in engine and the stand-in script
// runtime, and an installer wired to them with a manual clock and no back-off pauses.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/installer.h"
#include "fakes/fake_server.h"
#include "fakes/release_host.h"
#include "foundation/command_table.h"
#include "foundation/http.h"
#include "foundation/native.h"
#include "host/files.h"
#include "support/temp_dir.h"

namespace kelvora::engine::testing {

inline std::string standInPath() { return std::string(KELVORA_BINARY_DIR) + "/tests/tools/fake-yt-dlp"; }
inline std::string standInRuntimePath() { return std::string(KELVORA_BINARY_DIR) + "/tests/tools/fake-qjs"; }
inline constexpr const char* kRuntimeTag = "v0.10.1";
inline std::string kelvoraBinary() { return std::string(KELVORA_BINARY_DIR) + "/kelvora"; }

inline constexpr int64_t kHour = 3'600'000;
inline constexpr int64_t kT0 = 1'780'000'000'000;

// The installed engine's record as the installer wrote it.
inline EngineRecord readRecord(const std::string& path) {
  auto text = host::readText(path);
  if (!text) throw std::runtime_error("no record at " + path);
  return Json::parse(*text).get<EngineRecord>();
}

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture()
      : dataEnv_("KELVORA_DATA_DIR", tmp_.path()),
        standIn_(fakes::ReleaseHost::readFile(standInPath())),
        runtime_(fakes::ReleaseHost::readFile(standInRuntimePath())),
        releases_(standIn_, "2026.11.02"),
        map_(releases_.hostMap()),
        http_([](std::chrono::milliseconds, const host::CancelToken&) {}) {
    releases_.publishRuntime(kRuntimeTag, runtime_);
  }

  std::unique_ptr<EngineInstaller> makeInstaller(foundation::Scheduler* scheduler = nullptr) {
    EngineInstaller::Options o;
    o.http = &http_;
    o.now = [this] { return now_.load(); };
    o.downloadPause = [](std::chrono::milliseconds) {};
    o.scheduler = scheduler;
    if (resources_) {
      o.dirs = [this] {
        host::DirectoryRecord d = host::dirs();
        d.resources = *resources_;
        return d;
      };
    }
    auto installer = std::make_unique<EngineInstaller>(native_, o);
    installer->onEngineState([this](const EngineState& s) {
      std::lock_guard lock(statesMutex_);
      states_.push_back(s);
    });
    return installer;
  }

  EnginePaths paths() const { return enginePaths(host::dirs()); }

  /// An engine already on disk with its record, and the script runtime of the latest release
  /// checked at the same time.
  void preinstall(const std::string& bytes, const std::string& version, int64_t checkedAt) {
    host::writeFile(paths().ytdlp, bytes);
    host::makeExecutable(paths().ytdlp);
    host::writeText(paths().record, Json(EngineRecord{version, checkedAt}).dump());
    preinstallRuntime(runtime_, kRuntimeTag, checkedAt);
  }
  void preinstallRuntime(const std::string& bytes, const std::string& version, int64_t checkedAt) {
    host::writeFile(paths().runtime, bytes);
    host::makeExecutable(paths().runtime);
    host::writeText(paths().runtimeRecord, Json(EngineRecord{version, checkedAt}).dump());
  }

  std::vector<EngineState> states() {
    std::lock_guard lock(statesMutex_);
    return states_;
  }

  size_t downloads() { return releases_.server().requestsTo(releases_.storagePath("2026.11.02")).size(); }
  size_t runtimeDownloads(const std::string& tag = kRuntimeTag) {
    return releases_.server().requestsTo(releases_.runtimeStoragePath(tag)).size();
  }

  ::kelvora::testing::TempDir tmp_;
  ::kelvora::testing::ScopedEnv dataEnv_;
  std::string standIn_;
  std::string runtime_;                   ///< the stand-in qjs
  std::optional<std::string> resources_;  ///< the application's resources folder, when a test gives one
  fakes::ReleaseHost releases_;
  fakes::HostMapGuard map_;
  foundation::Http http_;
  host::Cancels cancels_;
  foundation::Events events_;
  foundation::Native native_{cancels_, events_};
  std::atomic<int64_t> now_{kT0};
  std::mutex statesMutex_;
  std::vector<EngineState> states_;
};

}  // namespace kelvora::engine::testing
