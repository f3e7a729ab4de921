// Recognition of Apple Music links and their short links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvora::catalogue {

/// The Apple Music web host, where song, album and playlist pages are read.
inline constexpr std::string_view kAppleMusicHost = "music.apple.com";
/// The host of Apple's short links ("https://apple.co/3xYz").
inline constexpr std::string_view kAppleShortLinkHost = "apple.co";

/// A recognised Apple Music link.
struct AppleLink {
  std::string kind;        ///< "song", "album", "playlist" or "artist"
  std::string storefront;  ///< two lower-case letters; "us" when the link names none
  std::string id;          ///< numeric id, or "pl." + … for a playlist
  bool operator==(const AppleLink&) const = default;
};

/// Recognises an Apple Music address (any of the service's four web hosts and its app schemes).
/// An album link with `?i=<song id>` gives the song. None for anything else.
std::optional<AppleLink> parseAppleLink(std::string_view text);

/// True when the trimmed text is exactly an Apple short link: http(s)://<short host>/<code>[/].
bool isAppleShortLink(std::string_view text);

/// Follows a short link's redirects; the final address when it is a recognised Apple Music
/// link, else none. A failure of the request itself (no answer) is raised.
std::optional<std::string> resolveAppleShortLink(const std::string& url);

/// True when `code` (lower case, two letters) is a storefront of the service.
bool isAppleStorefront(std::string_view code);

}  // namespace kelvora::catalogue
