// Decoding of what the download engine delivers (AAC in MP4/M4A, Opus in WebM, MP3, Vorbis,
// FLAC, WAV and the like) to planar 32-bit float PCM at 44 100 Hz, keeping the channels as they
// are (no down-mix). Built on FFmpeg.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "audio/pcm.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

inline constexpr uint32_t kDecodeRate = 44100;
/// Frames per block handed out by the block decoders: about three seconds.
inline constexpr size_t kDecodeBlockFrames = size_t{1} << 17;

struct DecodedAudio {
  /// The first min(maxChannels, sourceChannels) channels, each at `sampleRate`.
  Channels channels;
  uint32_t sampleRate = kDecodeRate;
  /// The file's own channel count.
  uint32_t sourceChannels = 0;
  size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

/// What a block decoder found, once it has finished.
struct DecodeInfo {
  /// Channels of every block: min(maxChannels, sourceChannels).
  size_t channels = 0;
  uint32_t sampleRate = kDecodeRate;
  uint32_t sourceChannels = 0;
};

/// Receives one block of decoded audio: `channels` planar arrays of equal length, never empty.
/// The handler may move the arrays out.
using BlockHandler = std::function<void(Channels& block)>;

/// Decodes the first audio stream of the file at `path`, streaming it from disk (the file is
/// never held in memory as a whole). Packets the codec rejects as damaged are skipped, as media
/// players do; a file of which nothing decodes fails. Throws AudioError whose message is the
/// decoder's own text ("No such file or directory", "Invalid data found when processing input").
DecodedAudio decodeFile(const std::string& path, size_t maxChannels = 2);

/// As decodeFile, from bytes in memory.
DecodedAudio decodeBytes(std::string_view bytes, size_t maxChannels = 2);

/// As decodeFile, handing the audio out in blocks of about `blockFrames` frames per channel
/// (at least that many, except the last) while decoding, so memory stays flat whatever the
/// length. The samples, joined, are exactly decodeFile's. An exception thrown by `onBlock`
/// ends decoding and is passed on; so are the decoder's errors, possibly after some blocks.
DecodeInfo decodeFileBlocks(const std::string& path, size_t maxChannels, const BlockHandler& onBlock,
                            size_t blockFrames = kDecodeBlockFrames);
DecodeInfo decodeBytesBlocks(std::string_view bytes, size_t maxChannels, const BlockHandler& onBlock,
                             size_t blockFrames = kDecodeBlockFrames);

}  // namespace kelvora::audio
