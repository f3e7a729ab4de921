/*
 * Runs one download through the engine program and turns what it prints into progress, a file path
 * or an error with a code. runEngine first has the installer provide the program, then builds the
 * argument list, whose templates make the engine print lines starting with KELVORA or KELVORAFILE.
 * Those two markers tie engineArguments to the two line parsers: a change on one side needs the
 * same change on the other. When the process fails, the tail of its stderr goes to
 * classifyFailure, whose codes isRetried sorts.
 */
#include "engine/runner.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "foundation/ascii.h"
#include "foundation/paths.h"
#include "foundation/settings.h"
#include "host/files.h"

namespace kelvora::engine {

namespace {

bool containsAny(const std::string& haystack, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (haystack.find(n) != std::string::npos) return true;
  return false;
}

// Cuts a UTF-8 text to at most `n` characters.
std::string firstChars(std::string_view s, size_t n) {
  // Continuation bytes (10xxxxxx) are not counted, and the loop stops at the first byte of
  // character n + 1, so a character of several bytes is never cut in half.
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
    ++i;
  }
  return std::string(s.substr(0, i));
}

// The engine reads its output template as a format string: a literal "%" is written "%%".
std::string templateLiteral(std::string_view text) {
  // A folder named "50% off" becomes "50%% off". Only the folder goes through here; the
  // "source.%(ext)s" part must stay a template.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

// An unrecognised failure counts as worth another try, while age_restricted, bot_block,
// region_blocked, unavailable and cancelled do not.
bool isRetried(std::string_view c) {
  return c == "download_refused" || c == "rate_limited" || c == "network" || c == "unknown" || c == "missing_file" ||
         c == "decode";
}

// The phrases are looked for in a lower-cased copy of the whole text, so a new phrase must be
// written in lower case, and the first group that matches decides. If none does, the last ERROR
// line is quoted in its original case.
DownloadError classifyFailure(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  std::string_view detail;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.starts_with("ERROR")) detail = line;
    start = end + 1;
  }
  if (detail.starts_with("ERROR:")) {
    detail.remove_prefix(6);
    while (!detail.empty() && foundation::isAsciiSpace(detail.front())) detail.remove_prefix(1);
  }

  // Must come before the bot check: "Sign in to confirm your age" also contains "sign in to
  // confirm" and would otherwise end up as bot_block.
  if (containsAny(lower, {"confirm your age", "age-restricted"}))
    return DownloadError("This video is age-restricted.", "age_restricted");
  if (containsAny(lower, {"sign in to confirm", "not a bot"}))
    return DownloadError(std::string(BOT_CHECK_MESSAGE), "bot_block");
  if (containsAny(lower, {"in your country", "geo restrict"}))
    return DownloadError("This recording is not available in your country.", "region_blocked");
  if (containsAny(lower, {"video unavailable", "private video", "has been removed"}))
    return DownloadError("The source video is no longer available.", "unavailable");
  if (containsAny(lower, {"http error 403"})) return DownloadError("YouTube refused the download.", "download_refused");
  if (containsAny(lower, {"http error 429"}))
    return DownloadError("YouTube is rate limiting this connection.", "rate_limited");
  if (containsAny(lower, {"timed out", "getaddrinfo", "connection reset", "network is unreachable", "temporary failure",
                          "name or service not known", "connection refused", "no route to host"}))
    return DownloadError("The connection dropped.", "network");
  if (detail.empty()) return DownloadError("Download failed.", "unknown");
  return DownloadError("Download failed: " + firstChars(detail, 180), "unknown");
}

std::optional<ProgressMarker> parseProgressLine(std::string_view line) {
  auto f = foundation::asciiFields(line);
  // The whole first field is compared, so a KELVORAFILE line is not mistaken for progress.
  if (f.size() < 3 || f[0] != "KELVORA") return std::nullopt;
  std::string_view pct = f[1];
  if (pct.size() < 2 || pct.back() != '%') return std::nullopt;
  pct.remove_suffix(1);
  bool digit = false;
  // Letting through digits and dots alone keeps out signs, exponents and words such as "inf" or
  // "nan", which from_chars would accept.
  for (char c : pct) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != '.') {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  ProgressMarker m;
  auto [ptr, ec] = std::from_chars(pct.data(), pct.data() + pct.size(), m.percent);
  if (ec != std::errc() || ptr != pct.data() + pct.size()) return std::nullopt;
  // The speed is one word ("387.83MiB/s", "NA"); before the first measurement the engine says
  // "Unknown B/s", which is as good as no speed.
  std::string speed(f[2]);
  for (size_t i = 3; i < f.size(); ++i) speed += " " + std::string(f[i]);
  if (speed != "NA" && !speed.starts_with("Unknown")) m.speed = speed;
  return m;
}

std::optional<std::string> parseFileLine(std::string_view line) {
  constexpr std::string_view prefix = "KELVORAFILE ";
  if (!line.starts_with(prefix)) return std::nullopt;
  return std::string(foundation::trimAscii(line.substr(prefix.size())));
}

std::optional<std::string> jsRuntimeArgument(const EnginePaths& paths) {
  auto runtime = findRuntime({paths.qjs, paths.runtime});
  if (!runtime) return std::nullopt;
  return jsRuntimesValue(*runtime);
}

NetworkOptions networkOptions(const Json& settings) {
  return {foundation::Settings::cookiesFromBrowser(settings), foundation::Settings::proxy(settings)};
}

std::vector<std::string> engineArguments(const std::string& url, const std::string& workDir, std::string_view format,
                                         const std::optional<std::string>& jsRuntime, const NetworkOptions& network) {
  std::vector<std::string> args = {
      url,
      "--no-playlist",
      "--no-warnings",
      "--newline",
      "--progress",
      "--color",
      "never",
      "--progress-template",
      "download:KELVORA %(progress._percent_str)s %(progress._speed_str)s",
      "-f",
      std::string(format),
      "-o",
      foundation::join({templateLiteral(workDir), "source.%(ext)s"}),
      "--no-mtime",
      "--retries",
      "3",
      "--fragment-retries",
      "3",
      "--socket-timeout",
      "20",
      "--throttled-rate",
      "100K",
      "--no-js-runtimes",
  };
  // --no-js-runtimes above clears the engine's default runtimes, so it must stay ahead of this
  // option; without a runtime here, none is enabled.
  if (jsRuntime) {
    args.push_back("--js-runtimes");
    args.push_back(*jsRuntime);
  }
  // Checked again here: a hand-edited settings file must not put another option in their place.
  if (network.cookiesFromBrowser && foundation::Settings::isCookieBrowser(*network.cookiesFromBrowser)) {
    args.push_back("--cookies-from-browser");
    args.push_back(*network.cookiesFromBrowser);
  }
  if (network.proxy && foundation::Settings::isProxyAddress(*network.proxy)) {
    args.push_back("--proxy");
    args.push_back(*network.proxy);
  }
  // --print makes the engine quiet and can imply a simulated run, hence --progress above and
  // --no-simulate here. after_move reports the path once the file is in its final place.
  for (const char* a : {"--print", "after_move:KELVORAFILE %(filepath)s", "--no-simulate"}) args.emplace_back(a);
  return args;
}

std::string runEngine(EngineInstaller& engine, const std::string& url, const std::string& workDir,
                      std::string_view format, const ProgressCallback& onProgress, const host::CancelToken& signal,
                      const NetworkOptions& network) {
  // May block while the engine is installed. It has to come before the state is read, because the
  // operation behind it stores the runtime there.
  const std::string program = engine.ensureEngine();
  // The runtime that ensure found (the bundled one, a supported one on PATH, or the installed).
  const std::optional<ScriptRuntime> runtime = engine.engineState().runtime;
  const auto args =
      engineArguments(url, workDir, format, runtime ? std::optional(jsRuntimesValue(*runtime)) : std::nullopt, network);

  // A run cancelled before it starts is not started at all.
  if (signal.cancelled()) throw DownloadError("Cancelled", "cancelled");

  std::mutex lineMutex;
  std::optional<std::string> file;
  auto onLine = [&](const std::string& line) {
    std::lock_guard lock(lineMutex);
    if (auto marker = parseProgressLine(line)) {
      // A marker of 100% is passed on as 99, so completion shows only in runEngine's return.
      if (onProgress) onProgress(std::min(99.0, marker->percent), marker->speed);
    } else if (auto path = parseFileLine(line)) {
      file = *path;
    }
  };
  host::RunResult result = engine.native().run(program, args, onLine, signal);

  // Tested before the exit code: a killed process could otherwise be classified as unknown, which
  // isRetried accepts, and a cancelled download could be tried again.
  if (result.killed || signal.cancelled()) throw DownloadError("Cancelled", "cancelled");
  if (!result.code || *result.code != 0) throw classifyFailure(result.stderrTail);
  std::lock_guard lock(lineMutex);
  if (!file || file->empty()) throw DownloadError("yt-dlp finished without a file.", "missing_file");
  return *file;
}

}  // namespace kelvora::engine
