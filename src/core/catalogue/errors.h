// Catalogue failures that carry a message written for the user.
#pragma once

#include <stdexcept>
#include <string>

namespace kelvora::catalogue {

/// A failure of the Spotify client or its mappings. what() is the user's text; `code` tells
/// callers what kind of failure it was:
///   "not_found"   the item does not exist or is not available ("No such album on Spotify.")
///   "unavailable" the service did not answer usefully ("Spotify answered HTTP 500.")
///   "changed"     the service's pages or answers no longer have the expected form
class SpotifyError : public std::runtime_error {
 public:
  SpotifyError(std::string code, const std::string& message) : std::runtime_error(message), code(std::move(code)) {}
  std::string code;
};

/// An address that no resolver takes. Its message is the word "unsupported"; screens show
/// kUnsupportedLinkText instead.
class UnsupportedLinkError : public std::runtime_error {
 public:
  UnsupportedLinkError() : std::runtime_error("unsupported") {}
};

/// What the screens show for an UnsupportedLinkError.
inline constexpr const char* kUnsupportedLinkText = "That link isn\u2019t supported";
/// What the screens show for a failure without a message.
inline constexpr const char* kNoConnectionText = "Couldn\u2019t reach Spotify. Check your connection.";

}  // namespace kelvora::catalogue
