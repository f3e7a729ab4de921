/*
 * Converts tracks and collections to and from JSON, and joins artist names for display. Writing
 * and reading are asymmetric: writers choose members by what is set or by the collection's kind,
 * while readers look for every member they know and fall back to an empty field. The small helpers
 * at the top carry that tolerance, so a damaged optional member costs one field and not the whole
 * record. A collection nests the track conversions, which in turn nest those for artist credits
 * and direct files. Member names must match on both sides, because a misspelt one reads back as
 * absent without any error.
 */
#include "catalogue/track.h"

#include "catalogue/values.h"

namespace kelvora::catalogue {

namespace {

// Leaves the key out when the value is empty, whereas optJson writes an explicit null. The readers
// here turn both forms into an empty optional.
template <typename T>
void put(Json& j, const char* key, const std::optional<T>& v) {
  if (v) j[key] = *v;
}

// A missing key, a null and a value of another type all give none. The type check must come before
// get, which throws on a mismatch.
std::optional<std::string> optString(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

template <typename T>
std::optional<T> optInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return wholeNumber<T>(*it);
}

std::optional<bool> optBool(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Json optJson(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }
template <typename T>
Json optJson(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

}  // namespace

void to_json(Json& j, const ArtistCredit& a) { j = Json{{"id", optJson(a.id)}, {"name", a.name}}; }

void from_json(const Json& j, ArtistCredit& a) {
  a.id = optString(j, "id");
  a.name = optString(j, "name").value_or("");
}

void to_json(Json& j, const Direct& d) { j = Json{{"url", d.url}, {"fileName", d.fileName}}; }

void from_json(const Json& j, Direct& d) {
  d.url = optString(j, "url").value_or("");
  d.fileName = optString(j, "fileName").value_or("");
}

// Only id, title and artists are written unconditionally, so a track with nothing else set gives
// three members.
void to_json(Json& j, const Track& t) {
  j = Json::object();
  j["id"] = t.id;
  j["title"] = t.title;
  j["artists"] = t.artists;
  put(j, "album", t.album);
  put(j, "albumId", t.albumId);
  put(j, "albumArtist", t.albumArtist);
  put(j, "durationMs", t.durationMs);
  put(j, "cover", t.cover);
  put(j, "thumbnail", t.thumbnail);
  put(j, "trackNumber", t.trackNumber);
  put(j, "discNumber", t.discNumber);
  put(j, "tracksCount", t.tracksCount);
  put(j, "explicit", t.explicit_);
  put(j, "date", t.date);
  put(j, "year", t.year);
  put(j, "playcount", t.playcount);
  put(j, "isrc", t.isrc);
  put(j, "preview", t.preview);
  if (t.direct) j["direct"] = *t.direct;
}

void from_json(const Json& j, Track& t) {
  // Resetting first matters when the caller reuses a record: artists are appended below and direct
  // is assigned only when present, so old values would otherwise survive.
  t = Track{};
  // The one strict read: at and get throw when id is missing or not a string.
  t.id = j.at("id").get<std::string>();
  t.title = optString(j, "title").value_or("");
  if (auto it = j.find("artists"); it != j.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_object()) t.artists.push_back(a.get<ArtistCredit>());
  t.album = optString(j, "album");
  t.albumId = optString(j, "albumId");
  t.albumArtist = optString(j, "albumArtist");
  t.durationMs = optInt<int64_t>(j, "durationMs");
  t.cover = optString(j, "cover");
  t.thumbnail = optString(j, "thumbnail");
  t.trackNumber = optInt<int>(j, "trackNumber");
  t.discNumber = optInt<int>(j, "discNumber");
  t.tracksCount = optInt<int>(j, "tracksCount");
  t.explicit_ = optBool(j, "explicit");
  t.date = optString(j, "date");
  t.year = optInt<int>(j, "year");
  t.playcount = optInt<int64_t>(j, "playcount");
  t.isrc = optString(j, "isrc");
  t.preview = optString(j, "preview");
  if (auto it = j.find("direct"); it != j.end() && it->is_object()) t.direct = it->get<Direct>();
}

std::string artistNames(const Track& t) {
  std::string out;
  for (const auto& a : t.artists) {
    // The separator depends on the text so far, not on the position: "A" and "B" give "A, B", and
    // an empty name at the front adds no comma.
    if (!out.empty()) out += ", ";
    out += a.name;
  }
  return out;
}

void to_json(Json& j, const Collection& c) {
  j = Json::object();
  j["kind"] = c.kind;
  j["key"] = c.key;
  // The artist form has no total, tracks or nextOffset; its songs go under topTracks, and those
  // other fields read back as 0, empty and none.
  if (c.kind == "artist") {
    j["id"] = c.id;
    j["title"] = c.title;
    if (c.verified) j["verified"] = *c.verified;
    j["image"] = optJson(c.image);
    j["avatar"] = optJson(c.avatar);
    j["color"] = optJson(c.color);
    j["monthlyListeners"] = optJson(c.monthlyListeners);
    j["topTracks"] = c.topTracks;
    return;
  }
  if (c.kind == "search") {
    j["query"] = c.query;
    j["title"] = c.title;
    j["image"] = optJson(c.image);
    j["tracks"] = c.tracks;
    // Created before the loop so that a search without artists still writes an empty list.
    j["artists"] = Json::array();
    for (const auto& a : c.artists) j["artists"].push_back(Json{{"id", a.id}, {"name", a.name}, {"image", optJson(a.image)}});
    j["albums"] = Json::array();
    for (const auto& a : c.albums)
      j["albums"].push_back(
          Json{{"id", a.id}, {"name", a.name}, {"subtitle", optJson(a.subtitle)}, {"image", optJson(a.image)}});
    return;
  }
  if (c.kind == "podcast") {
    j["id"] = c.id;
    j["title"] = c.title;
    j["author"] = optJson(c.author);
    j["image"] = optJson(c.image);
    j["total"] = c.total;
    j["tracks"] = c.tracks;
    j["nextOffset"] = optJson(c.nextOffset);
    j["requested"] = optJson(c.requested);
    return;
  }
  // Reached by every kind not handled above, including an empty or unknown one.
  j["id"] = c.id;
  j["title"] = c.title;
  j["subtitle"] = optJson(c.subtitle);
  j["image"] = optJson(c.image);
  j["color"] = optJson(c.color);
  j["year"] = optJson(c.year);
  j["total"] = c.total;
  j["tracks"] = c.tracks;
  j["nextOffset"] = optJson(c.nextOffset);
  if (c.durationMs) j["durationMs"] = *c.durationMs;
}

// Ignores kind when choosing what to read; members that the writer left out for that kind simply
// keep their defaults.
void from_json(const Json& j, Collection& c) {
  c = Collection{};
  c.kind = optString(j, "kind").value_or("");
  c.key = optString(j, "key").value_or("");
  c.id = optString(j, "id").value_or("");
  c.title = optString(j, "title").value_or("");
  c.subtitle = optString(j, "subtitle");
  c.image = optString(j, "image");
  c.color = optString(j, "color");
  c.year = optInt<int>(j, "year");
  c.total = optInt<int>(j, "total").value_or(0);
  auto tracks = [&](const char* key, std::vector<Track>& out) {
    // Entries without a string id are skipped beforehand, because the track reader would throw on
    // them and abort the whole collection. Three entries with one lacking an id give two tracks,
    // in their original order, while total keeps its stored value.
    if (auto it = j.find(key); it != j.end() && it->is_array())
      for (const auto& t : *it)
        if (t.is_object() && t.contains("id") && t["id"].is_string()) out.push_back(t.get<Track>());
  };
  tracks("tracks", c.tracks);
  tracks("topTracks", c.topTracks);
  c.nextOffset = optInt<int>(j, "nextOffset");
  c.durationMs = optInt<int64_t>(j, "durationMs");
  c.verified = optBool(j, "verified");
  c.avatar = optString(j, "avatar");
  c.monthlyListeners = optInt<int64_t>(j, "monthlyListeners");
  c.query = optString(j, "query").value_or("");
  if (auto it = j.find("artists"); it != j.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_object()) c.artists.push_back({optString(a, "id").value_or(""), optString(a, "name").value_or(""), optString(a, "image")});
  if (auto it = j.find("albums"); it != j.end() && it->is_array())
    for (const auto& a : *it)
      if (a.is_object())
        c.albums.push_back({optString(a, "id").value_or(""), optString(a, "name").value_or(""), optString(a, "subtitle"),
                            optString(a, "image")});
  c.author = optString(j, "author");
  c.requested = optString(j, "requested");
}

}  // namespace kelvora::catalogue
