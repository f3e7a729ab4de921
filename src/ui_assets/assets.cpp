/*
 * Looks up the page's embedded files in a generated table and unpacks them on demand. findAsset
 * and assetAt hand out entries of that constant table without copying, so a caller can keep them.
 * inflate then makes the plain bytes anew on each call and caches nothing.
 */
#include "ui_assets/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

namespace kelvora::ui {

namespace generated {
extern const Asset kAssets[];
extern const std::size_t kAssetCount;
}  // namespace generated

const char* const kContentSecurityPolicy =
    "default-src 'self'; "
    "script-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; "
    "font-src 'self'; "
    "media-src 'self' blob: https:; "
    "connect-src 'self'; "
    "worker-src 'self' blob:; "
    "object-src 'none'; "
    "base-uri 'none'; "
    "frame-ancestors 'none'";

std::size_t assetCount() { return generated::kAssetCount; }

const Asset& assetAt(std::size_t index) { return generated::kAssets[index]; }

const Asset* findAsset(std::string_view path) {
  const Asset* begin = generated::kAssets;
  const Asset* end = begin + generated::kAssetCount;
  auto it = std::find_if(begin, end, [&](const Asset& a) { return a.path == path; });
  return it == end ? nullptr : it;
}

std::string inflate(const Asset& asset) {
  std::string out(asset.size, '\0');
  // The decoder reads this as the room in `out` and writes back how much it produced, so it starts
  // at the full size and shows a short result afterwards.
  size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(asset.brotli.size(), reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                    &decoded, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    throw std::runtime_error("the embedded page file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace kelvora::ui
