// Podcast shows and episodes: a Spotify show or episode link is resolved through the public
// podcast directory and the show's RSS feed into episodes that carry their own audio address.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/track.h"
#include "foundation/http.h"

namespace kelvora::catalogue {

/// The host of the public podcast directory (search path "/search").
inline constexpr std::string_view kPodcastDirectoryHost = "itunes.apple.com";

/// Raised when the directory does not list the show with a feed.
class PodcastError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr const char* kPodcastNotInDirectory = "This podcast isn't in the public podcast directory.";

/// Resolves show and episode links. Holds no state beyond its collaborators.
class Podcasts {
 public:
  /// The embed entity of a Spotify show or episode (kind, id).
  using EntityFetch = std::function<Json(const std::string& kind, const std::string& id)>;

  /// `fetchEntity` defaults to the Spotify client's.
  explicit Podcasts(const foundation::Http& http, EntityFetch fetchEntity = {});

  /// kind "show" or "episode", with the Spotify id. Raises the entity fetch's failures,
  /// PodcastError, and the request layer's failures of the directory and the feed.
  Collection collection(const std::string& kind, const std::string& id) const;
  /// The same from an entity already at hand.
  Collection collectionFromEntity(const std::string& kind, const Json& entity) const;

  static const Podcasts& shared();

 private:
  const foundation::Http& http_;
  EntityFetch fetchEntity_;
};

/// Podcasts::shared().collection(kind, id).
Collection podcastCollection(const std::string& kind, const std::string& id);

/// Likeness of two titles from 0 to 100: 100 equal, 86 one contains the other, below 75 for a
/// partial likeness (shared letters and digits after NFKC and lower-casing).
double titleSimilarity(std::string_view a, std::string_view b);

/// A feed duration text ("3600", "45:30", "1:02:03") in milliseconds; none when unreadable.
std::optional<int64_t> clockValueMs(std::string_view text);

/// The file extension (with its dot) of an episode's audio from its address and MIME type.
std::string episodeExtension(std::string_view url, std::string_view mimeType);

/// The most episodes a show gives: a feed that lists more (feeds list the newest first) keeps its
/// first ones, so that a feed of tiny items within its byte ceiling cannot cost gigabytes.
inline constexpr size_t kMaxFeedEpisodes = 10000;

/// The episodes of a feed document in feed order, duplicates of one audio address dropped, at
/// most kMaxFeedEpisodes of them; none when the text is not XML. `showId` is the directory's
/// collection id, `showName` the album of every episode, `undatedArtist` the credit of an
/// episode without a date, `artwork` the show's.
std::vector<Track> parsePodcastFeed(std::string_view xml, const std::string& showId, const std::string& showName,
                                    const std::string& undatedArtist, const std::optional<std::string>& artwork);

}  // namespace kelvora::catalogue
