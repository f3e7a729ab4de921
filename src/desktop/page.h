// The page the window shows: files looked up by path under app://kelvora/, with their type.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/json.h"

namespace kelvora::desktop {

struct PageFile {
  std::string mime;   ///< "text/html; charset=utf-8", "text/javascript", …
  std::string bytes;  ///< the plain file
};

/// Looks a file up by its path ("index.html", "app.js"; no leading slash).
using PageSource = std::function<std::optional<PageFile>(std::string_view path)>;

struct Page {
  PageSource files;
  std::string contentSecurityPolicy;  ///< sent with every response
  /// The commands of the table that the page's channel carries (besides the window's own
  /// window_* commands); any other name is answered as unknown.
  std::function<bool(std::string_view name)> commands;
};

/// The page compiled into the executable (the built ui/ files).
Page embeddedPage();

/// The address the window loads.
inline constexpr const char* kPageOrigin = "app://kelvora";
inline constexpr const char* kPageAddress = "app://kelvora/index.html";

/// The page path that an app:// request's path names: no leading slash, "" or "/" gives
/// "index.html"; none for paths that climb out ("..") or hold NUL bytes.
std::optional<std::string> pagePath(std::string_view requestPath);

/// The page's document with `record` (what the page reads before its first frame) in a data
/// block just before </head>: <script type="application/json" id="kelvora-start">…</script>.
/// '<', '>' and '&' in the record are written as \u escapes, so no text in it can end the block
/// or open another element. A document without </head> is answered unchanged.
std::string withStartRecord(std::string_view html, const Json& record);

}  // namespace kelvora::desktop
