// FLAC encoder: planar float PCM and tags to a complete FLAC file, in one pass, in memory.
// Uses CONSTANT, VERBATIM and FIXED (orders 0-4) subframes with partitioned Rice coding, and
// picks the stereo decorrelation of every 4096-sample frame from estimated bit counts.
// Lossless with respect to the 16-bit samples it quantises to (see quantizeSample).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/block_encoder.h"
#include "audio/loudness.h"
#include "audio/output.h"
#include "audio/pcm.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

inline constexpr uint32_t kFlacBlockSize = 4096;
/// Largest metadata block body (24-bit length).
inline constexpr uint32_t kMaxFlacBlockLength = 0xFFFFFF;
/// Body of the PADDING block kept after the comments for a track gain written at the end:
/// room for the two gain comments (at most 69 bytes) with some to spare.
inline constexpr uint32_t kFlacGainRoom = 128;
/// Where the VORBIS_COMMENT block starts: after "fLaC" and the STREAMINFO block.
inline constexpr uint64_t kFlacCommentOffset = 42;

/// "fLaC", STREAMINFO, VORBIS_COMMENT (vendor "Kelvora"), PICTURE when there is a cover, then
/// the frames. A PICTURE block that would not fit the 24-bit block length is left out, and so
/// are the longest comments when the comment block would not fit: no length is ever truncated.
/// Throws AudioError for input FLAC cannot describe: no channels or more than 8, channels of
/// unequal length, a sample rate of 0 or above 1 048 575 Hz, 2^36 samples or more.
std::string encodeFlac(const Channels& channels, uint32_t sampleRate, const TagSet& tags);

/// The same file written block by block into `out`: the metadata at once, each 4096-sample
/// frame as soon as its samples are in, the last (short) frame and the total sample count of
/// STREAMINFO by finish(). The bytes equal encodeFlac's for the same samples however they are
/// split into blocks. Throws AudioError as encodeFlac does (add() throws once the stream
/// reaches 2^36 samples).
/// With `gainRoom` a PADDING block of kFlacGainRoom bytes follows the comments (before the
/// PICTURE), for flacGainBlocks to fill once the whole track has been heard; without it the
/// bytes are encodeFlac's.
std::unique_ptr<BlockEncoder> makeFlacEncoder(ByteSink& out, size_t channelCount, uint32_t sampleRate,
                                              const TagSet& tags, bool gainRoom = false,
                                              uint32_t maxBlockLength = kMaxFlacBlockLength);

/// For a file written by makeFlacEncoder with `gainRoom` and these `tags`: its VORBIS_COMMENT
/// and PADDING blocks again, the comments now ending in REPLAYGAIN_TRACK_GAIN and
/// REPLAYGAIN_TRACK_PEAK (gainText, peakText) and the padding that much shorter. The bytes are
/// as many as before and go at kFlacCommentOffset. None when the comments would no longer fit
/// their block (every comment is kept or none is added).
std::optional<std::string> flacGainBlocks(const TagSet& tags, const TrackGain& gain,
                                          uint32_t maxBlockLength = kMaxFlacBlockLength);

/// Pieces exposed for tests.
namespace detail {
std::string encodeFlac(const Channels& channels, uint32_t sampleRate, const TagSet& tags, uint32_t maxBlockLength);

struct RiceChoice {
  uint32_t parameter;
  double cost;
};
/// Rice parameter and estimated bit cost of a partition with zigzag sum `sum` and `count` residuals.
RiceChoice riceParameter(double sum, int64_t count);

/// The frame number as FLAC codes it (one to seven bytes).
std::string frameNumberBytes(uint64_t number);

uint8_t crc8(const uint8_t* data, size_t size);
uint16_t crc16(const uint8_t* data, size_t size);
}  // namespace detail

}  // namespace kelvora::audio
