/*
 * Sends a query to YouTube Music or YouTube and turns the JSON answer into a list of candidates.
 * Each search builds a body, posts it and passes the answer to a reader. The reader walks it with
 * path lookups that yield nothing when a step is missing, so an answer of an unexpected shape
 * gives fewer hits or none rather than an error. Two text parsers, for lengths and view counts,
 * serve both readers, which number the hits in the order they keep them.
 */
#include "matching/search.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "foundation/percent.h"

namespace kelvora::matching {

namespace {

// The member at the end of a path of keys and indexes, or null when a step is missing or of
// the wrong type.
struct Step {
  Step(const char* k) : key(k) {}  // NOLINT: paths read as lists of keys and indexes
  // Index steps are written as size_t{0} in the paths, because a plain 0 converts equally well to
  // a null `const char*` and the call would be ambiguous.
  Step(size_t i) : key(nullptr), index(i) {}  // NOLINT
  const char* key;
  size_t index = 0;
};

// The result points into `root`, so it is valid only while that value lives unchanged.
const Json* at(const Json& root, std::initializer_list<Step> path) {
  const Json* cur = &root;
  for (const Step& s : path) {
    if (s.key) {
      if (!cur->is_object()) return nullptr;
      auto it = cur->find(s.key);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else {
      if (!cur->is_array() || s.index >= cur->size()) return nullptr;
      cur = &(*cur)[s.index];
    }
  }
  return cur;
}

std::optional<std::string> textAt(const Json& root, std::initializer_list<Step> path) {
  const Json* j = at(root, path);
  if (j && j->is_string()) return j->get<std::string>();
  return std::nullopt;
}

const Json& arrayAt(const Json& root, std::initializer_list<Step> path) {
  // Static, so the returned reference stays valid after the call and loops over a missing array
  // run zero times.
  static const Json empty = Json::array();
  const Json* j = at(root, path);
  return j && j->is_array() ? *j : empty;
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Json searchBody(const char* clientName, const char* clientVersion, const std::string& query, const char* params) {
  Json body = Json::object();
  body["context"] = {{"client", {{"clientName", clientName}, {"clientVersion", clientVersion}, {"hl", "en"}, {"gl", "US"}}}};
  body["query"] = query;
  body["params"] = params;
  return body;
}

Json postSearch(const foundation::Http& http, const char* origin, const Json& body, const host::CancelToken& signal) {
  foundation::RequestOptions o;
  o.method = "POST";
  o.signal = signal;
  o.headers = {{"Content-Type", "application/json"}, {"Origin", origin}, {"Referer", std::string(origin) + "/"}};
  o.body = body.dump();
  std::string url = std::string(origin) + kSearchPath + "?prettyPrint=false";
  try {
    // Only a parse error is reworded below; every other exception passes through to the caller
    // unchanged.
    return http.getJson(url, std::move(o));
  } catch (const Json::parse_error&) {
    throw std::runtime_error("The search service answered with something that is not JSON.");
  }
}

}  // namespace

std::string watchUrl(std::string_view videoId) {
  return "https://www.youtube.com/watch?v=" + foundation::percentEncode(videoId);
}

// Reads "m:ss" or "h:mm:ss" as seconds by multiplying the total by 60 at each colon: "3:45" gives
// 3 * 60 + 45 = 225, and "1:02:03" goes 1, 62, 3723. A number without a colon gives none, which
// lets a caller tell a length from other text.
std::optional<int64_t> parseDuration(std::string_view text) {
  std::string_view s = trimAscii(text);
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  int64_t value = 0;
  // The margin leaves room for the largest two-digit group: a value up to kMax times 60 plus 99
  // still fits in int64_t.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 60 - 100;
  while (i < s.size() && isDigit(s[i])) {
    if (value > kMax / 10) return std::nullopt;  // more seconds than anything lasts
    value = value * 10 + (s[i] - '0');
    ++i;
  }
  if (i == 0) return std::nullopt;
  int groups = 0;
  while (i < s.size()) {
    // Each further group is a colon and exactly two digits, at most twice; "3:5" fails because no
    // second digit follows.
    if (groups == 2 || s[i] != ':' || i + 2 >= s.size() || !isDigit(s[i + 1]) || !isDigit(s[i + 2]))
      return std::nullopt;
    if (value > kMax) return std::nullopt;
    value = value * 60 + (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    i += 3;
    ++groups;
  }
  if (groups == 0) return std::nullopt;
  return value;
}

std::optional<int64_t> parseViews(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto inRun = [](char c) { return isDigit(c) || c == '.' || c == ','; };
  size_t start = 0;
  while (start < text.size() && !inRun(text[start])) ++start;
  if (start == text.size()) return std::nullopt;
  size_t end = start;
  while (end < text.size() && inRun(text[end])) ++end;
  std::string run;
  for (size_t i = start; i < end; ++i)
    if (text[i] != ',') run += text[i];

  // The decimal number at the start of the run: digits, then an optional point and digits.
  size_t n = 0;
  while (n < run.size() && isDigit(run[n])) ++n;
  size_t digits = n;
  if (n < run.size() && run[n] == '.') {
    ++n;
    while (n < run.size() && isDigit(run[n])) ++n, ++digits;
  }
  if (digits == 0) return std::nullopt;
  // A run that begins with a point gets a leading zero, so ".5K" is read as 0.5 and ends as 500.
  std::string number = (run[0] == '.' ? "0" : "") + run.substr(0, n);
  double value = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc()) return std::nullopt;

  // White space (any Unicode space), then an optional K, M or B.
  int32_t pos = static_cast<int32_t>(end);
  const int32_t len = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (pos < len) {
    int32_t next = pos;
    UChar32 c;
    U8_NEXT(bytes, next, len, c);
    // Malformed UTF-8 gives a negative `c` and ends the skip; `pos` moves only past a confirmed
    // space, so it stays at the start of a character.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    pos = next;
  }
  if (pos < len) {
    switch (text[static_cast<size_t>(pos)]) {
      case 'k': case 'K': value *= 1e3; break;
      case 'm': case 'M': value *= 1e6; break;
      case 'b': case 'B': value *= 1e9; break;
      default: break;
    }
  }
  double rounded = std::floor(value + 0.5);
  // The limit lies just below the largest int64_t, so the cast that follows cannot overflow.
  if (!std::isfinite(rounded) || rounded >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(rounded);
}

Json youTubeMusicSearchBody(const std::string& query) {
  return searchBody("WEB_REMIX", kYouTubeMusicClientVersion, query, kYouTubeMusicSongsParams);
}

Json youTubeSearchBody(const std::string& query) {
  return searchBody("WEB", kYouTubeClientVersion, query, kYouTubeVideosParams);
}

std::vector<Candidate> readYouTubeMusicAnswer(const Json& answer) {
  std::vector<Candidate> out;
  const Json& sections = arrayAt(answer, {"contents", "tabbedSearchResultsRenderer", "tabs", size_t{0}, "tabRenderer",
                                          "content", "sectionListRenderer", "contents"});
  const Json* shelf = nullptr;
  // The first section that holds a shelf is used; later ones are not looked at.
  for (const Json& s : sections) {
    if (const Json* m = at(s, {"musicShelfRenderer"})) {
      shelf = m;
      break;
    }
  }
  if (!shelf) return out;
  for (const Json& entry : arrayAt(*shelf, {"contents"})) {
    const Json* item = at(entry, {"musicResponsiveListItemRenderer"});
    if (!item || !item->is_object()) continue;
    // A greyed-out song is listed but cannot be played, so it cannot be downloaded either.
    if (textAt(*item, {"musicItemRendererDisplayPolicy"}) == kGreyedOutPolicy) continue;
    // The id is looked up in two places; the play button is asked only when the item's own data
    // lacks it.
    std::optional<std::string> videoId = textAt(*item, {"playlistItemData", "videoId"});
    if (!videoId)
      videoId = textAt(*item, {"overlay", "musicItemThumbnailOverlayRenderer", "content", "musicPlayButtonRenderer",
                               "playNavigationEndpoint", "watchEndpoint", "videoId"});
    auto title = textAt(*item, {"flexColumns", size_t{0}, "musicResponsiveListItemFlexColumnRenderer", "text", "runs",
                                size_t{0}, "text"});
    if (!videoId || videoId->empty() || !title || title->empty()) continue;

    Candidate c;
    c.url = watchUrl(*videoId);
    c.title = *title;
    const Json& runs =
        arrayAt(*item, {"flexColumns", size_t{1}, "musicResponsiveListItemFlexColumnRenderer", "text", "runs"});
    // The second column mixes artists, album, separators and length in one list of runs. The page
    // type of a run's link sorts out the first two; any other run counts only if it reads as a
    // length, so separators drop out.
    for (const Json& run : runs) {
      auto text = textAt(run, {"text"});
      if (!text) continue;
      auto pageType = textAt(run, {"navigationEndpoint", "browseEndpoint", "browseEndpointContextSupportedConfigs",
                                   "browseEndpointContextMusicConfig", "pageType"});
      if (pageType == "MUSIC_PAGE_TYPE_ARTIST" || pageType == "MUSIC_PAGE_TYPE_USER_CHANNEL") {
        c.artists.push_back(*text);
      } else if (pageType == "MUSIC_PAGE_TYPE_ALBUM") {
        c.album = *text;
      } else if (auto d = parseDuration(*text)) {
        c.duration = d;
      }
    }
    // With no linked artist, the text of the first run is taken as the name, unless it is empty or
    // just the symbol compared here.
    if (c.artists.empty()) {
      auto first = textAt(runs, {size_t{0}, "text"});
      if (first && !first->empty() && trimAscii(*first) != "\xE2\x80\xA2") c.artists.push_back(*first);
    }
    if (auto v = textAt(*item, {"flexColumns", size_t{2}, "musicResponsiveListItemFlexColumnRenderer", "text", "runs",
                                size_t{0}, "text"}))
      c.views = parseViews(*v);
    c.provider = "ytmusic";
    // Skipped entries take no number, so ranks run from 0 without gaps.
    c.rank = static_cast<int>(out.size());
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<Candidate> readYouTubeAnswer(const Json& answer) {
  std::vector<Candidate> out;
  const Json& sections =
      arrayAt(answer, {"contents", "twoColumnSearchResultsRenderer", "primaryContents", "sectionListRenderer", "contents"});
  for (const Json& section : sections) {
    for (const Json& item : arrayAt(section, {"itemSectionRenderer", "contents"})) {
      const Json* video = at(item, {"videoRenderer"});
      if (!video) continue;
      auto videoId = textAt(*video, {"videoId"});
      if (!videoId || videoId->empty()) continue;
      std::string title;
      // A title may be split over several runs, so all their texts are joined; an entry whose
      // joined title is empty is skipped.
      for (const Json& run : arrayAt(*video, {"title", "runs"}))
        if (auto t = textAt(run, {"text"})) title += *t;
      if (title.empty()) continue;
      Candidate c;
      c.url = watchUrl(*videoId);
      c.title = std::move(title);
      if (auto len = textAt(*video, {"lengthText", "simpleText"})) c.duration = parseDuration(*len);
      if (auto owner = textAt(*video, {"ownerText", "runs", size_t{0}, "text"}); owner && !owner->empty())
        c.artists.push_back(*owner);
      if (auto v = textAt(*video, {"viewCountText", "simpleText"})) c.views = parseViews(*v);
      c.provider = "youtube";
      c.rank = static_cast<int>(out.size());
      out.push_back(std::move(c));
      // Checked right after the append, so the list stops exactly at the limit and both loops end
      // at once.
      if (out.size() == kYouTubeLimit) return out;
    }
  }
  return out;
}

std::vector<Candidate> searchYouTubeMusic(const std::string& query, const host::CancelToken& signal,
                                          const foundation::Http& http) {
  return readYouTubeMusicAnswer(postSearch(http, kYouTubeMusicOrigin, youTubeMusicSearchBody(query), signal));
}

std::vector<Candidate> searchYouTube(const std::string& query, const host::CancelToken& signal,
                                     const foundation::Http& http) {
  return readYouTubeAnswer(postSearch(http, kYouTubeOrigin, youTubeSearchBody(query), signal));
}

}  // namespace kelvora::matching
