/*
 * Keeps one JSON settings record in memory, filled by the first load() and saved on update().
 * Changes pass checkedChange() before they touch the record, while the static readers bring their
 * own fallbacks, because a record read from disk has not been through that check. Session values
 * stay in overrides_ and are laid over copies, so they reach callers and listeners but not the
 * disk. mutex_ guards the record, the overrides and the listener table; listeners run after it is
 * released.
 */
#include "foundation/settings.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "foundation/paths.h"
#include "host/files.h"

namespace kelvora::foundation {

Settings::Settings(const std::string& dataDir, std::optional<std::string> musicDir, Scheduler& scheduler)
    : dataDir_(dataDir), musicDir_(std::move(musicDir)), store_("settings.json", dataDir, scheduler) {}

// These values do not pass checkedChange(), so a new default must already fit its rules. Null
// means "none set" for cookiesFromBrowser and proxy, and their readers answer nullopt for it.
Json Settings::defaults(const std::string& dataDir, const std::optional<std::string>& musicDir) {
  return {{"downloadDir", join({musicDir ? *musicDir : dataDir, "Kelvora"})},
          {"lyrics", true},
          {"concurrency", 3},
          {"theme", "dark"},
          {"sidebar", true},
          {"format", "mp3"},
          {"cookiesFromBrowser", nullptr},
          {"proxy", nullptr},
          {"playlistFile", false},
          {"replayGain", false},
          {"followCheckHours", 6}};
}

Json Settings::load() {
  std::lock_guard lock(mutex_);
  if (!record_) {
    Json record = store_.load(defaults(dataDir_, musicDir_));
    // Goes into record_ itself, not overrides_, so the next update() saves it with the rest. An
    // empty variable counts as unset.
    if (auto dir = host::envVar("KELVORA_DOWNLOAD_DIR"); dir && !dir->empty()) record["downloadDir"] = *dir;
    record_ = record;
  }
  Json out = *record_;
  for (auto& [k, v] : overrides_.items()) out[k] = v;
  return out;
}

// Adds to earlier overrides; the later value wins for a member given twice. Listeners are not
// told, and the values are not checked here.
void Settings::overrideForSession(const Json& values) {
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : values.items()) overrides_[k] = v;
}

Json Settings::update(const Json& change) {
  if (!change.is_object()) throw std::invalid_argument("settings change must be an object");
  // Copying a member copies everything below it, one stack frame per level.
  if (jsonValueDepth(change) > kMaxJsonDepth)
    throw std::invalid_argument(fmt::format("settings change nested deeper than {} levels", kMaxJsonDepth));
  const Json checked = checkedChange(change);
  // Called to make sure record_ is filled before it is dereferenced below. load() takes mutex_
  // itself, and one thread cannot lock a std::mutex twice, so this has to come before the lock.
  Json record = load();
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Read again under the lock: load() answered with the overrides mixed in, and another update()
    // may have run since.
    record = *record_;
    for (auto& [k, v] : checked.items()) record[k] = v;
    const auto& c = record["concurrency"];
    // A value that is not a number cannot be rounded: it falls back to the default.
    double value = c.is_number() ? c.get<double>() : 3.0;
    if (!std::isfinite(value)) value = 3.0;
    // Clamping before the cast keeps a huge number from overflowing int. 2.5 gives floor(3.0) = 3,
    // 0.2 gives 0 and is raised to 1, 12 comes down to 8.
    record["concurrency"] = static_cast<int>(std::clamp(std::floor(value + 0.5), 1.0, 8.0));
    record_ = record;
    store_.save(record, std::chrono::milliseconds(0));
    // Comes after the save, so session values stay out of settings.json. An overridden member
    // keeps answering its override, even though the new value was saved.
    for (auto& [k, v] : overrides_.items()) record[k] = v;
    // Copying the shared pointers lets a listener unsubscribe during the calls without destroying
    // a function in use. One removed after this point is still called for this change.
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) (*l)(record);
  return record;
}

std::function<void()> Settings::onSettings(Listener listener) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextListener_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  // Holds a bare `this`, so it must not be called once the Settings object is gone. A second call
  // does nothing, as ids are not reused.
  return [this, id] {
    std::lock_guard l(mutex_);
    listeners_.erase(id);
  };
}

bool Settings::playlistFile(const Json& s) {
  auto it = s.find("playlistFile");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

bool Settings::replayGain(const Json& s) {
  auto it = s.find("replayGain");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

std::string Settings::downloadDir(const Json& s) {
  return s.contains("downloadDir") && s["downloadDir"].is_string() ? s["downloadDir"].get<std::string>() : "";
}

std::string Settings::format(const Json& s) {
  if (s.contains("format") && s["format"].is_string()) {
    auto f = s["format"].get<std::string>();
    if (isFormat(f)) return f;
  }
  return "mp3";
}

// Rounds and clamps as update() does, for records that have not passed through it. Text or a
// missing member gives 3.
int Settings::concurrency(const Json& s) {
  if (s.contains("concurrency") && s["concurrency"].is_number()) {
    double v = s["concurrency"].get<double>();
    if (std::isfinite(v)) return static_cast<int>(std::clamp(std::floor(v + 0.5), 1.0, 8.0));
  }
  return 3;
}

// The reverse of playlistFile and replayGain: only a boolean false turns it off, so a missing or
// mistyped member reads as on.
bool Settings::lyrics(const Json& s) {
  return !s.contains("lyrics") || !s["lyrics"].is_boolean() || s["lyrics"].get<bool>();
}

namespace {

constexpr std::string_view kCookieBrowsers[] = {"firefox", "chromium", "chrome", "brave", "edge", "opera", "vivaldi"};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// User name or password: unreserved characters, percent escapes and the few marks that need
// no escaping there.
bool isUserInfoPart(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
    // The bound makes sure both digits exist: in "a%20" i is 1 and 3 < 4 holds, in "a%2" 3 < 3
    // fails. Adding 2, plus the loop's own ++i, moves past the escape.
    if (c == '%' && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// A host name of letters, digits, dots and inner hyphens (IPv4 addresses included).
bool isHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  size_t start = 0;
  // Takes one label per turn. A trailing dot leaves an empty last label, so "example.com." is
  // refused, as is "a..b".
  while (true) {
    size_t end = h.find('.', start);
    std::string_view label = h.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!isAlnum(c) && c != '-') return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool isIpv6Literal(std::string_view h) {
  if (h.size() < 4 || h.front() != '[' || h.back() != ']') return false;
  bool colon = false;
  for (char c : h.substr(1, h.size() - 2)) {
    if (c == ':') {
      colon = true;
    } else if (!isHexDigit(c) && c != '.') {
      return false;
    }
  }
  return colon;
}

bool isPort(std::string_view p) {
  // Five digits at most keep value within 99999, so the int cannot overflow before the range test.
  if (p.empty() || p.size() > 5) return false;
  int value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

bool Settings::isAbsolutePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && path.front() == '/') return true;
  if constexpr (isWindows) {
    // C:\Music or \\server\share
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && (path[2] == '\\' || path[2] == '/'))
      return true;
    if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return true;
  }
  return false;
}

bool Settings::isFormat(std::string_view name) {
  return name == "mp3" || name == "m4a" || name == "flac" || name == "wav";
}

bool Settings::isCookieBrowser(std::string_view name) {
  for (auto b : kCookieBrowsers)
    if (name == b) return true;
  return false;
}

bool Settings::isProxyAddress(std::string_view a) {
  size_t sep = a.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = a.substr(0, sep);
  if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5") return false;
  std::string_view rest = a.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 2000) return false;
  // The last '@' ends the user part, so an '@' inside a password lands in `user` and is refused
  // there unless written as %40.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user = rest.substr(0, at);
    size_t colon = user.find(':');
    if (colon == 0 || !isUserInfoPart(user.substr(0, colon))) return false;
    if (colon != std::string_view::npos && !isUserInfoPart(user.substr(colon + 1))) return false;
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!isPort(port)) return false;
    }
    return isIpv6Literal(host);
  }
  // An IPv6 address without brackets fails here: "::1" splits into host ":" and port "1", and
  // isHostName refuses ":".
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!isPort(port)) return false;
  }
  return isHostName(host);
}

Json Settings::checkedChange(const Json& change) {
  Json out = change;
  for (auto it = change.begin(); it != change.end(); ++it) {
    const std::string& member = it.key();
    const Json& v = it.value();
    auto refuse = [&](const char* textKey) { throw SettingRefused(member, textKey); };
    if (member == "format") {
      if (!v.is_string() || !isFormat(v.get<std::string>())) refuse("settingFormatRefused");
    } else if (member == "theme") {
      if (!v.is_string() || (v != "system" && v != "light" && v != "dark")) refuse("settingThemeRefused");
    } else if (member == "lyrics" || member == "sidebar" || member == "playlistFile" || member == "replayGain") {
      if (!v.is_boolean()) refuse("settingSwitchRefused");
    } else if (member == "concurrency") {
      // Any finite number is taken: update() rounds and clamps it to 1..8.
      if (!v.is_number() || !std::isfinite(v.get<double>())) refuse("settingConcurrencyRefused");
    } else if (member == "downloadDir") {
      if (!v.is_string() || !isAbsolutePath(v.get<std::string>())) refuse("settingFolderRefused");
    } else if (member == "cookiesFromBrowser") {
      if (v.is_string() && v.get<std::string>().empty()) {
        out[member] = nullptr;
      } else if (!v.is_null() && !(v.is_string() && isCookieBrowser(v.get<std::string>()))) {
        refuse("settingCookiesRefused");
      }
    } else if (member == "followCheckHours") {
      // -1 stands for anything that is not an integer and is none of the choices, so 6.0 and "6"
      // are refused just as 5 is.
      const int64_t h = v.is_number_integer() ? v.get<int64_t>() : -1;
      if (h != 0 && h != 1 && h != 6 && h != 24) refuse("settingFollowCheckRefused");
    } else if (member == "proxy") {
      if (v.is_string() && v.get<std::string>().empty()) {
        out[member] = nullptr;
      } else if (!v.is_null() && !(v.is_string() && isProxyAddress(v.get<std::string>()))) {
        refuse("settingProxyRefused");
      }
    }
  }
  return out;
}

std::optional<std::string> Settings::cookiesFromBrowser(const Json& s) {
  if (s.contains("cookiesFromBrowser") && s["cookiesFromBrowser"].is_string()) {
    auto v = s["cookiesFromBrowser"].get<std::string>();
    if (isCookieBrowser(v)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Settings::proxy(const Json& s) {
  if (s.contains("proxy") && s["proxy"].is_string()) {
    auto v = s["proxy"].get<std::string>();
    if (isProxyAddress(v)) return v;
  }
  return std::nullopt;
}

}  // namespace kelvora::foundation
