// Spotify answers turned into Track and Collection records: album, playlist, track, artist and
// search collections, the pages the screens load further (album tracks, playlist tracks,
// artist releases), the artist identity check used by source matching, and the enrichment of a
// Track before download.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/spotify_client.h"
#include "catalogue/track.h"
#include "host/json.h"

namespace kelvora::catalogue {

/// One page of a paged list. `next` is the offset of the following page, none at the end.
template <typename T>
struct Page {
  std::vector<T> items;
  std::optional<int> next;
  int total = 0;
};

/// One release of an artist's discography.
struct Release {
  std::string id;  ///< album id
  std::string name;
  std::optional<std::string> type;  ///< ALBUM, SINGLE, EP, COMPILATION ... as the service says
  std::optional<std::string> cover;
  std::optional<int> year;
  bool operator==(const Release&) const = default;
};
void to_json(Json& j, const Release& r);

/// What enrichment knows of one album.
struct AlbumInfo {
  std::optional<std::string> name;
  std::optional<std::string> artist;
  std::optional<std::string> cover;
  std::optional<std::string> date;
  int total = 0;
  std::map<std::string, std::pair<int, int>> positions;  ///< track id -> (track number, disc number)
};

template <typename T>
void to_json(Json& j, const Page<T>& p) {
  j = Json{{"items", p.items}, {"next", p.next ? Json(*p.next) : Json()}, {"total", p.total}};
}

/// The Spotify catalogue over one client. Holds the album information cache (one computation
/// per album id for the life of the object, shared by concurrent callers; failures are
/// remembered like successes). Thread-safe.
class SpotifyCatalogue {
 public:
  explicit SpotifyCatalogue(SpotifyClient& client);
  /// The application-wide catalogue over SpotifyClient::shared().
  static SpotifyCatalogue& shared();

  Collection albumCollection(const std::string& id);
  Page<Track> albumTracksPage(const std::string& id, int offset, int limit = 100);
  Collection playlistCollection(const std::string& id);
  Page<Track> playlistPage(const std::string& id, int offset, int limit = 100);
  Collection trackCollection(const std::string& id);
  Track trackFromPage(const std::string& id);
  Collection artistCollection(const std::string& id);
  Page<Release> discographyPage(const std::string& id, int offset, int limit = 30);
  Collection searchCollection(const std::string& text);
  /// True when a search for the trimmed name lists an artist whose id is in `ids`; false for an
  /// empty name or set (no request then). Failures of the search are raised.
  bool confirmArtistIdentity(const std::string& name, const std::set<std::string>& ids);
  /// A copy of `track` with empty album fields, numbers, date and cover filled in. Never raises.
  Track enrichTrack(const Track& track);
  /// Album id -> album name for every id whose information has a name. Never raises.
  std::map<std::string, std::string> albumNames(const std::vector<std::string>& ids);
  /// The album information of an album id (none when it could not be had). Never raises.
  std::optional<AlbumInfo> albumInfo(const std::string& albumId);

  SpotifyClient& client() { return client_; }

 private:
  std::optional<AlbumInfo> computeAlbumInfo(const std::string& albumId);

  SpotifyClient& client_;
  std::mutex mutex_;
  std::map<std::string, std::shared_future<std::optional<AlbumInfo>>> albumInfo_;
};

/// The same operations on SpotifyCatalogue::shared().
Collection albumCollection(const std::string& id);
Page<Track> albumTracksPage(const std::string& id, int offset, int limit = 100);
Collection playlistCollection(const std::string& id);
Page<Track> playlistPage(const std::string& id, int offset, int limit = 100);
Collection trackCollection(const std::string& id);
Track trackFromPage(const std::string& id);
Collection artistCollection(const std::string& id);
Page<Release> discographyPage(const std::string& id, int offset, int limit = 30);
Collection searchCollection(const std::string& text);
bool confirmArtistIdentity(const std::string& name, const std::set<std::string>& ids);
Track enrichTrack(const Track& track);
std::map<std::string, std::string> albumNames(const std::vector<std::string>& ids);

/// The mapping of the service's answers, without the network. Each reads the answer in place
/// (members missing or of the wrong type give absent fields, never an exception).
namespace spotify_map {

/// "spotify:album:abc" -> "abc"; none for anything else.
std::optional<std::string> idFromUri(const Json& uri);
/// Width of one image record (`width`, else `maxWidth`, else by the address's size marker).
int imageWidth(const Json& image);
/// The largest image's address of a list of image records; none without one.
std::optional<std::string> largestImage(const Json& images);
/// The narrowest image at least 100 wide, else the largest.
std::optional<std::string> thumbnailImage(const Json& images);
/// {red, green, blue} -> "rgb(r, g, b)".
std::optional<std::string> colour(const Json& rgb);
/// Date text cut to 10 characters, and its year.
std::optional<std::string> dateOf(const Json& isoString);
std::optional<int> yearOf(const std::optional<std::string>& date);

/// Album tracks page from `albumUnion`.
Page<Track> albumTracks(const Json& albumUnion, int offset);
/// Playlist page from `playlistV2`.
Page<Track> playlistTracks(const Json& playlistV2, int offset);
/// Discography page from `artistUnion`.
Page<Release> discography(const Json& artistUnion, int offset);
/// Artist collection from the overview's `artistUnion`.
Collection artistOverview(const Json& artistUnion, const std::string& id);
/// Search collection from `searchV2`.
Collection search(const Json& searchV2, const std::string& text);
/// Track from a track embed entity.
Track trackEntity(const Json& entity, const std::string& id);
/// Embed list (`trackList`) items; `context` is laid under each (track numbers from 1 then).
std::vector<Track> embedList(const Json& entity, const Track* context);

}  // namespace spotify_map

}  // namespace kelvora::catalogue
