// What users paste and what podcast hosts publish: link recognition, file-name making and the
// RSS feed reader over arbitrary text. None of them may crash, and a made name is always one
// safe path component.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "catalogue/apple_links.h"
#include "catalogue/links.h"
#include "catalogue/podcast.h"
#include "catalogue/sanitize.h"

using namespace kelvora::catalogue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)parseSpotifyLink(in);
  (void)isSpotifyShortLink(in);
  (void)parseAppleLink(in);
  (void)isAppleShortLink(in);
  (void)clockValueMs(in);
  (void)episodeExtension(in, in);

  std::string name = sanitizeName(in);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") std::abort();

  for (const auto& episode : parsePodcastFeed(in, "1", "Show", "Host", std::string("https://img/show.jpg"))) {
    if (!episode.direct) std::abort();  // every episode carries its own file
  }
  return 0;
}
