// WAV writer: RIFF/WAVE, 16-bit PCM, with a LIST/INFO chunk and an `id3 ` chunk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/block_encoder.h"
#include "audio/output.h"
#include "audio/pcm.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

/// The whole file: `fmt `, `LIST` ("INFO" + INAM IART IPRD ICRD ITRK), `data` (interleaved
/// 16-bit little-endian samples) and `id3 ` holding `id3Tag` (left out when `id3Tag` is empty).
/// Odd-length chunks get one pad byte. Throws AudioError("This recording is too long for a WAV
/// file.") when a size would not fit its 32-bit field (a file of 4 GiB or more), and
/// AudioError when the channels are missing or of unequal length.
std::string encodeWav(const Channels& channels, uint32_t sampleRate, const TagSet& tags, const std::string& id3Tag);

/// The same file written block by block into `out`: the header with both sizes 0 at once, the
/// samples as they come, then the `id3 ` chunk and the two sizes by finish(). The bytes equal
/// encodeWav's for the same samples however they are split into blocks. add() throws
/// AudioError("This recording is too long for a WAV file.") before writing samples that would
/// take the file to 4 GiB.
std::unique_ptr<BlockEncoder> makeWavEncoder(ByteSink& out, size_t channelCount, uint32_t sampleRate,
                                             const TagSet& tags, std::string id3Tag);

namespace detail {
/// The value of the RIFF size field for these contents (may exceed 32 bits).
uint64_t wavRiffSize(uint64_t frames, uint32_t channelCount, uint64_t infoListSize, uint64_t id3Size);
}  // namespace detail

}  // namespace kelvora::audio
