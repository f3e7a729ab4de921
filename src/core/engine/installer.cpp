#include "engine/installer.h"
#include "host/json.h"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "foundation/ascii.h"
#include "foundation/paths.h"

namespace kelvora::engine {

namespace {

// A release tag as one path segment of an address: everything but unreserved characters is
// percent-encoded, so a tag can never step out of the release's folder.
std::string pathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

// The last `n` characters (not bytes) of a UTF-8 text.
std::string lastChars(const std::string& text, size_t n) {
  size_t count = 0;
  size_t i = text.size();
  while (i > 0 && count < n) {
    --i;
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return text.substr(i);
}

std::string trimEnd(std::string s) {
  while (!s.empty() && foundation::isAsciiSpace(s.back())) s.pop_back();
  return s;
}

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

EnginePaths enginePaths(const host::DirectoryRecord& d) {
  const std::string_view exe = foundation::isWindows ? ".exe" : "";
  EnginePaths p;
  p.ytdlp = foundation::join({d.tools, "yt-dlp" + std::string(exe)});
  p.record = foundation::join({d.tools, "yt-dlp.json"});
  p.qjs = foundation::join({d.resources, "qjs" + std::string(exe)});
  p.runtime = foundation::join({d.tools, "qjs" + std::string(exe)});
  p.runtimeRecord = foundation::join({d.tools, "qjs.json"});
  return p;
}

void to_json(Json& j, const EngineRecord& r) { j = Json{{"version", r.version}, {"checkedAt", r.checkedAt}}; }

void from_json(const Json& j, EngineRecord& r) {
  if (!j.is_object() || !j.contains("version") || !j["version"].is_string() || !j.contains("checkedAt") ||
      !j["checkedAt"].is_number()) {
    throw std::invalid_argument("not an engine record");
  }
  r.version = j["version"].get<std::string>();
  const Json& at = j["checkedAt"];
  if (at.is_number_unsigned() && at.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw std::invalid_argument("not an engine record");
  } else if (at.is_number_integer()) {
    r.checkedAt = at.get<int64_t>();
  } else {
    double d = at.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e15) throw std::invalid_argument("not an engine record");
    r.checkedAt = static_cast<int64_t>(d);
  }
}

void to_json(Json& j, const EngineState& s) {
  j = Json{{"ytdlp", s.ytdlp ? Json(*s.ytdlp) : Json()},
           {"version", s.version ? Json(*s.version) : Json()},
           {"installing", s.installing},
           {"progress", s.progress},
           {"received", s.received},
           {"total", s.total},
           {"error", s.error ? Json(*s.error) : Json()},
           {"runtime", s.runtime ? Json(*s.runtime) : Json()},
           {"runtimeError", s.runtimeError ? Json(*s.runtimeError) : Json()}};
}

std::string_view assetName() {
#if defined(_WIN32)
  return "yt-dlp.exe";
#elif defined(__APPLE__)
  return "yt-dlp_macos";
#else
  return "yt-dlp_linux";
#endif
}

std::optional<std::string> checksumFor(std::string_view sums, std::string_view asset) {
  size_t start = 0;
  while (start <= sums.size()) {
    size_t end = sums.find('\n', start);
    if (end == std::string_view::npos) end = sums.size();
    auto f = foundation::asciiFields(sums.substr(start, end - start));
    if (f.size() >= 2 && f[1] == asset) return std::string(f[0]);
    start = end + 1;
  }
  return std::nullopt;
}

EngineInstaller::EngineInstaller(foundation::Native& native) : EngineInstaller(native, Options{}) {}

EngineInstaller::EngineInstaller(foundation::Native& native, Options options)
    : native_(native), options_(std::move(options)), http_(options_.http ? *options_.http : foundation::Http::shared()) {
  if (!options_.now) options_.now = systemNow;
  if (!options_.dirs) options_.dirs = [] { return host::dirs(); };
}

EngineInstaller::~EngineInstaller() {
  life_.close();
  closing_.cancel();  // a daily check under way ends at its next request or chunk
  std::lock_guard lock(dailyMutex_);
  if (dailyThread_.joinable()) dailyThread_.join();
}

int64_t EngineInstaller::now() const { return options_.now(); }

EnginePaths EngineInstaller::enginePaths() const { return engine::enginePaths(options_.dirs()); }

EngineState EngineInstaller::engineState() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::function<void()> EngineInstaller::onEngineState(Listener listener) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextListener_++;
  listeners_[id] = std::make_shared<Listener>(std::move(listener));
  return [this, id] {
    std::lock_guard l(mutex_);
    listeners_.erase(id);
  };
}

void EngineInstaller::setState(const std::function<void(EngineState&)>& change) {
  EngineState next;
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    next = state_;
    change(next);
    state_ = next;
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) (*l)(next);
}

void EngineInstaller::writeRecord(const std::string& path, const EngineRecord& record) const {
  host::writeText(path, Json(record).dump());
}

std::string EngineInstaller::ensureEngine(bool force) { return ensure(force ? Mode::Forced : Mode::Shared); }

std::string EngineInstaller::ensure(Mode mode) {
  std::unique_lock lock(mutex_);
  if (current_ && mode == Mode::Shared) {
    std::shared_future<std::string> shared = *current_;
    lock.unlock();
    return shared.get();
  }
  // The daily check leaves an operation under way alone (a later day checks again).
  if (mode == Mode::Daily && current_ && current_->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return {};
  }
  std::promise<std::string> promise;
  std::shared_future<std::string> mine = promise.get_future().share();
  const uint64_t id = ++operations_;
  current_ = mine;
  currentId_ = id;
  lock.unlock();
  try {
    promise.set_value(operation(mode == Mode::Forced));
  } catch (...) {
    promise.set_exception(std::current_exception());
    lock.lock();
    // Forget the failed operation, unless a later (forced) one has already taken its place.
    if (current_ && currentId_ == id) current_.reset();
    lock.unlock();
  }
  std::string path = mine.get();
  startDailyChecks();
  return path;
}

void EngineInstaller::startDailyChecks() {
  {
    std::lock_guard lock(mutex_);
    if (dailyStarted_ || !options_.scheduler) return;
    dailyStarted_ = true;
  }
  // The pending timer holds the task; the task refers to itself weakly, so nothing leaks when
  // the scheduler goes first.
  auto every = std::make_shared<foundation::Scheduler::Task>();
  foundation::Scheduler& scheduler = *options_.scheduler;
  *every = life_.wrap([this, &scheduler, weak = std::weak_ptr<foundation::Scheduler::Task>(every)] {
    dailyCheck();
    if (auto again = weak.lock()) scheduler.after(kDailyCheckInterval, [again] { (*again)(); });
  });
  scheduler.after(kDailyCheckInterval, [every] { (*every)(); });
}

void EngineInstaller::dailyCheck() {
  // On a thread of its own: a download must not hold up the scheduler's other timers.
  std::lock_guard lock(dailyMutex_);
  if (dailyThread_.joinable()) {
    dailyThread_.join();  // yesterday's check ended long ago
  }
  dailyThread_ = std::jthread([this] {
    try {
      ensure(Mode::Daily);
    } catch (const std::exception&) {
      // the state carries the message; the engine in place stays in use
    }
  });
}

void EngineInstaller::waitForDailyCheck() {
  std::lock_guard lock(dailyMutex_);
  if (dailyThread_.joinable()) dailyThread_.join();
}

namespace {

// A record file: none when absent; `lenient` reads a file that is not JSON as none too.
std::optional<EngineRecord> readRecordFile(const std::string& path, bool lenient) {
  auto text = host::readText(path);
  if (!text) return std::nullopt;
  Json j;
  if (lenient) {
    j = parseJsonBounded(*text, false);
    if (j.is_discarded()) return std::nullopt;
  } else {
    // A record that is not JSON fails the operation with the parser's message.
    j = parseJsonBounded(*text);
  }
  try {
    return j.get<EngineRecord>();
  } catch (const std::exception&) {
    // JSON of another shape is as good as no record: the program is installed afresh.
    return std::nullopt;
  }
}

// The downloads of one operation shown as one progress: each download's bytes add up, and the
// total is what the release lists announced until a download reports its own.
class CombinedProgress {
 public:
  explicit CombinedProgress(std::vector<uint64_t> expected)
      : expected_(std::move(expected)), received_(expected_.size()) {}
  // (received, total) of the whole after download `slot` reported.
  std::pair<uint64_t, uint64_t> report(size_t slot, uint64_t received, std::optional<uint64_t> total) {
    if (total) expected_[slot] = *total;
    received_[slot] = received;
    uint64_t got = 0, whole = 0;
    for (size_t i = 0; i < expected_.size(); ++i) {
      got += received_[i];
      whole += expected_[i];
    }
    return {got, whole};
  }

 private:
  std::vector<uint64_t> expected_;
  std::vector<uint64_t> received_;
};

int percentOf(uint64_t received, uint64_t total) {
  if (total == 0) return 0;
  return static_cast<int>(
      std::min<long>(100, std::lround(static_cast<double>(received) * 100.0 / static_cast<double>(total))));
}

}  // namespace

std::string EngineInstaller::operation(bool force) {
  const EnginePaths paths = enginePaths();

  std::optional<EngineRecord> record = readRecordFile(paths.record, false);
  const bool installed = record.has_value() && host::exists(paths.ytdlp);
  const int64_t checkedNow = now();
  // A record from the future (a clock that was set back) is due for a check as well.
  auto due = [&](const std::optional<EngineRecord>& r) {
    if (!r) return true;
    const int64_t age = checkedNow - r->checkedAt;
    return !(age >= 0 && age < kRecheckIntervalMs);
  };

  // The script runtime is fetched only when the application's resources hold none.
  const bool bundled = host::exists(paths.qjs);
  const std::optional<std::string_view> runtimeAsset = runtimeAssetName();
  std::optional<EngineRecord> runtimeRecord;
  if (!bundled) runtimeRecord = readRecordFile(paths.runtimeRecord, true);
  const bool runtimeInstalled = runtimeRecord.has_value() && host::exists(paths.runtime);
  const bool runtimeDue = !bundled && runtimeAsset && (force || !runtimeInstalled || due(runtimeRecord));
  const bool engineDue = force || !installed || due(record);

  // Ends every operation that has an engine: the runtime it gets, and what went wrong with it.
  auto finish = [&](bool announce, const std::optional<std::string>& version,
                    const std::optional<std::string>& runtimeError) {
    const std::optional<ScriptRuntime> runtime = findRuntime({paths.qjs, paths.runtime});
    setState([&](EngineState& s) {
      if (announce) {
        s.ytdlp = paths.ytdlp;
        s.version = version;
      }
      s.runtime = runtime;
      s.runtimeError = runtimeError;
    });
    return paths.ytdlp;
  };

  if (!engineDue && !runtimeDue) return finish(true, record->version, std::nullopt);

  auto startInstalling = [&](uint64_t total) {
    setState([&](EngineState& s) {
      s.installing = true;
      s.progress = 0;
      s.received = 0;
      s.total = total;
      s.error.reset();
    });
  };
  if (!installed) startInstalling(0);

  std::optional<std::string> tag;
  uint64_t engineSize = 0;
  if (engineDue) {
    try {
      foundation::RequestOptions ro;
      ro.timeoutMs = kReleaseQueryTimeoutMs;
      ro.headers = {{"Accept", "application/vnd.github+json"}};
      ro.signal = closing_;
      Json latest = http_.getJson(std::string(kReleaseApi), ro);
      if (latest.is_object() && latest.contains("tag_name") && latest["tag_name"].is_string() &&
          !latest["tag_name"].get<std::string>().empty()) {
        tag = latest["tag_name"].get<std::string>();
        // The asset's size, when listed, lets one progress cover both downloads from the start.
        for (const Json& a : latest.value("assets", Json::array())) {
          if (a.is_object() && a.value("name", Json()) == Json(assetName()) && a.contains("size") &&
              a["size"].is_number_unsigned())
            engineSize = a["size"].get<uint64_t>();
        }
      }
    } catch (const std::exception&) {
      // No tag: an installed engine is kept, a missing one gets the fallback version.
    }
  }

  std::optional<RuntimeRelease> runtimeRelease;
  std::optional<std::string> runtimeError;
  bool runtimeQueried = false;
  if (runtimeDue) {
    Json latest;
    try {
      foundation::RequestOptions ro;
      ro.timeoutMs = kReleaseQueryTimeoutMs;
      ro.headers = {{"Accept", "application/vnd.github+json"}};
      ro.signal = closing_;
      latest = http_.getJson(std::string(kRuntimeReleaseApi), ro);
      runtimeQueried = true;
    } catch (const std::exception& e) {
      // Like the engine's: an installed runtime is kept quietly; a missing one is reported.
      if (!runtimeInstalled) runtimeError = e.what();
    }
    if (runtimeQueried) {
      try {
        runtimeRelease = readRuntimeRelease(latest, *runtimeAsset);
      } catch (const std::exception& e) {
        runtimeError = e.what();  // refused: nothing is installed
      }
    }
  }

  const bool engineNew = engineDue && !(installed && (!tag || *tag == record->version));
  if (engineDue && !engineNew) writeRecord(paths.record, EngineRecord{record->version, now()});
  const bool runtimeNew = runtimeRelease && !(runtimeInstalled && runtimeRelease->tag == runtimeRecord->version);
  // Confirmed, or not checkable now (a failed query postpones the next check by 24 hours).
  if (runtimeDue && runtimeInstalled && !runtimeNew && !runtimeError)
    writeRecord(paths.runtimeRecord, EngineRecord{runtimeRecord->version, now()});

  if (!engineNew && !runtimeNew) return finish(true, record->version, runtimeError);

  // One progress over both downloads.
  CombinedProgress combined({engineNew ? engineSize : 0, runtimeNew ? runtimeRelease->size : 0});
  auto progressOf = [&](size_t slot) {
    return [this, &combined, slot](uint64_t received, std::optional<uint64_t> total) {
      auto reported = combined.report(slot, received, total);
      uint64_t got = reported.first, whole = reported.second;
      setState([&](EngineState& s) {
        s.received = got;
        s.total = whole;
        s.progress = percentOf(got, whole);
      });
    };
  };
  startInstalling(combined.report(0, 0, std::nullopt).second);

  std::optional<std::string> version = installed ? std::optional(record->version) : std::nullopt;
  bool announce = true;
  if (engineNew) {
    const std::string wanted = tag.value_or(std::string(kFallbackVersion));
    try {
      installEngine(wanted, paths.ytdlp, progressOf(0));
      writeRecord(paths.record, EngineRecord{wanted, now()});
      version = wanted;
    } catch (const std::exception& e) {
      const std::string message = e.what();
      setState([&](EngineState& s) {
        s.installing = false;
        s.error = message;
      });
      if (!installed) throw;
      // The old engine was never touched: it stays in use, but this run does not announce it.
      announce = false;
    }
  }
  if (runtimeNew) {
    try {
      installRuntime(*runtimeRelease, paths.runtime, progressOf(1));
      writeRecord(paths.runtimeRecord, EngineRecord{runtimeRelease->tag, now()});
    } catch (const std::exception& e) {
      runtimeError = e.what();
    }
  }
  setState([&](EngineState& s) {
    s.installing = false;
    if (announce) s.progress = 100;
  });
  return finish(announce, version, runtimeError);
}

void EngineInstaller::installEngine(const std::string& version, const std::string& destination, ProgressFn onProgress) {
  const std::string asset(assetName());
  const std::string base = std::string(kReleaseDownloads) + pathSegment(version) + "/";

  foundation::RequestOptions ro;
  ro.timeoutMs = kChecksumListTimeoutMs;
  ro.signal = closing_;
  std::string sums = http_.getText(base + "SHA2-256SUMS", ro);
  auto digest = checksumFor(sums, asset);
  if (!digest) throw std::runtime_error(fmt::format("No checksum for {} in yt-dlp {}", asset, version));

  const std::string fresh = destination + ".new";
  foundation::Native::DownloadOptions dl;
  dl.sha256 = *digest;
  dl.pause = options_.downloadPause;
  dl.signal = closing_;
  dl.onProgress = onProgress ? onProgress : [this](uint64_t received, std::optional<uint64_t> total) {
    setState([&](EngineState& s) {
      s.received = received;
      s.total = total.value_or(0);
      s.progress = percentOf(received, s.total);
    });
  };
  native_.download(base + asset, fresh, dl);
  host::makeExecutable(fresh);

  host::RunResult smoke = native_.run(fresh, {"--version"});
  if (!smoke.code || *smoke.code != 0) {
    throw std::runtime_error(
        fmt::format("The downloaded yt-dlp did not start: {}", lastChars(trimEnd(smoke.stderrTail), kSmokeTestStderrChars)));
  }
  host::moveFile(fresh, destination);
}

void EngineInstaller::installRuntime(const RuntimeRelease& release, const std::string& destination,
                                     ProgressFn onProgress) {
  const std::string fresh = destination + ".new";
  foundation::Native::DownloadOptions dl;
  dl.sha256 = release.sha256;  // the host refuses bytes that do not match it
  dl.pause = options_.downloadPause;
  dl.signal = closing_;
  if (onProgress) dl.onProgress = std::move(onProgress);
  native_.download(release.url, fresh, dl);
  host::makeExecutable(fresh);
  // The smoke test: it answers as QuickJS when asked for its version.
  if (!probeRuntime("qjs", fresh)) {
    try {
      host::removePath(fresh);
    } catch (const std::exception&) {
    }
    throw std::runtime_error(fmt::format("The downloaded QuickJS-ng {} did not start", release.tag));
  }
  host::moveFile(fresh, destination);
}

}  // namespace kelvora::engine
