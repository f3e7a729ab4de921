// Search answers as the two search services might send them: any JSON document is read into
// candidates without a crash, and the length and view-count readers take any text.
#include <cstdint>
#include <string_view>

#include "host/json.h"
#include "matching/search.h"

using namespace kelvora::matching;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parseDuration(in);
  (void)parseViews(in);
  kelvora::Json answer = kelvora::Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return 0;
  (void)readYouTubeMusicAnswer(answer);
  (void)readYouTubeAnswer(answer);
  return 0;
}
