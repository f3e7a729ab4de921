// Planar PCM as it travels between decoder and writers, and its 16-bit quantisation.
#pragma once

#include <cmath>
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

/// Length shared by all channels; throws AudioError when they differ.
size_t commonLength(const Channels& channels);

}  // namespace kelvora::audio
