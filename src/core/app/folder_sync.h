// Keeping a folder in step with a playlist, album or artist (`kelvora sync`): what the folder's
// record says the sync made there, and which listed tracks are new, which are kept and which
// files belong to tracks no longer listed.
//
// The record is ".kelvora-sync.json" in the folder:
//   {"link": "spotify:playlist:…", "key": "playlist:…", "title": "Evening Mix",
//    "tracks": [{"id": "…", "title": "…",
//                "files": [{"path": "01 A - B.mp3", "size": 123, "sha256": "…"}]}]}
// Paths are relative to the folder. Only files named there are ever moved by a sync, and only
// while they hold what the sync wrote (the SHA-256 of their bytes); files the person put into
// the folder, or over a file the sync made, are not moved. Records of earlier versions have no
// "sha256": they are read, and the files they name are left in place.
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

/// One file a sync made: its path relative to the folder, its size and the SHA-256 of its
/// bytes (lower-case hexadecimal) when it was made; none in records of earlier versions.
struct SyncedFile {
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> sha256;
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
/// As readSyncRecord, without the notes.
void from_json(const Json& j, SyncRecord& r);
/// Reads a record. Its own members ("link", "key", "title", "tracks") are strict: one missing
/// or of the wrong type throws std::invalid_argument. A track entry or file entry that is not
/// well formed, or whose path is absolute or climbs out of the folder (".."), is left out
/// alone, with a note in `dropped` (when given); a track whose audio file (its first) is left
/// out is left out whole.
SyncRecord readSyncRecord(const Json& j, std::vector<std::string>* dropped = nullptr);

/// The record read from a folder: none and no problem when there is none yet; none and the
/// problem in words when it cannot be read or is not a record. `dropped` notes the entries
/// left out of a record that was read.
struct LoadedSyncRecord {
  std::optional<SyncRecord> record;
  std::optional<std::string> problem;
  std::vector<std::string> dropped;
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
