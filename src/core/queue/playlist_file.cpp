/*
 * Decides from a batch's source whether it gets a playlist file, and builds that file's path and
 * text. The text is made from item states and stored paths alone, without reading or writing the
 * disk, so the caller does the writing.
 */
#include "queue/playlist_file.h"

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "catalogue/sanitize.h"
#include "foundation/paths.h"
#include "queue/naming.h"

namespace kelvora::queue {

namespace {

// One line of the file: control characters (line breaks above all) become spaces.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
  return out;
}

}  // namespace

bool wantsPlaylistFile(const std::optional<std::string>& source) {
  if (!source) return false;
  std::string_view key = *source;
  // "apple:album:1" is tested as "album:1", so both catalogues share the checks below.
  if (key.rfind("apple:", 0) == 0) key.remove_prefix(6);
  return key.rfind("album:", 0) == 0 || key.rfind("playlist:", 0) == 0;
}

std::string playlistFilePath(const std::string& folder, const std::string& title) {
  return foundation::join({folder, catalogue::sanitizeName(title) + ".m3u8"});
}

std::string playlistFileText(const std::string& folder, const std::vector<QueueItem>& items) {
  namespace fs = std::filesystem;
  std::string text = "#EXTM3U\n";
  const fs::path base = fs::path(folder).lexically_normal();
  for (const auto& it : items) {
    if ((it.state != kStateDone && it.state != kStateSkipped) || !it.path || it.path->empty()) continue;
    // In folder "/m/Mix", "/m/Mix/Live/a.mp3" becomes "Live/a.mp3", and a skipped item's
    // "/m/Old/b.mp3" becomes "../Old/b.mp3".
    std::string relative = fs::path(*it.path).lexically_normal().lexically_relative(base).generic_string();
    // No relative form exists between different roots, so the stored path is written instead.
    if (relative.empty()) relative = fs::path(*it.path).generic_string();
    // A line starting with "#" would be read as a comment.
    if (relative[0] == '#') relative = "./" + relative;
    // Rounds to the nearest second: 215500 ms gives 216. Zero and negative lengths count as
    // unknown.
    long long seconds = it.track.durationMs && *it.track.durationMs > 0
                            ? std::llround(static_cast<double>(*it.track.durationMs) / 1000.0)
                            : -1;
    const std::string title = it.track.title.empty() ? std::string(kUntitled) : it.track.title;
    text += fmt::format("#EXTINF:{},{} - {}\n{}\n", seconds, oneLine(artistLine(it.track)), oneLine(title),
                        oneLine(relative));
  }
  return text;
}

}  // namespace kelvora::queue
