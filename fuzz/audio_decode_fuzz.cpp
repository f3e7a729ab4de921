// The decoder front end over arbitrary bytes: a result with equal-length channels at 44.1 kHz,
// or an AudioError; never a crash.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "audio/decoder.h"

using namespace kelvora::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    DecodedAudio d = decodeBytes(std::string_view(reinterpret_cast<const char*>(data), size), 2);
    if (d.sampleRate != kDecodeRate || d.channels.size() > 2) std::abort();
    for (const auto& c : d.channels) {
      if (c.size() != d.frames()) std::abort();
    }
  } catch (const AudioError&) {
  }
  return 0;
}
