/*
 * Turns Spotify's JSON into tracks, releases and collections. The mapping functions only read a
 * document they are given: small accessors turn missing or mistyped fields into null, empty lists
 * or none, so an odd row is skipped or keeps gaps instead of raising. The catalogue class gets the
 * documents through SpotifyClient. For albums and playlists it asks for the first query page in
 * parallel with the embed page, and falls back on the embed page's own track list when the query
 * fails. Calls share a map of album facts under a mutex, so that parallel requests for one album
 * lead to a single lookup.
 */
#include "catalogue/spotify_collections.h"

#include "catalogue/values.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <thread>

#include <fmt/format.h>

namespace kelvora::catalogue {

namespace {

// The accessors return references to this object for anything missing, so it has to live as long
// as the program.
const Json kNull;

// Member access that never throws: a missing member, or a step through something that is not
// an object, gives null.
const Json& get(const Json& j, const char* key) {
  // The result refers into `j` or to kNull. Never pass a temporary and keep the reference beyond
  // the statement.
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}
const Json& get(const Json& j, std::initializer_list<const char*> keys) {
  const Json* cur = &j;
  for (const char* k : keys) {
    cur = &get(*cur, k);
    // A JSON null on the way ends the walk like a missing member does, so callers need not tell
    // the two apart.
    if (cur->is_null()) return kNull;
  }
  return *cur;
}
// Elements of an array; an empty list for anything else.
const Json& items(const Json& j) {
  // Static because a reference to it is returned. Without this check a loop over an object would
  // visit its values, and one over a text would visit the text itself.
  static const Json kEmpty = Json::array();
  return j.is_array() ? j : kEmpty;
}

// A non-empty text, else none.
std::optional<std::string> text(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  // Treating an empty text as none lets callers chain fallbacks and default titles without
  // checking for "" themselves.
  if (s.empty()) return std::nullopt;
  return s;
}
std::optional<int64_t> integer(const Json& j) { return wholeNumber<int64_t>(j); }
std::optional<int> smallInt(const Json& j) { return wholeNumber<int>(j); }
std::optional<bool> boolean(const Json& j) {
  if (!j.is_boolean()) return std::nullopt;
  return j.get<bool>();
}
// A text read as a decimal integer, or a number.
std::optional<int64_t> count(const Json& j) {
  // A number goes through the same whole-number check as other fields; only a text is parsed here.
  if (j.is_number()) return integer(j);
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "1234" gives 1234, "12a" stops at the letter and gives none. A
  // value too large for 64 bits gives none as well.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
// A missing label means not explicit, that is `false`. This differs from the embed page mappings,
// where a missing flag stays unknown.
bool explicitOf(const Json& row) {
  const Json& label = get(row, {"contentRating", "label"});
  return label.is_string() && label.get_ref<const std::string&>() == "EXPLICIT";
}
// Used for durations, where 0 is taken as unknown rather than as a length of zero.
std::optional<int64_t> nonZero(std::optional<int64_t> v) { return v && *v != 0 ? v : std::nullopt; }

std::string numberText(const Json& n) {
  double d = n.get<double>();
  // Whole values are printed without a decimal part, so 255.0 becomes "255" while 0.5 stays "0.5".
  // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow.
  if (std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e15) return fmt::format("{}", static_cast<int64_t>(d));
  return n.dump();
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // The separator depends on text already written, not on the index, so callers should pass
    // non-empty parts only.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(trimUnicode(s)); }

std::vector<ArtistCredit> creditsFromItems(const Json& artists) {
  std::vector<ArtistCredit> out;
  for (const auto& a : items(get(artists, "items"))) {
    auto name = text(get(a, {"profile", "name"}));
    // A credit without a name is dropped, but one without a usable `uri` is kept with no id.
    if (!name) continue;
    out.push_back({spotify_map::idFromUri(get(a, "uri")), std::move(*name)});
  }
  return out;
}

// Splits a subtitle at its commas. The text holds names only, so the credits carry no ids.
std::vector<ArtistCredit> creditsFromSubtitle(const Json& subtitle) {
  std::vector<ArtistCredit> out;
  if (!subtitle.is_string()) return out;
  std::string_view s = subtitle.get_ref<const std::string&>();
  size_t start = 0;
  // For "A, B" the first comma at 1 gives "A" and moves `start` to 2. No further comma is found,
  // so the rest up to 4 gives "B"; `start` becomes 5, which is past the end, and the loop stops.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    std::string piece = trimmed(s.substr(start, comma - start));
    if (!piece.empty()) out.push_back({std::nullopt, std::move(piece)});
    start = comma + 1;
  }
  return out;
}

// Fields of an album's track lists that come from the album (albumOfTrack).
void takeAlbumOfTrack(Track& t, const Json& album, bool withArtistAndDate) {
  t.album = text(get(album, "name"));
  t.albumId = spotify_map::idFromUri(get(album, "uri"));
  // Playlist rows take artist and date from the album. The artist overview passes `false`, so its
  // rows get only album name, id and images.
  if (withArtistAndDate) {
    auto credits = creditsFromItems(get(album, "artists"));
    if (!credits.empty()) t.albumArtist = credits.front().name;
  }
  const Json& sources = get(album, {"coverArt", "sources"});
  t.cover = spotify_map::largestImage(sources);
  t.thumbnail = spotify_map::thumbnailImage(sources);
  if (withArtistAndDate) {
    t.date = spotify_map::dateOf(get(album, {"date", "isoString"}));
    // Derived from the date set just above, so the order of these two lines matters.
    t.year = spotify_map::yearOf(t.date);
  }
}

// Lays the context's fields under the track's: fields the track already has win.
void layUnder(Track& t, const Track& ctx) {
  auto fill = [](auto& field, const auto& value) {
    // A field counts as present as soon as it is set, even to 0 or an empty text. A context field
    // that is unset changes nothing.
    if (!field && value) field = value;
  };
  fill(t.album, ctx.album);
  fill(t.albumId, ctx.albumId);
  fill(t.albumArtist, ctx.albumArtist);
  fill(t.cover, ctx.cover);
  fill(t.thumbnail, ctx.thumbnail);
  fill(t.date, ctx.date);
  fill(t.year, ctx.year);
  fill(t.tracksCount, ctx.tracksCount);
}

// The paging rule common to the page operations.
template <typename T>
Page<T> paged(std::vector<T> kept, size_t rawCount, const Json& totalCount, int offset, size_t fallbackTotal) {
  // The next offset is built from the raw row count, because skipped rows take up places on the
  // server too. With offset 50, 50 raw rows, 47 kept and a total of 120, the next offset is 100;
  // counting the kept rows would give 97 and fetch three rows twice. At offset 100 with 20 rows
  // the sum is 120, not below the total, so there is no next page.
  Page<T> page;
  page.items = std::move(kept);
  auto total = integer(totalCount);
  // The clamp comes before the narrowing cast, so a negative or huge total cannot wrap. Without a
  // total the fallback is no larger than the raw count, so no further page is offered.
  page.total = total ? static_cast<int>(std::clamp<int64_t>(*total, 0, INT32_MAX)) : static_cast<int>(fallbackTotal);
  // Added in 64 bits, since offset and row count together could exceed an int.
  int64_t next = static_cast<int64_t>(offset) + static_cast<int64_t>(rawCount);
  // An empty page ends the paging even if the total promises more; otherwise a caller would ask
  // for the same offset forever.
  if (rawCount > 0 && next < page.total) page.next = static_cast<int>(next);
  return page;
}

std::optional<int64_t> sumDurations(const std::vector<Track>& tracks) {
  int64_t sum = 0;
  // An unknown duration adds 0, so the sum can be short; if nothing is known the result is none,
  // not 0.
  for (const auto& t : tracks) sum += t.durationMs.value_or(0);
  return sum != 0 ? std::optional(sum) : std::nullopt;
}

// The offset is fixed at 0, so searches read just the first `limit` hits of each kind.
Json searchVariables(const std::string& term, int limit) {
  return Json{{"searchTerm", term},
              {"offset", 0},
              {"limit", limit},
              {"numberOfTopResults", 5},
              {"includeAudiobooks", false},
              {"includePreReleases", false},
              {"includeAlbumPreReleases", false},
              {"includeAuthors", false},
              {"includeEpisodeContentRatingsV2", false}};
}

// Runs `fn` for every element of `ids` on up to `width` threads at once.
template <typename Fn>
void forEachConcurrently(const std::vector<std::string>& ids, size_t width, Fn fn) {
  // The shared counter hands out each index once, whichever thread asks. `fn` runs on several
  // threads at a time and must not throw: an exception leaving a started thread ends the program.
  std::atomic<size_t> nextIndex{0};
  auto worker = [&] {
    for (size_t i = nextIndex++; i < ids.size(); i = nextIndex++) fn(i);
  };
  // Declared after the counter and the worker, so it is destroyed first. Its destructor joins the
  // threads while the things they refer to still exist.
  std::vector<std::jthread> threads;
  size_t n = std::min(width, ids.size());
  // Starts at 1 because the calling thread works too: three ids and a width of 8 give two new
  // threads plus this one.
  for (size_t k = 1; k < n; ++k) threads.emplace_back(worker);
  if (n > 0) worker();
}

}  // namespace

void to_json(Json& j, const Release& r) {
  // Unset fields are written as null rather than left out, so the object has the same keys for
  // every release.
  j = Json{{"id", r.id},
           {"name", r.name},
           {"type", r.type ? Json(*r.type) : Json()},
           {"cover", r.cover ? Json(*r.cover) : Json()},
           {"year", r.year ? Json(*r.year) : Json()}};
}

// ---------------------------------------------------------------------------------------------
// Mapping

namespace spotify_map {

// Accepts exactly scheme, kind and id: "spotify:album:abc123" gives "abc123". The kind is not
// compared with anything, so callers that need a certain kind must check the prefix themselves.
std::optional<std::string> idFromUri(const Json& uri) {
  if (!uri.is_string()) return std::nullopt;
  std::string_view s = uri.get_ref<const std::string&>();
  constexpr std::string_view kScheme = "spotify:";
  if (s.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  size_t i = kScheme.size();
  size_t kindStart = i;
  while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
  // The kind needs at least one lower-case letter and a colon after it.
  if (i == kindStart || i >= s.size() || s[i] != ':') return std::nullopt;
  size_t idStart = ++i;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= '0' && s[i] <= '9')))
    ++i;
  // Anything behind the id makes the whole text invalid; "spotify:user:x:playlist:y" stops at the
  // third colon and gives none.
  if (i == idStart || i != s.size()) return std::nullopt;
  return std::string(s.substr(idStart));
}

// Uses the stated width if there is a positive one, then a marker in the address, and gives 0 when
// neither tells.
int imageWidth(const Json& image) {
  const Json* width = nullptr;
  if (image.is_object()) {
    // `maxWidth` is read only if the key `width` is absent. A `width` of null hides it, and the
    // address decides.
    if (auto it = image.find("width"); it != image.end())
      width = &*it;
    else if (auto m = image.find("maxWidth"); m != image.end())
      width = &*m;
  }
  if (width && width->is_number()) {
    double w = width->get<double>();
    // Capped before the cast, because converting a double beyond the int range is undefined.
    if (std::isfinite(w) && w > 0) return static_cast<int>(std::min(w, 1e9));
  }
  const Json& url = get(image, "url");
  if (!url.is_string()) return 0;
  std::string_view u = url.get_ref<const std::string&>();
  // Size markers of the service's image addresses. ab67616100005174 (an artist picture of
  // 320 pixels) is told apart from the 64-pixel row.
  static constexpr std::pair<std::string_view, int> kMarkers[] = {
      {"ab67616d00004851", 64},  {"ab6761610000f178", 64},  {"ab67616100005174", 320},
      {"ab67616d00001e02", 300}, {"ab67616d0000b273", 640}, {"ab6761610000e5eb", 640},
  };
  for (const auto& [marker, w] : kMarkers)
    if (u.find(marker) != std::string_view::npos) return w;
  return 0;
}

std::optional<std::string> largestImage(const Json& images) {
  const Json* best = nullptr;
  // Starting at -1 lets an image of unknown width, 0, win when there is nothing better. Among
  // equal widths the first one stays.
  int bestWidth = -1;
  for (const auto& img : items(images)) {
    if (!get(img, "url").is_string()) continue;
    int w = imageWidth(img);
    if (w > bestWidth) {
      best = &img;
      bestWidth = w;
    }
  }
  if (!best) return std::nullopt;
  return get(*best, "url").get<std::string>();
}

std::optional<std::string> thumbnailImage(const Json& images) {
  const Json* best = nullptr;
  int bestWidth = 0;
  for (const auto& img : items(images)) {
    if (!get(img, "url").is_string()) continue;
    int w = imageWidth(img);
    // Picks the smallest image of at least 100 pixels. Widths of 640, 300 and 64 give the 300 one;
    // images of unknown width count as 0 and are left out.
    if (w >= 100 && (!best || w < bestWidth)) {
      best = &img;
      bestWidth = w;
    }
  }
  // With nothing of 100 pixels or more, a small or unmeasured image is still better than none.
  if (!best) return largestImage(images);
  return get(*best, "url").get<std::string>();
}

std::optional<std::string> colour(const Json& rgb) {
  const Json& r = get(rgb, "red");
  const Json& g = get(rgb, "green");
  const Json& b = get(rgb, "blue");
  // All three channels must be numbers; a partly known colour is treated as no colour.
  if (!r.is_number() || !g.is_number() || !b.is_number()) return std::nullopt;
  return fmt::format("rgb({}, {}, {})", numberText(r), numberText(g), numberText(b));
}

std::optional<std::string> dateOf(const Json& isoString) {
  auto s = text(isoString);
  if (!s) return std::nullopt;
  // Cuts "2021-05-07T00:00:00Z" to "2021-05-07". A shorter text such as "2021" stays as it is, and
  // the content is not checked.
  if (s->size() > 10) s->resize(10);
  return s;
}

std::optional<int> yearOf(const std::optional<std::string>& date) {
  if (!date || date->empty()) return std::nullopt;
  std::string_view head = std::string_view(*date).substr(0, 4);
  int v = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  // The first four characters must be used up completely: "2021-05-07" gives 2021, while "202-"
  // stops at the dash and gives none.
  if (ec != std::errc() || p != head.data() + head.size()) return std::nullopt;
  return v;
}

// These rows get no album fields here; albumCollection lays them under the tracks afterwards,
// while a caller of albumTracksPage gets the rows without them.
Page<Track> albumTracks(const Json& albumUnion, int offset) {
  const Json& list = get(albumUnion, "tracksV2");
  const Json& raw = items(get(list, "items"));
  std::vector<Track> tracks;
  tracks.reserve(raw.size());
  for (const auto& entry : raw) {
    const Json& row = get(entry, "track");
    auto id = idFromUri(get(row, "uri"));
    auto name = text(get(row, "name"));
    // Rows without id or name are left out but still count through `raw.size()` when the next
    // offset is worked out.
    if (!id || !name) continue;
    Track t;
    t.id = std::move(*id);
    t.title = std::move(*name);
    t.artists = creditsFromItems(get(row, "artists"));
    t.durationMs = integer(get(row, {"duration", "totalMilliseconds"}));
    t.trackNumber = smallInt(get(row, "trackNumber"));
    t.discNumber = smallInt(get(row, "discNumber"));
    t.explicit_ = explicitOf(row);
    t.playcount = count(get(row, "playcount"));
    tracks.push_back(std::move(t));
  }
  return paged(std::move(tracks), raw.size(), get(list, "totalCount"), offset, raw.size());
}

Page<Track> playlistTracks(const Json& playlistV2, int offset) {
  const Json& list = get(playlistV2, "content");
  const Json& raw = items(get(list, "items"));
  std::vector<Track> tracks;
  tracks.reserve(raw.size());
  for (const auto& entry : raw) {
    const Json& wrapper = get(entry, "itemV2");
    const Json& row = get(wrapper, "data");
    // Both type names must match, so rows of another type, or without a type name, are skipped.
    // The comparison with a JSON null is simply unequal and needs no check of its own.
    if (get(wrapper, "__typename") != "TrackResponseWrapper" || get(row, "__typename") != "Track") continue;
    auto id = idFromUri(get(row, "uri"));
    auto name = text(get(row, "name"));
    if (!id || !name) continue;
    Track t;
    t.id = std::move(*id);
    t.title = std::move(*name);
    t.artists = creditsFromItems(get(row, "artists"));
    // The duration sits under `trackDuration` in playlist rows, not under `duration` as in the
    // other query answers.
    t.durationMs = integer(get(row, {"trackDuration", "totalMilliseconds"}));
    t.trackNumber = smallInt(get(row, "trackNumber"));
    t.discNumber = smallInt(get(row, "discNumber"));
    t.explicit_ = explicitOf(row);
    t.playcount = count(get(row, "playcount"));
    takeAlbumOfTrack(t, get(row, "albumOfTrack"), true);
    tracks.push_back(std::move(t));
  }
  return paged(std::move(tracks), raw.size(), get(list, "totalCount"), offset, raw.size());
}

Page<Release> discography(const Json& artistUnion, int offset) {
  const Json& list = get(artistUnion, {"discography", "all"});
  const Json& raw = items(get(list, "items"));
  std::vector<Release> releases;
  for (const auto& entry : raw) {
    const Json& releaseItems = items(get(entry, {"releases", "items"}));
    if (releaseItems.empty()) continue;
    // An entry groups several releases; the first one stands for the group and the others are not
    // listed.
    const Json& r = releaseItems.front();
    auto id = text(get(r, "id"));
    if (!id) id = idFromUri(get(r, "uri"));
    auto name = text(get(r, "name"));
    if (!id || !name) continue;
    Release rel;
    rel.id = std::move(*id);
    rel.name = std::move(*name);
    rel.type = text(get(r, "type"));
    rel.cover = largestImage(get(r, {"coverArt", "sources"}));
    rel.year = smallInt(get(r, {"date", "year"}));
    releases.push_back(std::move(rel));
  }
  // Read before the call, because the vector is moved into an argument there and its size could no
  // longer be relied on.
  size_t kept = releases.size();
  return paged(std::move(releases), raw.size(), get(list, "totalCount"), offset, kept);
}

Collection artistOverview(const Json& artistUnion, const std::string& id) {
  Collection c;
  c.kind = "artist";
  c.key = "artist:" + id;
  c.id = id;
  c.title = text(get(artistUnion, {"profile", "name"})).value_or("Unknown artist");
  // Verification moved from the profile to a reputation trait; either says it.
  std::optional<bool> verified = boolean(get(artistUnion, {"onPlatformReputationTrait", "verification", "isVerified"}));
  // The profile is asked only if the trait is missing. A trait that says `false` is an answer and
  // wins over a profile that says `true`.
  if (!verified) verified = boolean(get(artistUnion, {"profile", "verified"}));
  c.verified = verified.value_or(false);
  const Json& header = get(artistUnion, {"headerImage", "data"});
  const Json& avatar = get(artistUnion, {"visuals", "avatarImage"});
  // The header picture is preferred for the wide image and the avatar is its fallback; the avatar
  // is also kept on its own below.
  c.image = largestImage(get(header, "sources"));
  if (!c.image) c.image = largestImage(get(avatar, "sources"));
  c.avatar = largestImage(get(avatar, "sources"));
  c.color = text(get(header, {"extractedColors", "colorRaw", "hex"}));
  if (!c.color) c.color = text(get(avatar, {"extractedColors", "colorRaw", "hex"}));
  c.monthlyListeners = integer(get(artistUnion, {"stats", "monthlyListeners"}));
  for (const auto& entry : items(get(artistUnion, {"discography", "topTracks", "items"}))) {
    const Json& row = get(entry, "track");
    auto tid = text(get(row, "id"));
    // The plain `id` is used as it stands; only the fallback goes through the strict parsing of
    // the `uri`.
    if (!tid) tid = idFromUri(get(row, "uri"));
    auto name = text(get(row, "name"));
    if (!tid || !name) continue;
    Track t;
    t.id = std::move(*tid);
    t.title = std::move(*name);
    t.artists = creditsFromItems(get(row, "artists"));
    takeAlbumOfTrack(t, get(row, "albumOfTrack"), false);
    t.durationMs = integer(get(row, {"duration", "totalMilliseconds"}));
    t.explicit_ = explicitOf(row);
    t.discNumber = smallInt(get(row, "discNumber"));
    t.playcount = count(get(row, "playcount"));
    c.topTracks.push_back(std::move(t));
  }
  return c;
}

Collection search(const Json& searchV2, const std::string& text_) {
  Collection c;
  c.kind = "search";
  c.key = "search:" + text_;
  c.query = text_;
  c.title = text_;
  for (const auto& entry : items(get(searchV2, {"tracksV2", "items"}))) {
    const Json& row = get(entry, {"item", "data"});
    auto id = text(get(row, "id"));
    if (!id) id = idFromUri(get(row, "uri"));
    // Only the id is required in search results. A hit without a name is shown with a default
    // title, whereas the album and playlist mappings drop such a row.
    if (!id) continue;
    Track t;
    t.id = std::move(*id);
    t.title = text(get(row, "name")).value_or("Unknown title");
    t.artists = creditsFromItems(get(row, "artists"));
    const Json& album = get(row, "albumOfTrack");
    t.album = text(get(album, "name"));
    t.albumId = text(get(album, "id"));
    if (!t.albumId) t.albumId = idFromUri(get(album, "uri"));
    t.durationMs = integer(get(row, {"duration", "totalMilliseconds"}));
    const Json& sources = get(album, {"coverArt", "sources"});
    t.cover = largestImage(sources);
    t.thumbnail = thumbnailImage(sources);
    t.explicit_ = explicitOf(row);
    t.playcount = count(get(row, "playcount"));
    c.tracks.push_back(std::move(t));
  }
  for (const auto& entry : items(get(searchV2, {"artists", "items"}))) {
    const Json& row = get(entry, "data");
    auto id = idFromUri(get(row, "uri"));
    if (!id) continue;
    c.artists.push_back({std::move(*id), text(get(row, {"profile", "name"})).value_or("Unknown artist"),
                         largestImage(get(row, {"visuals", "avatarImage", "sources"}))});
  }
  for (const auto& entry : items(get(searchV2, {"albumsV2", "items"}))) {
    const Json& row = get(entry, "data");
    auto id = idFromUri(get(row, "uri"));
    if (!id) continue;
    std::vector<std::string> names;
    for (auto& credit : creditsFromItems(get(row, "artists"))) names.push_back(std::move(credit.name));
    std::vector<std::string> parts;
    if (auto credits = join(names, ", "); !credits.empty()) parts.push_back(std::move(credits));
    if (const Json& year = get(row, {"date", "year"}); year.is_number()) parts.push_back(numberText(year));
    // Either part may be missing: two artists and a year give "A, B · 2020", a year alone gives
    // "2020", and nothing at all leaves the subtitle unset.
    std::string subtitle = join(parts, " \u00b7 ");
    c.albums.push_back({std::move(*id), text(get(row, "name")).value_or("Untitled"),
                        subtitle.empty() ? std::nullopt : std::optional(subtitle),
                        largestImage(get(row, {"coverArt", "sources"}))});
  }
  // The picture comes from the first artist, if that one has any; later artists are not tried
  // before the first track's cover.
  if (!c.artists.empty() && c.artists.front().image)
    c.image = c.artists.front().image;
  else if (!c.tracks.empty())
    c.image = c.tracks.front().cover;
  // Counts the tracks mapped here, not the total reported by the server, and no next offset is set
  // for a search.
  c.total = static_cast<int>(c.tracks.size());
  return c;
}

Track trackEntity(const Json& entity, const std::string& id) {
  Track t;
  // The id is the one that was asked for; the entity's own is not read.
  t.id = id;
  auto title = text(get(entity, "title"));
  if (!title) title = text(get(entity, "name"));
  t.title = title.value_or("Unknown title");
  for (const auto& a : items(get(entity, "artists"))) {
    const Json& name = get(a, "name");
    // An artist without a name stays in the list with an empty one, so the subtitle below is used
    // only when no artists are listed at all.
    t.artists.push_back({idFromUri(get(a, "uri")), name.is_string() ? name.get<std::string>() : std::string()});
  }
  if (t.artists.empty()) t.artists = creditsFromSubtitle(get(entity, "subtitle"));
  // The first track artist is taken as the album artist.
  if (!t.artists.empty()) t.albumArtist = t.artists.front().name;
  t.durationMs = nonZero(integer(get(entity, "duration")));
  const Json& images = get(entity, {"visualIdentity", "image"});
  t.cover = largestImage(images);
  t.thumbnail = thumbnailImage(images);
  t.explicit_ = boolean(get(entity, "isExplicit"));
  t.date = dateOf(get(entity, {"releaseDate", "isoString"}));
  t.year = yearOf(t.date);
  return t;
}

// `context` is given for albums only: it turns on the numbering by position and supplies the
// album's fields. Playlists and artists pass null, as a place in those lists is no track number.
std::vector<Track> embedList(const Json& entity, const Track* context) {
  std::vector<Track> out;
  const Json& raw = items(get(entity, "trackList"));
  out.reserve(raw.size());
  int position = 0;
  for (const auto& entry : raw) {
    // Counted before any row is skipped, so if the second row is dropped the third still gets
    // number 3.
    ++position;
    const Json& uri = get(entry, "uri");
    // The prefix is tested here because idFromUri would accept an id of any other kind too.
    if (!uri.is_string() || uri.get_ref<const std::string&>().rfind("spotify:track:", 0) != 0) continue;
    auto id = idFromUri(uri);
    if (!id) continue;
    Track t;
    t.id = std::move(*id);
    t.title = text(get(entry, "title")).value_or("Unknown title");
    t.artists = creditsFromSubtitle(get(entry, "subtitle"));
    t.durationMs = nonZero(integer(get(entry, "duration")));
    t.explicit_ = boolean(get(entry, "isExplicit"));
    if (context) {
      t.trackNumber = position;
      layUnder(t, *context);
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace spotify_map

// ---------------------------------------------------------------------------------------------
// Operations

using namespace spotify_map;

SpotifyCatalogue::SpotifyCatalogue(SpotifyClient& client) : client_(client) {}

SpotifyCatalogue& SpotifyCatalogue::shared() {
  // The shared client is constructed before this object is complete and is therefore destroyed
  // after it, so the catalogue does not outlive its client.
  static SpotifyCatalogue catalogue(SpotifyClient::shared());
  return catalogue;
}

Page<Track> SpotifyCatalogue::albumTracksPage(const std::string& id, int offset, int limit) {
  Json result = client_.runQuery(
      "queryAlbumTracks", Json{{"uri", "spotify:album:" + id}, {"offset", offset}, {"limit", limit}}, "albumUnion");
  // The offset goes into the mapping as well, since the answer's next offset is worked out from
  // it.
  return albumTracks(result, offset);
}

Page<Track> SpotifyCatalogue::playlistPage(const std::string& id, int offset, int limit) {
  Json result = client_.runQuery("fetchPlaylistContents",
                                 Json{{"uri", "spotify:playlist:" + id}, {"offset", offset}, {"limit", limit}},
                                 "playlistV2");
  return playlistTracks(result, offset);
}

Page<Release> SpotifyCatalogue::discographyPage(const std::string& id, int offset, int limit) {
  Json result = client_.runQuery(
      "queryArtistDiscographyAll",
      Json{{"uri", "spotify:artist:" + id}, {"offset", offset}, {"limit", limit}, {"order", "DATE_DESC"}},
      "artistUnion");
  return discography(result, offset);
}

namespace {
// The first page of a list, asked for at the same time as the embed page; any failure of it
// counts as no page.
template <typename Fn>
std::future<std::optional<Page<Track>>> firstPageAsync(Fn fn) {
  // The async policy starts the request at once on a thread of its own. The future's destructor
  // waits for that thread, so if reading the embed page raises, the caller is not left before the
  // lambda is done with `this`.
  return std::async(std::launch::async, [fn]() -> std::optional<Page<Track>> {
    try {
      return fn();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

std::optional<std::string> titleOf(const Json& entity) {
  auto t = text(get(entity, "title"));
  return t ? t : text(get(entity, "name"));
}
}  // namespace

Collection SpotifyCatalogue::albumCollection(const std::string& id) {
  // `id` is captured by value, so the task holds its own copy.
  auto pageFuture = firstPageAsync([this, id] { return albumTracksPage(id, 0); });
  // The embed page is required and its failure is raised; only the query page running beside it
  // may fail without consequence.
  Json entity = client_.fetchEntity("album", id);

  auto date = dateOf(get(entity, {"releaseDate", "isoString"}));
  if (!date) {
    const Json& list = items(get(entity, "trackList"));
    if (!list.empty()) {
      if (auto first = idFromUri(get(list.front(), "uri"))) {
        try {
          // Costs one more page request, made only when the album entity has no date. If it fails,
          // the album simply stays without one.
          date = trackFromPage(*first).date;
        } catch (const std::exception&) {
        }
      }
    }
  }
  const Json& visual = get(entity, {"visualIdentity", "image"});
  auto cover = largestImage(visual);
  if (!cover) cover = largestImage(get(entity, {"coverArt", "sources"}));

  Track context;
  context.album = titleOf(entity);
  context.albumId = id;
  context.albumArtist = text(get(entity, "subtitle"));
  context.cover = cover;
  context.thumbnail = thumbnailImage(visual);
  // Needed when the picture came from `coverArt`, since the thumbnail was looked for in
  // `visualIdentity` only.
  if (!context.thumbnail) context.thumbnail = cover;
  context.date = date;
  context.year = yearOf(date);

  Collection c;
  c.kind = "album";
  c.key = "album:" + id;
  c.id = id;
  c.title = titleOf(entity).value_or("Untitled");
  c.subtitle = text(get(entity, "subtitle"));
  c.image = cover;
  c.color = colour(get(entity, {"visualIdentity", "backgroundBase"}));
  c.year = context.year;

  std::optional<Page<Track>> page = pageFuture.get();
  if (page) {
    // Set before the loop, so that layUnder can pass the track count on to each row.
    context.tracksCount = page->total;
    for (auto& t : page->items) layUnder(t, context);
    c.tracks = std::move(page->items);
    c.total = page->total;
    c.nextOffset = page->next;
  } else {
    c.tracks = embedList(entity, &context);
    int listed = static_cast<int>(items(get(entity, "trackList")).size());
    c.total = listed;
    // From 100 listed rows on, the list may continue beyond the page, so the next offset is set to
    // the listed count. A list of 40 rows counts as complete.
    if (listed >= 100) c.nextOffset = listed;
  }
  // Covers just the tracks loaded here; when a next offset is set, later pages are not included.
  c.durationMs = sumDurations(c.tracks);
  return c;
}

Collection SpotifyCatalogue::playlistCollection(const std::string& id) {
  auto pageFuture = firstPageAsync([this, id] { return playlistPage(id, 0); });
  Json entity = client_.fetchEntity("playlist", id);

  Collection c;
  c.kind = "playlist";
  c.key = "playlist:" + id;
  c.id = id;
  c.title = titleOf(entity).value_or("Playlist");
  c.subtitle = text(get(entity, "subtitle"));
  // The order is the reverse of the one for albums: `coverArt` comes first, `visualIdentity`
  // second.
  c.image = largestImage(get(entity, {"coverArt", "sources"}));
  if (!c.image) c.image = largestImage(get(entity, {"visualIdentity", "image"}));
  c.color = colour(get(entity, {"visualIdentity", "backgroundBase"}));

  std::optional<Page<Track>> page = pageFuture.get();
  if (page) {
    c.tracks = std::move(page->items);
    c.total = page->total;
    c.nextOffset = page->next;
  } else {
    // Rows from the embed page carry no album fields, unlike those from the query, which bring the
    // album of each track.
    c.tracks = embedList(entity, nullptr);
    int listed = static_cast<int>(items(get(entity, "trackList")).size());
    c.total = listed;
    if (listed >= 100) c.nextOffset = listed;
  }
  return c;
}

Track SpotifyCatalogue::trackFromPage(const std::string& id) { return trackEntity(client_.fetchEntity("track", id), id); }

Collection SpotifyCatalogue::trackCollection(const std::string& id) {
  Track t = trackFromPage(id);
  Collection c;
  c.kind = "track";
  c.key = "track:" + id;
  c.id = id;
  c.title = t.title;
  c.subtitle = artistNames(t);
  c.image = t.cover;
  c.total = 1;
  c.year = t.year;
  c.durationMs = t.durationMs;
  // Moved last, because the lines above still read from `t`.
  c.tracks.push_back(std::move(t));
  return c;
}

Collection SpotifyCatalogue::artistCollection(const std::string& id) {
  try {
    Json result = client_.runQuery(
        "queryArtistOverview", Json{{"uri", "spotify:artist:" + id}, {"locale", ""}, {"includePrerelease", true}},
        "artistUnion");
    return artistOverview(result, id);
  } catch (const SpotifyError& e) {
    // A missing item is final, and so is a cancel. Any other failure goes on to the embed page
    // below, which gives title, picture, colour and tracks but no listeners or verification.
    if (e.code == "not_found") throw;
  } catch (const host::CancelledError&) {
    throw;
  } catch (const std::exception&) {
  }
  Json entity = client_.fetchEntity("artist", id);
  Collection c;
  c.kind = "artist";
  c.key = "artist:" + id;
  c.id = id;
  c.title = titleOf(entity).value_or("Unknown artist");
  c.image = largestImage(get(entity, {"visualIdentity", "image"}));
  c.color = colour(get(entity, {"visualIdentity", "backgroundBase"}));
  c.topTracks = embedList(entity, nullptr);
  return c;
}

Collection SpotifyCatalogue::searchCollection(const std::string& text) {
  Json result = client_.runQuery("searchDesktop", searchVariables(text, 50), "searchV2");
  return search(result, text);
}

bool SpotifyCatalogue::confirmArtistIdentity(const std::string& name, const std::set<std::string>& ids) {
  std::string term = trimmed(name);
  // With nothing to look for or to compare against, the answer is given without a request.
  if (term.empty() || ids.empty()) return false;
  Json result = client_.runQuery("searchDesktop", searchVariables(term, 5), "searchV2");
  for (const auto& entry : items(get(result, {"artists", "items"}))) {
    auto id = idFromUri(get(entry, {"data", "uri"}));
    // Only ids decide: a hit with the same name but another id confirms nothing. A failed search
    // is raised, so `false` always means that no wanted id was among the hits.
    if (id && ids.count(*id)) return true;
  }
  return false;
}

// Gives none on any failure and lets no exception out. albumInfo depends on that, as other threads
// may be waiting for the result.
std::optional<AlbumInfo> SpotifyCatalogue::computeAlbumInfo(const std::string& albumId) {
  try {
    auto pageFuture = firstPageAsync([this, albumId] { return albumTracksPage(albumId, 0); });
    Json entity;
    try {
      entity = client_.fetchEntity("album", albumId);
    } catch (...) {
      pageFuture.wait();
      throw;
    }
    std::optional<Page<Track>> page = pageFuture.get();
    AlbumInfo info;
    if (page) {
      // A track number of 0 marks an unknown one, which enrichTrack leaves out; an unknown disc
      // counts as disc 1.
      for (const auto& t : page->items) info.positions[t.id] = {t.trackNumber.value_or(0), t.discNumber.value_or(1)};
    } else {
      int position = 0;
      for (const auto& entry : items(get(entity, "trackList"))) {
        ++position;
        // The position counts rows without a valid id as well. If an id occurs twice, `emplace`
        // keeps the first position.
        if (auto id = idFromUri(get(entry, "uri"))) info.positions.emplace(*id, std::pair{position, 1});
      }
    }
    info.name = titleOf(entity);
    info.artist = text(get(entity, "subtitle"));
    info.cover = largestImage(get(entity, {"visualIdentity", "image"}));
    info.date = dateOf(get(entity, {"releaseDate", "isoString"}));
    // Without the query page the total is the number of distinct ids found, not of rows.
    info.total = page ? page->total : static_cast<int>(info.positions.size());
    return info;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<AlbumInfo> SpotifyCatalogue::albumInfo(const std::string& albumId) {
  std::promise<std::optional<AlbumInfo>> promise;
  std::shared_future<std::optional<AlbumInfo>> future;
  bool owner = false;
  {
    // Lookup and insertion happen under one lock, so exactly one caller becomes the owner for an
    // id and the others get its future. A lookup that failed is stored like any other, and later
    // calls for that id get none without a new request.
    std::lock_guard lock(mutex_);
    auto it = albumInfo_.find(albumId);
    if (it != albumInfo_.end()) {
      future = it->second;
    } else {
      future = promise.get_future().share();
      albumInfo_.emplace(albumId, future);
      owner = true;
    }
  }
  // Runs outside the lock, so that a slow album does not hold up calls for others. The waiting
  // callers are released as soon as the value is set.
  if (owner) promise.set_value(computeAlbumInfo(albumId));
  return future.get();
}

std::map<std::string, std::string> SpotifyCatalogue::albumNames(const std::vector<std::string>& ids) {
  // Repeated ids are removed first; otherwise several of the eight threads could sit waiting for
  // the same album.
  std::vector<std::string> distinct;
  for (const auto& id : ids)
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  // Sized in advance so that each thread writes to its own element. The vector does not grow
  // meanwhile, and no lock is needed.
  std::vector<std::optional<AlbumInfo>> infos(distinct.size());
  forEachConcurrently(distinct, 8, [&](size_t i) { infos[i] = albumInfo(distinct[i]); });
  std::map<std::string, std::string> names;
  // An album without a known name is left out, so callers must expect ids that are missing from
  // the result.
  for (size_t i = 0; i < distinct.size(); ++i)
    if (infos[i] && infos[i]->name) names[distinct[i]] = *infos[i]->name;
  return names;
}

// Fills gaps in up to three steps: date from the track's page, album id from a search, the rest
// from the album. Later steps use what earlier ones found, and values the track already has are
// kept.
Track SpotifyCatalogue::enrichTrack(const Track& track) {
  Track copy = track;
  try {
    if (!copy.year && !copy.date) {
      try {
        Track page = trackFromPage(copy.id);
        copy.date = page.date;
        copy.year = page.year;
        if (!copy.cover) copy.cover = page.cover;
      } catch (const std::exception&) {
      }
    }
    if (!copy.albumId) {
      std::string term = trimmed(copy.title + " " + (copy.artists.empty() ? std::string() : copy.artists.front().name));
      Json result = client_.runQuery("searchDesktop", searchVariables(term, 10), "searchV2");
      for (const auto& entry : items(get(result, {"tracksV2", "items"}))) {
        const Json& row = get(entry, {"item", "data"});
        const Json& rowId = get(row, "id");
        // Only a hit with the very same id is accepted, so that a track of similar name cannot
        // lend its album.
        if (!rowId.is_string() || rowId.get_ref<const std::string&>() != copy.id) continue;
        const Json& album = get(row, "albumOfTrack");
        copy.albumId = text(get(album, "id"));
        if (!copy.albumId) copy.albumId = idFromUri(get(album, "uri"));
        break;
      }
    }
    // These four gaps are worth an album lookup. A missing cover or disc number is filled along
    // the way but does not start one.
    if (copy.albumId && (!copy.trackNumber || !copy.album || !copy.date || !copy.tracksCount)) {
      if (auto info = albumInfo(*copy.albumId)) {
        auto fill = [](auto& field, const auto& value) {
          if (!field && value) field = value;
        };
        fill(copy.album, info->name);
        fill(copy.albumArtist, info->artist);
        if (auto it = info->positions.find(copy.id); it != info->positions.end()) {
          // The 0 stored for an unknown position is not copied, so the number stays unset rather
          // than wrong.
          if (!copy.trackNumber && it->second.first != 0) copy.trackNumber = it->second.first;
          if (!copy.discNumber && it->second.second != 0) copy.discNumber = it->second.second;
        }
        if (!copy.tracksCount && info->total > 0) copy.tracksCount = info->total;
        fill(copy.date, info->date);
        if (!copy.year) copy.year = yearOf(info->date);
        fill(copy.cover, info->cover);
      }
    }
  } catch (...) {
    // Enrichment is best effort: what was filled so far stays.
  }
  return copy;
}

// ---------------------------------------------------------------------------------------------

Collection albumCollection(const std::string& id) { return SpotifyCatalogue::shared().albumCollection(id); }
// The free functions use one shared catalogue, so album facts looked up through one of them are at
// hand for the others.
Page<Track> albumTracksPage(const std::string& id, int offset, int limit) {
  return SpotifyCatalogue::shared().albumTracksPage(id, offset, limit);
}
Collection playlistCollection(const std::string& id) { return SpotifyCatalogue::shared().playlistCollection(id); }
Page<Track> playlistPage(const std::string& id, int offset, int limit) {
  return SpotifyCatalogue::shared().playlistPage(id, offset, limit);
}
Collection trackCollection(const std::string& id) { return SpotifyCatalogue::shared().trackCollection(id); }
Track trackFromPage(const std::string& id) { return SpotifyCatalogue::shared().trackFromPage(id); }
Collection artistCollection(const std::string& id) { return SpotifyCatalogue::shared().artistCollection(id); }
Page<Release> discographyPage(const std::string& id, int offset, int limit) {
  return SpotifyCatalogue::shared().discographyPage(id, offset, limit);
}
Collection searchCollection(const std::string& text) { return SpotifyCatalogue::shared().searchCollection(text); }
bool confirmArtistIdentity(const std::string& name, const std::set<std::string>& ids) {
  return SpotifyCatalogue::shared().confirmArtistIdentity(name, ids);
}
Track enrichTrack(const Track& track) { return SpotifyCatalogue::shared().enrichTrack(track); }
std::map<std::string, std::string> albumNames(const std::vector<std::string>& ids) {
  return SpotifyCatalogue::shared().albumNames(ids);
}

}  // namespace kelvora::catalogue
