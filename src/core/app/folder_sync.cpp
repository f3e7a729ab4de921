/*
 * Reads, writes and compares the record a sync keeps in its folder. Loading goes through
 * readSyncRecord, which drops single bad entries but refuses a damaged outer object; planSync then
 * sets the surviving entries against a listing. Each file path is checked while it is parsed, so a
 * path that leaves the folder does not reach the plan through a loaded record.
 */
#include "app/folder_sync.h"

#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "foundation/paths.h"
#include "host/files.h"

namespace kelvora::app {

namespace {

// `is` is the type test to apply, so a member of the wrong type is reported in the same words as
// an absent one.
const Json& member(const Json& j, const char* name, bool (Json::*is)() const noexcept) {
  auto it = j.find(name);
  if (it == j.end() || !((*it).*is)()) throw std::invalid_argument(std::string("\"") + name + "\" is missing");
  return *it;
}

std::string requiredText(const Json& j, const char* name) { return member(j, name, &Json::is_string).get<std::string>(); }

}  // namespace

bool isSafeRecordPath(const std::string& path) {
  // A zero byte is refused because system calls would end the path there and reach another file.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
  // Looks at whole parts, so "a..b.mp3" passes and "a/../b.mp3" does not. A trailing slash, as in
  // "a/", yields an empty part and is refused too.
  for (const auto& part : std::filesystem::path(path))
    if (part == "." || part == ".." || part.empty()) return false;
  return true;
}

void to_json(Json& j, const SyncedFile& f) {
  j = Json{{"path", f.path}, {"size", f.size}};
  if (f.sha256) j["sha256"] = *f.sha256;
}

void from_json(const Json& j, SyncedFile& f) {
  if (!j.is_object()) throw std::invalid_argument("a file is not an object");
  f.path = requiredText(j, "path");
  if (!isSafeRecordPath(f.path)) throw std::invalid_argument("the path \"" + f.path + "\" is outside the folder");
  // Only an unsigned number is taken; -1 would otherwise wrap to a huge size.
  f.size = member(j, "size", &Json::is_number_unsigned).get<uint64_t>();
  // Cleared first, since `f` may hold a hash from earlier use.
  f.sha256.reset();
  if (auto it = j.find("sha256"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) throw std::invalid_argument("\"sha256\" is not a text");
    f.sha256 = it->get<std::string>();
  }
}

void to_json(Json& j, const SyncedTrack& t) { j = Json{{"id", t.id}, {"title", t.title}, {"files", t.files}}; }

void from_json(const Json& j, SyncedTrack& t) {
  if (!j.is_object()) throw std::invalid_argument("a track is not an object");
  t.id = requiredText(j, "id");
  t.title = requiredText(j, "title");
  t.files = member(j, "files", &Json::is_array).get<std::vector<SyncedFile>>();
}

void to_json(Json& j, const SyncRecord& r) {
  j = Json{{"link", r.link}, {"key", r.key}, {"title", r.title}, {"tracks", r.tracks}};
}

void from_json(const Json& j, SyncRecord& r) { r = readSyncRecord(j); }

SyncRecord readSyncRecord(const Json& j, std::vector<std::string>* dropped) {
  if (!j.is_object()) throw std::invalid_argument("it is not an object");
  SyncRecord r;
  r.link = requiredText(j, "link");
  r.key = requiredText(j, "key");
  r.title = requiredText(j, "title");
  // Positions are told from 1: index 0 is "track 1".
  auto note = [&](size_t position, const std::string& why) {
    if (dropped) dropped->push_back("track " + std::to_string(position + 1) + " of the record: " + why);
  };
  const Json& tracks = member(j, "tracks", &Json::is_array);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const Json& entry = tracks[i];
    SyncedTrack t;
    try {
      if (!entry.is_object()) throw std::invalid_argument("a track is not an object");
      t.id = requiredText(entry, "id");
      t.title = requiredText(entry, "title");
      const Json& files = member(entry, "files", &Json::is_array);
      for (size_t f = 0; f < files.size(); ++f) {
        try {
          // A bad file entry after the first costs only itself, for example lyrics with an
          // absolute path; the track stays with its audio.
          t.files.push_back(files[f].get<SyncedFile>());
        } catch (const std::exception& e) {
          // Without its audio file the entry says nothing that can be used.
          if (f == 0) throw;
          note(i, e.what());
        }
      }
    } catch (const std::exception& e) {
      note(i, e.what());
      continue;
    }
    r.tracks.push_back(std::move(t));
  }
  return r;
}

LoadedSyncRecord loadSyncRecord(const std::string& folder) {
  LoadedSyncRecord out;
  const std::string path = foundation::join({folder, kSyncRecordName});
  try {
    auto content = host::readText(path);
    if (!content) return out;
    out.record = readSyncRecord(parseJsonBounded(*content), &out.dropped);
  } catch (const std::exception& e) {
    // Keeps `record` and `problem` from being set together.
    out.record.reset();
    out.problem = path + " cannot be read (" + e.what() + ")";
  }
  return out;
}

void saveSyncRecord(const std::string& folder, const SyncRecord& record) {
  host::writeText(foundation::join({folder, kSyncRecordName}), Json(record).dump(2) + "\n");
}

SyncPlan planSync(const std::vector<catalogue::Track>& listed, const std::vector<SyncedTrack>& recorded,
                  const std::function<bool(const std::string&)>& exists) {
  std::map<std::string, const SyncedTrack*> byId;
  // When an id is recorded twice, emplace keeps the first entry.
  for (const auto& t : recorded) byId.emplace(t.id, &t);
  SyncPlan plan;
  std::set<std::string> seen;
  for (size_t i = 0; i < listed.size(); ++i) {
    const auto& id = listed[i].id;
    if (!seen.insert(id).second) continue;
    auto r = byId.find(id);
    // Only the first file decides: a missing lyrics file does not bring a new download. Listing a,
    // b, a, c against recorded a (file present) and d gives kept a, fetch {1, 3} and unlisted d.
    if (r != byId.end() && !r->second->files.empty() && exists(r->second->files.front().path)) {
      plan.kept.push_back(*r->second);
    } else {
      plan.fetch.push_back(i);
    }
  }
  for (const auto& t : recorded)
    if (!seen.count(t.id)) plan.unlisted.push_back(t);
  return plan;
}

}  // namespace kelvora::app
