/*
 * Feeds planar float samples to LAME in slices and passes the returned bytes on to a ByteSink. An
 * encoder serves one stream: the constructor fixes the settings and notes where the sink stands,
 * add() may run many times, and finish() flushes the library before it patches the first frame.
 * encodeMp3 runs the same encoder over a string sink. Failures surface as AudioError, and bytes
 * already sent stay in the sink.
 */
#include "audio/mp3.h"

#include <lame/lame.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "audio/output.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

namespace {

struct LameCloser {
  void operator()(lame_global_flags* g) const { lame_close(g); }
};

// A code outside the list keeps "unknown error" but still shows its number.
std::string lameError(const char* what, int code) {
  const char* reason = "unknown error";
  switch (code) {
    case -1: reason = "the output buffer is too small"; break;
    case -2: reason = "out of memory"; break;
    case -3: reason = "the encoder was not initialised"; break;
    case -4: reason = "psychoacoustic problem"; break;
    default: break;
  }
  return std::string("MP3 encoder: ") + what + " failed (" + reason + ", code " + std::to_string(code) + ")";
}

}  // namespace

namespace {

class Mp3Encoder final : public BlockEncoder {
 public:
  Mp3Encoder(ByteSink& out, size_t channelCount, uint32_t sampleRate, uint32_t bitrate, std::stop_token stop)
      : BlockEncoder(channelCount), out_(out), stop_(std::move(stop)) {
    if (channelCount == 0) throw AudioError("There is no audio to encode.");
    if (channelCount > 2) throw AudioError("MP3 encoder: at most two channels can be encoded");
    gf_.reset(lame_init());
    if (!gf_) throw AudioError("MP3 encoder: lame_init failed (out of memory)");
    lame_set_num_channels(gf_.get(), static_cast<int>(channelCount));
    lame_set_in_samplerate(gf_.get(), static_cast<int>(sampleRate));
    lame_set_VBR(gf_.get(), vbr_off);
    lame_set_brate(gf_.get(), static_cast<int>(bitrate));
    // Keeps the library from adding its own ID3 tag, so the stream starts with the frame that
    // finish() patches.
    lame_set_write_id3tag_automatic(gf_.get(), 0);
    int rc = lame_init_params(gf_.get());
    if (rc < 0) throw AudioError("MP3 encoder: the settings were refused (" + std::to_string(sampleRate) + " Hz, " +
                                 std::to_string(bitrate) + " kbps, " + std::to_string(channelCount) + " channels)");
    // The sink may already hold data such as a tag: with 1000 bytes present, finish() patches at
    // offset 1000, not 0. Nothing else may be written to the sink between here and the first
    // encoded bytes.
    start_ = out_.size();
    // LAME's documented worst case of 1.25 bytes per sample plus 7200, for a full slice: 294912 *
    // 5 / 4 + 7200 = 375840 bytes.
    buf_.resize(kMp3Slice * 5 / 4 + 7200);
  }

  using BlockEncoder::add;

  void add(const float* const* planes, size_t frames) override {
    const float* left = planes[0];
    // Mono has no planes[1] to read, so the same plane is passed for both sides.
    const float* right = channelCount() > 1 ? planes[1] : left;
    for (size_t at = 0; at < frames; at += kMp3Slice) {
      // Checked once per slice, which is about 6.7 seconds of audio at 44.1 kHz.
      if (stop_.stop_requested()) throw AudioError("encoding stopped");
      const size_t n = std::min(kMp3Slice, frames - at);
      int got = lame_encode_buffer_ieee_float(gf_.get(), left + at, right + at, static_cast<int>(n), buf_.data(),
                                              static_cast<int>(buf_.size()));
      if (got < 0) throw AudioError(lameError("encoding", got));
      emit(got);
    }
  }

  void finish() override {
    int got = lame_encode_flush(gf_.get(), buf_.data(), static_cast<int>(buf_.size()));
    if (got < 0) throw AudioError(lameError("flushing", got));
    emit(got);
    // The first frame is the encoder's "Info" frame, written blank at the start; fill it in
    // now that the length is known, so players see the exact duration and the encoder delay.
    size_t tagSize = lame_get_lametag_frame(gf_.get(), buf_.data(), buf_.size());
    // A size of zero means there is no such frame, and one larger than this encoder's own output
    // could not lie within it; both leave the stream as it is.
    if (tagSize > 0 && tagSize <= out_.size() - start_) {
      out_.patch(start_, std::string_view(reinterpret_cast<const char*>(buf_.data()), tagSize));
    }
  }

 private:
  // The library reuses its output buffer: each call's bytes are copied out before the next.
  void emit(int got) { out_.write(std::string_view(reinterpret_cast<const char*>(buf_.data()), static_cast<size_t>(got))); }

  ByteSink& out_;
  std::stop_token stop_;
  std::unique_ptr<lame_global_flags, LameCloser> gf_;
  std::vector<unsigned char> buf_;
  uint64_t start_ = 0;
};

}  // namespace

std::unique_ptr<BlockEncoder> makeMp3Encoder(ByteSink& out, size_t channelCount, uint32_t sampleRate, uint32_t bitrate,
                                             std::stop_token stop) {
  return std::make_unique<Mp3Encoder>(out, channelCount, sampleRate, bitrate, std::move(stop));
}

std::string encodeMp3(const Channels& channels, uint32_t sampleRate, uint32_t bitrate, std::stop_token stop) {
  const size_t total = commonLength(channels);
  StringSink sink;
  auto encoder = makeMp3Encoder(sink, channels.size(), sampleRate, bitrate, std::move(stop));
  // One kbps is 125 bytes per second, so 10 seconds at 128 kbps reserve 160000 + 16384 bytes. This
  // is an estimate that saves reallocations, not a limit.
  sink.reserve(static_cast<size_t>(static_cast<double>(total) / sampleRate * bitrate * 125.0) + 16384);
  encoder->add(channels);
  encoder->finish();
  return sink.take();
}

}  // namespace kelvora::audio
