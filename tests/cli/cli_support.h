// What the command-line tests look at after a run: the files in the music folder and the
// items of queue.json.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/files.h"
#include "host/json.h"
#include "support/process.h"

namespace kelvora::testing {

/// Every file below a folder, sorted; the .lrc lyrics beside the audio left out unless asked.
inline std::vector<std::string> filesBelow(const std::string& dir, bool withLyrics = false) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && (withLyrics || e.path().extension() != ".lrc")) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

/// The file decodes from start to end without a complaint.
inline bool decodesCleanly(const std::string& path) {
  auto r = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"});
  return r.status == 0 && r.err.empty();
}

/// The items of queue.json by track title.
inline std::map<std::string, Json> itemsByTitle(const std::string& dataDir) {
  std::map<std::string, Json> out;
  auto text = host::readText(dataDir + "/queue.json");
  if (!text) return out;
  Json queue = Json::parse(*text);
  for (const auto& item : queue["items"]) out[item["track"]["title"].get<std::string>()] = item;
  return out;
}

}  // namespace kelvora::testing
