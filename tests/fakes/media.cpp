/*
 * Builds small media files in memory, so tests need none on disk. The tone is computed sample by
 * sample and put behind a 44-byte WAV header, while the image is a fixed table of bytes.
 */
#include "fakes/media.h"

#include <cmath>
#include <cstdint>

namespace kelvora::fakes {

std::string toneWav(int seed, double seconds) {
  const int rate = 44100, channels = 2;
  const auto frames = static_cast<uint32_t>(seconds * rate);
  // Seeds step through 24 semitones from 220 Hz: seed 12 gives 440 Hz.
  const double freq = 220.0 * std::pow(2.0, (seed % 24) / 12.0);
  std::string pcm;
  pcm.reserve(frames * channels * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    // Fades 2000 frames in and out to avoid clicks: frame 1000 has half volume. i stays below
    // frames, so the unsigned difference cannot wrap.
    double env = std::min(1.0, std::min(i, frames - i) / 2000.0);
    auto s = static_cast<int16_t>(std::sin(2 * M_PI * freq * i / rate) * 9000 * env);
    for (int c = 0; c < channels; ++c) {
      pcm += static_cast<char>(s & 0xFF);
      pcm += static_cast<char>((s >> 8) & 0xFF);
    }
  }
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  // The RIFF size leaves out the first 8 bytes of the file, hence 36 plus the samples: 4 seconds
  // give 705600 bytes of samples and a size of 705636.
  std::string wav = "RIFF" + le32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + le32(16) + le16(1) +
                    le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) + le16(16) + "data" +
                    le32(static_cast<uint32_t>(pcm.size()));
  return wav + pcm;
}

const std::string& coverPng() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
      0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29, 0xdc, 0x00, 0x00, 0x00, 0x11, 0x49,
      0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x90, 0xb3, 0xa9, 0xc0, 0x8a, 0x18, 0x86, 0x96, 0x04, 0x00, 0x6d, 0x74, 0x34,
      0x81, 0xd9, 0x86, 0xfe, 0x78, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed because the zero bytes would end a C string early.
  static const std::string png(reinterpret_cast<const char*>(bytes), sizeof bytes);
  return png;
}

}  // namespace kelvora::fakes
