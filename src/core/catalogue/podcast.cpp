/*
 * Turns a Spotify show or episode into a Collection of tracks that carry direct audio addresses.
 * Podcasts::collection fetches the entity and hands it to collectionFromEntity, which searches the
 * directory by title, takes the best-scoring show, downloads its feed and passes the XML to
 * parsePodcastFeed. For an episode, title likeness and duration then pick a track and move it to
 * the front. The helpers in the unnamed namespace give null, empty or nullopt for absent values,
 * so a missing optional field does not cost the episode. Track ids are fixed during parsing,
 * before that move.
 */
#include "catalogue/podcast.h"
#include "host/json.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <regex>
#include <unordered_set>

#include <curl/curl.h>
#include <fmt/format.h>
#include <pugixml.hpp>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "catalogue/sanitize.h"
#include "catalogue/spotify_client.h"
#include "catalogue/values.h"

namespace kelvora::catalogue {

namespace {

// Gives a shared null instead of throwing when j is no object or lacks the key, so lookups pass
// straight into text() or a type test. Otherwise the result refers into j, which must outlive it.
const Json& at(const Json& j, std::string_view key) {
  static const Json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}

// An empty string counts as absent, so the value_or fallbacks between keys skip it just as they
// skip a missing one.
std::optional<std::string> text(const Json& j) {
  if (j.is_string() && !j.get_ref<const std::string&>().empty()) return j.get<std::string>();
  return std::nullopt;
}

std::string trim(std::string_view s) { return std::string(trimUnicode(s)); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F within the range std::tolower accepts.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// NFKC, lower case, letters and numbers only, as code points.
std::u32string normaliseTitle(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // When the normaliser is unavailable the raw text is compared instead, so scoring still works.
  icu::UnicodeString n = U_SUCCESS(status) ? nfkc->normalize(u, status) : u;
  if (U_FAILURE(status)) n = u;
  n.toLower(icu::Locale::getRoot());
  std::u32string out;
  // Steps by whole code points: U16_LENGTH is 2 outside the basic plane, so a surrogate pair is
  // read as one character.
  for (int32_t i = 0; i < n.length();) {
    UChar32 c = n.char32At(i);
    // Spaces and punctuation fall away here: "Ep. 12: News" becomes "ep12news".
    if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

/// Length in UTF-16 code units, the unit in which addresses are measured for episode ids.
size_t utf16Length(std::string_view s) {
  // "é" (bytes C3 A9) counts 1; a four-byte emoji passes both tests on its lead byte and counts 2.
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;          // a lead or ASCII byte starts a character
    if ((c & 0xF8) == 0xF0) ++n;          // four-byte sequences are surrogate pairs
  }
  return n;
}

// ---- feed elements: children by local name, prefixes and letter case ignored --------------

std::string localName(const pugi::xml_node& n) {
  // "itunes:duration" and "Duration" both give "duration".
  std::string_view name = n.name();
  auto colon = name.rfind(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  return lower(name);
}

// Looks at direct children only and returns the first match in document order. The name must be
// given in lower case, because localName folds the element's side. No match gives an empty node,
// on which pugixml reads yield empty values, so callers chain without checks.
pugi::xml_node child(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  }
  return {};
}

/// The element's text: its character data and CDATA children joined.
std::string nodeText(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// An ISO 8601 date ("2024-04-02") or date and time ("2024-04-02T10:00:00Z", with seconds,
// fractions and a zone offset optional; no zone reads as UTC) as seconds since the epoch.
std::optional<time_t> isoTime(const std::string& t) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[Tt ](\d{2}):(\d{2})(?::(\d{2})(?:[.,]\d+)?)?(?:([Zz])|([+-])(\d{2}):?(\d{2}))?)?$)");
  // The fraction may have any number of digits, so the length is capped before the regex runs, as
  // its cost grows with the input.
  if (t.size() > 64) return std::nullopt;
  std::smatch m;
  if (!std::regex_match(t, m, re)) return std::nullopt;
  // Optional groups that did not match read as 0, so a bare date means midnight UTC.
  auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  std::tm tm{};
  tm.tm_year = num(1) - 1900;
  tm.tm_mon = num(2) - 1;
  tm.tm_mday = num(3);
  tm.tm_hour = num(4);
  tm.tm_min = num(5);
  tm.tm_sec = num(6);
  // timegm normalises out-of-range fields rather than refusing them, so they are checked before
  // the call.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 ||
      num(9) > 23 || num(10) > 59)
    return std::nullopt;
  // timegm writes the normalised date back into tm: 2024-02-31 comes back as 2 March, so the day
  // no longer equals the saved one.
  const int day = tm.tm_mday;
  time_t when = timegm(&tm);
  if (when == -1 || tm.tm_mday != day) return std::nullopt;  // a day the month does not have
  // UTC is local time minus the offset: 10:00+02:00 becomes 08:00, and 10:00-05:00 becomes 15:00.
  if (m[8].matched) {
    time_t offset = (num(9) * 60 + num(10)) * 60;
    when += m[8].str() == "+" ? -offset : offset;
  }
  return when;
}

// Tries ISO 8601 first, then curl_getdate for the mail-style dates usual in RSS; -1 means
// unreadable. The day is that of UTC, so "Tue, 02 Apr 2024 23:30:00 -0500" gives "2024-04-03".
std::optional<std::string> utcDay(const std::string& pubDate) {
  std::string t = trim(pubDate);
  if (t.empty()) return std::nullopt;
  time_t when = -1;
  if (auto iso = isoTime(t)) {
    when = *iso;
  } else {
    when = curl_getdate(t.c_str(), nullptr);
  }
  if (when == -1) return std::nullopt;
  std::tm tm{};
  if (!gmtime_r(&when, &tm)) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::optional<int> yearOf(const std::optional<std::string>& date) {
  if (!date || date->size() < 4) return std::nullopt;
  int y = 0;
  for (int i = 0; i < 4; ++i) {
    char c = (*date)[i];
    if (c < '0' || c > '9') return std::nullopt;
    y = y * 10 + (c - '0');
  }
  return y;
}

// Works on bytes, so each byte of a UTF-8 character gets its own escape: "é" becomes "%C3%A9" and
// a space "%20". The unsigned type keeps every escape at two hex digits.
std::string urlEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// Both titles go through normaliseTitle first, so case, spacing and punctuation do not affect the
// score. A title without letters or numbers scores 0, even against itself.
double titleSimilarity(std::string_view a, std::string_view b) {
  std::u32string x = normaliseTitle(a), y = normaliseTitle(b);
  if (x.empty() || y.empty()) return 0;
  if (x == y) return 100;
  if (x.find(y) != std::u32string::npos || y.find(x) != std::u32string::npos) return 86;
  // Counts shared characters regardless of order. Each match uses up one from the pool, so a
  // repeated letter is shared no more often than x holds it. "abcd" and "abef" share 2, giving 2 *
  // 2 / 8 * 75 = 37.5. The factor 75 keeps this below the 86 for containment.
  std::map<char32_t, int> pool;
  for (char32_t c : x) ++pool[c];
  int shared = 0;
  for (char32_t c : y) {
    auto it = pool.find(c);
    if (it != pool.end() && it->second > 0) {
      --it->second;
      ++shared;
    }
  }
  return 2.0 * shared / static_cast<double>(x.size() + y.size()) * 75.0;
}

// Each further part multiplies the sum so far by 60: "1:02:03" gives (1 * 60 + 2) * 60 + 3 = 3723
// seconds, so 3723000.
std::optional<int64_t> clockValueMs(std::string_view input) {
  std::string t = trim(input);
  if (t.empty()) return std::nullopt;
  static const std::regex number(R"(^\d*(?:\.\d*)?$)");
  double seconds = 0;
  size_t start = 0;
  while (true) {
    size_t colon = t.find(':', start);
    std::string part = trim(t.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    // The pattern also accepts an empty part, read as 0, so ":30" is 30 seconds. A sign, a unit or
    // a lone "." makes the whole text unreadable.
    if (part.size() > 30 || !std::regex_match(part, number) || part == ".") return std::nullopt;
    double v = part.empty() ? 0 : std::strtod(part.c_str(), nullptr);
    seconds = seconds * 60 + v;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  double ms = std::round(seconds * 1000);
  // Many parts can push the sum past any integer, even to infinity, and casting such a double is
  // undefined. The bound also stays below 2^53, where doubles still hold every whole number.
  if (!std::isfinite(ms) || ms > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(ms);
}

std::string episodeExtension(std::string_view url, std::string_view mimeType) {
  // The path: after the scheme and authority, before any query or fragment.
  std::string_view p = url;
  // An address with a host but no slash after it gives an empty path, so the ".com" of a host is
  // not taken for an extension.
  auto scheme = p.find("://");
  if (scheme != std::string_view::npos) {
    p.remove_prefix(scheme + 3);
    auto slash = p.find('/');
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash);
  }
  p = p.substr(0, p.find_first_of("?#"));
  // The last dot may belong to a folder name; the slash after it then fails the letters-and-digits
  // test. "/ep.1.MP3?x=1" gives ".mp3".
  auto dot = p.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = p.substr(dot + 1);
    bool ok = ext.size() >= 2 && ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), [](char c) {
                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
              });
    if (ok) return "." + lower(ext);
  }
  // Reached when the path has no usable extension. Parameters after ";" are cut off, and an
  // unknown type falls back to ".mp3".
  std::string type = lower(trim(mimeType.substr(0, mimeType.find(';'))));
  if (type == "audio/mpeg") return ".mp3";
  if (type == "audio/mp4" || type == "audio/x-m4a") return ".m4a";
  if (type == "audio/ogg") return ".ogg";
  return ".mp3";
}

std::vector<Track> parsePodcastFeed(std::string_view xml, const std::string& showId, const std::string& showName,
                                    const std::string& undatedArtist, const std::optional<std::string>& artwork) {
  std::vector<Track> out;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default)) return out;

  // Collects items at any depth, so it does not matter whether they sit inside the channel or
  // beside it. Returning true keeps the traversal going. The nodes are handles into doc and are
  // valid only while it lives.
  struct Walker : pugi::xml_tree_walker {
    std::vector<pugi::xml_node> items;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element && localName(n) == "item") items.push_back(n);
      return true;
    }
  } walker;
  doc.traverse(walker);

  std::unordered_set<std::string> seen;
  for (const auto& item : walker.items) {
    // The cap counts episodes kept, not items looked at.
    if (out.size() >= kMaxFeedEpisodes) break;
    pugi::xml_node enclosure = child(item, "enclosure");
    std::string url = enclosure ? enclosure.attribute("url").value() : "";
    // rfind at position 0 is a prefix test. An item without such an address has no audio to fetch
    // and is skipped.
    if (url.empty() || !(url.rfind("http:", 0) == 0 || url.rfind("https:", 0) == 0)) continue;
    if (!seen.insert(url).second) continue;

    Track t;
    // out.size() is read before the push, so the number is the position among kept episodes, from
    // 0. Show 12, first episode, an address of 40 units: "pod:12:0:40".
    t.id = fmt::format("pod:{}:{}:{}", showId, out.size(), utf16Length(url));
    t.title = trim(nodeText(child(item, "title")));
    if (t.title.empty()) t.title = "Untitled episode";
    t.date = utcDay(nodeText(child(item, "pubdate")));
    t.year = yearOf(t.date);
    // The date stands in as the artist credit.
    t.artists.push_back({std::nullopt, t.date.value_or(undatedArtist)});
    t.album = showName;
    t.durationMs = clockValueMs(nodeText(child(item, "duration")));
    // A missing element or attribute reads as "", which selects the show's artwork.
    std::string image = child(item, "image").attribute("href").value();
    t.cover = image.empty() ? artwork : std::optional(image);
    // The extension is added after sanitizeName has cut the title, so the limit of 140 cannot
    // remove it.
    t.direct = Direct{url, sanitizeName(t.title, 140) + episodeExtension(url, enclosure.attribute("type").value())};
    out.push_back(std::move(t));
  }
  return out;
}

// http is kept by reference and must outlive this object.
Podcasts::Podcasts(const foundation::Http& http, EntityFetch fetchEntity)
    : http_(http), fetchEntity_(std::move(fetchEntity)) {
  if (!fetchEntity_) {
    // The shared client is looked up when an entity is fetched, not when Podcasts is built.
    fetchEntity_ = [](const std::string& kind, const std::string& id) {
      return SpotifyClient::shared().fetchEntity(kind, id);
    };
  }
}

const Podcasts& Podcasts::shared() {
  static const Podcasts instance(foundation::Http::shared());
  return instance;
}

Collection Podcasts::collection(const std::string& kind, const std::string& id) const {
  return collectionFromEntity(kind, fetchEntity_(kind, id));
}

Collection Podcasts::collectionFromEntity(const std::string& kind, const Json& entity) const {
  std::string title = trim(text(at(entity, "title")).value_or(text(at(entity, "name")).value_or("")));
  bool episode = kind == "episode";
  // For an episode the subtitle, when present, is the search term for the show, while title is
  // kept to find the episode in the feed.
  std::string term = title;
  if (episode) {
    if (auto sub = text(at(entity, "subtitle"))) term = trim(*sub);
  }
  std::optional<double> wantedMs;
  if (episode && at(entity, "duration").is_number()) wantedMs = at(entity, "duration").get<double>();

  // The directory search.
  std::string url = fmt::format("https://{}/search?term={}&media=podcast&entity=podcast&limit=8",
                                kPodcastDirectoryHost, urlEncode(term));
  std::string body = http_.getText(url);
  Json answer = parseJsonBounded(body, false);
  // record points into answer, which must stay alive and unchanged while shows and show are in
  // use.
  struct Entry {
    const Json* record;
    double score;
  };
  std::vector<Entry> shows;
  if (answer.is_object() && at(answer, "results").is_array()) {
    for (const auto& r : at(answer, "results")) {
      // A result without a feed address is useless here; skipping it also guarantees the value
      // dereferenced for the feed request below.
      if (!text(at(r, "feedUrl"))) continue;
      auto name = text(at(r, "collectionName"));
      if (!name) name = text(at(r, "trackName"));
      shows.push_back({&r, titleSimilarity(term, name.value_or(""))});
    }
  }
  // The stable sort keeps the directory's own order among equal scores.
  std::stable_sort(shows.begin(), shows.end(), [](const Entry& a, const Entry& b) { return a.score > b.score; });
  if (shows.empty()) throw PodcastError(kPodcastNotInDirectory);
  const Json& show = *shows.front().record;

  std::string showId;
  const Json& cid = at(show, "collectionId");
  if (cid.is_number_integer() || cid.is_number_unsigned()) {
    showId = cid.dump();  // the number's own digits, whatever its size
  } else if (auto s = text(cid)) {
    showId = *s;
  }
  auto artwork = text(at(show, "artworkUrl600"));
  if (!artwork) artwork = text(at(show, "artworkUrl100"));
  auto showName = text(at(show, "collectionName"));
  auto author = text(at(show, "artistName"));

  foundation::RequestOptions feedOptions;
  feedOptions.timeoutMs = 30000;
  feedOptions.maxBytes = foundation::kFeedMaxBytes;
  std::string feed = http_.getText(*text(at(show, "feedUrl")), feedOptions);
  std::vector<Track> episodes = parsePodcastFeed(feed, showId, showName.value_or(term), author.value_or(term), artwork);

  std::optional<std::string> requested;
  if (episode && !episodes.empty()) {
    size_t best = 0;
    // Lower than any reachable score, so the first episode always becomes a candidate.
    double bestScore = -1e9;
    for (size_t i = 0; i < episodes.size(); ++i) {
      double score = titleSimilarity(title, episodes[i].title);
      // Duration refines the title score when both lengths are known. A contained title (86)
      // within 5 seconds gets 94, while an equal title (100) more than 10 minutes off drops to 88.
      // A gap between one and ten minutes changes nothing.
      if (wantedMs && episodes[i].durationMs) {
        double diff = std::fabs(*wantedMs - static_cast<double>(*episodes[i].durationMs));
        if (diff <= 5000) {
          score += 8;
        } else if (diff <= 60000) {
          score += 3;
        } else if (diff > 600000) {
          score -= 12;
        }
      }
      // Strictly greater, so the earlier episode in the feed wins a tie.
      if (score > bestScore) {
        bestScore = score;
        best = i;
      }
    }
    // Below 60 no episode is marked as requested and the feed order stands.
    if (bestScore >= 60) {
      // The id is copied before the rotation moves the element. With best = 2, a b c d becomes c a
      // b d: the others keep their order, and the ids are not renumbered.
      requested = episodes[best].id;
      std::rotate(episodes.begin(), episodes.begin() + static_cast<std::ptrdiff_t>(best),
                  episodes.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
  }

  Collection c;
  c.kind = "podcast";
  c.key = "podcast:" + showId;
  c.id = showId;
  c.title = showName.value_or(term);
  c.author = author;
  c.image = artwork;
  // The size must be read before the next line moves the episodes away.
  c.total = static_cast<int>(episodes.size());
  c.tracks = std::move(episodes);
  c.requested = requested;
  return c;
}

Collection podcastCollection(const std::string& kind, const std::string& id) {
  return Podcasts::shared().collection(kind, id);
}

}  // namespace kelvora::catalogue
