// Planar PCM as it travels between decoder and writers, and its 16-bit quantisation.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvora::audio {

/// One array of 32-bit float samples per channel, all of equal length, nominal range -1 to 1.
using Channels = std::vector<std::vector<float>>;

/// x * 32767 rounded to the nearest integer (halves towards +infinity), clamped to
/// -32768..32767. 1.0 -> 32767, -1.0 -> -32767; NaN -> 0.
inline int16_t quantizeSample(float x) {
  double v = static_cast<double>(x) * 32767.0 + 0.5;
  v = v == v ? v : 0.5;  // NaN -> 0
  v = v < -32768.0 ? -32768.0 : v;
  v = v > 32767.0 ? 32767.0 : v;
  auto t = static_cast<int32_t>(v);  // truncates towards zero
  t -= static_cast<double>(t) > v;   // floor for negatives
  return static_cast<int16_t>(t);
}

/// quantizeSample over `n` samples, several at a time where the processor allows; the results
/// are those of quantizeSample, sample for sample.
void quantizeSamples(const float* in, int32_t* out, size_t n);

/// Quantises `frames` samples of each of `channelCount` planes and interleaves them as 16-bit
/// little-endian values (channel 0 then channel 1 ... per frame) into `out`, which holds
/// frames * channelCount * 2 bytes.
void quantizeInterleaved(const float* const* planes, size_t channelCount, size_t frames, char* out);

/// Length shared by all channels; throws AudioError when they differ.
size_t commonLength(const Channels& channels);

}  // namespace kelvora::audio
