/*
 * Turns an Apple Music web page into a Collection of tracks. A request goes through the cache in
 * AppleMusic::collection to fetchAndBuild, then readPage pulls two kinds of JSON out of the page's
 * scripts: the server data and the schema records. songCollection or listCollection picks the
 * parts that belong to the link, and buildTrack merges them into tracks, source by source. The
 * JSON readers hand out references and pointers into the parsed page, so the WebPage must outlive
 * them. enrich and preview reuse the same cached collections and swallow failures.
 */
#include "catalogue/apple.h"
#include "host/json.h"

#include "catalogue/values.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <regex>
#include <vector>

#include <fmt/format.h>

namespace kelvora::catalogue {

namespace {

// ---- JSON readers that never throw -------------------------------------------------------

const Json& nullJson() {
  // One null value that lasts as long as the program, so a failed lookup can still return a
  // reference.
  static const Json n;
  return n;
}

// A missing key, or a value that is no object, gives JSON null. Lookups can therefore be chained
// without checks between the steps. The reference points into `j`, which must stay alive and
// unchanged.
const Json& at(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullJson();
  auto it = j.find(key);
  return it == j.end() ? nullJson() : *it;
}

// Follows the keys one level at a time through at(), so a gap at any depth ends in JSON null.
template <typename... Keys>
const Json& path(const Json& j, std::string_view first, Keys... rest) {
  const Json& next = at(j, first);
  if constexpr (sizeof...(rest) == 0) {
    return next;
  } else {
    return path(next, rest...);
  }
}

/// A non-empty text, else none.
std::optional<std::string> text(const Json& j) {
  if (j.is_string() && !j.get_ref<const std::string&>().empty()) return j.get<std::string>();
  return std::nullopt;
}

/// A non-negative whole number that fits an int, else none.
std::optional<int> count(const Json& j) {
  // A fraction is refused before wholeNumber sees it: 12.5 gives none, 12.0 goes on.
  if (j.is_number_float() && std::floor(j.get<double>()) != j.get<double>()) return std::nullopt;
  auto v = wholeNumber<int>(j);
  if (!v || *v < 0) return std::nullopt;
  return v;
}

/// The elements of a list, or nothing.
std::vector<const Json*> items(const Json& j) {
  // The pointers lead into `j`; they dangle once it is destroyed or its list grows.
  std::vector<const Json*> out;
  if (j.is_array()) {
    for (const auto& e : j) out.push_back(&e);
  }
  return out;
}

/// A list's elements, or a single record as a list of one.
std::vector<const Json*> listOrOne(const Json& j) {
  if (j.is_object()) return {&j};
  return items(j);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Ids stay text, so even 20 digits cannot overflow. The check also keeps separators such as ":"
// out of the ids built from them.
bool validNumericId(std::string_view s) {
  return !s.empty() && s.size() <= 20 && s.front() != '0' && std::all_of(s.begin(), s.end(), isDigit);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which plain char can give for bytes above 0x7F.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ---- value readers -----------------------------------------------------------------------

/// ISO 8601 PT[nH][nM][nS] in milliseconds.
std::optional<int64_t> isoDurationMs(const std::string& s) {
  static const std::regex re(R"(^PT(?:(\d+(?:\.\d+)?)H)?(?:(\d+(?:\.\d+)?)M)?(?:(\d+(?:\.\d+)?)S)?$)");
  // The length is bounded before matching, because std::regex may use stack and time that grow
  // with the input.
  if (s.size() > 100) return std::nullopt;
  std::smatch m;
  if (!std::regex_match(s, m, re)) return std::nullopt;
  // Every part of the pattern is optional, so a bare "PT" matches and has to be refused here.
  if (!m[1].matched && !m[2].matched && !m[3].matched) return std::nullopt;
  double seconds = 0;
  if (m[1].matched) seconds += std::stod(m[1].str()) * 3600;
  if (m[2].matched) seconds += std::stod(m[2].str()) * 60;
  if (m[3].matched) seconds += std::stod(m[3].str());
  // "PT3M25.5S" gives 180 + 25.5 = 205.5 seconds, so 205500.
  double ms = std::round(seconds * 1000);
  // Up to 9.0e15 a double still holds each whole number exactly, and the cast to int64_t stays in
  // range.
  if (!std::isfinite(ms) || ms > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(ms);
}

// Numbers are taken as milliseconds already and texts as ISO durations. Zero and negative values
// count as none, which lets buildTrack try its next source.
std::optional<int64_t> duration(const Json& j) {
  std::optional<int64_t> ms;
  if (j.is_number_float() && std::floor(j.get<double>()) != j.get<double>()) return std::nullopt;
  if (j.is_number()) {
    ms = wholeNumber<int64_t>(j);
  } else if (j.is_string()) {
    ms = isoDurationMs(j.get<std::string>());
  }
  if (!ms || *ms <= 0) return std::nullopt;
  return ms;
}

void replaceFirst(std::string& s, std::string_view what, std::string_view with) {
  auto p = s.find(what);
  if (p != std::string::npos) s.replace(p, what.size(), with);
}

// Fills the placeholders of an artwork template: at size 640, "{w}x{h}{c}.{f}" becomes
// "640x640bb.jpg". The address inside "dictionary" wins over the outer one, and "cropStyle"
// replaces the default "bb". A plain address without placeholders comes back unchanged.
std::optional<std::string> artworkAddress(const Json& art, int size = 640) {
  std::optional<std::string> tmpl;
  std::string crop = "bb";
  if (art.is_string()) {
    tmpl = text(art);
  } else if (art.is_object()) {
    tmpl = text(path(art, "dictionary", "url"));
    if (!tmpl) tmpl = text(at(art, "url"));
    if (auto c = text(at(art, "cropStyle"))) crop = *c;
  }
  if (!tmpl) return std::nullopt;
  std::string s = *tmpl;
  std::string n = std::to_string(size);
  replaceFirst(s, "{w}", n);
  replaceFirst(s, "{h}", n);
  replaceFirst(s, "{c}", crop);
  replaceFirst(s, "{f}", "jpg");
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads six hex digits and darkens the colour to half: "ff8000" is 255, 128, 0 and gives "rgb(128,
// 64, 0)". Any other length or a non-hex digit gives none.
std::optional<std::string> colour(const Json& art) {
  auto bg = text(path(art, "dictionary", "bgColor"));
  if (!bg) bg = text(at(art, "bgColor"));
  if (!bg || bg->size() != 6) return std::nullopt;
  int rgb[3];
  for (int i = 0; i < 3; ++i) {
    int hi = hexValue((*bg)[2 * i]), lo = hexValue((*bg)[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    rgb[i] = (hi * 16 + lo + 1) / 2;  // halved, halves rounded up
  }
  return fmt::format("rgb({}, {}, {})", rgb[0], rgb[1], rgb[2]);
}

struct Descriptor {
  std::string kind;
  std::string id;
};

// Missing parts become empty strings, so callers compare kinds and ids without further checks.
Descriptor descriptorOf(const Json& d) {
  return {text(at(d, "kind")).value_or(""), text(path(d, "identifiers", "storeAdamID")).value_or("")};
}

// An empty id matches nothing, not even an empty `id`, so records without a descriptor are never
// taken for the wanted one.
bool descriptorIs(const Json& d, std::string_view kind, std::string_view id) {
  auto desc = descriptorOf(d);
  return !desc.id.empty() && desc.kind == kind && desc.id == id;
}

std::vector<ArtistCredit> artistLinks(const Json& list) {
  std::vector<ArtistCredit> out;
  for (const Json* link : items(list)) {
    auto name = text(at(*link, "title"));
    if (!name) name = text(at(*link, "name"));
    if (!name) continue;
    // A link that does not say where it leads is accepted as an artist; one that leads to another
    // kind, such as an album, is left out.
    auto kind = text(path(*link, "segue", "destination", "contentDescriptor", "kind"));
    if (!kind || *kind == "artist") out.push_back({std::nullopt, *name});
  }
  return out;
}

std::vector<ArtistCredit> schemaArtists(const Json& record) {
  std::vector<ArtistCredit> out;
  for (const Json* a : listOrOne(at(record, "byArtist"))) {
    if (auto name = text(at(*a, "name"))) out.push_back({std::nullopt, *name});
  }
  return out;
}

// Accepts both a page descriptor, which has a kind and an id, and a schema record, which has only
// an address. An address counts only when it names an album in the same storefront, since the
// resulting id carries that storefront.
std::optional<std::string> albumIdOf(const Json& d, const std::string& storefront) {
  auto desc = descriptorOf(d);
  if (validNumericId(desc.id) && desc.kind == "album") return "apple:" + storefront + ":" + desc.id;
  if (auto url = text(at(d, "url"))) {
    auto link = parseAppleLink(*url);
    if (link && link->kind == "album" && link->storefront == storefront) return "apple:" + storefront + ":" + link->id;
  }
  return std::nullopt;
}

std::string joinNames(const std::vector<ArtistCredit>& credits) {
  std::string out;
  for (const auto& c : credits) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// Keeps at most the first ten characters of a text that starts with a year: "2019-11-22T08:00:00Z"
// gives "2019-11-22", and "2019" stays as it is. Only a short head is given to the regex.
std::optional<std::string> cleanDate(const std::optional<std::string>& d) {
  static const std::regex re(R"(^\d{4}(?:-\d{2}){0,2})");
  if (!d) return std::nullopt;
  std::string head = d->substr(0, 32);
  if (!std::regex_search(head, re)) return std::nullopt;
  return d->substr(0, 10);
}

// Needs four leading digits, so it works on "2019" and "2019-11-22" alike.
std::optional<int> yearOf(const std::optional<std::string>& date) {
  if (!date || date->size() < 4) return std::nullopt;
  int y = 0;
  for (int i = 0; i < 4; ++i) {
    if (!isDigit((*date)[i])) return std::nullopt;
    y = y * 10 + ((*date)[i] - '0');
  }
  return y;
}

// ---- the page ----------------------------------------------------------------------------

bool iequalsAt(std::string_view s, size_t pos, std::string_view what) {
  if (pos + what.size() > s.size()) return false;
  for (size_t i = 0; i < what.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[pos + i])) != std::tolower(static_cast<unsigned char>(what[i]))) {
      return false;
    }
  }
  return true;
}

// Compares without regard to case at each position, since HTML tag names may be written either
// way.
size_t ifind(std::string_view s, std::string_view what, size_t from) {
  for (size_t p = from; p + what.size() <= s.size(); ++p) {
    if (iequalsAt(s, p, what)) return p;
  }
  return std::string_view::npos;
}

// `content` is a view into the page text, so a Script must not outlive the HTML it came from.
struct Script {
  std::vector<std::pair<std::string, std::string>> attributes;  // names in lower case
  std::string_view content;
  // The first of several equal attributes wins. `name` must be in lower case, like the stored
  // names.
  std::optional<std::string> attribute(std::string_view name) const {
    for (const auto& [k, v] : attributes) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

/// Every script element of the page with its start tag's attributes and its raw content.
std::vector<Script> scripts(std::string_view html) {
  std::vector<Script> out;
  size_t pos = 0;
  while ((pos = ifind(html, "<script", pos)) != std::string_view::npos) {
    size_t p = pos + 7;
    // The tag name has to end here; otherwise "<scripts>" would pass for a script element.
    if (p >= html.size() || !(isSpace(html[p]) || html[p] == '>' || html[p] == '/')) {
      pos = p;
      continue;
    }
    Script s;
    // Attributes up to the end of the start tag.
    while (p < html.size() && html[p] != '>') {
      if (isSpace(html[p]) || html[p] == '/') {
        ++p;
        continue;
      }
      size_t nameStart = p;
      while (p < html.size() && !isSpace(html[p]) && html[p] != '=' && html[p] != '>' && html[p] != '/') ++p;
      std::string name = lower(html.substr(nameStart, p - nameStart));
      while (p < html.size() && isSpace(html[p])) ++p;
      std::string value;
      // A stray "=" has an empty name, but it is consumed here all the same, so the loop always
      // moves forward.
      if (p < html.size() && html[p] == '=') {
        ++p;
        while (p < html.size() && isSpace(html[p])) ++p;
        if (p < html.size() && (html[p] == '"' || html[p] == '\'')) {
          char q = html[p++];
          size_t end = html.find(q, p);
          // An unclosed quote swallows the rest of the page; the check after the loop then ends
          // the scan.
          if (end == std::string_view::npos) end = html.size();
          value = std::string(html.substr(p, end - p));
          p = end < html.size() ? end + 1 : end;
        } else {
          size_t vs = p;
          while (p < html.size() && !isSpace(html[p]) && html[p] != '>') ++p;
          value = std::string(html.substr(vs, p - vs));
        }
      }
      if (!name.empty()) s.attributes.emplace_back(std::move(name), std::move(value));
    }
    // The start tag never closed, so there is no content to take.
    if (p >= html.size()) break;
    size_t contentStart = p + 1;
    // The content is raw text up to the next "</script" in any case, even if that stands inside a
    // JSON string, as in HTML itself.
    size_t close = ifind(html, "</script", contentStart);
    size_t contentEnd = close == std::string_view::npos ? html.size() : close;
    s.content = html.substr(contentStart, contentEnd - contentStart);
    out.push_back(std::move(s));
    // Without a closing tag the content ran to the end of the page, so nothing is left to scan.
    if (close == std::string_view::npos) break;
    pos = close + 8;
  }
  return out;
}

// Text that does not parse becomes JSON null, which at() and items() read as empty, so one broken
// script does not spoil the page.
Json parseOrNull(std::string_view s) {
  Json j = parseJsonBounded(s, false);
  return j.is_discarded() ? Json() : j;
}

// Holds its own JSON values, independent of the HTML. References handed out by pageData point into
// it.
struct WebPage {
  Json serverData = Json::object();
  std::vector<Json> schema;
};

WebPage readPage(std::string_view html) {
  WebPage page;
  bool haveServerData = false;
  for (const auto& s : scripts(html)) {
    auto id = s.attribute("id");
    if (!haveServerData && id && lower(*id) == "serialized-server-data") {
      // Set before parsing: the first script with this id is the one used, and a later one does
      // not replace it even when it fails to parse.
      haveServerData = true;
      Json j = parseOrNull(s.content);
      if (j.is_object()) page.serverData = std::move(j);
      continue;
    }
    auto type = s.attribute("type");
    if (type && lower(*type) == "application/ld+json") {
      Json j = parseOrNull(s.content);
      std::vector<const Json*> records = listOrOne(j);
      for (const Json* r : records) {
        if (!r->is_object()) continue;
        page.schema.push_back(*r);
        // Records one level down in "@graph" are listed beside their parent, so schemaRecord can
        // search a single flat list.
        for (const Json* g : items(at(*r, "@graph"))) {
          if (g->is_object()) page.schema.push_back(*g);
        }
      }
    }
  }
  return page;
}

// Finds the page entry whose intent names the same kind and id as the link. Without one it gives
// JSON null, and the callers fall back to the schema records.
const Json& pageData(const WebPage& page, const AppleLink& link) {
  for (const Json* entry : items(at(page.serverData, "data"))) {
    const Json& d = path(*entry, "intent", "contentDescriptor");
    if (!descriptorIs(d, link.kind, link.id)) continue;
    const Json& sf = path(d, "locale", "storefront");
    // An entry that names no storefront is accepted, but one that names a different storefront, or
    // gives it as something other than text, is passed over.
    if (!sf.is_null() && !(sf.is_string() && sf.get<std::string>() == link.storefront)) continue;
    return at(*entry, "data");
  }
  return nullJson();
}

bool schemaTypeFits(const Json& record, const std::string& kind) {
  auto type = text(at(record, "@type"));
  if (!type) return false;
  if (kind == "song") return *type == "MusicComposition" || *type == "MusicRecording";
  if (kind == "album") return *type == "MusicAlbum";
  if (kind == "playlist") return *type == "MusicPlaylist";
  return false;
}

// Returns a copy, or an empty object when no record fits, so callers can read it with at() either
// way. The record's own address must parse to exactly this link, and its type must suit the kind.
Json schemaRecord(const WebPage& page, const AppleLink& link) {
  for (const auto& r : page.schema) {
    auto url = text(at(r, "url"));
    if (!url) continue;
    auto l = parseAppleLink(*url);
    if (!l || *l != link || !schemaTypeFits(r, link.kind)) continue;
    const Json& audio = at(r, "audio");
    // A song record may wrap the recording in "audio". The inner record is then returned in its
    // place, and buildTrack reads name, duration and artists from that one.
    if (link.kind == "song" && text(at(audio, "@type")) == std::optional<std::string>("MusicRecording")) return audio;
    return r;
  }
  return Json::object();
}

/// The items of every section of `itemKind`, in page order.
std::vector<const Json*> sectionItems(const Json& data, std::string_view itemKind,
                                      const std::function<bool(const Json& section)>& keep = {}) {
  std::vector<const Json*> out;
  for (const Json* section : items(at(data, "sections"))) {
    if (text(at(*section, "itemKind")) != std::optional<std::string>(itemKind)) continue;
    // An empty `keep` means no filter; calling an empty std::function would throw.
    if (keep && !keep(*section)) continue;
    for (const Json* item : items(at(*section, "items"))) out.push_back(item);
  }
  return out;
}

// ---- tracks ------------------------------------------------------------------------------

struct Context {
  // What a track can take from its surroundings when its own item lacks it. `schema` is the record
  // of this one song, not of the album or playlist.
  Json schema = Json::object();
  std::optional<std::string> albumId;
  std::optional<std::string> albumName;
  // Set but empty differs from unset: once it is set, buildTrack no longer looks for album artists
  // in the song's schema record.
  std::optional<std::vector<ArtistCredit>> albumArtists;
  std::optional<std::string> cover;
  std::optional<std::string> date;
  std::optional<int> tracksCount;
};

// Gives a song known only by its id the shape of a page item, so buildTrack needs no second path
// for schema-only data.
Json bareSongItem(const std::string& id, const std::optional<std::string>& title) {
  Json item = {{"contentDescriptor", {{"kind", "song"}, {"identifiers", {{"storeAdamID", id}}}}}};
  if (title) item["title"] = *title;
  return item;
}

// Merges one page item, the song's schema record and the context into a Track. Most fields try
// these sources in turn, and the first usable value stays. Gives none for a disabled item, for
// anything that is not a song with a valid id, and when title, duration or artists cannot be found
// anywhere; callers then skip the row or report an error.
std::optional<Track> buildTrack(const Json& item, const std::string& storefront, const Context& ctx) {
  const Json& descJson = at(item, "contentDescriptor");
  Descriptor desc = descriptorOf(descJson);
  // Items without a descriptor id may still name the song in "playParams", where the id can be
  // text or a number.
  if (desc.id.empty() && text(path(item, "playParams", "kind")) == std::optional<std::string>("song")) {
    const Json& pid = path(item, "playParams", "id");
    if (auto s = text(pid)) {
      desc.id = *s;
    } else if (pid.is_number_unsigned()) {
      desc.id = std::to_string(pid.get<uint64_t>());
    }
    desc.kind = "song";
  }
  if (desc.id.empty() || !validNumericId(desc.id) || desc.kind != "song") return std::nullopt;
  // Only a real JSON true disables the item; a missing flag or the text "true" does not.
  if (at(item, "isDisabled") == Json(true)) return std::nullopt;
  const Json& schema = ctx.schema;

  Track t;
  t.id = "apple:" + storefront + ":" + desc.id;

  auto title = text(at(item, "title"));
  if (!title) title = text(at(item, "name"));
  if (!title) title = text(at(schema, "name"));

  auto ms = duration(at(item, "duration"));
  if (!ms) ms = duration(at(schema, "duration"));
  if (!ms) ms = duration(at(schema, "timeRequired"));

  auto artists = artistLinks(at(item, "artistLinks"));
  if (artists.empty()) artists = artistLinks(at(item, "subtitleLinks"));
  if (artists.empty()) artists = schemaArtists(schema);
  // Plain names come after the structured lists. The whole text becomes one credit, even if it
  // names several artists.
  if (artists.empty()) {
    auto name = text(at(item, "artistName"));
    if (!name) name = text(at(item, "artists"));
    if (name) artists.push_back({std::nullopt, *name});
  }
  // Album artists are the last resort, since a track on a compilation may have others.
  if (artists.empty() && ctx.albumArtists) artists = *ctx.albumArtists;
  if (!title || !ms || artists.empty()) return std::nullopt;
  t.title = *title;
  t.durationMs = ms;
  t.artists = std::move(artists);

  // An album page knows its own id, so that comes first; the lines below serve playlists and
  // single songs.
  t.albumId = ctx.albumId;
  if (!t.albumId) t.albumId = albumIdOf(path(item, "playAction", "containerContentDescriptor"), storefront);
  if (!t.albumId) {
    auto albumID = text(at(descJson, "albumID"));
    if (albumID && validNumericId(*albumID)) t.albumId = "apple:" + storefront + ":" + *albumID;
  }
  t.album = ctx.albumName;
  std::vector<const Json*> links = items(at(item, "albumLinks"));
  // Both link lists are read as one, "albumLinks" first, so its entries win.
  for (const Json* l : items(at(item, "tertiaryLinks"))) links.push_back(l);
  for (const Json* l : links) {
    auto id = albumIdOf(path(*l, "segue", "destination", "contentDescriptor"), storefront);
    // Links that lead elsewhere, such as to an artist, give no album id and must not supply the
    // album name either.
    if (!id) continue;
    if (!t.albumId) t.albumId = id;
    if (!t.album) t.album = text(at(*l, "title"));
  }
  const Json& inAlbum = at(schema, "inAlbum");
  if (!t.albumId) t.albumId = albumIdOf(inAlbum, storefront);
  if (!t.album) t.album = text(at(item, "albumName"));
  if (!t.album) t.album = text(at(item, "album"));
  if (!t.album) t.album = text(at(inAlbum, "name"));

  // Here the schema record comes before the page item, and the album's date is used only when both
  // lack one.
  auto date = text(at(schema, "datePublished"));
  if (!date) date = text(at(item, "releaseDate"));
  if (!date) date = ctx.date;
  t.date = cleanDate(date);
  // Derived from the cleaned date, so year and date cannot disagree.
  t.year = yearOf(t.date);

  std::string albumArtist = ctx.albumArtists ? joinNames(*ctx.albumArtists) : joinNames(schemaArtists(inAlbum));
  if (!albumArtist.empty()) t.albumArtist = albumArtist;

  t.cover = artworkAddress(at(item, "artwork"));
  if (!t.cover) t.cover = ctx.cover;
  if (!t.cover) t.cover = artworkAddress(at(schema, "image"));
  t.thumbnail = artworkAddress(at(item, "artwork"), 120);
  // Without artwork of its own the track borrows the album cover. A cover ending in
  // "/640x640bb.jpg" is changed to its 120-pixel form; any other address is used at full size.
  if (!t.thumbnail && ctx.cover) {
    std::string c = *ctx.cover;
    constexpr std::string_view big = "/640x640bb.jpg";
    if (c.size() >= big.size() && c.compare(c.size() - big.size(), big.size(), big) == 0) {
      c.replace(c.size() - big.size(), big.size(), "/120x120bb.jpg");
    }
    t.thumbnail = c;
  }
  if (!t.thumbnail) t.thumbnail = artworkAddress(at(schema, "image"), 120);

  t.trackNumber = count(at(item, "trackNumber"));
  t.discNumber = count(at(item, "discNumber"));
  t.tracksCount = ctx.tracksCount;
  t.explicit_ = at(item, "showExplicitBadge") == Json(true);
  t.isrc = text(at(item, "isrc"));
  if (!t.isrc) t.isrc = text(at(schema, "isrcCode"));
  t.preview = text(at(item, "previewUrl"));
  if (!t.preview) t.preview = text(path(schema, "audio", "contentUrl"));
  return t;
}

// A sum of zero is reported as no duration.
std::optional<int64_t> sumDurations(const std::vector<Track>& tracks) {
  int64_t sum = 0;
  for (const auto& t : tracks) sum += t.durationMs.value_or(0);
  return sum > 0 ? std::optional(sum) : std::nullopt;
}

// Songs appear as "track" here: a song 123 in "us" gives "apple:track:us:123", while its
// collection id is "apple:us:123".
std::string collectionKey(const AppleLink& link) {
  return "apple:" + std::string(link.kind == "song" ? "track" : link.kind) + ":" + link.storefront + ":" + link.id;
}

Collection songCollection(const AppleLink& link, const WebPage& page) {
  const Json& data = pageData(page, link);
  const Json* header = nullptr;
  // The page header must carry the id of the link, so the header of another song on the page is
  // not used by mistake.
  for (const Json* item : sectionItems(data, "songDetailHeader")) {
    if (descriptorIs(at(*item, "contentDescriptor"), "song", link.id)) {
      header = item;
      break;
    }
  }
  Context ctx;
  ctx.schema = schemaRecord(page, link);
  // Without a header, this bare item lets the schema record alone supply the track.
  Json bare = bareSongItem(link.id, std::nullopt);
  auto track = buildTrack(header ? *header : bare, link.storefront, ctx);
  if (!track) throw AppleMusicError(apple_messages::kSongTooThin);

  Collection c;
  c.kind = "track";
  c.key = collectionKey(link);
  c.id = "apple:" + link.storefront + ":" + link.id;
  c.title = track->title;
  c.image = track->cover;
  c.subtitle = artistNames(*track);
  c.color = header ? colour(at(*header, "artwork")) : std::nullopt;
  c.year = track->year;
  c.total = 1;
  c.durationMs = track->durationMs;
  // Moved last, because the lines above still read from the track.
  c.tracks.push_back(std::move(*track));
  return c;
}

/// The track count of a footer description: "12 songs, 48 minutes".
std::optional<int> footerCount(const std::string& description) {
  // The lookahead stops "12 songsters" from counting as songs. Commas are allowed in the number,
  // so "1,204 songs" gives 1204.
  static const std::regex re(R"((?:^|\s)([0-9,]+)\s+(songs?|tracks?)(?![A-Za-z0-9_]))", std::regex::icase);
  std::smatch m;
  std::string head = description.substr(0, 2000);
  if (!std::regex_search(head, m, re)) return std::nullopt;
  std::string digits;
  for (char ch : m[1].str()) {
    if (ch != ',') digits += ch;
  }
  // At most nine digits, so stoi cannot overflow an int; a match made of commas alone is refused
  // too.
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  return std::stoi(digits);
}

// Builds an album or playlist. The rows come from the page's track sections, or from the schema's
// track list when the page has none, and each row is paired with its schema record by song id. A
// missing title or a list without a single usable track throws AppleMusicError.
Collection listCollection(const AppleLink& link, const WebPage& page) {
  const Json& data = pageData(page, link);
  Json schema = schemaRecord(page, link);

  const Json* headerPtr = nullptr;
  for (const Json* item : sectionItems(data, "containerDetailHeaderLockup")) {
    if (descriptorIs(at(*item, "contentDescriptor"), link.kind, link.id)) {
      headerPtr = item;
      break;
    }
  }
  // Static, so the reference stays valid and every lookup in a missing header simply finds
  // nothing.
  static const Json emptyRecord = Json::object();
  const Json& header = headerPtr ? *headerPtr : emptyRecord;

  auto title = text(at(header, "title"));
  if (!title) title = text(at(schema, "name"));
  if (!title) throw AppleMusicError(apple_messages::kNoTitle);

  auto artists = artistLinks(at(header, "subtitleLinks"));
  if (artists.empty()) artists = schemaArtists(schema);
  auto cover = artworkAddress(at(header, "artwork"));
  if (!cover) cover = artworkAddress(at(schema, "image"));
  std::optional<std::string> date;
  if (auto d = text(at(schema, "datePublished"))) date = d->substr(0, 10);

  // A page may also list tracks of other containers; only sections that belong to this link are
  // kept.
  std::vector<const Json*> rows = sectionItems(data, "trackLockup", [&](const Json& section) {
    return descriptorIs(at(section, "containerContentDescriptor"), link.kind, link.id);
  });

  // Schema tracks keyed by song id, in first-seen order.
  std::vector<std::string> order;
  std::map<std::string, Json> schemaTracks;
  for (const char* key : {"tracks", "track"}) {
    for (const Json* r : listOrOne(at(schema, key))) {
      auto url = text(at(*r, "url"));
      if (!url) continue;
      auto l = parseAppleLink(*url);
      if (!l || l->kind != "song" || l->storefront != link.storefront) continue;
      // For a song listed twice, the first place in the order is kept but the later record
      // replaces the earlier one.
      if (!schemaTracks.count(l->id)) order.push_back(l->id);
      schemaTracks[l->id] = *r;
    }
  }
  std::vector<Json> bare;
  if (rows.empty()) {
    bare.reserve(order.size());
    for (const auto& id : order) bare.push_back(bareSongItem(id, text(at(schemaTracks[id], "name"))));
    // Pointers are taken only once `bare` is complete, because a growing vector would move its
    // elements and leave them dangling.
    for (const auto& b : bare) rows.push_back(&b);
  }

  // The header's count comes first, then the schema's, then the number in the footer text.
  auto trackCount = count(at(header, "trackCount"));
  if (!trackCount) trackCount = count(at(schema, "numTracks"));
  if (!trackCount) {
    for (const Json* footer : sectionItems(data, "containerDetailTracklistFooterLockup")) {
      if (!descriptorIs(at(*footer, "contentDescriptor"), link.kind, link.id)) continue;
      if (auto d = text(at(*footer, "description"))) {
        if (auto n = footerCount(*d)) trackCount = n;
      }
    }
  }
  // A count below the number of rows contradicts the page. With 10 announced and 12 rows, tracks
  // get no tracksCount and the total becomes 12.
  bool trusted = trackCount && static_cast<size_t>(*trackCount) >= rows.size();

  std::string collectionId = "apple:" + link.storefront + ":" + link.id;
  bool album = link.kind == "album";
  std::vector<Track> tracks;
  for (const Json* row : rows) {
    Context ctx;
    auto it = schemaTracks.find(descriptorOf(at(*row, "contentDescriptor")).id);
    if (it != schemaTracks.end()) ctx.schema = it->second;
    ctx.cover = cover;
    // Playlist rows get only the cover as a fallback, since their tracks come from different
    // albums and must find album, date and artists themselves.
    if (album) {
      ctx.albumId = collectionId;
      ctx.albumName = title;
      ctx.albumArtists = artists;
      ctx.date = date;
      if (trusted) ctx.tracksCount = trackCount;
    }
    // A row that gives no track is dropped here but still counts towards the total, which is taken
    // from the rows.
    if (auto t = buildTrack(*row, link.storefront, ctx)) tracks.push_back(std::move(*t));
  }
  if (tracks.empty()) throw AppleMusicError(apple_messages::kNoSongs);

  Collection c;
  c.kind = link.kind;
  c.key = collectionKey(link);
  c.id = collectionId;
  c.title = *title;
  std::string subtitle;
  if (album) {
    subtitle = joinNames(artists);
  } else {
    // A playlist shows the titles of all its subtitle links, whatever they lead to.
    for (const Json* l : items(at(header, "subtitleLinks"))) {
      if (auto t = text(at(*l, "title"))) subtitle += (subtitle.empty() ? "" : ", ") + *t;
    }
  }
  if (!subtitle.empty()) c.subtitle = subtitle;
  c.image = cover;
  c.color = colour(at(header, "artwork"));
  c.year = yearOf(date);
  c.total = std::max(trackCount.value_or(0), static_cast<int>(rows.size()));
  c.durationMs = sumDurations(tracks);
  c.tracks = std::move(tracks);
  return c;
}

/// Storefront and id of "apple:<storefront>:<id>".
std::optional<std::pair<std::string, std::string>> splitAppleId(const std::string& id) {
  // "apple:us:123" gives "us" and "123"; anything after a third colon is ignored. The 6 is the
  // length of "apple:". An empty storefront or id gives none.
  if (id.rfind("apple:", 0) != 0) return std::nullopt;
  auto second = id.find(':', 6);
  if (second == std::string::npos) return std::nullopt;
  std::string sf = id.substr(6, second - 6);
  std::string rest = id.substr(second + 1);
  auto third = rest.find(':');
  if (third != std::string::npos) rest = rest.substr(0, third);
  if (sf.empty() || rest.empty()) return std::nullopt;
  return std::pair(sf, rest);
}

}  // namespace

// ---- public ------------------------------------------------------------------------------

Collection appleCollectionFromPage(const AppleLink& link, std::string_view html) {
  if (link.kind == "artist") throw AppleMusicError(apple_messages::kArtistUnsupported);
  WebPage page = readPage(html);
  if (link.kind == "song") return songCollection(link, page);
  return listCollection(link, page);
}

AppleMusic::AppleMusic(const foundation::Http& http) : http_(http) {}

AppleMusic& AppleMusic::shared() {
  // Initialised once, even when several threads arrive together, so they all share one page cache.
  static AppleMusic instance(foundation::Http::shared());
  return instance;
}

Collection AppleMusic::fetchAndBuild(const AppleLink& link) {
  foundation::RequestOptions options;
  // English is requested because footerCount only knows the words "songs" and "tracks".
  options.headers = {{"Accept", "text/html,application/xhtml+xml"}, {"Accept-Language", "en-US,en;q=0.9"}};
  std::string url = fmt::format("https://{}/{}/{}/{}", kAppleMusicHost, link.storefront, link.kind, link.id);
  foundation::Response response = http_.request(url, options);
  // Both statuses are reported as the item not being available in this country; other failures
  // carry the status number.
  if (response.status == 404 || response.status == 410) throw AppleMusicError(apple_messages::kNotInCountry);
  if (!response.ok()) throw AppleMusicError(fmt::format(apple_messages::kAnsweredStatus, response.status));
  return appleCollectionFromPage(link, response.body);
}

// Gives each link one fetch, however many threads ask at once. The first caller stores a future
// and does the work; the others find that future and wait on it. A successful result stays in the
// cache, so later calls return without a request.
Collection AppleMusic::collection(const AppleLink& link) {
  if (link.kind == "artist") throw AppleMusicError(apple_messages::kArtistUnsupported);
  std::string key = link.kind + ":" + link.storefront + ":" + link.id;
  std::promise<Collection> promise;
  std::shared_future<Collection> future;
  bool fetcher = false;
  {
    // The lock covers only the lookup, never the download, so requests for other pages are not
    // held up.
    std::lock_guard lock(mutex_);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      future = it->second;
    } else {
      future = promise.get_future().share();
      // Stored before the lock is released; otherwise a second caller could start the same fetch.
      cache_.emplace(key, future);
      fetcher = true;
    }
  }
  if (fetcher) {
    try {
      promise.set_value(fetchAndBuild(link));
    } catch (...) {
      // A failed page is forgotten before anyone learns of the failure, so the next ask
      // fetches again.
      {
        std::lock_guard lock(mutex_);
        cache_.erase(key);
      }
      promise.set_exception(std::current_exception());
    }
  }
  // Every waiting caller gets its own copy of the collection, or the same exception.
  return future.get();
}

// Fills gaps in a track from its album page. A track that has both its number and the track count
// is returned without a lookup, and so is one without an album id. Thanks to the cache, further
// tracks of one album cost no new request.
Track AppleMusic::enrich(const Track& track) {
  if (!track.albumId || (track.trackNumber && track.tracksCount)) return track;
  try {
    auto parts = splitAppleId(*track.albumId);
    if (!parts) return track;
    Collection album = collection(AppleLink{"album", parts->first, parts->second});
    for (const auto& found : album.tracks) {
      // Ids include the storefront, so the album must come from the same country as the track to
      // match.
      if (found.id != track.id) continue;
      Track out = track;
      // Only empty fields are filled; a value the track already has is never replaced.
      auto fill = [](auto& mine, const auto& theirs) {
        if (!mine) mine = theirs;
      };
      fill(out.album, found.album);
      fill(out.albumArtist, found.albumArtist);
      fill(out.trackNumber, found.trackNumber);
      fill(out.discNumber, found.discNumber);
      fill(out.tracksCount, found.tracksCount);
      fill(out.cover, found.cover);
      fill(out.thumbnail, found.thumbnail);
      fill(out.date, found.date);
      fill(out.year, found.year);
      fill(out.isrc, found.isrc);
      fill(out.preview, found.preview);
      return out;
    }
  } catch (...) {
    // Enrichment is best effort: the track goes on with what it has.
  }
  return track;
}

// Any failure, from a malformed id to an unreachable page, comes back as no preview, so callers
// need not catch anything.
std::optional<std::string> AppleMusic::preview(const std::string& trackId) {
  try {
    auto parts = splitAppleId(trackId);
    if (!parts) return std::nullopt;
    Collection song = collection(AppleLink{"song", parts->first, parts->second});
    if (song.tracks.empty()) return std::nullopt;
    return song.tracks.front().preview;
  } catch (...) {
    return std::nullopt;
  }
}

Collection appleCollection(const AppleLink& link) { return AppleMusic::shared().collection(link); }
Track enrichAppleTrack(const Track& track) { return AppleMusic::shared().enrich(track); }
std::optional<std::string> applePreview(const std::string& trackId) { return AppleMusic::shared().preview(trackId); }

}  // namespace kelvora::catalogue
