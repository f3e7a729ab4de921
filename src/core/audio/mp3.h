// MP3 encoding with LAME: constant bit rate, no tag (the caller puts the ID3v2.3 tag in front).
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "audio/block_encoder.h"
#include "audio/output.h"
#include "audio/pcm.h"

namespace kelvora::audio {

/// Samples per channel handed to the encoder in one call.
inline constexpr size_t kMp3Slice = 294912;

/// Encodes one or two channels at `bitrate` kbps CBR; the output sample rate is the library's
/// choice for the input rate. Throws AudioError with the library's message when it refuses the
/// configuration or fails, and AudioError("encoding stopped") when `stop` fires between slices.
std::string encodeMp3(const Channels& channels, uint32_t sampleRate, uint32_t bitrate,
                      std::stop_token stop = {});

/// The same encoding block by block into `out`: each call's frames as the library returns them,
/// the final frames and the filled-in "Info" frame (patched over the blank one at the start)
/// by finish(). The bytes equal encodeMp3's for the same samples however they are split.
std::unique_ptr<BlockEncoder> makeMp3Encoder(ByteSink& out, size_t channelCount, uint32_t sampleRate, uint32_t bitrate,
                                             std::stop_token stop = {});

}  // namespace kelvora::audio
