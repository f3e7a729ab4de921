#include "audio/mp3.h"

#include <lame/lame.h>

#include <memory>
#include <vector>

#include "audio/large_pages.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

namespace {

struct LameCloser {
  void operator()(lame_global_flags* g) const { lame_close(g); }
};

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

std::string encodeMp3(const Channels& channels, uint32_t sampleRate, uint32_t bitrate, std::stop_token stop) {
  const size_t total = commonLength(channels);
  if (channels.size() > 2) throw AudioError("MP3 encoder: at most two channels can be encoded");

  std::unique_ptr<lame_global_flags, LameCloser> gf(lame_init());
  if (!gf) throw AudioError("MP3 encoder: lame_init failed (out of memory)");
  lame_set_num_channels(gf.get(), static_cast<int>(channels.size()));
  lame_set_in_samplerate(gf.get(), static_cast<int>(sampleRate));
  lame_set_VBR(gf.get(), vbr_off);
  lame_set_brate(gf.get(), static_cast<int>(bitrate));
  lame_set_write_id3tag_automatic(gf.get(), 0);
  int rc = lame_init_params(gf.get());
  if (rc < 0) throw AudioError("MP3 encoder: the settings were refused (" + std::to_string(sampleRate) + " Hz, " +
                               std::to_string(bitrate) + " kbps, " + std::to_string(channels.size()) + " channels)");

  const float* left = channels[0].data();
  const float* right = channels.size() > 1 ? channels[1].data() : left;
  std::vector<unsigned char> buf(kMp3Slice * 5 / 4 + 7200);
  std::string out;
  out.reserve(static_cast<size_t>(static_cast<double>(total) / sampleRate * bitrate * 125.0) + 16384);
  adviseLargePages(out.data(), out.capacity());
  for (size_t at = 0; at < total; at += kMp3Slice) {
    if (stop.stop_requested()) throw AudioError("encoding stopped");
    const size_t n = std::min(kMp3Slice, total - at);
    int got = lame_encode_buffer_ieee_float(gf.get(), left + at, right + at, static_cast<int>(n), buf.data(),
                                            static_cast<int>(buf.size()));
    if (got < 0) throw AudioError(lameError("encoding", got));
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(got));
  }
  int got = lame_encode_flush(gf.get(), buf.data(), static_cast<int>(buf.size()));
  if (got < 0) throw AudioError(lameError("flushing", got));
  out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(got));

  // The first frame is the encoder's "Info" frame, written blank at the start; fill it in now
  // that the length is known, so players see the exact duration and the encoder delay.
  size_t tagSize = lame_get_lametag_frame(gf.get(), buf.data(), buf.size());
  if (tagSize > 0 && tagSize <= out.size()) out.replace(0, tagSize, reinterpret_cast<const char*>(buf.data()), tagSize);
  return out;
}

}  // namespace kelvora::audio
