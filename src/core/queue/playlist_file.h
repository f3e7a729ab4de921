// The playlist file of a finished album or playlist: "<collection folder>/<title>.m3u8",
// listing the collection's files in its order with paths relative to the file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "queue/queue_item.h"

namespace kelvora::queue {

/// Whether a batch made for `source` gets a playlist file: albums and playlists of either
/// catalogue ("album:…", "playlist:…", "apple:album:…", "apple:playlist:…"). Single songs,
/// searches, artists and podcasts do not.
bool wantsPlaylistFile(const std::optional<std::string>& source);

/// Where the batch's playlist file goes: its folder joined with its title made safe as a name.
std::string playlistFilePath(const std::string& folder, const std::string& title);

/// The file's text: "#EXTM3U", then for every finished item with a file (done, or skipped
/// because the library already had it), in the given order, "#EXTINF:<seconds>,Artist - Title"
/// and the path relative to `folder` with "/" separators. A length that is not known is -1.
std::string playlistFileText(const std::string& folder, const std::vector<QueueItem>& items);

}  // namespace kelvora::queue
