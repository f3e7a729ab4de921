// The two records the whole application passes around: one Track (a song or an episode with
// its metadata) and one Collection (what a pasted link or a search resolves to). Both are
// stored in queue.json, so their JSON member names are a file format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/json.h"

namespace kelvora::catalogue {

struct ArtistCredit {
  std::optional<std::string> id;  ///< Spotify artist id; none for Apple Music and podcasts
  std::string name;
  bool operator==(const ArtistCredit&) const = default;
};

/// A podcast episode's own audio file: downloaded as is, without source matching.
struct Direct {
  std::string url;
  std::string fileName;  ///< with extension
  bool operator==(const Direct&) const = default;
};

struct Track {
  std::string id;  ///< identity in the library, the queue and the play cache
  std::string title;
  std::vector<ArtistCredit> artists;
  std::optional<std::string> album;
  std::optional<std::string> albumId;
  std::optional<std::string> albumArtist;
  std::optional<int64_t> durationMs;
  std::optional<std::string> cover;
  std::optional<std::string> thumbnail;
  std::optional<int> trackNumber;
  std::optional<int> discNumber;
  std::optional<int> tracksCount;
  std::optional<bool> explicit_;  ///< JSON member "explicit"
  std::optional<std::string> date;
  std::optional<int> year;
  std::optional<int64_t> playcount;
  std::optional<std::string> isrc;
  std::optional<std::string> preview;
  std::optional<Direct> direct;
  bool operator==(const Track&) const = default;
};

void to_json(Json& j, const ArtistCredit& a);
void from_json(const Json& j, ArtistCredit& a);
void to_json(Json& j, const Direct& d);
void from_json(const Json& j, Direct& d);
/// Absent optional members are left out. from_json accepts members that are missing, null or
/// of the wrong type by leaving the field empty; only `id` must be a string.
void to_json(Json& j, const Track& t);
void from_json(const Json& j, Track& t);

/// Artist names joined by ", ".
std::string artistNames(const Track& t);

struct SearchArtist {
  std::string id;
  std::string name;
  std::optional<std::string> image;
};
struct SearchAlbum {
  std::string id;
  std::string name;
  std::optional<std::string> subtitle;
  std::optional<std::string> image;
};

/// What one link or search resolves to. Which members are present depends on `kind`:
/// "track", "album", "playlist" (the common members), "artist", "search", "podcast".
struct Collection {
  std::string kind;
  std::string key;
  std::string id;
  std::string title;
  std::optional<std::string> subtitle;
  std::optional<std::string> image;
  std::optional<std::string> color;
  std::optional<int> year;
  int total = 0;
  std::vector<Track> tracks;
  std::optional<int> nextOffset;
  std::optional<int64_t> durationMs;
  // artist
  std::optional<bool> verified;  ///< none when the answer did not say (the embed fallback)
  std::optional<std::string> avatar;
  std::optional<int64_t> monthlyListeners;
  std::vector<Track> topTracks;
  // search
  std::string query;
  std::vector<SearchArtist> artists;
  std::vector<SearchAlbum> albums;
  // podcast
  std::optional<std::string> author;
  std::optional<std::string> requested;
};

/// Writes the members of the collection's kind only.
void to_json(Json& j, const Collection& c);
void from_json(const Json& j, Collection& c);

}  // namespace kelvora::catalogue
