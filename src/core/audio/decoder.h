// Decoding of what the download engine delivers (AAC in MP4/M4A, Opus in WebM, MP3, Vorbis,
// FLAC, WAV and the like) to planar 32-bit float PCM at 44 100 Hz, keeping the channels as they
// are (no down-mix). Built on FFmpeg.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "audio/pcm.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

inline constexpr uint32_t kDecodeRate = 44100;

struct DecodedAudio {
  /// The first min(maxChannels, sourceChannels) channels, each at `sampleRate`.
  Channels channels;
  uint32_t sampleRate = kDecodeRate;
  /// The file's own channel count.
  uint32_t sourceChannels = 0;
  size_t frames() const { return channels.empty() ? 0 : channels.front().size(); }
};

/// Decodes the first audio stream of the file at `path`, streaming it from disk (the file is
/// never held in memory as a whole). Packets the codec rejects as damaged are skipped, as media
/// players do; a file of which nothing decodes fails. Throws AudioError whose message is the
/// decoder's own text ("No such file or directory", "Invalid data found when processing input").
DecodedAudio decodeFile(const std::string& path, size_t maxChannels = 2);

/// As decodeFile, from bytes in memory.
DecodedAudio decodeBytes(std::string_view bytes, size_t maxChannels = 2);

}  // namespace kelvora::audio
