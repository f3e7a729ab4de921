// LRC text: the side file written next to a downloaded song, and timed lines read from it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue/track.h"
#include "host/json.h"

namespace kelvora::lyrics {

/// One line of synced lyrics.
struct LyricLine {
  double time = 0;   ///< seconds from the start of the song
  std::string text;  ///< the words, every bracketed tag removed; may be empty
  bool operator==(const LyricLine&) const = default;
};
void to_json(Json& j, const LyricLine& l);

/// The side file's text: "[ti:…]", "[ar:…]", "[al:…]" (only with an album), then the synced
/// lyrics trimmed, and a final line feed. Line breaks inside header values become spaces.
std::string formatLrc(const catalogue::Track& track, std::string_view synced);

/// Every time tag ("[mm:ss]", "[mm:ss.xx]", "[mm:ss:xx]", anywhere in a line) gives one line
/// with that line's text; lines without a time tag are ignored. Sorted by time, stable.
std::vector<LyricLine> parseLrc(std::string_view text);

}  // namespace kelvora::lyrics
