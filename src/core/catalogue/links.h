// Recognition of Spotify links and URIs, and Spotify short links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvora::catalogue {

/// A recognised Spotify link.
struct SpotifyLink {
  std::string kind;  ///< "track", "album", "playlist", "artist", "show" or "episode"
  std::string id;    ///< 22 letters and digits
  bool operator==(const SpotifyLink&) const = default;
};

/// Finds a Spotify URI (spotify:album:<id>) or web link (open.spotify.com/[intl-xx/][embed/]
/// album/<id>) anywhere in the text, letters in any case. None when there is neither.
std::optional<SpotifyLink> parseSpotifyLink(std::string_view text);

/// True when the trimmed text begins with http(s)://<short-link host>/.
bool isSpotifyShortLink(std::string_view text);

/// Follows a Spotify short link: the final address when it is a Spotify link, else the first
/// Spotify web address found in the page; none when neither. Failures of the request layer are
/// raised.
std::optional<std::string> resolveSpotifyShortLink(const std::string& url);

}  // namespace kelvora::catalogue
