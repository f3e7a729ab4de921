#include "engine/installer.h"
#include "host/json.h"

#include <cmath>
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
           {"error", s.error ? Json(*s.error) : Json()}};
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

std::string EngineInstaller::ensureEngine(bool force) {
  std::unique_lock lock(mutex_);
  if (current_ && !force) {
    std::shared_future<std::string> shared = *current_;
    lock.unlock();
    return shared.get();
  }
  std::promise<std::string> promise;
  std::shared_future<std::string> mine = promise.get_future().share();
  const uint64_t id = ++operations_;
  current_ = mine;
  currentId_ = id;
  lock.unlock();
  try {
    promise.set_value(operation(force));
  } catch (...) {
    promise.set_exception(std::current_exception());
    lock.lock();
    // Forget the failed operation, unless a later (forced) one has already taken its place.
    if (current_ && currentId_ == id) current_.reset();
    lock.unlock();
  }
  return mine.get();
}

std::string EngineInstaller::operation(bool force) {
  const EnginePaths paths = enginePaths();

  std::optional<EngineRecord> record;
  if (auto text = host::readText(paths.record)) {
    // A record that is not JSON fails the operation with the parser's message.
    Json j = parseJsonBounded(*text);
    try {
      record = j.get<EngineRecord>();
    } catch (const std::exception&) {
      // JSON of another shape is as good as no record: the engine is installed afresh.
    }
  }
  const bool installed = record.has_value() && host::exists(paths.ytdlp);
  const int64_t checkedNow = now();

  if (installed && !force) {
    int64_t age = checkedNow - record->checkedAt;
    // A record from the future (a clock that was set back) is due for a check as well.
    if (age >= 0 && age < kRecheckIntervalMs) {
      setState([&](EngineState& s) {
        s.ytdlp = paths.ytdlp;
        s.version = record->version;
      });
      return paths.ytdlp;
    }
  }

  auto startInstalling = [&] {
    setState([](EngineState& s) {
      s.installing = true;
      s.progress = 0;
      s.received = 0;
      s.total = 0;
      s.error.reset();
    });
  };
  if (!installed) startInstalling();

  std::optional<std::string> tag;
  try {
    foundation::RequestOptions ro;
    ro.timeoutMs = kReleaseQueryTimeoutMs;
    ro.headers = {{"Accept", "application/vnd.github+json"}};
    Json latest = http_.getJson(std::string(kReleaseApi), ro);
    if (latest.is_object() && latest.contains("tag_name") && latest["tag_name"].is_string() &&
        !latest["tag_name"].get<std::string>().empty()) {
      tag = latest["tag_name"].get<std::string>();
    }
  } catch (const std::exception&) {
    // No tag: an installed engine is kept, a missing one gets the fallback version.
  }

  if (installed && (!tag || *tag == record->version)) {
    writeRecord(paths.record, EngineRecord{record->version, now()});
    setState([&](EngineState& s) {
      s.ytdlp = paths.ytdlp;
      s.version = record->version;
    });
    return paths.ytdlp;
  }

  const std::string version = tag.value_or(std::string(kFallbackVersion));
  startInstalling();
  try {
    installEngine(version, paths.ytdlp);
    writeRecord(paths.record, EngineRecord{version, now()});
  } catch (const std::exception& e) {
    const std::string message = e.what();
    setState([&](EngineState& s) {
      s.installing = false;
      s.error = message;
    });
    if (installed) {
      // The old engine was never touched: keep using it.
      return paths.ytdlp;
    }
    throw;
  }
  setState([&](EngineState& s) {
    s.ytdlp = paths.ytdlp;
    s.version = version;
    s.installing = false;
    s.progress = 100;
  });
  return paths.ytdlp;
}

void EngineInstaller::installEngine(const std::string& version, const std::string& destination) {
  const std::string asset(assetName());
  const std::string base = std::string(kReleaseDownloads) + pathSegment(version) + "/";

  foundation::RequestOptions ro;
  ro.timeoutMs = kChecksumListTimeoutMs;
  std::string sums = http_.getText(base + "SHA2-256SUMS", ro);
  auto digest = checksumFor(sums, asset);
  if (!digest) throw std::runtime_error(fmt::format("No checksum for {} in yt-dlp {}", asset, version));

  const std::string fresh = destination + ".new";
  foundation::Native::DownloadOptions dl;
  dl.sha256 = *digest;
  dl.pause = options_.downloadPause;
  dl.onProgress = [this](uint64_t received, std::optional<uint64_t> total) {
    setState([&](EngineState& s) {
      s.received = received;
      s.total = total.value_or(0);
      s.progress = (total && *total > 0)
                       ? static_cast<int>(std::lround(static_cast<double>(received) * 100.0 / static_cast<double>(*total)))
                       : 0;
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

}  // namespace kelvora::engine
