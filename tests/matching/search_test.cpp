/*
 * Checks the search layer from the bottom up. The text parsers for lengths and view counts come
 * first, then the readers that turn a service's JSON into ranked candidates, and last the search
 * calls that send the request and pass the answer to a reader. Reader tests use answers built by
 * the fakes or stored as fixtures and need no request. The last tests go over HTTP to the fakes
 * and inspect what was sent. Odd shapes must give fewer or no candidates, while failed requests
 * and answers that are not JSON must raise.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "fakes/youtube_search.h"
#include "matching/search.h"
#include "support/no_wait_http.h"

namespace kelvora::matching {
namespace {

using fakes::YouTubeListing;

std::string fixturePath(const std::string& name) {
  return std::string(KELVORA_SOURCE_DIR) + "/tests/fixtures/youtube/" + name;
}

// The stream is not checked on its own: a missing file leaves the text empty, and Json::parse then
// raises and fails the test.
Json fixture(const std::string& name) {
  std::ifstream in(fixturePath(name));
  std::stringstream s;
  s << in.rdbuf();
  return Json::parse(s.str());
}

using kelvora::testing::noWaitHttp;

// Units add up from the right, so "1:02:03" is 3600 + 120 + 3 = 3723. Minutes may pass 59 when
// they come first: "123:00" is 7380. Seconds need exactly two digits, a bare number is no length,
// and spaces are accepted only around the text. A number too large for the type gives no value
// instead of wrapping round.
TEST(ParseDuration, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"3:45", 225},    {"1:02:03", 3723}, {" 4:05\n", 245}, {"0:00", 0},       {"123:00", 7380},
      {"45", std::nullopt}, {"3:5", std::nullopt}, {"", std::nullopt}, {"3:456", std::nullopt},
      {"1:02:03:04", std::nullopt}, {":45", std::nullopt}, {"3:45 ", 225}, {"3 :45", std::nullopt},
      {"a3:45", std::nullopt}, {"99999999999999999999:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

// Commas are dropped and the suffix multiplies in either case, with a plain or a no-break space
// allowed before it. "0.0005K" is 0.5 and rounds up to 1. In "1.2.3M" only 1.2 counts, yet the M
// still applies. Text without a digit gives no value rather than zero, and 2500000000 shows why
// the result needs 64 bits.
TEST(ParseViews, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"1.2M views", 1200000}, {"12,345 views", 12345}, {"987 views", 987}, {"3.4K", 3400},
      {"2.5 b plays", 2500000000}, {"1.5k", 1500}, {"No views", std::nullopt}, {"", std::nullopt},
      {". views", std::nullopt}, {"views 1.2.3M", 1200000}, {"1,234,567 views", 1234567},
      {"0.0005K", 1}, {"12 watching", 12}, {"1.2\xC2\xA0M", 1200000},
  };
  for (const auto& c : cases) EXPECT_EQ(parseViews(c.text), c.want) << c.text;
}

// Left as it is, the "&" would end the v parameter and start another, so the URL would name a
// different video.
TEST(WatchUrl, EscapesOddIds) {
  EXPECT_EQ(watchUrl("dQw4w9WgXcQ"), "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  EXPECT_EQ(watchUrl("a&b=c d"), "https://www.youtube.com/watch?v=a%26b%3Dc%20d");
}

TEST(YouTubeMusicAnswer, ReadsArtistAlbumAndDuration) {
  fakes::FakeYouTubeMusic fake;
  Json answer = fake.answerFor({{"vid00000001", "Song", {"Artist"}, 225, "Album", "1.2M plays"}});
  auto list = readYouTubeMusicAnswer(answer);
  // ASSERT rather than EXPECT: the lines below index the list, which must not happen when it is
  // empty.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "https://www.youtube.com/watch?v=vid00000001");
  EXPECT_EQ(list[0].title, "Song");
  EXPECT_EQ(list[0].artists, std::vector<std::string>{"Artist"});
  EXPECT_EQ(list[0].album, "Album");
  EXPECT_EQ(list[0].duration, 225);
  EXPECT_EQ(list[0].views, 1200000);
  EXPECT_EQ(list[0].provider, "ytmusic");
  EXPECT_EQ(list[0].rank, 0);
}

TEST(YouTubeMusicAnswer, CyrillicListingWithBrokenEntries) {
  auto list = readYouTubeMusicAnswer(fixture("ytmusic_cyrillic.json"));
  ASSERT_EQ(list.size(), 5u);  // the entry without a video id and the continuation are skipped
  // Ranks count the candidates that are kept, so skipped entries leave no gaps.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(list[static_cast<size_t>(i)].rank, i);
  EXPECT_EQ(list[1].artists, std::vector<std::string>{"БЕЛЫЙ ВЕТЕР"});
  EXPECT_EQ(list[1].album, "Огни");
  EXPECT_EQ(list[1].views, 45000000);  // "4,5M": commas are thousands separators
  // Second column starting with the separator: no artist, but the length is read.
  EXPECT_TRUE(list[2].artists.empty());
  EXPECT_EQ(list[2].duration, 198);
  EXPECT_EQ(list[2].views, std::nullopt);
  // No artist link: the first text of the second column is the artist.
  EXPECT_EQ(list[3].artists, std::vector<std::string>{"Фан-канал"});
  // The video id from the play button when the entry has no playlist data.
  EXPECT_EQ(list[4].url, "https://www.youtube.com/watch?v=ruOverlay01");
}

// The entry is dropped before ranks are given, so the playable song gets rank 0 although it is
// listed second.
TEST(YouTubeMusicAnswer, GreyedOutSongsAreNoCandidates) {
  fakes::FakeYouTubeMusic fake;
  YouTubeListing grey{"greyedOut01", "Song", {"Artist"}, 225};
  grey.greyedOut = true;
  auto list = readYouTubeMusicAnswer(fake.answerFor({grey, {"playable001", "Song", {"Artist"}, 225}}));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "https://www.youtube.com/watch?v=playable001");
  EXPECT_EQ(list[0].rank, 0);

  // The same policy put on the first entry of a recorded answer.
  Json answer = fixture("ytmusic_cyrillic.json");
  // On a mutable Json, operator[] creates missing keys instead of failing. If this path were
  // wrong, the loop would find no shelf, which is what the check of marked catches.
  Json& shelf = answer["contents"]["tabbedSearchResultsRenderer"]["tabs"][0]["tabRenderer"]["content"]
                      ["sectionListRenderer"]["contents"];
  const std::string policy(kGreyedOutPolicy);
  bool marked = false;
  for (auto& section : shelf) {
    if (!section.contains("musicShelfRenderer")) continue;
    section["musicShelfRenderer"]["contents"][0]["musicResponsiveListItemRenderer"]["musicItemRendererDisplayPolicy"] =
        policy;
    marked = true;
    break;
  }
  ASSERT_TRUE(marked);
  auto all = readYouTubeMusicAnswer(fixture("ytmusic_cyrillic.json"));
  auto kept = readYouTubeMusicAnswer(answer);
  // The sizes must differ by exactly one before the loop, which compares each kept entry with the
  // one after it in the full list.
  ASSERT_EQ(kept.size() + 1, all.size());
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].url, all[i + 1].url);
}

// The ranks start at the song shelf, so list[0] is its first entry and not the card above it.
TEST(YouTubeMusicAnswer, SkipsCardShelfAndReadsUserChannels) {
  auto list = readYouTubeMusicAnswer(fixture("ytmusic_japanese.json"));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].artists, std::vector<std::string>{"歌い手ミク"});  // a user channel credit
  EXPECT_EQ(list[0].views, 12000);
  EXPECT_EQ(list[2].album, "青井空 LIVE 2023");
  EXPECT_EQ(list[2].duration, 250);
}

// An entry can carry more than one album or length run, and the last one counts. The fake writes
// "First" and 100 s, the test appends "Second" and "4:00", and the reader must report "Second" and
// 240.
TEST(YouTubeMusicAnswer, LaterAlbumAndDurationRunsWin) {
  Json entry = fakes::FakeYouTubeMusic::songEntry({"vid00000002", "Song", {"A", "B"}, 100, "First"});
  auto& runs = entry["musicResponsiveListItemRenderer"]["flexColumns"][1]["musicResponsiveListItemFlexColumnRenderer"]
                    ["text"]["runs"];
  Json later = runs[4];  // the album run, after "A", " & ", "B", " • "
  // Guards the index 4: if the fake laid out its runs differently, the copy would not be an album
  // run and the test would prove nothing.
  ASSERT_EQ(later["text"], "First");
  later["text"] = "Second";
  runs.push_back(later);
  runs.push_back(Json{{"text", "4:00"}});
  fakes::FakeYouTubeMusic fake;
  // The listing given here is a throwaway. Only the surrounding structure is wanted, and its shelf
  // contents are replaced by the edited entry.
  Json answer = fake.answerFor({{"x", "x", {}, 1}});
  answer["contents"]["tabbedSearchResultsRenderer"]["tabs"][0]["tabRenderer"]["content"]["sectionListRenderer"]
        ["contents"][0]["musicShelfRenderer"]["contents"] = Json::array({entry});
  auto list = readYouTubeMusicAnswer(answer);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].artists, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(list[0].album, "Second");
  EXPECT_EQ(list[0].duration, 240);
}

// Of 14 videos the first ten are kept. Title and rank must both equal i, so a foreign item that
// slipped in would shift the rest. The tenth is 180 + 9 = 189 s long.
TEST(YouTubeAnswer, FirstTenVideosAcrossSectionsSkippingOtherItems) {
  fakes::FakeYouTube fake;
  std::vector<YouTubeListing> videos;
  for (int i = 0; i < 14; ++i)
    videos.push_back({"video" + std::to_string(100 + i), "Title " + std::to_string(i), {"Channel"}, 180 + i});
  auto list = readYouTubeAnswer(fake.answerFor(videos));
  ASSERT_EQ(list.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(list[static_cast<size_t>(i)].rank, i);
    EXPECT_EQ(list[static_cast<size_t>(i)].title, "Title " + std::to_string(i));  // the shelf's video is not one
  }
  EXPECT_EQ(list[9].duration, 189);
  EXPECT_FALSE(list[0].album);
}

// The stream stays in the list although it has neither length nor views, so a missing value must
// not drop a hit.
TEST(YouTubeAnswer, LiveStreamAndJoinedTitleRuns) {
  auto live = readYouTubeAnswer(fixture("youtube_live_covers.json"));
  ASSERT_EQ(live.size(), 7u);  // the shelf's video, the channel and the playlist are no hits
  const auto& stream = live[3];
  EXPECT_EQ(stream.title, "Golden Hour 24/7 radio");
  EXPECT_EQ(stream.duration, std::nullopt);
  EXPECT_EQ(stream.views, std::nullopt);  // a live count comes in runs, not as a simple text
  EXPECT_EQ(live[5].title, "The Wandering - Golden Hour (Live at Red Rocks)");  // second section
  EXPECT_EQ(live[5].rank, 5);

  auto korean = readYouTubeAnswer(fixture("youtube_korean_title_query.json"));
  ASSERT_EQ(korean.size(), 2u);
  EXPECT_EQ(korean[0].title, "별 (Byeol) - 밤하늘의 별 [Official MV]");
  EXPECT_EQ(korean[0].artists, std::vector<std::string>{"1theK (원더케이)"});
  EXPECT_EQ(korean[0].views, 23456789);
  EXPECT_EQ(korean[0].provider, "youtube");
}

// Each shape goes to both readers, so each of them also meets the other service's structure. The
// long ones break the data at the innermost level: a numeric or null video id, columns given as a
// string, an empty title and a numeric title text.
TEST(Answers, UnexpectedShapesGiveEmptyLists) {
  const char* shapes[] = {
      "null", "[]", "42", "\"text\"", "{}", R"({"contents":[]})",
      R"({"contents":{"tabbedSearchResultsRenderer":{"tabs":{}}}})",
      R"({"contents":{"tabbedSearchResultsRenderer":{"tabs":[{"tabRenderer":{"content":{"sectionListRenderer":{"contents":[{"musicShelfRenderer":{"contents":[{"musicResponsiveListItemRenderer":{"playlistItemData":{"videoId":7},"flexColumns":"x"}},{"musicResponsiveListItemRenderer":{"playlistItemData":{"videoId":"abc"},"flexColumns":[{"musicResponsiveListItemFlexColumnRenderer":{"text":{"runs":[{"text":""}]}}}]}}]}}]}}}}]}}})",
      R"({"contents":{"twoColumnSearchResultsRenderer":{"primaryContents":{"sectionListRenderer":{"contents":[{"itemSectionRenderer":{"contents":[{"videoRenderer":{"videoId":"abc","title":{"runs":[{"text":5}]}}},{"videoRenderer":{"videoId":null}},{"videoRenderer":"x"},7]}},"x"]}}}}})",
  };
  for (const char* s : shapes) {
    Json j = Json::parse(s);
    EXPECT_TRUE(readYouTubeMusicAnswer(j).empty()) << s;
    EXPECT_TRUE(readYouTubeAnswer(j).empty()) << s;
  }
}

// Every node of the real answers replaced in turn by values of other types: the readers skip
// what they cannot read and never raise.
TEST(Answers, MutatedFixturesNeverRaise) {
  // The fixed seed gives the same replacements on each run, so a failure can be repeated from the
  // fixture name and pointer in its message.
  std::mt19937 rng(7);
  const Json replacements[] = {Json(), Json(3), Json("x"), Json::array(), Json::object(), Json(true)};
  for (const char* name : {"ytmusic_japanese.json", "ytmusic_cyrillic.json", "youtube_live_covers.json",
                           "youtube_korean_title_query.json"}) {
    const Json original = fixture(name);
    // Flattening lists only the leaves, each under its full JSON pointer; the loop below adds the
    // nodes above them.
    const Json flat = original.flatten();
    std::vector<std::string> pointers;
    for (auto it = flat.begin(); it != flat.end(); ++it) {
      std::string p = it.key();
      // Every ancestor of a leaf is a node to break too.
      for (size_t pos = p.size(); pos != std::string::npos && pos > 0; pos = p.rfind('/', pos - 1))
        pointers.push_back(p.substr(0, pos));
    }
    // Leaves share ancestors, so the same pointer is collected many times. unique removes only
    // neighbouring duplicates and therefore needs the sort.
    std::sort(pointers.begin(), pointers.end());
    pointers.erase(std::unique(pointers.begin(), pointers.end()), pointers.end());
    for (const auto& p : pointers) {
      // A fresh copy for each pointer, so exactly one node is broken at a time.
      Json broken = original;
      broken[Json::json_pointer(p)] = replacements[rng() % std::size(replacements)];
      EXPECT_NO_THROW(readYouTubeMusicAnswer(broken)) << name << " " << p;
      EXPECT_NO_THROW(readYouTubeAnswer(broken)) << name << " " << p;
    }
  }
}

// The whole body is compared, so an added or missing field fails the test just as a changed value
// does.
TEST(Search, YouTubeMusicRequestShape) {
  fakes::YouTubeFakes fakes;
  fakes.music.addResults("Artist - Song", {{"vid00000001", "Song", {"Artist"}, 225}});
  auto list = searchYouTubeMusic("Artist - Song", host::CancelToken::none(), noWaitHttp());
  ASSERT_EQ(list.size(), 1u);
  auto reqs = fakes.music.searches();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/youtubei/v1/search?prettyPrint=false");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("origin"), "https://music.youtube.com");
  EXPECT_EQ(reqs[0].header("referer"), "https://music.youtube.com/");
  Json want = Json::parse(R"({"context":{"client":{"clientName":"WEB_REMIX","clientVersion":"1.20251020.01.00",
      "hl":"en","gl":"US"}},"query":"Artist - Song","params":"EgWKAQIIAWoMEA4QChADEAQQCRAF"})");
  EXPECT_EQ(Json::parse(reqs[0].body), want);
}

TEST(Search, YouTubeRequestShapeKeepsPercentSigns) {
  fakes::YouTubeFakes fakes;
  fakes.video.addResults("夜の歌", {{"vid00000002", "夜の歌", {"Channel"}, 200}});
  auto list = searchYouTube("夜の歌", host::CancelToken::none(), noWaitHttp());
  ASSERT_EQ(list.size(), 1u);
  auto reqs = fakes.video.searches();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/youtubei/v1/search?prettyPrint=false");
  EXPECT_EQ(reqs[0].header("origin"), "https://www.youtube.com");
  EXPECT_EQ(reqs[0].header("referer"), "https://www.youtube.com/");
  Json body = Json::parse(reqs[0].body);
  // The value must arrive with its percent signs intact: the JSON body carries it as it is,
  // neither decoded nor escaped again.
  EXPECT_EQ(body["params"], "EgIQAQ%3D%3D");
  EXPECT_EQ(body["context"]["client"]["clientName"], "WEB");
  EXPECT_EQ(body["context"]["client"]["clientVersion"], "2.20251020.01.00");
  EXPECT_EQ(body["query"], "夜の歌");
  EXPECT_EQ(fakes.video.queries(), std::vector<std::string>{"夜の歌"});
}

// Raising is what lets findSource tell a failed search from one without hits. An answer of
// unexpected shape is valid JSON and so gives an empty list instead. A token cancelled beforehand
// raises CancelledError, although the fake has an answer set for "q".
TEST(Search, FailuresAreRaised) {
  fakes::YouTubeFakes fakes;
  fakes.music.server().alwaysFault("/youtubei/v1/search", fakes::Fault::withStatus(403));
  EXPECT_THROW(searchYouTubeMusic("q", host::CancelToken::none(), noWaitHttp()), foundation::HttpError);
  fakes.video.setRawAnswer("q", "<html>consent</html>");
  EXPECT_THROW(searchYouTube("q", host::CancelToken::none(), noWaitHttp()), std::runtime_error);
  fakes.video.setAnswer("odd", Json::parse(R"({"contents":{"twoColumnSearchResultsRenderer":7}})"));
  EXPECT_TRUE(searchYouTube("odd", host::CancelToken::none(), noWaitHttp()).empty());
  host::CancelToken cancelled;
  cancelled.cancel();
  EXPECT_THROW(searchYouTube("q", cancelled, noWaitHttp()), host::CancelledError);
}

}  // namespace
}  // namespace kelvora::matching
