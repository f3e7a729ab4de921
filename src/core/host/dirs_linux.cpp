// Per-user locations on Linux: the XDG base directories and the XDG music folder.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "host/errors.h"
#include "host/files.h"

namespace kelvora::host {

namespace {

std::optional<std::string> home() {
  const char* h = std::getenv("HOME");
  if (h && *h) return lossyUtf8(h);
  return std::nullopt;
}

std::string xdg(const char* var, const char* fallbackUnderHome) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return lossyUtf8(v);
  auto h = home();
  if (!h) throw HostError("could not determine the home directory");
  return *h + "/" + fallbackUnderHome;
}

// XDG_MUSIC_DIR="$HOME/Music" in user-dirs.dirs; relative values are ignored, as the format of
// that file says. Outer none: the file names no music folder; inner none: the user turned the
// folder off, which that format spells as the home directory itself ("$HOME/").
std::optional<std::optional<std::string>> xdgMusic(const std::string& homeDir) {
  std::string config;
  try {
    config = xdg("XDG_CONFIG_HOME", ".config");
  } catch (const HostError&) {
    return std::nullopt;
  }
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_MUSIC_DIR=";
    if (line.rfind(key, 0) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (value.rfind("$HOME", 0) == 0) value = homeDir + value.substr(5);
    if (value.empty() || value.front() != '/') return std::nullopt;
    while (value.size() > 1 && value.back() == '/') value.pop_back();
    std::string home = homeDir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (value == home) return std::optional<std::string>();  // turned off
    return std::optional<std::string>(lossyUtf8(value));
  }
  return std::nullopt;
}

}  // namespace

std::string executableDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throwOsError(errno);
  std::string exe(buf, static_cast<size_t>(n));
  auto parent = parentOf(exe);
  return parent ? *parent : std::string(".");
}

PlatformDirs platformDirs(bool needDataAndCache) {
  PlatformDirs p;
  if (needDataAndCache) {
    p.data = xdg("XDG_DATA_HOME", ".local/share") + "/" + std::string(kBundleId);
    p.cache = xdg("XDG_CACHE_HOME", ".cache") + "/" + std::string(kBundleId);
  }
  // Installed: <prefix>/bin/kelvora with resources in <prefix>/share/kelvora.
  // Build tree: resources sit next to the executable.
  std::string exeDir = executableDir();
  std::string installed = exeDir + "/../share/kelvora";
  if (exeDir.size() >= 4 && exeDir.compare(exeDir.size() - 4, 4, "/bin") == 0 && exists(installed)) {
    p.resources = canonicalPath(installed);
  } else {
    p.resources = exeDir + "/resources";
  }
  if (auto h = home()) {
    auto configured = xdgMusic(*h);
    p.music = configured ? *configured : std::optional<std::string>(*h + "/Music");
  }
  return p;
}

}  // namespace kelvora::host
