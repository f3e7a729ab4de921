// The user's settings: settings.json with defaults, the download folder override from the
// environment, the concurrency clamp, and change listeners.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"

#include "foundation/json_store.h"

namespace kelvora::foundation {

class Settings {
 public:
  using Listener = std::function<void(const Json&)>;

  /// `musicDir` none means the host knows no music folder: downloads then default under the
  /// data folder.
  Settings(const std::string& dataDir, std::optional<std::string> musicDir, Scheduler& scheduler);

  static Json defaults(const std::string& dataDir, const std::optional<std::string>& musicDir);

  /// The record; read from disk once, then kept.
  Json load();
  /// Lays `change` over the record, clamps `concurrency` to 1..8, saves at once, notifies.
  /// Throws std::invalid_argument when `change` is not an object or is nested deeper than
  /// kMaxJsonDepth.
  Json update(const Json& change);
  /// Lays values over the record for this run only (command-line options): `load` and `update`
  /// answer them, but they are never written to settings.json.
  void overrideForSession(const Json& values);

  /// Subscribes to every updated record; the returned function unsubscribes.
  std::function<void()> onSettings(Listener listener);

  JsonStore& store() { return store_; }

  // Typed reads of a record.
  static std::string downloadDir(const Json& s);
  static std::string format(const Json& s);
  static int concurrency(const Json& s);
  static bool lyrics(const Json& s);
  /// Whether a finished album or playlist gets a playlist file in its folder (off unless set).
  static bool playlistFile(const Json& s);
  /// Whether MP3, FLAC and M4A files get the track's loudness gain and peak in their tags (off
  /// unless set).
  static bool replayGain(const Json& s);

  /// The browser whose cookies the engine reads, when a known one is set.
  static std::optional<std::string> cookiesFromBrowser(const Json& s);
  /// The proxy address every engine run goes through, when a well-formed one is set.
  static std::optional<std::string> proxy(const Json& s);

  /// The output formats: mp3, m4a, flac, wav.
  static bool isFormat(std::string_view name);
  /// The browsers the engine can read cookies from: firefox, chromium, chrome, brave, edge,
  /// opera, vivaldi.
  static bool isCookieBrowser(std::string_view name);
  /// scheme://[user[:password]@]host[:port][/] with scheme http, https, socks4 or socks5; the
  /// host a name, an IPv4 address or a bracketed IPv6 address; no spaces or control characters.
  static bool isProxyAddress(std::string_view address);
  /// Checks the members of a change that must hold one of a few values (`followCheckHours`:
  /// 0 for off, 1, 6 or 24) and answers the change
  /// with an empty text for `cookiesFromBrowser` or `proxy` turned into null. Throws
  /// std::invalid_argument naming the member and what it takes.
  static Json checkedChange(const Json& change);

 private:
  std::string dataDir_;
  std::optional<std::string> musicDir_;
  JsonStore store_;
  std::mutex mutex_;
  std::optional<Json> record_;
  Json overrides_ = Json::object();
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;
  uint64_t nextListener_ = 1;
};

}  // namespace kelvora::foundation
