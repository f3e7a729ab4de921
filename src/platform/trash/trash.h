// Moving a file to the desktop's trash, where the file manager can restore it. Nothing here
// ever deletes a file or copies one: a file that cannot be put in the trash in one rename stays
// where it is, and the answer says why.
//
// Linux (trash_linux.cpp): the per-user trash under $XDG_DATA_HOME (~/.local/share by
// default) for files on the same filesystem, else the trash at the top of the file's own
// filesystem ($topdir/.Trash/$uid when the administrator made $topdir/.Trash, else
// $topdir/.Trash-$uid). Each trashed file gets an info file beside the trash's "files"
// folder naming where it came from and when it went.
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace kelvora::platform {

/// What became of a file sent to the trash.
struct TrashOutcome {
  bool moved = false;
  std::string trashedAs;  ///< its path in the trash, when moved
  std::string message;    ///< why it was left in place, when not moved
};

/// Moves the file (or symbolic link: the link itself) at `path` to the trash, recording
/// `deletedAt` (local time) as the moment it went. Never throws.
TrashOutcome moveToTrash(const std::string& path, std::time_t deletedAt);
/// The same, deleted now.
inline TrashOutcome moveToTrash(const std::string& path) { return moveToTrash(path, std::time(nullptr)); }

/// The trash this user's files on the filesystem whose top directory is `top` go to, with its
/// "files" and "info" folders made when missing: "$top/.Trash/$uid" when "$top/.Trash" is a
/// real folder (no link) with the sticky bit, else "$top/.Trash-$uid". Each of them counts
/// only as a real folder (no link) of this user. None when neither can be used.
std::optional<std::string> topTrashFolder(const std::string& top);

}  // namespace kelvora::platform
