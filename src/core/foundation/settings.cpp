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

Json Settings::defaults(const std::string& dataDir, const std::optional<std::string>& musicDir) {
  return {{"downloadDir", join({musicDir ? *musicDir : dataDir, "Kelvora"})},
          {"lyrics", true},
          {"concurrency", 3},
          {"theme", "dark"},
          {"sidebar", true},
          {"format", "mp3"},
          {"playlistFile", false}};
}

Json Settings::load() {
  std::lock_guard lock(mutex_);
  if (!record_) {
    Json record = store_.load(defaults(dataDir_, musicDir_));
    if (auto dir = host::envVar("KELVORA_DOWNLOAD_DIR"); dir && !dir->empty()) record["downloadDir"] = *dir;
    record_ = record;
  }
  Json out = *record_;
  for (auto& [k, v] : overrides_.items()) out[k] = v;
  return out;
}

void Settings::overrideForSession(const Json& values) {
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : values.items()) overrides_[k] = v;
}

Json Settings::update(const Json& change) {
  if (!change.is_object()) throw std::invalid_argument("settings change must be an object");
  // Copying a member copies everything below it, one stack frame per level.
  if (jsonValueDepth(change) > kMaxJsonDepth)
    throw std::invalid_argument(fmt::format("settings change nested deeper than {} levels", kMaxJsonDepth));
  Json record = load();
  std::vector<std::shared_ptr<Listener>> listeners;
  {
    std::lock_guard lock(mutex_);
    record = *record_;
    for (auto& [k, v] : change.items()) record[k] = v;
    const auto& c = record["concurrency"];
    // A value that is not a number cannot be rounded: it falls back to the default.
    double value = c.is_number() ? c.get<double>() : 3.0;
    if (!std::isfinite(value)) value = 3.0;
    record["concurrency"] = static_cast<int>(std::clamp(std::floor(value + 0.5), 1.0, 8.0));
    record_ = record;
    store_.save(record, std::chrono::milliseconds(0));
    for (auto& [k, v] : overrides_.items()) record[k] = v;
    for (auto& [id, l] : listeners_) listeners.push_back(l);
  }
  for (auto& l : listeners) (*l)(record);
  return record;
}

std::function<void()> Settings::onSettings(Listener listener) {
  std::lock_guard lock(mutex_);
  uint64_t id = nextListener_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return [this, id] {
    std::lock_guard l(mutex_);
    listeners_.erase(id);
  };
}

bool Settings::playlistFile(const Json& s) {
  auto it = s.find("playlistFile");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}

std::string Settings::downloadDir(const Json& s) {
  return s.contains("downloadDir") && s["downloadDir"].is_string() ? s["downloadDir"].get<std::string>() : "";
}

std::string Settings::format(const Json& s) {
  if (s.contains("format") && s["format"].is_string()) {
    auto f = s["format"].get<std::string>();
    if (f == "mp3" || f == "m4a" || f == "flac" || f == "wav") return f;
  }
  return "mp3";
}

int Settings::concurrency(const Json& s) {
  if (s.contains("concurrency") && s["concurrency"].is_number()) {
    double v = s["concurrency"].get<double>();
    if (std::isfinite(v)) return static_cast<int>(std::clamp(std::floor(v + 0.5), 1.0, 8.0));
  }
  return 3;
}

bool Settings::lyrics(const Json& s) {
  return !s.contains("lyrics") || !s["lyrics"].is_boolean() || s["lyrics"].get<bool>();
}

}  // namespace kelvora::foundation
