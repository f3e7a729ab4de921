/*
 * Converts batches and queue items to JSON and back, and holds the rules for state names and file
 * extensions that this needs. Writing starts from an empty object and skips most optionals that
 * hold nothing. Reading first resets its target, insists on the ids and on a track object, and
 * otherwise falls back to defaults. It then repairs what it read: an unknown state becomes queued,
 * and a done item gets its path entered among its files.
 */
#include "queue/queue_item.h"

#include <cmath>
#include <stdexcept>

namespace kelvora::queue {

// The states in which an item has ended. knownState builds on this list, so a new state belongs
// here or there; otherwise from_json turns it into queued on the next load.
bool isTerminal(const std::string& s) {
  return s == kStateDone || s == kStateSkipped || s == kStateFailed || s == kStateCancelled;
}

namespace {

std::optional<std::string> optString(const Json& j, const char* key) {
  // A null or a number counts as absent, but an empty string counts as present, so requiredString
  // accepts "".
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

template <typename T>
void put(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

std::string requiredString(const Json& j, const char* key) {
  auto v = optString(j, key);
  if (!v) throw std::invalid_argument(std::string("missing ") + key);
  return *v;
}

bool knownState(const std::string& s) {
  return s == kStateQueued || s == kStateMatching || s == kStateDownloading || s == kStateEncoding || isTerminal(s);
}

}  // namespace

void to_json(Json& j, const Batch& b) {
  j = Json::object();
  j["id"] = b.id;
  put(j, "source", b.source);
  j["title"] = b.title;
  // Unlike the other optionals, the cover keeps its key and is null when there is none; optString
  // reads that null back as none.
  j["cover"] = b.cover ? Json(*b.cover) : Json();
  j["createdAt"] = b.createdAt;
  j["done"] = b.done;
  j["folder"] = b.folder;
  put(j, "cancelled", b.cancelled);
}

void from_json(const Json& j, Batch& b) {
  // Clears a reused target, so members missing from the JSON can't keep earlier values.
  b = Batch{};
  b.id = requiredString(j, "id");
  b.source = optString(j, "source");
  b.title = optString(j, "title").value_or("");
  b.cover = optString(j, "cover");
  if (auto it = j.find("createdAt"); it != j.end() && it->is_number()) b.createdAt = it->get<int64_t>();
  if (auto it = j.find("done"); it != j.end() && it->is_boolean()) b.done = it->get<bool>();
  b.folder = optString(j, "folder").value_or("");
  if (auto it = j.find("cancelled"); it != j.end() && it->is_boolean()) b.cancelled = it->get<bool>();
}

void to_json(Json& j, const QueueItem& i) {
  j = Json::object();
  j["key"] = i.key;
  j["batchId"] = i.batchId;
  j["track"] = i.track;
  // A whole number is written as one (0, not 0.0); placements may give fractions.
  if (std::isfinite(i.index) && std::trunc(i.index) == i.index && std::fabs(i.index) < 9.0e15) {
    // Below 9.0e15 a double still holds whole numbers exactly and the cast stays within int64_t:
    // 3.0 is written as 3, while 2.5 takes the other branch.
    j["index"] = static_cast<int64_t>(i.index);
  } else {
    j["index"] = i.index;
  }
  put(j, "number", i.number);
  put(j, "subfolder", i.subfolder);
  j["format"] = i.format;
  j["state"] = i.state;
  j["progress"] = i.progress;
  put(j, "speed", i.speed);
  put(j, "path", i.path);
  j["attempts"] = i.attempts;
  put(j, "sourceUrl", i.sourceUrl);
  put(j, "matchedBy", i.matchedBy);
  put(j, "candidates", i.candidates);
  put(j, "error", i.error);
  put(j, "failureClass", i.failureClass);
  put(j, "replaces", i.replaces);
  if (!i.files.empty()) {
    Json files = Json::object();
    for (const auto& [ext, path] : i.files) files[ext] = path;
    j["files"] = std::move(files);
  }
}

void from_json(const Json& j, QueueItem& i) {
  i = QueueItem{};
  i.key = requiredString(j, "key");
  i.batchId = requiredString(j, "batchId");
  auto track = j.find("track");
  if (track == j.end() || !track->is_object()) throw std::invalid_argument("missing track");
  i.track = track->get<catalogue::Track>();
  if (auto it = j.find("index"); it != j.end() && it->is_number()) i.index = it->get<double>();
  // Only an integer is taken here, so 3.0 leaves the number unset; progress and attempts accept a
  // fraction and cut it.
  if (auto it = j.find("number"); it != j.end() && it->is_number_integer()) i.number = it->get<int>();
  i.subfolder = optString(j, "subfolder");
  i.format = optString(j, "format").value_or("mp3");
  i.state = optString(j, "state").value_or(kStateQueued);
  if (!knownState(i.state)) i.state = kStateQueued;
  if (auto it = j.find("progress"); it != j.end() && it->is_number()) i.progress = it->get<int>();
  i.speed = optString(j, "speed");
  i.path = optString(j, "path");
  if (auto it = j.find("attempts"); it != j.end() && it->is_number()) i.attempts = it->get<int>();
  i.sourceUrl = optString(j, "sourceUrl");
  i.matchedBy = optString(j, "matchedBy");
  if (auto it = j.find("candidates"); it != j.end() && it->is_array()) i.candidates = *it;
  i.error = optString(j, "error");
  i.failureClass = optString(j, "failureClass");
  i.replaces = optString(j, "replaces");
  if (auto it = j.find("files"); it != j.end() && it->is_object())
    for (const auto& [ext, path] : it->items())
      if (path.is_string() && !ext.empty()) i.files[ext] = path.get<std::string>();
  // Written before files were kept per format: the one file a done item made is its path.
  if (i.path && i.state == kStateDone) {
    std::string ext = fileExtension(*i.path);
    // Runs after state and files are read, since it depends on both. A done item with path
    // "a/Song.MP3" gains files["mp3"], unless the JSON already named an mp3 file.
    if (!ext.empty() && !i.files.count(ext)) i.files[ext] = *i.path;
  }
}

std::string fileExtension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  // Only the name after the last separator is searched, so "v1.2/song" has no extension. Neither
  // has ".hidden", whose dot comes first, while "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return "";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

}  // namespace kelvora::queue
