// MP4 (ISO base media) metadata rewriter: replaces the user-data box of the movie box with an
// iTunes-style metadata list and moves every absolute file offset behind the movie box by the
// amount it grew or shrank. The audio is left bit for bit as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <optional>

#include "audio/loudness.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

inline constexpr const char* kMp4Damaged = "This M4A file is damaged.";
inline constexpr const char* kMp4NoMovie = "This M4A file has no movie header.";
inline constexpr const char* kMp4TooLarge = "This M4A file is too large.";

/// A file the rewriter cannot handle; what() is one of the texts above.
class Mp4Error : public AudioError {
 public:
  using AudioError::AudioError;
};

/// True for more than 12 bytes whose bytes 4 to 7 are "ftyp".
bool isMp4File(std::string_view bytes);

/// The new file: the bytes before `moov`, a new `moov` (8-byte header; 16 bytes only when it
/// would not fit 32 bits) holding the old children except `udta` plus a new `udta`/`meta`/`ilst`,
/// and the bytes after. Offsets in `stco`, `co64`, `tfhd` (base data offset) and `tfra` (moof
/// offsets) that point at or behind the old end of `moov` move by the size difference.
/// With `gain`, the list also holds the free-form items replaygain_track_gain and
/// replaygain_track_peak (gainText, peakText); without it the bytes are those of no gain at all.
/// Throws Mp4Error: kMp4Damaged for a box that is shorter than its header, runs past its
/// enclosing box, nests deeper than 64 levels, or for an offset table that claims more entries
/// than its box holds; kMp4NoMovie without a top-level `moov`; kMp4TooLarge when a moved
/// 32-bit offset would no longer fit its field.
std::string rewriteMp4Metadata(std::string_view file, const TagSet& tags,
                               const std::optional<TrackGain>& gain = std::nullopt);

/// Moves the offsets of `stco`/`co64`/`tfhd`/`tfra` boxes found in [begin, end) of `file`
/// (walking into container boxes) by `delta` when they are at least `threshold`.
void shiftChunkOffsets(std::string& file, size_t begin, size_t end, uint64_t threshold, int64_t delta);

/// The `udta` box written for these tags (exposed for tests).
std::string buildUserData(const TagSet& tags, const std::optional<TrackGain>& gain = std::nullopt);

}  // namespace kelvora::audio
