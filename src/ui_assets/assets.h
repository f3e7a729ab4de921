// The page's built files, Brotli-compressed and compiled into the executable. Both front ends
// (the desktop window's app:// scheme and `kelvora serve`) serve them from here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora::ui {

struct Asset {
  std::string_view path;    // "index.html", "app.js", "app.css", … (no leading slash)
  std::string_view mime;    // "text/html; charset=utf-8", "text/javascript", …
  std::string_view brotli;  // the file's bytes, Brotli-compressed
  std::size_t size;         // the plain size
};

/// The asset at `path` (no leading slash); nullptr when there is none.
const Asset* findAsset(std::string_view path);
/// The plain bytes of an asset.
std::string inflate(const Asset& asset);
/// Every asset, in path order.
std::size_t assetCount();
const Asset& assetAt(std::size_t index);

/// The content security policy sent with every page document. Playback is native, so unlike a
/// page that plays through the web view no local-file protocol appears in media-src, and the
/// page's own requests go only to its origin (the command channel of the desktop window is a
/// script message handler, not an address). No other page may frame it (frame-ancestors).
extern const char* const kContentSecurityPolicy;

}  // namespace kelvora::ui
