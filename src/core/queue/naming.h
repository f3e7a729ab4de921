// How every file and folder the application creates is named: track file stems, collection
// folders with their de-duplication, album sub-folders of a discography, the " (n)" collision
// rule, the lyrics side file, direct downloads and the temporary work directories.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "catalogue/sanitize.h"
#include "catalogue/track.h"

namespace kelvora::queue {

inline constexpr int kTrackStemLimit = 140;
/// What a stem leaves room for beside it in the same file name: the time stamp uniquePath
/// adds when every " (n)" is taken (" 1780000000000", 14 bytes), the audio's extension and a
/// ".part" or ".tmp" of a file still being written (".flac", ".m4a.part", ".lrc" …).
inline constexpr size_t kStemTailBytes = 30;
/// The most bytes of UTF-8 a track or direct-download stem may have, so that every name made
/// from it fits the file system's 255.
inline constexpr size_t kStemMaxBytes = catalogue::kNameMaxBytes - kStemTailBytes;
inline constexpr int kHighestCollisionNumber = 499;
inline constexpr std::string_view kUnknownArtist = "Unknown Artist";
inline constexpr std::string_view kUntitled = "Untitled";
inline constexpr std::string_view kDirectDefaultExt = ".mp3";

/// The track's artist names joined with ", ", or "Unknown Artist".
std::string artistLine(const catalogue::Track& track);

/// "07 A, B - Title": the number padded to two digits, the artist line, the title (or
/// "Untitled"), as one safe component of at most 140 UTF-16 code units and kStemMaxBytes.
std::string trackFileStem(const catalogue::Track& track, int number);

/// The batch folder's name. A source already in `folderMap` keeps its name; otherwise the
/// sanitised title, with " (2)", " (3)" … while it equals (ignoring case) a name in the map,
/// recorded under the source when there is one.
std::string folderName(const std::optional<std::string>& source, const std::string& title,
                       std::map<std::string, std::string>& folderMap);

/// The album sub-folder of a discography download. `taken` holds the lower-case forms of the
/// names given so far in that download; the answer's lower-case form is added to it.
std::string albumSubfolderName(const std::string& releaseName, std::optional<int> year, std::set<std::string>& taken);

/// Answers `path` if nothing is there, else the first free "stem (n).ext" for n = 2..499,
/// else "stem <ms since the epoch>.ext". Only a dot after the last separator starts the
/// extension; a path without one gets the number at its end.
using ExistsFn = std::function<bool(const std::string&)>;
using NowMsFn = std::function<int64_t()>;
std::string uniquePath(const std::string& path, const ExistsFn& exists = {}, const NowMsFn& nowMs = {});

/// The synced-lyrics side file of an audio file ("x.m4a" -> "x.lrc").
inline std::string lrcPath(std::string_view audioPath) { return catalogue::lyricsSidePath(audioPath); }

/// A direct download's file name split into stem and extension (".mp3" when it has none; a
/// leading dot does not start an extension).
struct DirectName {
  std::string stem;
  std::string ext;  ///< with its dot
};
DirectName splitDirectName(const std::string& fileName);
/// The batch folder joined with the sanitised stem (limit 140, and short enough in bytes that
/// the name with its extension, a collision suffix and ".part" fits the file system) and the
/// extension as given. The caller passes it through uniquePath.
std::string directDownloadPath(const std::string& folder, const std::string& fileName);

/// A key as a directory name: every character but A-Z, a-z, 0-9, "_" and "-" becomes "_".
std::string workDirName(std::string_view key);
/// The item's work directory under the temporary directory.
std::string workDirFor(const std::string& tempDir, std::string_view itemKey);
/// The play directory ("play" under the temporary directory).
std::string playDir(const std::string& tempDir);
/// The fetch directory of one track for playback.
std::string fetchDirFor(const std::string& tempDir, std::string_view trackId);
/// "source.<ext>", the engine's download, and "out.<ext>", the encoded file before its move.
inline std::string sourceFileName(std::string_view ext) { return "source." + std::string(ext); }
inline std::string outFileName(std::string_view ext) { return "out." + std::string(ext); }

}  // namespace kelvora::queue
