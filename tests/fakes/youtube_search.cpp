/*
 * Answers search requests for two YouTube clients in process, from listings or ready-made bodies
 * that a test registers per query text. The shared base owns the single POST route: it logs the
 * request, checks it against the client name and params given by the subclass, then picks the
 * body. A ready-made body wins; otherwise the subclass's answerFor wraps the listings in that
 * client's own nesting. Server handlers and test code share the logs and tables, so both sides
 * take the same mutex. Answers must be registered before the query arrives, since a query without
 * any gets the empty-result answer.
 */
#include "fakes/youtube_search.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvora::fakes {

namespace {

Json run(const std::string& text) { return Json{{"text", text}}; }

Json browseRun(const std::string& text, const std::string& browseId, const std::string& pageType) {
  return Json{{"text", text},
              {"navigationEndpoint",
               {{"clickTrackingParams", "CA0Q"},
                {"browseEndpoint",
                 {{"browseId", browseId},
                  {"browseEndpointContextSupportedConfigs",
                   {{"browseEndpointContextMusicConfig", {{"pageType", pageType}}}}}}}}}};
}

Json thumbnails(const std::string& id, int size) {
  return Json{{"thumbnails",
               Json::array({{{"url", "https://i.ytimg.com/vi/" + id + "/default.jpg"}, {"width", size}, {"height", size}}})}};
}

// An empty runs array still yields a full column, which songEntry relies on to keep the column
// positions fixed when a listing has no views.
Json column(Json runs) {
  return Json{{"musicResponsiveListItemFlexColumnRenderer",
               {{"text", {{"runs", std::move(runs)}}},
                {"displayPriority", "MUSIC_RESPONSIVE_LIST_ITEM_COLUMN_DISPLAY_PRIORITY_HIGH"}}}};
}

// Gives the same text the same id within a run, "UC" plus 22 characters. The digits come from
// std::hash, whose values depend on the standard library, so tests should not hard-code these ids.
std::string idFor(const std::string& text) {
  std::string out = "UC";
  size_t h = std::hash<std::string>{}(text);
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (int i = 0; i < 22; ++i, h = h * 31 + 7) out += digits[h % 64];
  return out;
}

Json invalidArgument() {
  return Json{{"error", {{"code", 400}, {"message", "Request contains an invalid argument."}, {"status", "INVALID_ARGUMENT"}}}};
}

}  // namespace

// Hours appear only from 3600 seconds on, and the leading part is never padded: 45 gives "0:45",
// 200 gives "3:20", 3725 gives "1:02:05".
std::string formatLength(int seconds) {
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(buf, sizeof buf, "%d:%02d", seconds / 60, seconds % 60);
  return buf;
}

YouTubeSearchFake::YouTubeSearchFake(std::string clientName, std::string params)
    : clientName_(std::move(clientName)), params_(std::move(params)) {
  // The handler captures this, so the object has to stay at its address for as long as the server
  // can call it.
  server_.post("/youtubei/v1/search", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
}

// Requests are logged before they are checked, so searches() also shows rejected ones, while
// queries() holds only those that passed. The lock is taken twice, briefly, and is not held while
// the body is parsed.
void YouTubeSearchFake::handle(const httplib::Request& req, httplib::Response& res) {
  {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) {
      std::string key = k;
      // Header names are lower-cased so tests can look them up in one spelling; if a name repeats,
      // the last value seen stays. The cast to unsigned char matters because std::tolower is
      // undefined for negative values.
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[key] = v;
    }
    std::lock_guard lock(mutex_);
    searches_.push_back(std::move(r));
  }
  // With exceptions off, malformed JSON gives a discarded value, which fails is_object() below and
  // ends in the 400 answer.
  Json body = Json::parse(req.body, nullptr, false);
  // The order of the tests matters: value() throws on a non-object, so is_object() comes first,
  // and contains() keeps operator[] from inserting a null query. An absent client name or params
  // reads as an empty string. Params are compared character by character with no URL decoding, so
  // FakeYouTube expects its %3D escapes to arrive literally in the JSON.
  const bool valid = req.get_param_value("prettyPrint") == "false" && body.is_object() &&
                     body.value("/context/client/clientName"_json_pointer, std::string()) == clientName_ &&
                     body.value("params", std::string()) == params_ && body.contains("query") &&
                     body["query"].is_string();
  if (!valid) {
    res.status = 400;
    res.set_content(invalidArgument().dump(), "application/json");
    return;
  }
  std::string query = body["query"].get<std::string>();
  std::string answer;
  {
    // The lock stays held through answerFor because it reads the listings in place, and addResults
    // may be growing the same vector from the test's thread.
    std::lock_guard lock(mutex_);
    queries_.push_back(query);
    if (auto it = bodies_.find(query); it != bodies_.end()) {
      answer = it->second;
    } else {
      auto l = listings_.find(query);
      answer = answerFor(l == listings_.end() ? std::vector<YouTubeListing>{} : l->second).dump();
    }
  }
  res.set_content(answer, "application/json; charset=UTF-8");
}

// Repeated calls for one query append, so the hits keep the order in which they were added.
void YouTubeSearchFake::addResults(const std::string& query, const std::vector<YouTubeListing>& listings) {
  std::lock_guard lock(mutex_);
  auto& v = listings_[query];
  v.insert(v.end(), listings.begin(), listings.end());
}

void YouTubeSearchFake::setAnswer(const std::string& query, Json answer) { setRawAnswer(query, answer.dump()); }

// The file's bytes are served unchanged, without being parsed, and a file that cannot be opened
// throws here rather than at the first search.
void YouTubeSearchFake::setAnswerFromFile(const std::string& query, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fixture not found: " + path);
  std::stringstream s;
  s << in.rdbuf();
  setRawAnswer(query, s.str());
}

// Replaces any earlier body for the query and hides its listings, which stay stored. The text need
// not be valid JSON, so broken answers can be served too.
void YouTubeSearchFake::setRawAnswer(const std::string& query, std::string body) {
  std::lock_guard lock(mutex_);
  bodies_[query] = std::move(body);
}

// Returns a copy made under the lock, so the caller can walk it while further requests arrive.
std::vector<RecordedRequest> YouTubeSearchFake::searches() const {
  std::lock_guard lock(mutex_);
  return searches_;
}

std::vector<std::string> YouTubeSearchFake::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

// ---- YouTube Music ----

FakeYouTubeMusic::FakeYouTubeMusic() : YouTubeSearchFake("WEB_REMIX", "EgWKAQIIAWoMEA4QChADEAQQCRAF") {}

// Builds three columns: title, details, views. The details are runs with separators between the
// parts present: artists A and B, album X and 200 seconds read "A & B • X • 3:20", and without the
// album "A & B • 3:20".
Json FakeYouTubeMusic::songEntry(const YouTubeListing& l) {
  Json second = Json::array();
  for (size_t i = 0; i < l.artists.size(); ++i) {
    if (i) second.push_back(run(" & "));
    second.push_back(browseRun(l.artists[i], idFor(l.artists[i]),
                               l.channelArtist ? "MUSIC_PAGE_TYPE_USER_CHANNEL" : "MUSIC_PAGE_TYPE_ARTIST"));
  }
  if (l.album) {
    if (!second.empty()) second.push_back(run(" • "));
    // substr(2, 11) drops the "UC" prefix and keeps 11 characters, so an album id does not look
    // like a channel id.
    second.push_back(browseRun(*l.album, "MPREb_" + idFor(*l.album).substr(2, 11), "MUSIC_PAGE_TYPE_ALBUM"));
  }
  if (l.seconds) {
    if (!second.empty()) second.push_back(run(" • "));
    second.push_back(run(formatLength(*l.seconds)));
  }
  // Used for both the title link and the play button, so the two always name the same video.
  Json watch = {{"videoId", l.videoId},
                {"watchEndpointMusicSupportedConfigs",
                 {{"watchEndpointMusicConfig", {{"musicVideoType", "MUSIC_VIDEO_TYPE_ATV"}}}}}};
  Json columns = Json::array();
  // The extra brace level makes a one-element array holding a single run object.
  columns.push_back(column(Json::array({{{"text", l.title}, {"navigationEndpoint", {{"watchEndpoint", watch}}}}})));
  columns.push_back(column(second));
  columns.push_back(column(l.views ? Json::array({run(*l.views)}) : Json::array()));
  Json item = {
      {"trackingParams", "CBEQyN4CGAAiEwi"},
      {"thumbnail", {{"musicThumbnailRenderer", {{"thumbnail", thumbnails(l.videoId, 60)}}}}},
      {"overlay",
       {{"musicItemThumbnailOverlayRenderer",
         {{"content", {{"musicPlayButtonRenderer", {{"playNavigationEndpoint", {{"watchEndpoint", watch}}}}}}}}}}},
      {"flexColumns", columns},
      {"menu", {{"menuRenderer", {{"items", Json::array()}}}}},
      {"playlistItemData", {{"videoId", l.videoId}}},
      {"flexColumnDisplayStyle", "MUSIC_RESPONSIVE_LIST_ITEM_FLEX_COLUMN_DISPLAY_STYLE_TWO_LINE_STACK"}};
  if (l.greyedOut) item["musicItemRendererDisplayPolicy"] = "MUSIC_ITEM_RENDERER_DISPLAY_POLICY_GREY_OUT";
  return Json{{"musicResponsiveListItemRenderer", item}};
}

// No listings gives a message section instead of an empty "Songs" shelf, so the two cases differ
// in renderer type and not just in length.
Json FakeYouTubeMusic::answerFor(const std::vector<YouTubeListing>& listings) const {
  Json sections = Json::array();
  if (listings.empty()) {
    Json message = {{"messageRenderer", {{"text", {{"runs", Json::array({run("No results")})}}}}}};
    Json section = {{"contents", Json::array({message})}};
    sections.push_back(Json{{"itemSectionRenderer", section}});
  } else {
    Json contents = Json::array();
    for (const auto& l : listings) contents.push_back(songEntry(l));
    sections.push_back({{"musicShelfRenderer",
                         {{"title", {{"runs", Json::array({run("Songs")})}}}, {"contents", contents}, {"trackingParams", "CA8Q"}}}});
  }
  Json tabs = Json::array();
  tabs.push_back({{"tabRenderer",
                   {{"title", "YT Music"}, {"selected", true}, {"content", {{"sectionListRenderer", {{"contents", sections}}}}}}}});
  // This tab has an endpoint but no content, so a reader has to cope with tabs that lack a section
  // list.
  tabs.push_back({{"tabRenderer", {{"title", "Library"}, {"endpoint", {{"searchEndpoint", {{"query", ""}}}}}}}});
  return Json{{"responseContext", {{"visitorData", "Cgt2aXNpdG9y"}}},
              {"contents", {{"tabbedSearchResultsRenderer", {{"tabs", tabs}}}}},
              {"trackingParams", "CAAQhGciEwi"}};
}

// ---- YouTube ----

FakeYouTube::FakeYouTube() : YouTubeSearchFake("WEB", "EgIQAQ%3D%3D") {}

// Only the first artist is used, as the channel. A listing without seconds is shown as a live
// stream: no lengthText, a LIVE badge, and views split into two runs ending in " watching" instead
// of one simpleText.
Json FakeYouTube::videoItem(const YouTubeListing& l) {
  std::string channel = l.artists.empty() ? std::string() : l.artists.front();
  Json owner = {{"runs",
                 Json::array({{{"text", channel},
                               {"navigationEndpoint",
                                {{"browseEndpoint", {{"browseId", idFor(channel)}, {"canonicalBaseUrl", "/@" + idFor(channel).substr(2, 8)}}}}}}})}};
  Json v = {{"videoId", l.videoId},
            {"thumbnail", thumbnails(l.videoId, 360)},
            {"title", {{"runs", Json::array({run(l.title)})}, {"accessibility", {{"accessibilityData", {{"label", l.title}}}}}}},
            {"longBylineText", owner},
            {"publishedTimeText", {{"simpleText", "3 years ago"}}}};
  if (l.seconds) v["lengthText"] = {{"accessibility", {{"accessibilityData", {{"label", "length"}}}}}, {"simpleText", formatLength(*l.seconds)}};
  if (l.views) {
    if (l.seconds)
      v["viewCountText"] = {{"simpleText", *l.views}};
    else
      v["viewCountText"] = {{"runs", Json::array({run(*l.views), run(" watching")})}};
  }
  v["navigationEndpoint"] = {{"commandMetadata", {{"webCommandMetadata", {{"url", "/watch?v=" + l.videoId}, {"webPageType", "WEB_PAGE_TYPE_WATCH"}}}}},
                             {"watchEndpoint", {{"videoId", l.videoId}}}};
  // Without an artist this member is left out, while both byline members remain with an empty
  // text.
  if (!channel.empty()) v["ownerText"] = owner;
  v["shortBylineText"] = owner;
  if (!l.seconds) v["badges"] = Json::array({{{"metadataBadgeRenderer", {{"style", "BADGE_STYLE_TYPE_LIVE_NOW"}, {"label", "LIVE"}}}}});
  return Json{{"videoRenderer", v}};
}

// Hits are mixed with other renderers and split over two sections. Ten listings give a first
// section of channel, three hits, shelf, playlist and four more hits, then a second section with
// the last three. With fewer than three listings there is no shelf or playlist.
Json FakeYouTube::answerFor(const std::vector<YouTubeListing>& listings) const {
  Json first = Json::array(), second = Json::array();
  if (!listings.empty()) {
    std::string channel = listings.front().artists.empty() ? "Music" : listings.front().artists.front();
    Json channelItem = {{"channelId", idFor(channel)}, {"title", {{"simpleText", channel}}}};
    first.push_back(Json{{"channelRenderer", channelItem}});
  }
  for (size_t i = 0; i < listings.size(); ++i) {
    (i < 7 ? first : second).push_back(videoItem(listings[i]));
    if (i == 2) {
      // A shelf of other videos in the middle: its inner videos are not hits of the search.
      Json inner = Json::array({videoItem({"shelfvideo01", "Elsewhere", {"Other"}, 200})});
      Json shelf = {{"title", {{"simpleText", "People also watched"}}},
                    {"content", {{"verticalListRenderer", {{"items", inner}}}}}};
      first.push_back(Json{{"shelfRenderer", shelf}});
      Json playlist = {{"playlistId", "PLrAXtmErZgOeiKm4sgNOknGvNjby9efdf"}, {"title", {{"simpleText", "Mix"}}}};
      first.push_back(Json{{"playlistRenderer", playlist}});
    }
  }
  Json sections = Json::array();
  sections.push_back({{"itemSectionRenderer", {{"contents", first}}}});
  // Present only from the eighth listing on; the continuation item below always comes last.
  if (!second.empty()) sections.push_back({{"itemSectionRenderer", {{"contents", second}}}});
  sections.push_back({{"continuationItemRenderer", {{"trigger", "CONTINUATION_TRIGGER_ON_ITEM_SHOWN"}}}});
  return Json{{"responseContext", {{"visitorData", "Cgt2aXNpdG9y"}}},
              {"estimatedResults", std::to_string(listings.size() * 1000)},
              {"contents",
               {{"twoColumnSearchResultsRenderer",
                 {{"primaryContents", {{"sectionListRenderer", {{"contents", sections}}}}}}}}}};
}

// ---- both ----

YouTubeFakes::YouTubeFakes() : guard_({{"music.youtube.com", music.base()}, {"www.youtube.com", video.base()}}) {}

// Holds the same pairs the constructor passes to guard_, so a host added to one belongs in the
// other as well.
std::map<std::string, std::string> YouTubeFakes::hostMap() const {
  return {{"music.youtube.com", music.base()}, {"www.youtube.com", video.base()}};
}

}  // namespace kelvora::fakes
