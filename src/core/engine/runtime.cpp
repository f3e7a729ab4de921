#include "engine/runtime.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "foundation/ascii.h"
#include "foundation/paths.h"
#include "host/cancel.h"
#include "host/files.h"
#include "host/tool_runner.h"

namespace kelvora::engine {

namespace {

std::optional<std::string> onPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  const char listSep = foundation::isWindows ? ';' : ':';
  std::string_view rest(path);
  while (true) {
    size_t end = rest.find(listSep);
    std::string_view dir = rest.substr(0, end);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (::access(candidate.c_str(), X_OK) == 0 && !host::exists(candidate + "/.")) return candidate;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// The numbers of a version text, read leniently: "22.1.0" → 22 1 0, "2024-01-13" → 2024 1 13,
// "1.0.31-canary" → 1 0 31. Reading stops at the first part that does not begin with a digit.
std::vector<unsigned long> versionNumbers(std::string_view v) {
  std::vector<unsigned long> out;
  size_t i = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
    unsigned long n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      if (n < 100'000'000) n = n * 10 + static_cast<unsigned long>(v[i] - '0');
      ++i;
    }
    out.push_back(n);
    if (i < v.size() && (v[i] == '.' || v[i] == '-')) {
      ++i;
    } else {
      break;
    }
  }
  return out;
}

bool atLeast(std::string_view version, std::vector<unsigned long> minimum) {
  std::vector<unsigned long> have = versionNumbers(version);
  if (have.empty()) return false;
  have.resize(std::max(have.size(), minimum.size()), 0);
  minimum.resize(have.size(), 0);
  return have >= minimum;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void to_json(Json& j, const ScriptRuntime& r) { j = Json{{"kind", r.kind}, {"path", r.path}, {"version", r.version}}; }

std::string jsRuntimesValue(const ScriptRuntime& r) {
  const bool quickjs = r.kind == "quickjs" || r.kind == "quickjs-ng";
  return (quickjs ? std::string("quickjs") : r.kind) + ":" + r.path;
}

bool isSupported(std::string_view kind, std::string_view version) {
  if (kind == "quickjs-ng") return true;
  if (kind == "quickjs") return atLeast(version, {2023, 12, 9});
  if (kind == "deno") return atLeast(version, {2, 0, 0});
  if (kind == "node") return atLeast(version, {20, 0, 0});
  if (kind == "bun") return atLeast(version, {1, 0, 31});
  return false;
}

std::optional<ScriptRuntime> readVersionAnswer(std::string_view program, std::string_view output,
                                               const std::string& path) {
  // The first line that is not empty carries the version in every answer.
  std::string_view first;
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = foundation::trimAscii(output.substr(start, end - start));
    if (!line.empty()) lines.push_back(line);
    start = end + 1;
  }
  if (lines.empty()) return std::nullopt;
  first = lines.front();
  auto f = foundation::asciiFields(first);
  if (program == "qjs") {
    // "QuickJS version 2024-01-13" or "QuickJS-ng version 0.10.1", at the head of its help.
    if (f.size() < 3 || f[1] != "version" || (f[0] != "QuickJS" && f[0] != "QuickJS-ng")) return std::nullopt;
    return ScriptRuntime{f[0] == "QuickJS-ng" ? "quickjs-ng" : "quickjs", path, std::string(f[2])};
  }
  if (program == "deno") {
    // "deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)"
    if (f.size() < 2 || f[0] != "deno") return std::nullopt;
    return ScriptRuntime{"deno", path, std::string(f[1])};
  }
  if (program == "node") {
    // "v22.1.0"
    if (f.size() != 1 || f[0].size() < 2 || f[0][0] != 'v' || f[0][1] < '0' || f[0][1] > '9') return std::nullopt;
    return ScriptRuntime{"node", path, std::string(f[0].substr(1))};
  }
  if (program == "bun") {
    // "1.1.38"
    if (f.size() != 1 || f[0][0] < '0' || f[0][0] > '9') return std::nullopt;
    return ScriptRuntime{"bun", path, std::string(f[0])};
  }
  return std::nullopt;
}

std::optional<ScriptRuntime> probeRuntime(std::string_view program, const std::string& path) {
  std::string real;
  try {
    real = host::canonicalPath(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // QuickJS has no --version: its help names the version (and ends with status 1).
  const std::string arg = program == "qjs" ? "--help" : "--version";
  host::Cancels cancels;
  const std::string id = "runtime-probe";
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::string output;
  size_t lines = 0;
  // The program is someone else's: it gets a few seconds to answer, then it is stopped.
  std::jthread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, kRuntimeProbeTimeout, [&] { return finished; })) {
      lock.unlock();
      cancels.cancel(id);
    }
  });
  std::optional<host::RunResult> result;
  try {
    result = host::runTool(cancels, host::RunRequest{id, real, {arg}}, {foundation::dirname(real)},
                           [&](host::Stream, const std::string& line) {
                             std::lock_guard lock(m);
                             if (lines++ < kRuntimeProbeLines) output += line.substr(0, 1000) + "\n";
                           });
  } catch (const std::exception&) {
    // does not start: no runtime
  }
  {
    std::lock_guard lock(m);
    finished = true;
  }
  cv.notify_all();
  watchdog.join();
  if (!result || result->killed) return std::nullopt;
  return readVersionAnswer(program, output, path);
}

std::optional<ScriptRuntime> findRuntime(const RuntimePlaces& places) {
  const std::string_view exe = foundation::isWindows ? ".exe" : "";
  if (!places.bundled.empty() && host::exists(places.bundled)) {
    // Shipped with the application: used whatever it answers.
    if (auto r = probeRuntime("qjs", places.bundled)) return r;
    return ScriptRuntime{"quickjs", places.bundled, ""};
  }
  for (std::string_view program : {"qjs", "deno", "node", "bun"}) {
    auto path = onPath(std::string(program) + std::string(exe));
    if (!path) continue;
    auto r = probeRuntime(program, *path);
    if (r && isSupported(r->kind, r->version)) return r;
  }
  if (!places.installed.empty() && host::exists(places.installed)) {
    if (auto r = probeRuntime("qjs", places.installed)) return r;
  }
  return std::nullopt;
}

std::optional<std::string_view> runtimeAssetName() {
#if defined(_WIN32) && (defined(_M_X64) || defined(__x86_64__))
  return "qjs-windows-x86_64.exe";
#elif defined(__APPLE__)
  return "qjs-darwin";
#elif defined(__linux__) && defined(__x86_64__)
  return "qjs-linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
  return "qjs-linux-aarch64";
#else
  return std::nullopt;
#endif
}

RuntimeRelease readRuntimeRelease(const Json& latest, std::string_view asset) {
  if (!latest.is_object() || !latest.contains("tag_name") || !latest["tag_name"].is_string() ||
      latest["tag_name"].get<std::string>().empty())
    throw std::runtime_error("QuickJS-ng’s release list names no release");
  RuntimeRelease r;
  r.tag = latest["tag_name"].get<std::string>();
  const Json* found = nullptr;
  if (latest.contains("assets") && latest["assets"].is_array()) {
    for (const Json& a : latest["assets"]) {
      if (a.is_object() && a.contains("name") && a["name"].is_string() && a["name"].get<std::string>() == asset) {
        found = &a;
        break;
      }
    }
  }
  if (!found) throw std::runtime_error(fmt::format("QuickJS-ng {} has no {}", r.tag, asset));
  const Json& a = *found;
  // The list gives each asset's SHA-256 as "sha256:<hex>"; without it nothing is installed.
  std::string digest = a.contains("digest") && a["digest"].is_string() ? a["digest"].get<std::string>() : "";
  if (digest.rfind("sha256:", 0) != 0 || !isHex64(std::string_view(digest).substr(7)))
    throw std::runtime_error(fmt::format("No checksum for {} in QuickJS-ng {}", asset, r.tag));
  r.sha256 = lower(digest.substr(7));
  r.url = a.contains("browser_download_url") && a["browser_download_url"].is_string()
              ? a["browser_download_url"].get<std::string>()
              : "";
  if (r.url.rfind("https://", 0) != 0)
    throw std::runtime_error(fmt::format("No download address for {} in QuickJS-ng {}", asset, r.tag));
  if (a.contains("size") && a["size"].is_number()) {
    const Json& s = a["size"];
    if (s.is_number_unsigned()) {
      r.size = s.get<uint64_t>();
    } else if (s.is_number_integer() && s.get<int64_t>() >= 0) {
      r.size = static_cast<uint64_t>(s.get<int64_t>());
    }
  }
  if (r.size > kMaxRuntimeBytes)
    throw std::runtime_error(
        fmt::format("{} in QuickJS-ng {} is larger than {} MB", asset, r.tag, kMaxRuntimeBytes >> 20));
  return r;
}

}  // namespace kelvora::engine
