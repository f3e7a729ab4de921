// The engine's script runtime: the JavaScript interpreter that yt-dlp runs YouTube's script
// challenges with. Which programs count (asked for their version, only the versions the engine
// supports), where they are looked for, and QuickJS-ng's release list from which the installer
// fetches `qjs` when the application's resources hold none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/json.h"

namespace kelvora::engine {

/// A script runtime the engine can use. `kind` is "quickjs-ng", "quickjs", "deno", "node" or
/// "bun"; `version` as the program prints it ("0.10.1", "2024-01-13", "22.1.0").
struct ScriptRuntime {
  std::string kind;
  std::string path;
  std::string version;
  bool operator==(const ScriptRuntime&) const = default;
};
void to_json(Json& j, const ScriptRuntime& r);

/// The value of the engine's --js-runtimes option: "quickjs:PATH" for both QuickJS kinds,
/// else "KIND:PATH".
std::string jsRuntimesValue(const ScriptRuntime& runtime);

/// The lowest versions the engine runs its scripts with: deno 2.0, node 20, bun 1.0.31,
/// QuickJS 2023-12-09; any QuickJS-ng.
bool isSupported(std::string_view kind, std::string_view version);

/// Reads what a program printed when asked for its version ("--help" for qjs, "--version" for the
/// others) as the runtime `program` names ("qjs", "deno", "node" or "bun"): its kind and version,
/// or none when the text is not that program's answer.
std::optional<ScriptRuntime> readVersionAnswer(std::string_view program, std::string_view output,
                                               const std::string& path);

inline constexpr std::chrono::milliseconds kRuntimeProbeTimeout{5000};
inline constexpr size_t kRuntimeProbeLines = 64;

/// Runs the program at `path` (named `program` as above) to ask for its version, within
/// kRuntimeProbeTimeout and reading at most kRuntimeProbeLines lines. None when it does not
/// start, does not answer in time or answers as another program. Supported or not is for the
/// caller to judge.
std::optional<ScriptRuntime> probeRuntime(std::string_view program, const std::string& path);

/// Where runtimes are looked for.
struct RuntimePlaces {
  std::string bundled;    ///< resources/qjs: shipped with the application
  std::string installed;  ///< tools/qjs: fetched by the installer
};

/// The runtime the engine gets: the bundled qjs when present; else the first program on PATH
/// (qjs, deno, node, bun, in that order) whose version the engine supports; else the installed
/// qjs when it answers as QuickJS; else none.
std::optional<ScriptRuntime> findRuntime(const RuntimePlaces& places);

// ---- QuickJS-ng's releases -------------------------------------------------------------------

inline constexpr std::string_view kRuntimeReleaseApi =
    "https://api.github.com/repos/quickjs-ng/quickjs/releases/latest";
/// A ceiling for the program's download (it is a few megabytes).
inline constexpr uint64_t kMaxRuntimeBytes = 64ull << 20;

/// QuickJS-ng's `qjs` asset of this system: "qjs-linux-x86_64", "qjs-linux-aarch64",
/// "qjs-darwin", "qjs-windows-x86_64.exe"; none on a system it has no build for.
std::optional<std::string_view> runtimeAssetName();

/// One asset of the latest release, as the release list describes it.
struct RuntimeRelease {
  std::string tag;     ///< "v0.10.1"
  std::string url;     ///< browser_download_url
  uint64_t size = 0;   ///< bytes, as listed
  std::string sha256;  ///< lower-case hex, from "digest": "sha256:<hex>"
};

/// Reads the release list's answer for `asset`. Throws std::runtime_error with the message for
/// the user when the answer has no tag, lacks the asset, gives it no SHA-256 digest (or one that
/// is not 64 hexadecimal digits), no https address, or a size above kMaxRuntimeBytes.
RuntimeRelease readRuntimeRelease(const Json& latest, std::string_view asset);

}  // namespace kelvora::engine
