/*
 * Wraps a libebur128 meter that is fed block by block and read afterwards. The constructor sets
 * the meter up for one or two channels, add() passes the samples on in the layout the library
 * reads, and trackGain() turns the integrated loudness and the highest channel peak into a gain.
 * The meter carries the running state between calls, so blocks must arrive in playing order.
 */
#include "audio/loudness.h"

#include <ebur128.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audio/tag_set.h"

namespace kelvora::audio {

std::string gainText(double gainDb) { return fmt::format("{:+.2f} dB", std::clamp(gainDb, -99.99, 99.99)); }

std::string peakText(double peak) { return fmt::format("{:.6f}", std::clamp(peak, 0.0, 9.999999)); }

struct LoudnessMeter::State {
  ebur128_state* meter = nullptr;
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (meter) ebur128_destroy(&meter);
  }
};

LoudnessMeter::LoudnessMeter(size_t channelCount, uint32_t sampleRate) : channelCount_(channelCount) {
  if (channelCount == 0 || channelCount > 2 || sampleRate == 0) throw AudioError("The loudness cannot be measured.");
  state_ = std::make_unique<State>();
  state_->meter =
      ebur128_init(static_cast<unsigned>(channelCount), sampleRate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  if (!state_->meter) throw AudioError("The loudness cannot be measured.");
  if (channelCount == 1) ebur128_set_channel(state_->meter, 0, EBUR128_DUAL_MONO);
}

// Defined here because the unique_ptr can delete State only where State is a complete type.
LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add(const Channels& block) {
  const size_t frames = commonLength(block);
  if (block.size() != channelCount_) throw AudioError("The number of audio channels changed.");
  if (frames == 0) return;
  int rc;
  if (channelCount_ == 1) {
    rc = ebur128_add_frames_float(state_->meter, block[0].data(), frames);
  } else {
    // Stereo is woven as L0 R0 L1 R1; the vector is a member so that its capacity serves later
    // blocks.
    interleaved_.resize(frames * 2);
    const float* l = block[0].data();
    const float* r = block[1].data();
    for (size_t i = 0; i < frames; ++i) {
      interleaved_[2 * i] = l[i];
      interleaved_[2 * i + 1] = r[i];
    }
    rc = ebur128_add_frames_float(state_->meter, interleaved_.data(), frames);
  }
  if (rc != EBUR128_SUCCESS) throw AudioError("The loudness cannot be measured.");
}

std::optional<TrackGain> LoudnessMeter::trackGain() const {
  double loudness = 0;
  // Silence measures as minus infinity, which would otherwise become an infinite gain.
  if (ebur128_loudness_global(state_->meter, &loudness) != EBUR128_SUCCESS || !std::isfinite(loudness))
    return std::nullopt;
  double peak = 0;
  for (unsigned c = 0; c < channelCount_; ++c) {
    double p = 0;
    if (ebur128_true_peak(state_->meter, c, &p) != EBUR128_SUCCESS || !std::isfinite(p)) return std::nullopt;
    peak = std::max(peak, p);
  }
  // A track at -14.8 LUFS gets -18.0 - (-14.8) = -3.2 dB.
  return TrackGain{kReferenceLoudness - loudness, peak};
}

}  // namespace kelvora::audio
