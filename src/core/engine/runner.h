// Running the engine once for one source address: the command line, the progress and file
// marker lines it prints, and the failure classes of a failed run.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/installer.h"
#include "host/cancel.h"
#include "host/json.h"

namespace kelvora::engine {

/// The best audio-only stream in M4A, else the best Opus one, else the best of any kind.
inline constexpr std::string_view AUDIO_FORMAT_SELECTOR = "bestaudio[ext=m4a]/bestaudio[acodec=opus]/bestaudio";

/// A failed fetch: the message for the user plus the failure class word (`age_restricted`,
/// `bot_block`, `region_blocked`, `unavailable`, `download_refused`, `rate_limited`, `network`,
/// `unknown`, `cancelled`, `missing_file`, `decode`, `no_match`, `search_failed`).
class DownloadError : public std::runtime_error {
 public:
  DownloadError(const std::string& message, std::string failureClass)
      : std::runtime_error(message), failureClass(std::move(failureClass)) {}
  std::string failureClass;
};

/// The message of a bot check: what happened and how to get past it.
inline constexpr std::string_view BOT_CHECK_MESSAGE =
    "YouTube asked this computer to prove it isn't a bot. Try again later, or set \"Cookies from browser\" in "
    "Settings (kelvora get --cookies-from-browser NAME) or a \"Proxy\" (--proxy URL).";

/// True for the classes after which an item is retried automatically.
bool isRetried(std::string_view failureClass);

/// The class and message of a failed run from its whole standard error text.
DownloadError classifyFailure(std::string_view stderrText);

/// One progress marker line ("KELVORA  57.7%  387.83MiB/s").
struct ProgressMarker {
  double percent = 0;
  std::optional<std::string> speed;  ///< none for "NA" (no speed known)
};
/// Reads a progress marker line; split on white space, so padded fields are fine.
std::optional<ProgressMarker> parseProgressLine(std::string_view line);
/// The path of a file marker line ("KELVORAFILE /work/x/source.m4a"), trimmed.
std::optional<std::string> parseFileLine(std::string_view line);

/// The value of --js-runtimes for the runtime findRuntime picks (the bundled qjs, else a
/// supported one on PATH, else the installed qjs), or none.
std::optional<std::string> jsRuntimeArgument(const EnginePaths& paths);

/// How the engine reaches the video site: the browser whose cookies it signs in with and the
/// proxy it goes through (each none when unset).
struct NetworkOptions {
  std::optional<std::string> cookiesFromBrowser;
  std::optional<std::string> proxy;
};

/// The network options of a settings record; values that are not well formed are left out.
NetworkOptions networkOptions(const Json& settings);

/// The engine's argument list, in its fixed order. Without a runtime the "--js-runtimes" pair
/// is left out; "--cookies-from-browser" and "--proxy" come only with a known browser and a
/// well-formed proxy address.
std::vector<std::string> engineArguments(const std::string& url, const std::string& workDir,
                                         std::string_view format, const std::optional<std::string>& jsRuntime,
                                         const NetworkOptions& network = {});

using ProgressCallback = std::function<void(double percent, const std::optional<std::string>& speed)>;

/// Fetches `url` into `workDir` ("source.<ext>") and answers the file's path. The progress
/// callback gets min(99, percent) and calls are serialised. Throws DownloadError for failed,
/// cancelled and fileless runs; failures of ensureEngine and of starting the program are
/// passed on unchanged.
std::string runEngine(EngineInstaller& engine, const std::string& url, const std::string& workDir,
                      std::string_view format = AUDIO_FORMAT_SELECTOR, const ProgressCallback& onProgress = {},
                      const host::CancelToken& signal = host::CancelToken::none(),
                      const NetworkOptions& network = {});

}  // namespace kelvora::engine
