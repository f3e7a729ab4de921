// What the download engine prints, read as the runner reads it: progress and file lines, and
// the error text that picks a failure class. Arbitrary bytes never crash them, and every
// failure gets a class and a message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/runner.h"

using namespace kelvora::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto p = parseProgressLine(in)) {
    if (!(p->percent >= 0)) std::abort();
  }
  (void)parseFileLine(in);
  DownloadError e = classifyFailure(in);
  if (e.failureClass.empty() || std::string_view(e.what()).empty()) std::abort();
  return 0;
}
