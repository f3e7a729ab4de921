// A fake of Spotify's four hosts on one in-process server: the web player host (embed pages
// with their __NEXT_DATA__ document and anonymous token, the home page, plain web pages), the
// partner GraphQL host (persisted queries checked by hash and token), the CDN (the web player
// script that names the queries' hashes) and the short-link host (redirects or link pages).
// Answers are built from a small catalogue held by the fake, in the service's nesting and with
// its clutter, and can be faulted per operation, per token or per page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "host/json.h"

namespace kelvora::fakes {

struct SpotifyArtistRef {
  std::string id;
  std::string name;
};

struct SpotifyTrackDef {
  std::string id;  ///< 22 characters
  std::string name;
  std::vector<SpotifyArtistRef> artists;
  int64_t durationMs = 200000;
  bool explicit_ = false;
  int64_t playcount = 1000;
  int discNumber = 1;
  int trackNumber = 0;  ///< filled by addAlbum (position on its disc)
  std::string albumId;  ///< filled by addAlbum
};

struct SpotifyAlbumDef {
  std::string id;
  std::string name;
  std::vector<SpotifyArtistRef> artists;
  std::string releaseDate = "2019-05-31T00:00:00Z";  ///< empty: the embed entity has none
  std::string type = "ALBUM";
  std::vector<SpotifyTrackDef> tracks;
  int red = 18, green = 52, blue = 86;  ///< page background
};

struct SpotifyPlaylistItem {
  std::string trackId;  ///< empty: a podcast episode item
};

struct SpotifyPlaylistDef {
  std::string id;
  std::string name;
  std::string owner = "Kelvora Tester";
  std::vector<SpotifyPlaylistItem> items;
};

struct SpotifyArtistDef {
  std::string id;
  std::string name;
  bool verified = true;
  int64_t monthlyListeners = 123456;
  bool headerImage = true;
  std::vector<std::string> topTrackIds;
  std::vector<std::string> albumIds;  ///< discography (albums added with addAlbum)
};

/// The shapes the answers are drawn in. Recorded: as the service answers today (recorded in
/// 2026): playlist rows carry no `albumOfTrack.date`; artists carry their verification at
/// `onPlatformReputationTrait.verification.isVerified` and not in `profile`; header images
/// give only `maxWidth` and top-track covers a bare `url`; album embed pages say
/// `"releaseDate": null`. Earlier: the shapes before that, with all of these members.
enum class SpotifyShapes { Earlier, Recorded };

class FakeSpotify {
 public:
  FakeSpotify();
  FakeSpotify(const FakeSpotify&) = delete;
  FakeSpotify& operator=(const FakeSpotify&) = delete;

  /// The one base that all four hosts map to.
  std::string base() const { return server_.base(); }
  /// {"open.spotify.com": base, "api-partner.spotify.com": base, ...} for HostMapGuard or
  /// KELVORA_HOST_MAP.
  std::map<std::string, std::string> hostMap() const;
  FakeServer& server() { return server_; }

  // --- Catalogue -------------------------------------------------------------------------
  /// Adds the album and its tracks (track numbers and album ids are filled in).
  void addAlbum(SpotifyAlbumDef album);
  /// Adds a track that belongs to no added album.
  void addTrack(SpotifyTrackDef track);
  void addPlaylist(SpotifyPlaylistDef playlist);
  void addArtist(SpotifyArtistDef artist);
  // Catalogue changes between two reads, as a playlist's owner or an artist's label makes them.
  /// The playlist added before now lists these tracks, in this order (its other members stay).
  void setPlaylistTracks(const std::string& playlistId, const std::vector<std::string>& trackIds);
  /// Adds the album (as addAlbum) to the discography of an artist added before.
  void addRelease(const std::string& artistId, SpotifyAlbumDef album);
  /// Replaces the embed entity of (kind, id) (shows, episodes, or odd shapes for tests).
  void setEntity(const std::string& kind, const std::string& id, Json entity);
  /// Serves this HTML as the embed page of (kind, id).
  void setEmbedHtml(const std::string& kind, const std::string& id, std::string html);
  /// Embed pages of unknown items answer HTTP 404 (default) or 200 with status 404 inside.
  void setMissingAsDataStatus(bool on);
  /// Embed track lists carry at most this many entries (default 100).
  void setEmbedListLimit(size_t n);
  /// The shapes of all later answers (default Earlier).
  void setShapes(SpotifyShapes shapes);

  // --- Tokens ----------------------------------------------------------------------------
  /// The token the embed pages carry now, and its expiry (ms since the epoch).
  std::string currentToken() const;
  void setTokenExpiry(int64_t expiresAtMs);
  /// Issues a new token for the pages; earlier ones stay valid unless revoked.
  std::string rotateToken();
  /// The API answers 401 to this token (the pages may still carry it).
  void revokeToken(const std::string& token);
  /// Embed pages without the session's token.
  void setPagesCarryToken(bool on);

  // --- Queries ---------------------------------------------------------------------------
  /// The hash the API accepts for an operation (initially the client's known ones).
  std::string acceptedHash(const std::string& op) const;
  /// The API now accepts only `newHash` for the operation; the web player script names it
  /// when `scriptKnows` (else the script keeps naming the old one).
  void retireHash(const std::string& op, const std::string& newHash, bool scriptKnows = true);
  /// The web player script does not mention the operation at all.
  void dropFromScript(const std::string& op);
  /// The next `times` queries of the operation (all of them when times < 0) answer `status`.
  void failOperation(const std::string& op, int status, int times = -1);
  /// The operation answers this body (status 200) instead of its data.
  void setRawAnswer(const std::string& op, std::string body);
  /// Queries of the operation for this item (`uri` variable, e.g. "spotify:album:ID") answer
  /// `status`, every time.
  void failOperationFor(const std::string& op, const std::string& uri, int status);
  void clearOperationFaults();
  /// The next queries of the operation wait until `together` of them are being answered at
  /// once, and `settle` longer (so that a caller sending more than `together` at once is seen
  /// by peakConcurrent); then they and all later ones go on. Each waits at most `limit`, so a
  /// caller that never sends that many is slow, not stuck. 0 ends the holding at once.
  void holdOperation(const std::string& op, int together, std::chrono::milliseconds settle = {},
                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  /// The most queries of the operation that were being answered at one moment.
  int peakConcurrent(const std::string& op) const;
  /// Number of queries of the operation received (whatever their answer).
  size_t queries(const std::string& op) const;
  /// Variables of the queries of the operation, in arrival order.
  std::vector<Json> queryVariables(const std::string& op) const;
  /// Number of embed page requests for (kind, id).
  size_t embedRequests(const std::string& kind, const std::string& id) const;

  // --- Short links -----------------------------------------------------------------------
  /// /<code> on the short-link host redirects to `target`.
  void addShortLink(const std::string& code, const std::string& target, int status = 301);
  /// /<code> answers 200 with this HTML (the page that carries the address).
  void addShortLinkPage(const std::string& code, std::string html);

  // --- Answers, for tests and benchmarks that map without the network ---------------------
  static std::string embedPath(const std::string& kind, const std::string& id);
  static constexpr const char* kQueryPath = "/pathfinder/v1/query";
  /// The web player script's address (real host).
  std::string scriptAddress() const;
  Json albumEntity(const std::string& id) const;
  Json trackEntity(const std::string& id) const;
  Json playlistEntity(const std::string& id) const;
  Json artistEntity(const std::string& id) const;
  /// `data` of the answer of each operation, as the API would give it.
  Json albumTracksData(const std::string& id, int offset, int limit) const;
  Json playlistData(const std::string& id, int offset, int limit) const;
  Json artistOverviewData(const std::string& id) const;
  Json discographyData(const std::string& id, int offset, int limit) const;
  Json searchData(const std::string& term, int limit) const;
  /// The embed page around a data document.
  static std::string embedHtml(const Json& nextData);

  // --- Generated catalogue content ---------------------------------------------------------
  /// A deterministic 22-character id for a seed.
  static std::string makeId(const std::string& seed);
  /// An album of `tracks` generated tracks ("<name> Track N"), all by `artist`.
  static SpotifyAlbumDef makeAlbum(const std::string& name, const SpotifyArtistRef& artist, int tracks,
                                    const std::string& date = "2019-05-31T00:00:00Z");
  /// Adds a generated demo catalogue: an artist with several albums, singles and a compilation
  /// (the first album has 12 tracks), and a playlist of 100 items over them. Returns the ids
  /// {"artist", "album", "playlist", "track"}.
  std::map<std::string, std::string> addDemoCatalogue();

 private:
  struct Token {
    std::string value;
    bool revoked = false;
  };
  struct OpFault {
    int status = 0;
    int remaining = 0;  // < 0: always
  };

  void install();
  void answerEmbed(const httplib::Request& req, httplib::Response& res, const std::string& kind, const std::string& id);
  void answerQuery(const httplib::Request& req, httplib::Response& res);
  Json sessionDocument(const std::string& kind, const std::string& id, const Json& entity, int status) const;
  std::optional<Json> entityLocked(const std::string& kind, const std::string& id) const;
  Json trackRowLocked(const SpotifyTrackDef& t, bool withAlbum) const;
  Json albumOfTrackLocked(const std::string& albumId, bool full) const;
  Json releaseLocked(const SpotifyAlbumDef& a) const;
  Json embedListLocked(const std::vector<std::string>& trackIds) const;

  FakeServer server_;
  mutable std::mutex mutex_;
  std::map<std::string, SpotifyTrackDef> tracks_;
  std::map<std::string, SpotifyAlbumDef> albums_;
  std::map<std::string, SpotifyPlaylistDef> playlists_;
  std::map<std::string, SpotifyArtistDef> artists_;
  std::vector<std::string> trackOrder_;  // insertion order, for search
  std::vector<std::string> albumOrder_;
  std::vector<std::string> artistOrder_;
  std::map<std::string, Json> entityOverrides_;  // kind:id
  std::map<std::string, std::string> htmlOverrides_;
  bool missingAsDataStatus_ = false;
  size_t embedListLimit_ = 100;
  SpotifyShapes shapes_ = SpotifyShapes::Earlier;
  std::vector<Token> tokens_;
  int64_t tokenExpiry_ = 0;
  bool pagesCarryToken_ = true;
  std::map<std::string, std::string> acceptedHashes_;
  std::map<std::string, std::string> scriptHashes_;
  std::map<std::string, OpFault> opFaults_;
  std::map<std::pair<std::string, std::string>, int> itemFaults_;           // (op, uri) -> status
  struct Hold {
    int together = 0;
    std::chrono::milliseconds settle{0};
    std::chrono::milliseconds limit{0};
    bool opening = false;  // the pause before they go on has begun
  };
  std::map<std::string, Hold> holds_;
  std::map<std::string, int> inFlight_;
  std::map<std::string, int> peak_;
  std::condition_variable held_;
  std::map<std::string, std::string> rawAnswers_;
  std::map<std::string, std::vector<Json>> queryLog_;
  std::map<std::string, size_t> embedLog_;
  std::map<std::string, std::pair<std::string, int>> shortLinks_;
  std::map<std::string, std::string> shortLinkPages_;
  std::string buildHash_ = "9f3a1c77";
};

}  // namespace kelvora::fakes
