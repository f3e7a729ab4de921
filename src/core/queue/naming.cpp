/*
 * Turns track data, titles and keys into file names and paths. Titles and stems go through
 * catalogue::sanitizeName, while keys become directory names through workDirName. Folder names are
 * kept apart by comparing lower-case forms with names the caller holds in a map or set, whereas
 * uniquePath tests file paths through an exists check, by default against the disk. Nothing is
 * created on disk here.
 */
#include "queue/naming.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "foundation/paths.h"
#include "host/files.h"

namespace kelvora::queue {

std::string artistLine(const catalogue::Track& track) {
  std::string names = catalogue::artistNames(track);
  return names.empty() ? std::string(kUnknownArtist) : names;
}

std::string trackFileStem(const catalogue::Track& track, int number) {
  const std::string title = track.title.empty() ? std::string(kUntitled) : track.title;
  // The stem is sanitised after joining, so the limits cover number, artists and title together.
  // The number keeps all its digits: 7 gives "07", 123 gives "123".
  return catalogue::sanitizeName(fmt::format("{:02} {} - {}", number, artistLine(track), title), kTrackStemLimit,
                                 kStemMaxBytes);
}

std::string folderName(const std::optional<std::string>& source, const std::string& title,
                       std::map<std::string, std::string>& folderMap) {
  if (source) {
    // A known source returns here whatever its title is now, so a renamed playlist keeps its first
    // folder.
    if (auto it = folderMap.find(*source); it != folderMap.end()) return it->second;
  }
  std::set<std::string> taken;
  for (const auto& [key, name] : folderMap) taken.insert(catalogue::lowerName(name));
  const std::string base = catalogue::sanitizeName(title);
  std::string name = base;
  // With "mix" and "Mix (2)" in the map, the title "Mix" becomes "Mix (3)".
  for (int n = 2; taken.count(catalogue::lowerName(name)); ++n) name = fmt::format("{} ({})", base, n);
  // Without a source nothing is recorded, so a later call with the same title can get the same
  // name.
  if (source) folderMap[*source] = name;
  return name;
}

std::string albumSubfolderName(const std::string& releaseName, std::optional<int> year, std::set<std::string>& taken) {
  const std::string first = catalogue::sanitizeName(releaseName);
  // The count runs one ahead of the attempt. Repeats of "Live" from 2001 give "Live", "Live
  // (2001)", "Live (4)"; without a year the second is "Live (3)".
  for (int count = 2;; ++count) {
    std::string candidate;
    if (count == 2) {
      candidate = first;
    } else if (count == 3 && year) {
      candidate = catalogue::sanitizeName(fmt::format("{} ({})", releaseName, *year));
    } else {
      candidate = fmt::format("{} ({})", first, count);
    }
    std::string lower = catalogue::lowerName(candidate);
    if (!taken.count(lower)) {
      taken.insert(lower);
      return candidate;
    }
  }
}

std::string uniquePath(const std::string& path, const ExistsFn& existsFn, const NowMsFn& nowFn) {
  auto exists = existsFn ? existsFn : [](const std::string& p) { return host::exists(p); };
  if (!exists(path)) return path;
  size_t split = path.find_last_of('.');
  size_t lastSep = path.find_last_of("/\\");
  // A dot in a folder name is not an extension.
  if (split == std::string::npos || (lastSep != std::string::npos && split < lastSep)) split = path.size();
  // For "/m/a.b/song" the last dot belongs to the folder, so the first candidate is "/m/a.b/song
  // (2)".
  const std::string before = path.substr(0, split);
  const std::string after = path.substr(split);
  for (int n = 2; n <= kHighestCollisionNumber; ++n) {
    std::string candidate = fmt::format("{} ({}){}", before, n, after);
    if (!exists(candidate)) return candidate;
  }
  int64_t ms = nowFn ? nowFn()
                     : std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return fmt::format("{} {}{}", before, ms, after);
}

DirectName splitDirectName(const std::string& fileName) {
  size_t dot = fileName.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return DirectName{fileName, std::string(kDirectDefaultExt)};
  return DirectName{fileName.substr(0, dot), fileName.substr(dot)};
}

std::string directDownloadPath(const std::string& folder, const std::string& fileName) {
  DirectName n = splitDirectName(fileName);
  // The extension is kept as given; an unusually long one takes its room from the stem.
  const size_t room = catalogue::kNameMaxBytes - kStemTailBytes + kDirectDefaultExt.size();
  // A four-byte extension leaves the stem all of kStemMaxBytes, a ten-byte one six bytes fewer.
  // The size test guards the unsigned subtraction, which would otherwise wrap to a huge value.
  const size_t stemBytes = n.ext.size() < room ? std::min(kStemMaxBytes, room - n.ext.size()) : 1;
  return foundation::join({folder, catalogue::sanitizeName(n.stem, kTrackStemLimit, stemBytes) + n.ext});
}

std::string workDirName(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      // One "_" per character: skip the continuation bytes of a multi-byte character.
      while (i + 1 < key.size() && (static_cast<unsigned char>(key[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  // An empty key must never name the temporary directory itself.
  return out.empty() ? "_" : out;
}

// runPipeline builds this same path itself and removes the directory when the run ends, so both
// must change together.
std::string workDirFor(const std::string& tempDir, std::string_view itemKey) {
  return foundation::join({tempDir, workDirName(itemKey)});
}

std::string playDir(const std::string& tempDir) { return foundation::join({tempDir, "play"}); }

// Lying below the play directory, this differs from the work directory of an item with the same
// key.
std::string fetchDirFor(const std::string& tempDir, std::string_view trackId) {
  return foundation::join({playDir(tempDir), workDirName(trackId)});
}

}  // namespace kelvora::queue
