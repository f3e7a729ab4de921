// The steps that keep a folder in step with a collection, beside its record (folder_sync.h):
// what the record says about a file the queue made in the folder, and moving the files of a
// track no longer listed to the trash with the safety rules: only files the record names,
// only while they are still the size the record gives, only inside the folder, only by one
// rename into the trash. Each entry holds the hash of the bytes written, so that a file changed or
// replaced since (even by one of the same name and size) is never taken for it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/folder_sync.h"
#include "queue/queue_item.h"

namespace kelvora::app {

/// What became of a file sent to the trash.
struct TrashAnswer {
  bool moved = false;
  std::string message;  ///< why it stayed, when not moved
};
/// Moves one file to the desktop's trash (the front end gives the system's); never throws.
using MoveToTrash = std::function<TrashAnswer(const std::string& path)>;

/// `path` relative to `folder` when it lies inside it (lexically).
std::optional<std::string> pathInsideFolder(const std::string& folder, const std::string& path);

/// The record entry of a finished item whose file is in the folder: the audio, then its
/// lyrics when they are there, with their sizes and hashes now. None when the item has no file
/// there (or it cannot be read).
std::optional<SyncedTrack> syncedEntryFor(const std::string& folder, const queue::QueueItem& item);

/// One file of a pruned track and what became of it.
struct PrunedFile {
  std::string path;  ///< relative to the folder
  bool moved = false;
  std::string reason;  ///< why it stayed, when not moved
};
struct PruneOutcome {
  std::vector<PrunedFile> files;
  /// What the record keeps of the track: the files that could not be moved for a passing reason
  /// (tried again next time). Files gone, changed or outside the folder are forgotten.
  SyncedTrack left;
};
/// Moves the files the record names for a track no longer listed to the trash. A file already
/// gone is passed over; one whose bytes changed since it was made (or whose entry, of an earlier
/// version, has no hash), that is no regular file, or that lies (through a link) outside the
/// folder stays where it is.
PruneOutcome pruneTrack(const std::string& folder, const SyncedTrack& track, const MoveToTrash& trash);

}  // namespace kelvora::app
