// The LRC reader over arbitrary text (side files on disk, answers of the lyrics service): it
// never crashes and gives lines in time order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lyrics/lrc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto lines = kelvora::lyrics::parseLrc(in);
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].time < lines[i - 1].time) std::abort();
  return 0;
}
