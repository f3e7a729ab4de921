/*
 * Records what a finished download left in a folder and later moves those same files to the trash.
 * syncedEntryFor takes the relative path, size and hash of the audio and its lyrics; pruneTrack
 * measures each recorded file again and passes it to the trash callback only while size and hash
 * still agree. Both sides ask isSafeRecordPath about the relative path, first before it is
 * recorded and again before it is joined to the folder.
 */
#include "app/sync_steps.h"

#include <sys/stat.h>

#include <filesystem>

#include "host/download.h"
#include "host/files.h"
#include "queue/naming.h"

namespace kelvora::app {

namespace {

namespace fs = std::filesystem;

uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// What the record says of one file made in the folder: where, how large, and the hash of its
// bytes, which binds the entry to them. None when it cannot be read.
std::optional<SyncedFile> syncedFile(const std::string& path, const std::string& rel) {
  try {
    return SyncedFile{rel, sizeOf(path), host::sha256File(path)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the file still holds the bytes the entry was made from.
bool holdsWhatWasWritten(const std::string& path, const struct stat& st, const SyncedFile& f) {
  // The size is compared first, so a file of another length is turned down without reading it
  // through for the hash.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f.size || !f.sha256) return false;
  try {
    return host::sha256File(path) == *f.sha256;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// Works on the text alone: "/m/a/../b.mp3" in "/m" gives "b.mp3" although nothing is looked up on
// disk. Links are therefore not noticed here; pruneTrack resolves them itself.
std::optional<std::string> pathInsideFolder(const std::string& folder, const std::string& path) {
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
  if (rel.empty() || !isSafeRecordPath(rel.string())) return std::nullopt;
  return rel.string();
}

std::optional<SyncedTrack> syncedEntryFor(const std::string& folder, const queue::QueueItem& item) {
  if (!item.path) return std::nullopt;
  auto rel = pathInsideFolder(folder, *item.path);
  if (!rel || !host::exists(*item.path)) return std::nullopt;
  auto audio = syncedFile(*item.path, *rel);
  if (!audio) return std::nullopt;
  SyncedTrack t{item.track.id, item.track.title, {*audio}};
  const std::string lrc = queue::lrcPath(*item.path);
  // Lyrics are optional: when they are absent or cannot be read, the entry holds the audio alone.
  if (auto lrcRel = pathInsideFolder(folder, lrc); lrcRel && host::exists(lrc))
    if (auto lyrics = syncedFile(lrc, *lrcRel)) t.files.push_back(*lyrics);
  return t;
}

PruneOutcome pruneTrack(const std::string& folder, const SyncedTrack& track, const MoveToTrash& trash) {
  PruneOutcome out;
  out.left = SyncedTrack{track.id, track.title, {}};
  std::error_code ec;
  // If the folder cannot be resolved this stays empty, the relative path below comes out empty
  // too, and the files stay where they are.
  const fs::path realFolder = fs::canonical(folder, ec);
  for (const auto& f : track.files) {
    if (!isSafeRecordPath(f.path)) continue;
    const std::string path = (fs::path(folder) / f.path).string();
    struct stat st {};
    // lstat looks at a link itself, not its target, so a link in the file's place later fails the
    // regular-file test.
    if (::lstat(path.c_str(), &st) != 0) continue;  // already gone
    // Resolves links in the parent directories. With folder "/m" and "/m/sub" linking to "/other",
    // the relative path is "../other" and the file is refused; a file directly in the folder gives
    // "." and passes.
    const fs::path realParent = fs::canonical(fs::path(path).parent_path(), ec);
    auto rel = ec ? fs::path() : realParent.lexically_relative(realFolder);
    if (ec || rel.empty() || *rel.begin() == "..") {
      out.files.push_back({f.path, false, "it is not inside the folder"});
      continue;
    }
    if (!f.sha256) {
      out.files.push_back({f.path, false, "the record of an earlier version does not say what was downloaded"});
      continue;
    }
    if (!holdsWhatWasWritten(path, st, f)) {
      out.files.push_back({f.path, false, "it changed since it was downloaded"});
      continue;
    }
    TrashAnswer answer = trash ? trash(path) : TrashAnswer{false, "there is no trash here"};
    if (answer.moved) {
      out.files.push_back({f.path, true, ""});
    } else {
      out.left.files.push_back(f);  // tried again next time
      out.files.push_back({f.path, false, answer.message});
    }
  }
  return out;
}

}  // namespace kelvora::app
