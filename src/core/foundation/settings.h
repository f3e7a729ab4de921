// The user's settings: settings.json with defaults, the download folder override from the
// environment, the concurrency clamp, and change listeners.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/json.h"

#include "foundation/json_store.h"

namespace kelvora::foundation {

/// A change that a setting cannot take. `textKey` names the sentence of the text table that says
/// what the setting takes (front ends show it through app::formatMessage with `{setting}` = the
/// member's name); what() names both for logs and tests.
class SettingRefused : public std::invalid_argument {
 public:
  SettingRefused(std::string member, std::string textKey)
      : std::invalid_argument(member + ": " + textKey), member(std::move(member)), textKey(std::move(textKey)) {}
  std::string member;
  std::string textKey;
};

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
  /// kMaxJsonDepth, and SettingRefused (changing nothing) when a member of the table holds a
  /// value of the wrong type or outside its choices.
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

  /// A full path of this system ("/home/me/Music"; on Windows also "C:\\Music", "\\\\server\\share").
  static bool isAbsolutePath(std::string_view path);
  /// The output formats: mp3, m4a, flac, wav.
  static bool isFormat(std::string_view name);
  /// The browsers the engine can read cookies from: firefox, chromium, chrome, brave, edge,
  /// opera, vivaldi.
  static bool isCookieBrowser(std::string_view name);
  /// scheme://[user[:password]@]host[:port][/] with scheme http, https, socks4 or socks5; the
  /// host a name, an IPv4 address or a bracketed IPv6 address; no spaces or control characters.
  static bool isProxyAddress(std::string_view address);
  /// Checks every member of a change that the settings table names (its type, and its choices
  /// where it has a few) and answers the change with an empty text for `cookiesFromBrowser` or
  /// `proxy` turned into null. Members the table does not name pass unchanged. Throws
  /// SettingRefused for the first member that is refused.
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
