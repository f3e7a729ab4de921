// Installing and updating the download engine (yt-dlp) and its script runtime (QuickJS-ng's
// `qjs`, when the application's resources hold none): the record files that remember the
// installed versions, the release checks at most once a day, the verified downloads, the smoke
// tests, and the observable EngineState.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/runtime.h"
#include "foundation/http.h"
#include "foundation/native.h"
#include "foundation/scheduler.h"
#include "host/files.h"
#include "host/json.h"

namespace kelvora::engine {

/// Where the engine lives, from the directory record.
struct EnginePaths {
  std::string ytdlp;   ///< tools/yt-dlp ("yt-dlp.exe" on Windows)
  std::string record;  ///< tools/yt-dlp.json
  std::string qjs;     ///< resources/qjs ("qjs.exe" on Windows): the bundled script interpreter
  std::string runtime;        ///< tools/qjs ("qjs.exe" on Windows): the fetched one
  std::string runtimeRecord;  ///< tools/qjs.json
};
EnginePaths enginePaths(const host::DirectoryRecord& dirs);

/// The record files yt-dlp.json and qjs.json: `{"version":"2026.10.21","checkedAt":1760000000000}`.
struct EngineRecord {
  std::string version;
  int64_t checkedAt = 0;  ///< ms since the Unix epoch
};
void to_json(Json& j, const EngineRecord& r);
/// Throws std::invalid_argument when a member is missing or of the wrong type.
void from_json(const Json& j, EngineRecord& r);

/// What the set-up screen shows. Replaced whole on every change.
struct EngineState {
  std::optional<std::string> ytdlp;  ///< a usable engine, once an ensure succeeded in this run
  std::optional<std::string> version;
  bool installing = false;
  int progress = 0;  ///< 0..100
  uint64_t received = 0;
  uint64_t total = 0;  ///< 0 while unknown
  std::optional<std::string> error;  ///< message of the last failed install
  /// The script runtime the engine is given, once an ensure succeeded in this run; none when
  /// no supported one is there.
  std::optional<ScriptRuntime> runtime;
  std::optional<std::string> runtimeError;  ///< message of the last failed runtime install
  bool operator==(const EngineState&) const = default;
};
void to_json(Json& j, const EngineState& s);

/// Release file of this system: "yt-dlp.exe", "yt-dlp_macos" or "yt-dlp_linux".
std::string_view assetName();

inline constexpr std::string_view kFallbackVersion = "2026.10.21";
inline constexpr int64_t kRecheckIntervalMs = 86'400'000;
inline constexpr int kReleaseQueryTimeoutMs = 15'000;
inline constexpr int kChecksumListTimeoutMs = 30'000;
inline constexpr size_t kSmokeTestStderrChars = 200;
inline constexpr std::string_view kReleaseApi = "https://api.github.com/repos/yt-dlp/yt-dlp/releases/latest";
inline constexpr std::string_view kReleaseDownloads = "https://github.com/yt-dlp/yt-dlp/releases/download/";
inline constexpr std::chrono::milliseconds kDailyCheckInterval{kRecheckIntervalMs};

/// The expected digest for `asset` in a SHA2-256SUMS text: the first field of the first line
/// whose second field is the asset name (fields split at runs of white space).
std::optional<std::string> checksumFor(std::string_view sums, std::string_view asset);

/// Owns yt-dlp.json, qjs.json and the EngineState of one run. Thread-safe; ensureEngine blocks.
class EngineInstaller {
 public:
  using Listener = std::function<void(const EngineState&)>;

  struct Options {
    const foundation::Http* http = nullptr;          ///< none: Http::shared()
    std::function<int64_t()> now;                    ///< ms since the epoch; none: the system clock
    std::function<host::DirectoryRecord()> dirs;     ///< none: host::dirs()
    std::function<void(std::chrono::milliseconds)> downloadPause;  ///< between download attempts
    /// Given: after the first successful ensure, the engine and its runtime are checked again
    /// every 24 hours while the application runs (a check is due then, so both are kept current).
    foundation::Scheduler* scheduler = nullptr;
  };

  explicit EngineInstaller(foundation::Native& native);
  EngineInstaller(foundation::Native& native, Options options);
  ~EngineInstaller();
  EngineInstaller(const EngineInstaller&) = delete;
  EngineInstaller& operator=(const EngineInstaller&) = delete;

  /// The path of a usable engine, installing or updating it (and the script runtime) when due.
  /// Calls without `force` share one operation per run (the first caller's thread does the
  /// work; the others wait); a failed operation is forgotten so that the next call starts
  /// afresh. A forced call always starts a new operation. A runtime that cannot be installed
  /// fails nothing: the state says why and the engine runs with the next runtime found. Throws
  /// with the message for the user.
  std::string ensureEngine(bool force = false);

  /// Waits for a daily check under way, if any (tests).
  void waitForDailyCheck();

  EngineState engineState() const;
  /// Subscribes; each new state is handed over whole, after the lock is released, in
  /// subscription order. The returned function unsubscribes.
  std::function<void()> onEngineState(Listener listener);

  EnginePaths enginePaths() const;
  foundation::Native& native() { return native_; }

  /// Bytes received and expected (none while unknown) of one download.
  using ProgressFn = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

  /// Fetches `version`, verifies it against its checksum list, smoke-tests it with --version
  /// and moves it onto `destination`. The destination is untouched until that last step.
  /// Without `onProgress` the state's progress follows this download alone.
  void installEngine(const std::string& version, const std::string& destination, ProgressFn onProgress = {});

  /// Fetches the release's `qjs` verified against its listed SHA-256, checks that it answers as
  /// QuickJS and moves it onto `destination` (untouched until then).
  void installRuntime(const RuntimeRelease& release, const std::string& destination, ProgressFn onProgress = {});

 private:
  enum class Mode { Shared, Forced, Daily };
  std::string ensure(Mode mode);
  std::string operation(bool force);
  void setState(const std::function<void(EngineState&)>& change);
  int64_t now() const;
  void writeRecord(const std::string& path, const EngineRecord& record) const;
  void startDailyChecks();
  void dailyCheck();

  foundation::Native& native_;
  Options options_;
  const foundation::Http& http_;

  mutable std::mutex mutex_;
  EngineState state_;
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
  uint64_t nextListener_ = 1;
  std::optional<std::shared_future<std::string>> current_;
  uint64_t currentId_ = 0;
  uint64_t operations_ = 0;
  bool dailyStarted_ = false;

  host::CancelToken closing_;  ///< fired by the destructor: requests and downloads under way end
  foundation::TaskLife life_;
  std::mutex dailyMutex_;
  std::jthread dailyThread_;
};

}  // namespace kelvora::engine
