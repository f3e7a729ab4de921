// The Spotify client: embed pages (the item's data document with an anonymous access token)
// and the partner GraphQL endpoint's persisted queries, with the token cache and the query
// hash table. Every failure meant for the user is a SpotifyError (catalogue/errors.h); failures
// of the request layer itself (no answer, time-out, cancel) pass through unchanged.
//
// Thread-safe: any number of threads may call one client at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/errors.h"
#include "foundation/http.h"
#include "host/json.h"

namespace kelvora::catalogue {

/// The service's hosts.
inline constexpr std::string_view kSpotifyWebHost = "open.spotify.com";           ///< embed pages, web player
inline constexpr std::string_view kSpotifyPartnerHost = "api-partner.spotify.com";  ///< persisted queries
inline constexpr std::string_view kSpotifyCdnHost = "open.spotifycdn.com";        ///< web player script
inline constexpr std::string_view kSpotifyShortLinkHost = "spotify.link";         ///< short links

/// The track whose embed page is read when a token is needed and none is at hand.
inline constexpr std::string_view kTokenTrackId = "4uLU6hMCjMI75M1A2tKUQC";

/// One persisted query: its name, its result key under `data`, and the hash it starts with.
struct QueryDef {
  std::string_view operationName;
  std::string_view initialHash;
  std::string_view resultKey;
};
/// searchDesktop, queryArtistDiscographyAll, queryAlbumTracks, fetchPlaylistContents,
/// queryArtistOverview.
const std::vector<QueryDef>& spotifyQueries();
/// The result key of a known operation ("searchV2" for searchDesktop); empty when unknown.
std::string_view resultKeyOf(std::string_view operationName);

struct SpotifyToken {
  std::string value;
  int64_t expiresAt = 0;  ///< milliseconds since the epoch, as the page gives it
};

class SpotifyClient {
 public:
  /// Milliseconds since the epoch.
  using Clock = std::function<int64_t()>;

  explicit SpotifyClient(const foundation::Http& http = foundation::Http::shared(), Clock now = {});
  SpotifyClient(const SpotifyClient&) = delete;
  SpotifyClient& operator=(const SpotifyClient&) = delete;

  /// The application-wide client over foundation::Http::shared().
  static SpotifyClient& shared();

  /// The data document of the embed page of (kind, id) ("album", "22-char id"). Refreshes the
  /// token cache when the page carries a token. Raises SpotifyError:
  ///   not_found "No such ${kind} on Spotify." (404), unavailable "Spotify is not answering
  ///   right now." (any other failure to get the page), changed "Spotify's page changed shape."
  ///   (no data script, or a data script that is not JSON).
  Json fetchEmbedPage(const std::string& kind, const std::string& id);

  /// The entity record of the embed page (props.pageProps.state.data.entity). Raises not_found
  /// "No such ${kind} on Spotify." when the page carries an error status (400 or more) or an
  /// entity without `uri`; otherwise as fetchEmbedPage.
  Json fetchEntity(const std::string& kind, const std::string& id);

  /// A token other than `rejected`: the cached one while it is more than 60 s from expiry,
  /// else one read from the token track's embed page. Raises changed "Spotify's page no longer
  /// carries a token." when no new token can be had, or the page's failure.
  std::string getAccessToken(const std::optional<std::string>& rejected = std::nullopt);

  /// Runs a persisted query and returns the object under `data` and `resultKey`. One fresh
  /// token and one more attempt after a 401; one re-learning of a retired hash per call.
  /// Raises SpotifyError unavailable "Spotify answered HTTP ${status}.", changed "Spotify
  /// changed its ${operationName} API." or "Spotify's ${operationName} answer changed shape.".
  Json runQuery(const std::string& operationName, const Json& variables, const std::string& resultKey);

  /// Looks the operation's hash up in the web player's script; true when a new one was learned
  /// (it then replaces the current one). Never raises.
  bool relearnQueryHash(const std::string& operationName);

  /// The operation's current hash (empty for an unknown operation).
  std::string currentHash(const std::string& operationName) const;
  /// The token cache as it is now (none while empty).
  std::optional<SpotifyToken> cachedToken() const;

 private:
  Json runQueryOnce(const std::string& operationName, const Json& variables, const std::string& resultKey,
                    bool relearned);
  // True when the operation has a hash other than `refused` now: one learned meanwhile by
  // another call, or a new one read from the web player script.
  bool relearnHashAfter(const std::string& operationName, const std::string& refused);

  const foundation::Http& http_;
  Clock now_;
  mutable std::mutex mutex_;  // guards token_ and hashes_
  std::optional<SpotifyToken> token_;
  std::map<std::string, std::string, std::less<>> hashes_;
};

}  // namespace kelvora::catalogue
