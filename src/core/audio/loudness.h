// Track loudness for playback gain: the decoded samples go through an EBU R128 meter
// (libebur128: integrated loudness and true peak, 4x oversampled), and the result becomes the
// track gain and peak that players read from the tags, against a reference of -18 LUFS.
//
//   LoudnessMeter meter(2, 44100);
//   while (decoding) meter.add(block);
//   if (std::optional<TrackGain> g = meter.trackGain())
//     gainText(g->gainDb);   // "-3.21 dB"
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/pcm.h"

namespace kelvora::audio {

/// Loudness that a track gain brings a track to, in LUFS.
inline constexpr double kReferenceLoudness = -18.0;

/// What the tags carry: the gain in dB that brings the track to kReferenceLoudness, and its
/// true peak as a linear sample value (1.0 = full scale; above 1.0 when it overshoots).
struct TrackGain {
  double gainDb = 0;
  double peak = 0;
};

/// "+2.50 dB", "-3.21 dB": two decimals, a sign always, clamped to -99.99..+99.99 so that the
/// text is never longer than kMaxGainText.
std::string gainText(double gainDb);
/// "0.987654": six decimals, clamped to 0..9.999999 so that the text is never longer than
/// kMaxPeakText.
std::string peakText(double peak);
inline constexpr size_t kMaxGainText = 9;  // "+99.99 dB"
inline constexpr size_t kMaxPeakText = 8;  // "9.999999"

/// Measures one track. Mono is measured as dual mono: a mono file plays on both speakers.
class LoudnessMeter {
 public:
  /// One or two channels at `sampleRate`; throws AudioError when the meter cannot be made.
  LoudnessMeter(size_t channelCount, uint32_t sampleRate);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  /// Adds a block of planar samples (channelCount() arrays of equal length).
  void add(const Channels& block);
  /// The gain and peak of everything added; none for a track the meter cannot place (silence,
  /// or shorter than one 400 ms measuring block).
  std::optional<TrackGain> trackGain() const;

  size_t channelCount() const { return channelCount_; }

 private:
  struct State;  // the library's meter
  size_t channelCount_;
  std::unique_ptr<State> state_;
  std::vector<float> interleaved_;
};

}  // namespace kelvora::audio
