// ID3v2.3 tag writer: the tag in front of every MP3 and inside the `id3 ` chunk of every WAV.
#pragma once

#include <cstdint>
#include <string>

#include "audio/loudness.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

/// Largest tag the 28-bit sync-safe size field can describe (frames plus padding).
inline constexpr uint32_t kMaxId3TagSize = 0x0FFFFFFF;
/// Zero bytes after the frames, always present.
inline constexpr size_t kId3Padding = 512;

/// The complete tag: 10-byte header, frames TIT2 TPE1 TALB TPE2 TRCK TPOS TYER TSRC APIC USLT
/// (each only for a present, non-empty field), then 512 zero bytes. Text that is all ASCII is
/// written as ISO-8859-1, anything else as UTF-16 with a byte order mark (little-endian);
/// invalid UTF-8 is read with U+FFFD in place of the bad bytes.
/// Never fails: when the frames would not fit the 28-bit size field, the largest frames are left
/// out (in practice the cover) until the tag fits, so the size is never written truncated.
std::string buildId3Tag(const TagSet& tags);

/// Two TXXX frames, descriptions REPLAYGAIN_TRACK_GAIN and REPLAYGAIN_TRACK_PEAK, values
/// gainText and peakText, all ISO-8859-1: at most 83 bytes, so they always fit the padding
/// of a tag from buildId3Tag. Written over the start of that padding, they make it a tag with
/// these frames and less padding, of the same size.
std::string id3TrackGainFrames(const TrackGain& gain);

namespace detail {
/// buildId3Tag with another size limit (tests use a small one instead of 256 MiB covers).
std::string buildId3Tag(const TagSet& tags, size_t limit);
}  // namespace detail

/// UTF-8 to UTF-16 code units, low byte first (surrogate pairs above the BMP), no BOM.
std::string utf8ToUtf16le(std::string_view utf8);

}  // namespace kelvora::audio
