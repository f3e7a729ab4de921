// The MP4 metadata rewriter over arbitrary bytes: it either answers a file or fails with one of
// its own messages; it never reads or writes outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "audio/mp4.h"

using namespace kelvora::audio;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TagSet tags = [] {
    TagSet t;
    t.title = "Fuzz";
    t.track = "3/12";
    t.disc = "1";
    t.isrc = "USRC17607839";
    t.cover = Cover{"image/png", std::string(100, 'p')};
    return t;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    std::string out = rewriteMp4Metadata(in, tags);
    if (out.find("moov") == std::string::npos) std::abort();
  } catch (const Mp4Error& e) {
    if (std::strcmp(e.what(), kMp4Damaged) != 0 && std::strcmp(e.what(), kMp4NoMovie) != 0 &&
        std::strcmp(e.what(), kMp4TooLarge) != 0) {
      std::abort();
    }
  }
  return 0;
}
