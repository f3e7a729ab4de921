// Apple Music collections read from the service's public web pages: songs, albums and
// playlists, the enrichment of an Apple Music track before download, and song previews.
#pragma once

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "catalogue/apple_links.h"
#include "catalogue/track.h"
#include "foundation/http.h"

namespace kelvora::catalogue {

/// A failure of an Apple Music page with a message written for the user.
class AppleMusicError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The user's texts of AppleMusicError.
namespace apple_messages {
inline constexpr const char* kArtistUnsupported =
    "Apple Music artist links aren\u2019t supported yet. Paste an album, playlist or song.";
inline constexpr const char* kNotInCountry = "This isn\u2019t on Apple Music in that country, or the link is private.";
/// fmt pattern with the HTTP status.
inline constexpr const char* kAnsweredStatus = "Apple Music answered {}. Try again shortly.";
inline constexpr const char* kSongTooThin = "Apple Music\u2019s page for this song doesn\u2019t show enough to download it.";
inline constexpr const char* kNoTitle = "Apple Music\u2019s public page didn\u2019t include this album or playlist.";
inline constexpr const char* kNoSongs = "Apple Music\u2019s public page doesn\u2019t show this list\u2019s songs.";
}  // namespace apple_messages

/// Reads Apple Music pages and remembers every page read successfully for the life of the
/// object; a failed page is forgotten at once. Concurrent asks for one page share one fetch.
/// Thread-safe.
class AppleMusic {
 public:
  explicit AppleMusic(const foundation::Http& http);

  /// The collection of a song, album or playlist link. Raises AppleMusicError (artist links,
  /// missing pages, thin pages, unexpected statuses) or the request layer's failure.
  Collection collection(const AppleLink& link);
  /// Fills album fields of an Apple Music track from its album's page. Never raises.
  Track enrich(const Track& track);
  /// The preview address of a song from its page ("apple:<storefront>:<id>"). Never raises.
  std::optional<std::string> preview(const std::string& trackId);

  /// The process-wide reader over foundation::Http::shared().
  static AppleMusic& shared();

 private:
  Collection fetchAndBuild(const AppleLink& link);

  const foundation::Http& http_;
  std::mutex mutex_;
  std::map<std::string, std::shared_future<Collection>> cache_;
};

/// Page reading without the network, for the reader above and for tests: builds the collection
/// of `link` from the page's HTML. Raises AppleMusicError for a page that does not carry enough.
Collection appleCollectionFromPage(const AppleLink& link, std::string_view html);

/// AppleMusic::shared().collection(link).
Collection appleCollection(const AppleLink& link);
/// AppleMusic::shared().enrich(track).
Track enrichAppleTrack(const Track& track);
/// AppleMusic::shared().preview(trackId).
std::optional<std::string> applePreview(const std::string& trackId);

}  // namespace kelvora::catalogue
