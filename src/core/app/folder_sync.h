// Keeping a folder in step with a playlist, album or artist (`kelvora sync`): what the folder's
// record says the sync made there, and which listed tracks are new, which are kept and which
// files belong to tracks no longer listed.
//
// The record is ".kelvora-sync.json" in the folder:
//   {"link": "spotify:playlist:…", "key": "playlist:…", "title": "Evening Mix",
//    "tracks": [{"id": "…", "title": "…", "files": [{"path": "01 A - B.mp3", "size": 123}]}]}
// Paths are relative to the folder. Only files named there are ever moved by a sync; files
// the person put into the folder are not in it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/track.h"
#include "host/json.h"

namespace kelvora::app {

inline constexpr const char* kSyncRecordName = ".kelvora-sync.json";

/// One file a sync made: its path relative to the folder and its size when it was made.
struct SyncedFile {
  std::string path;
  uint64_t size = 0;
};

/// A listed track and the files the sync made for it (the audio first, then its lyrics).
struct SyncedTrack {
  std::string id;
  std::string title;
  std::vector<SyncedFile> files;
};

struct SyncRecord {
  std::string link;  ///< the link as it was first given
  std::string key;   ///< the collection's key: a folder follows one collection
  std::string title;
  std::vector<SyncedTrack> tracks;
};

void to_json(Json& j, const SyncedFile& f);
void from_json(const Json& j, SyncedFile& f);
void to_json(Json& j, const SyncedTrack& t);
void from_json(const Json& j, SyncedTrack& t);
void to_json(Json& j, const SyncRecord& r);
/// Strict: a member missing or of the wrong type, or a path that is absolute or climbs out of
/// the folder (".."), throws std::invalid_argument.
void from_json(const Json& j, SyncRecord& r);

/// The record read from a folder: none and no problem when there is none yet; none and the
/// problem in words when it cannot be read or is not a record.
struct LoadedSyncRecord {
  std::optional<SyncRecord> record;
  std::optional<std::string> problem;
};
LoadedSyncRecord loadSyncRecord(const std::string& folder);
/// Writes the record into the folder atomically (a temporary file, flushed, renamed over the
/// old one). Throws host::HostError.
void saveSyncRecord(const std::string& folder, const SyncRecord& record);

/// A path of the record is safe: relative, not empty, no "." or ".." part.
bool isSafeRecordPath(const std::string& path);

/// What one run does.
struct SyncPlan {
  std::vector<size_t> fetch;          ///< positions in the listing of the tracks to download
  std::vector<SyncedTrack> kept;      ///< listed tracks whose audio file is there
  std::vector<SyncedTrack> unlisted;  ///< recorded tracks the listing no longer has
};

/// Compares the listing with the record: a listed track is kept when the record names an audio
/// file of it that `exists` (relative path); otherwise it is fetched (once, even when listed
/// twice). Recorded tracks not listed are `unlisted`, with the files the record names.
SyncPlan planSync(const std::vector<catalogue::Track>& listed, const std::vector<SyncedTrack>& recorded,
                  const std::function<bool(const std::string&)>& exists);

}  // namespace kelvora::app
