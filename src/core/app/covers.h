// Cover images for the page, served through the host (a route of the page's own origin in the
// window and in `kelvora serve`): fetched with the core's HTTP transport, so the host map
// applies, checked to be an image no larger than a ceiling, and kept in a cache folder whose
// files together stay under a ceiling (the least recently used go first).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::app {

struct CoverImage {
  std::string bytes;
  std::string mime;  ///< image/jpeg, image/png, image/gif or image/webp
};

/// The type of an image by its first bytes; none for anything else.
std::optional<std::string> imageType(std::string_view bytes);

class CoverCache {
 public:
  struct Options {
    std::string dir;                           ///< the cache folder, made on first use
    std::size_t maxBytes = 64 << 20;           ///< the folder's images together
    std::size_t maxImageBytes = 8 << 20;       ///< one image
    std::chrono::milliseconds timeout{20000};  ///< one fetch, whole
  };

  explicit CoverCache(Options options);

  /// The image at `url` (http:// or https://), from the cache or fetched and kept. None when the
  /// address is of another kind, the fetch fails or is not answered with 200, or the answer is
  /// larger than maxImageBytes or no image.
  std::optional<CoverImage> get(const std::string& url);

  /// The bytes of the images the folder holds.
  std::size_t size();

 private:
  std::optional<CoverImage> fetch(const std::string& url) const;
  void store(const std::string& name, const CoverImage& image);
  void scan();

  Options options_;
  mutable std::mutex mutex_;
  bool scanned_ = false;
  std::size_t size_ = 0;
  std::uint64_t clock_ = 0;                                             // a use counter, for the least recently used
  std::map<std::string, std::pair<std::size_t, std::uint64_t>> files_;  // name → size, last use
};

}  // namespace kelvora::app
