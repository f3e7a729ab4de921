// A fake of the Apple Music web host and of Apple's short-link host. Pages carry the
// server-data script and JSON-LD blocks in the service's nesting, among the usual page clutter
// (head links, module scripts, unrelated shelves), so readers meet realistic pages.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "host/json.h"

namespace kelvora::fakes {

struct AppleSongDef {
  std::string id;  ///< numeric
  std::string title;
  std::vector<std::string> artists;
  int64_t durationMs = 200000;
  int discNumber = 1;
  std::string isrc;        ///< empty: none
  std::string previewUrl;  ///< empty: a default address on the fake
  bool explicit_ = false;
  bool disabled = false;
  /// Own artwork template; empty: none on list rows (the list's cover then applies).
  std::string artwork;
  /// Album the song belongs to (playlist rows and song pages). Filled by addAlbum.
  std::string albumId;
  std::string albumTitle;
  std::string releaseDate;  ///< "2019-05-31"
};

/// How a list page is drawn.
struct ApplePageShape {
  bool serverData = true;    ///< the serialized-server-data script
  bool jsonLd = true;        ///< the schema.org block
  bool trackSection = true;  ///< the trackLockup section of the server data
  std::optional<int> headerTrackCount;  ///< header `trackCount`
  std::optional<int> schemaNumTracks;   ///< schema `numTracks`
  std::optional<std::string> footer;    ///< footer description ("14 songs, 52 minutes")
};

struct AppleAlbumDef {
  std::string storefront = "us";
  std::string id;
  std::string title;
  std::vector<std::string> artists;
  std::string releaseDate = "2019-05-31";
  std::string artwork;  ///< template with {w}x{h}{c}.{f}; empty: a default one
  std::string bgColor = "1e90ff";
  std::vector<AppleSongDef> songs;  ///< track numbers are positions from 1
  ApplePageShape shape;
};

struct ApplePlaylistDef {
  std::string storefront = "us";
  std::string id;  ///< "pl.…"
  std::string title;
  std::string curator = "Apple Music";
  std::string artwork;
  std::string bgColor = "20232a";
  std::string lastModified = "2024-03-01";
  std::vector<AppleSongDef> songs;
  ApplePageShape shape;
};

/// The Apple Music web host (music.apple.com): pages at /<storefront>/<kind>/<id>.
class FakeAppleMusic {
 public:
  FakeAppleMusic();
  std::string base() const { return server_.base(); }
  FakeServer& server() { return server_; }

  /// Serves the album page and a song page for each of its songs.
  void addAlbum(const AppleAlbumDef& album);
  /// Serves the playlist page (its songs' own pages are not added).
  void addPlaylist(const ApplePlaylistDef& playlist);
  /// Serves one song page (with its album named inside, when the definition has one).
  void addSong(const AppleSongDef& song, const std::string& storefront = "us");
  /// Serves the given HTML at the page of (storefront, kind, id).
  void setPage(const std::string& storefront, const std::string& kind, const std::string& id, std::string html);
  /// Number of requests for the page of (storefront, kind, id).
  size_t pageRequests(const std::string& storefront, const std::string& kind, const std::string& id) const;

  static std::string pagePath(const std::string& storefront, const std::string& kind, const std::string& id);
  /// The page's HTML, for tests that feed the reader directly.
  static std::string albumPage(const AppleAlbumDef& album);
  static std::string playlistPage(const ApplePlaylistDef& playlist);
  static std::string songPage(const AppleSongDef& song, const std::string& storefront);
  /// A page shell around the given server data and JSON-LD documents (null: left out).
  static std::string pageAround(const std::string& title, const Json& serverData, const Json& jsonLd);

 private:
  FakeServer server_;
  std::map<std::string, std::string> pages_;  // path → html
  mutable std::mutex mutex_;
};

/// Apple's short-link host (apple.co): /<code> redirects to the target address.
class FakeAppleShortLinks {
 public:
  FakeAppleShortLinks();
  std::string base() const { return server_.base(); }
  FakeServer& server() { return server_; }
  /// Redirects /<code> to `target` (an address on a real host, mapped by the caller).
  void add(const std::string& code, const std::string& target, int status = 301);

 private:
  FakeServer server_;
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, int>> links_;  // code → (target, status)
};

}  // namespace kelvora::fakes
