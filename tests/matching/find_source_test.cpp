/*
 * Drives findSource through its stages and checks which hit wins, how the result is labelled and
 * which queries were sent. The first tests use a Scripted double, filled per test with answers,
 * failures and confirmed names; its query logs show how early the matching stopped. A JSON test
 * then pins the text form of a MatchResult. The FindSourceOverHttp tests repeat the main paths
 * through realServices and the HTTP fakes, so that answer reading and retries take part too.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <variant>

#include "fakes/youtube_search.h"
#include "matching/candidates.h"
#include "matching/match.h"
#include "matching/search.h"

namespace kelvora::matching {
namespace {

using catalogue::ArtistCredit;
using testing::track;
using testing::yt;
using testing::ytm;

const std::string kAoiId = "3AbCdEfGhIjKlMnOpQrStU";

// Search services answering per query from lists or failures, recording what was asked.
class Scripted {
 public:
  using Answer = std::variant<std::vector<Candidate>, std::exception_ptr>;
  // Keyed by the exact query text, so each entry also pins how the query is built. A query with no
  // entry gets an empty list, not a failure.
  std::map<std::string, Answer> music, video;
  std::set<std::string> confirms;  ///< names the identity check confirms for kAoiId
  std::vector<std::string> musicQueries, videoQueries, identityQueries;
  std::function<void()> duringSearch;  ///< runs inside every search (e.g. to cancel)

  // The lambdas capture this rather than copies of the tables. A test can therefore change music,
  // video or confirms between runs, and the Scripted object must outlive the returned services.
  MatchServices services() {
    MatchServices s;
    s.searchYouTubeMusic = [this](const std::string& q, const host::CancelToken&) {
      return answer(music, musicQueries, q);
    };
    s.searchYouTube = [this](const std::string& q, const host::CancelToken&) { return answer(video, videoQueries, q); };
    s.confirmArtistIdentity = [this](const std::string& name, const std::set<std::string>& ids) {
      // Stage 5 checks several names at the same time, so writing the log needs the lock.
      std::lock_guard lock(mutex_);
      identityQueries.push_back(name);
      return ids.count(kAoiId) > 0 && confirms.count(name) > 0;
    };
    return s;
  }

 private:
  std::vector<Candidate> answer(std::map<std::string, Answer>& table, std::vector<std::string>& log,
                                const std::string& q) {
    // Logged before the hook and the lookup, so a search that then fails or is cancelled still
    // counts as asked.
    log.push_back(q);
    // Comes before the lookup, so a cancel made here is already in force when a scripted failure
    // is thrown.
    if (duringSearch) duringSearch();
    auto it = table.find(q);
    if (it == table.end()) return {};
    // An exception_ptr can be rethrown repeatedly, which lets one timeout object serve both
    // tables.
    if (auto* e = std::get_if<std::exception_ptr>(&it->second)) std::rethrow_exception(*e);
    return std::get<std::vector<Candidate>>(it->second);
  }
  std::mutex mutex_;
};

// Logs build up over repeated runs on the same object, so a test that compares a log after a later
// run clears it first.
MatchResult find(Scripted& s, const catalogue::Track& t, const host::CancelToken& token = host::CancelToken::none()) {
  return findSource(t, token, s.services());
}

// The artist has no id, so the identity stages cannot apply and only text and length decide.
const catalogue::Track kSong = track("Song", {{std::nullopt, "Artist"}}, 200000);

// Rank 0 has the exact length but is a live version. Rank 1 wins although it is 5 s off, so
// neither search order nor length alone decides.
TEST(FindSource, Stage1aYouTubeMusic) {
  Scripted s;
  s.music["Artist - Song"] = std::vector<Candidate>{ytm(0, "Song (Live)", {"Artist"}, 200), ytm(1, "Song", {"Artist"}, 205)};
  MatchResult r = find(s, kSong);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "ytmusic");
  EXPECT_EQ(r.candidate->rank, 1);
  EXPECT_EQ(r.url, r.candidate->url);
  EXPECT_TRUE(s.videoQueries.empty());  // a clear hit costs one search
}

TEST(FindSource, Stage1bConfirmsAnotherScript) {
  Scripted s;
  auto t = track("夜明けの歌", {{kAoiId, "Aoi Sora"}}, 243000);
  // The cover at rank 0 is only 1 s off, yet its credit is not worth an identity check: the log
  // below holds just the credit of rank 1.
  s.music["Aoi Sora - 夜明けの歌"] = std::vector<Candidate>{ytm(0, "夜明けの歌 (カバー)", {"歌い手ミク"}, 244),
                                                         ytm(1, "夜明けの歌", {"青井空"}, 243)};
  MatchResult r = find(s, t);
  EXPECT_FALSE(r.ok);  // not confirmed: nothing credits the artist
  EXPECT_EQ(s.identityQueries, std::vector<std::string>{"青井空"});

  s.confirms = {"青井空"};
  r = find(s, t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "ytmusic+identity");
  EXPECT_EQ(r.candidate->rank, 1);

  // Without Spotify artist ids no identity is checked.
  s.identityQueries.clear();
  r = find(s, track("夜明けの歌", {{std::nullopt, "Aoi Sora"}}, 243000));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(s.identityQueries.empty());
}

// YouTube Music and the first YouTube query find nothing, so the title alone is asked as a second
// query.
TEST(FindSource, Stage2YouTubeAndTheSecondQuery) {
  Scripted s;
  auto t = track("夜の歌", {{std::nullopt, "Aoi Sora"}}, 200000);
  s.video["夜の歌"] = std::vector<Candidate>{yt(0, "Aoi Sora「夜の歌」Official Audio", "Aoi Sora", 201)};
  MatchResult r = find(s, t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "youtube");
  EXPECT_EQ(s.musicQueries, std::vector<std::string>{"Aoi Sora - 夜の歌"});
  EXPECT_EQ(s.videoQueries, (std::vector<std::string>{"Aoi Sora - 夜の歌", "夜の歌"}));
}

// With no artist the query keeps its separator, hence the key " - Song". Rank 2 has the exact
// length and the most views but is a remix. Of the other two, rank 1 is 4 s off and beats rank 0
// at 10 s, despite having fewer views.
TEST(FindSource, Stage2ClosestByDurationWithoutArtists) {
  Scripted s;
  auto t = track("Song", {}, 200000);
  s.video[" - Song"] = std::vector<Candidate>{yt(0, "Song", "A", 210, 5), yt(1, "Song (lyrics)", "B", 204, 1),
                                              yt(2, "Song (Remix)", "C", 200, 9)};
  MatchResult r = find(s, t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "youtube");
  EXPECT_EQ(r.candidate->rank, 1);
}

// A live version still has to fit the length: 201 s is 1 s off and accepted, 230 s is 30 s off and
// refused.
TEST(FindSource, Stage3LiveVersions) {
  Scripted s;
  s.video["Artist - Song"] = std::vector<Candidate>{yt(0, "Artist - Song (Live at Venue)", "Venue", 201)};
  MatchResult r = find(s, kSong);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "live");

  s.video["Artist - Song"] = std::vector<Candidate>{yt(0, "Artist - Song (Live at Venue)", "Venue", 230)};
  r = find(s, kSong);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failureClass, "no_match");
}

// Stage 3 looks at the hits of all YouTube queries, so it runs only once every query is done:
// a live version in the first answer does not stop the second query's studio recording.
TEST(FindSource, Stage3RunsAfterAllYouTubeQueries) {
  Scripted s;
  auto t = track("夜の歌", {{std::nullopt, "Aoi Sora"}}, 200000);
  s.video["Aoi Sora - 夜の歌"] = std::vector<Candidate>{yt(0, "Aoi Sora - 夜の歌 (Live at Budokan)", "Budokan", 201)};
  s.video["夜の歌"] = std::vector<Candidate>{yt(0, "Aoi Sora「夜の歌」Official Audio", "Aoi Sora", 201)};
  MatchResult r = find(s, t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "youtube");
  EXPECT_EQ(r.candidate->title, "Aoi Sora「夜の歌」Official Audio");
  EXPECT_EQ(s.videoQueries, (std::vector<std::string>{"Aoi Sora - 夜の歌", "夜の歌"}));

  // With nothing better in the second answer, the live version of the first is taken.
  s.video["夜の歌"] = std::vector<Candidate>{};
  // Cleared so that the count below covers the second run only.
  s.videoQueries.clear();
  r = find(s, t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "live");
  EXPECT_EQ(s.videoQueries.size(), 2u);
}

// The titles name the artist but not the song, so length has to decide. At first only one hit is
// close: 201 s is 1 s off and 240 s is 40 s off. In the second list 201 s and 199 s are equally
// close, and no result is preferred to a guess.
TEST(FindSource, Stage4OneArtistMentionAtTheExactLength) {
  Scripted s;
  s.video["Artist - Song"] = std::vector<Candidate>{yt(0, "Artist - Track 03", "Uploads", 201),
                                                    yt(1, "Artist - Track 04", "Uploads", 240)};
  MatchResult r = find(s, kSong);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "artist+duration");
  EXPECT_EQ(r.candidate->rank, 0);

  s.video["Artist - Song"] = std::vector<Candidate>{yt(0, "Artist - Track 03", "Uploads", 201),
                                                    yt(1, "Artist - Demo", "Uploads", 199)};
  r = find(s, kSong);
  EXPECT_FALSE(r.ok);  // ambiguous
}

// The names to check are the channel and both sides of the dash in the title. "Other" is missing
// from the expected list because its hit, at 260 s, is 60 s off and is not worth a check.
TEST(FindSource, Stage5IdentityAtTheExactLength) {
  Scripted s;
  auto t = track("Dawn", {{kAoiId, "Aoi Sora"}}, 200000);
  s.video["Aoi Sora - Dawn"] = std::vector<Candidate>{yt(0, "青井空 - 新曲", "青井空 Official", 200),
                                                      yt(1, "Other - 新曲", "Other", 260)};
  s.confirms = {"青井空"};
  MatchResult r = find(s, t);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "artist identity+duration");
  EXPECT_EQ(r.candidate->rank, 0);
  // The checks run at the same time, so they arrive in any order.
  std::sort(s.identityQueries.begin(), s.identityQueries.end());
  std::vector<std::string> expected{"青井空 Official", "青井空", "新曲"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(s.identityQueries, expected);
}

// With no answer from either service there is nothing to judge, so the result is search_failed
// rather than no_match. The exception's own text follows a fixed prefix in the message.
TEST(FindSource, AllSearchesFail) {
  Scripted s;
  auto timeout = std::make_exception_ptr(foundation::NetworkError("The request timed out.", true));
  s.music["Artist - Song"] = timeout;
  s.video["Artist - Song"] = timeout;
  MatchResult r = find(s, kSong);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.failureClass, "search_failed");
  EXPECT_EQ(r.message, "Could not search YouTube: The request timed out.");
  EXPECT_TRUE(r.candidates.empty());
  EXPECT_EQ(s.videoQueries.size(), 1u);  // the YouTube Music failure did not end the matching
}

// One answer is enough to judge by. An empty YouTube list still counts as an answer, so the second
// run ends in no_match even though YouTube Music fails again.
TEST(FindSource, OneFailedSearchIsNotTheResult) {
  Scripted s;
  s.music["Artist - Song"] = std::make_exception_ptr(foundation::HttpError("HTTP 503 for music.youtube.com", 503));
  s.video["Artist - Song"] = std::vector<Candidate>{yt(0, "Artist - Song", "Artist", 203)};
  MatchResult r = find(s, kSong);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "youtube");

  s.video["Artist - Song"] = std::vector<Candidate>{};
  r = find(s, kSong);
  EXPECT_EQ(r.failureClass, "no_match");
  EXPECT_EQ(r.message, "No matching recording was found.");
}

// The token is cancelled inside the YouTube Music search, which then fails with HTTP 500. The
// cancellation has to win: if the error were noted as just another failed search, the YouTube
// query would still go out.
TEST(FindSource, CancelDuringASearchIsRaised) {
  Scripted s;
  host::CancelToken token;
  s.duringSearch = [&] { token.cancel(); };
  s.music["Artist - Song"] = std::make_exception_ptr(foundation::HttpError("HTTP 500 for music.youtube.com", 500));
  EXPECT_THROW(find(s, kSong, token), host::CancelledError);
  EXPECT_TRUE(s.videoQueries.empty());

  host::CancelToken early;
  early.cancel();
  s.duringSearch = nullptr;
  // Here the search itself raises the cancellation, which must pass through instead of being
  // collected as a search failure.
  s.music["Artist - Song"] = std::make_exception_ptr(host::CancelledError());
  EXPECT_THROW(find(s, kSong, early), host::CancelledError);
}

// The pool holds 23 hits: 12 from YouTube Music, of which numbers 0, 3, 6 and 9 have no length,
// and 11 from YouTube. The cut to 15 drops those four and the four clips farthest from 200 s,
// which are 285 s to 300 s long.
TEST(FindSource, FailureListSortedByLengthAndCut) {
  Scripted s;
  std::vector<Candidate> music, video;
  for (int i = 0; i < 12; ++i)
    music.push_back(ytm(i, "Other " + std::to_string(i), {"X"}, i % 3 == 0 ? std::nullopt : std::optional<int64_t>(150 + i)));
  for (int i = 0; i < 10; ++i) video.push_back(yt(i, "Clip " + std::to_string(i), "Y", 300 - i * 5));
  video.push_back(music[1]);  // listed by both services
  s.music["Artist - Song"] = music;
  s.video["Artist - Song"] = video;
  MatchResult r = find(s, kSong);
  ASSERT_EQ(r.failureClass, "no_match");
  ASSERT_EQ(r.candidates.size(), 15u);
  // Seconds away from the track's 200 s. A missing length counts as a billion, which puts it
  // behind the real lengths used here.
  auto key = [](const Candidate& c) { return c.duration ? std::abs(*c.duration - 200) : 1000000000; };
  // The eight YouTube Music hits with a length are 39 to 49 s off and take places 0 to 7. The copy
  // of the 151 s hit takes place 8, and the nearest clip, 55 s off, comes next.
  for (size_t i = 1; i < r.candidates.size(); ++i) EXPECT_LE(key(r.candidates[i - 1]), key(r.candidates[i])) << i;
  EXPECT_EQ(r.candidates[0].title, "Other 11");  // 161 s
  EXPECT_EQ(r.candidates[9].title, "Clip 9");  // 255 s, after the YouTube Music hits with a length and the copy
  // Equal keys keep pool order: YouTube Music's copy of the shared hit comes first.
  auto first = std::find(r.candidates.begin(), r.candidates.end(), music[1]);
  ASSERT_NE(first, r.candidates.end());
  EXPECT_EQ(*(first + 1), music[1]);

  // Only the hits without length are left after the cut: they come last.
  std::vector<Candidate> few = {ytm(0, "A", {"X"}, std::nullopt), ytm(1, "B", {"X"}, 400)};
  s.music["Artist - Song"] = few;
  s.video["Artist - Song"] = std::vector<Candidate>{};
  r = find(s, kSong);
  ASSERT_EQ(r.candidates.size(), 2u);
  EXPECT_EQ(r.candidates[0].title, "B");
}

// Title and artist fit exactly, but there is no track length to compare the 200 s with. The hit is
// still reported in the failure list.
TEST(FindSource, TrackWithoutLengthNeverMatches) {
  Scripted s;
  s.music["Artist - Song"] = std::vector<Candidate>{ytm(0, "Song", {"Artist"}, 200)};
  MatchResult r = find(s, track("Song", {{std::nullopt, "Artist"}}, std::nullopt));
  EXPECT_EQ(r.failureClass, "no_match");
  EXPECT_EQ(r.candidates.size(), 1u);
}

// Title and view count are the same for all ten hits, and 195 + i reaches the track's 200 s at i =
// 5. The repeated runs compare whole results, not just the chosen hit.
TEST(FindSource, SameInputsSameAnswer) {
  Scripted s;
  std::vector<Candidate> list;
  for (int i = 0; i < 10; ++i) list.push_back(yt(i, "Song", "Ch" + std::to_string(i), 195 + i, 1000));
  s.video["Artist - Song"] = list;
  MatchResult first = find(s, kSong);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(first.candidate->rank, 5);  // 200 s exactly
  for (int i = 0; i < 5; ++i) EXPECT_EQ(find(s, kSong), first);
}

// The JSON is compared as text, so the order of the fields matters, and so does leaving out unset
// ones: the first shape has no views, the second no duration and no album.
TEST(MatchResultJson, BothShapesRoundTrip) {
  MatchResult ok;
  ok.ok = true;
  ok.candidate = ytm(2, "Song", {"Artist"}, 201);
  ok.candidate->album = "Album";
  ok.url = ok.candidate->url;
  ok.matchedBy = "ytmusic";
  Json j = ok;
  EXPECT_EQ(j.dump(), R"({"ok":true,"url":")" + ok.url + R"(","matchedBy":"ytmusic","candidate":{"url":")" + ok.url +
                          R"(","title":"Song","duration":201,"artists":["Artist"],"album":"Album","provider":"ytmusic","rank":2}})");
  EXPECT_EQ(j.get<MatchResult>(), ok);

  MatchResult bad;
  bad.failureClass = "no_match";
  bad.message = "No matching recording was found.";
  bad.candidates = {yt(0, "X", "Y", std::nullopt, 12)};
  j = bad;
  EXPECT_EQ(j.dump(), R"({"ok":false,"failureClass":"no_match","message":"No matching recording was found.","candidates":[{"url":")" +
                          bad.candidates[0].url + R"(","title":"X","artists":["Y"],"views":12,"provider":"youtube","rank":0}]})");
  EXPECT_EQ(j.get<MatchResult>(), bad);
  // Values of the wrong type must not raise. The number 7 and the entry with a numeric title both
  // stay in the list as candidates.
  EXPECT_EQ(Json::parse(R"({"ok":"yes","candidates":[7,{"title":3}]})").get<MatchResult>().candidates.size(), 2u);
}

// ---- through the search fakes, over HTTP ----

class FindSourceOverHttp : public ::testing::Test {
 protected:
  static std::string fixture(const std::string& name) {
    return std::string(KELVORA_SOURCE_DIR) + "/tests/fixtures/youtube/" + name;
  }
  // The tests that give no check use tracks without artist ids, for which no identity is asked.
  MatchServices services(IdentityCheck check = nullptr) { return realServices(std::move(check), http_); }

  fakes::YouTubeFakes fakes_;
  // The wait callback returns at once, so retries cost no real time.
  foundation::Http http_{[](std::chrono::milliseconds, const host::CancelToken&) {}};
};

// The same path as Stage1bConfirmsAnotherScript, but with hits read from a fixture answer. The
// match ends the search before YouTube is asked.
TEST_F(FindSourceOverHttp, JapaneseListingConfirmedIdentity) {
  fakes_.music.setAnswerFromFile("Aoi Sora - 夜明けの歌", fixture("ytmusic_japanese.json"));
  std::vector<std::string> asked;
  // Identity checks can run at the same time, so the callback guards its log.
  std::mutex m;
  auto check = [&](const std::string& name, const std::set<std::string>& ids) {
    std::lock_guard lock(m);
    asked.push_back(name);
    return name == "青井空" && ids.count(kAoiId);
  };
  MatchResult r = findSource(track("夜明けの歌", {{kAoiId, "Aoi Sora"}}, 243000), host::CancelToken::none(), services(check));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "ytmusic+identity");
  EXPECT_EQ(r.url, "https://www.youtube.com/watch?v=jpStudio001");
  EXPECT_EQ(asked, std::vector<std::string>{"青井空"});
  EXPECT_TRUE(fakes_.video.queries().empty());
}

// A greyed-out song cannot be played, so it is never picked, however well it matches.
TEST_F(FindSourceOverHttp, GreyedOutSongsAreNeverPicked) {
  fakes::YouTubeListing grey{"greyedOut01", "Song", {"Artist"}, 200};
  grey.greyedOut = true;
  // The greyed-out entry is the closer one, 200 s against 201 s, so the playable song is not
  // chosen for its length.
  fakes_.music.addResults("Artist - Song", {grey, {"playable001", "Song", {"Artist"}, 201}});
  MatchResult r = findSource(kSong, host::CancelToken::none(), services());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "ytmusic");
  EXPECT_EQ(r.url, "https://www.youtube.com/watch?v=playable001");

  // When the only match is greyed out, YouTube is asked.
  fakes_.music.addResults("Other - Tune", {{"greyedOut02", "Tune", {"Other"}, 200, std::nullopt, std::nullopt, false, true}});
  fakes_.video.addResults("Other - Tune", {{"tuneVideo01", "Other - Tune (Official Audio)", {"Other"}, 200}});
  r = findSource(track("Tune", {{std::nullopt, "Other"}}, 200000), host::CancelToken::none(), services());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "youtube");
  EXPECT_EQ(r.url, "https://www.youtube.com/watch?v=tuneVideo01");
}

// The fixture credits the artist in capitals, so comparing names has to ignore case outside ASCII
// too.
TEST_F(FindSourceOverHttp, CyrillicCreditInCapitals) {
  fakes_.music.setAnswerFromFile("Белый Ветер - Ночной город", fixture("ytmusic_cyrillic.json"));
  MatchResult r = findSource(track("Ночной город", {{std::nullopt, "Белый Ветер"}}, 198500), host::CancelToken::none(), services());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "ytmusic");
  EXPECT_EQ(r.url, "https://www.youtube.com/watch?v=ruStudio001");
}

// The first YouTube answer gives no match, so the title is asked on its own. The query logs pin
// both the order and the single YouTube Music attempt.
TEST_F(FindSourceOverHttp, KoreanTitleQueryFindsTheOfficialVideo) {
  fakes_.video.setAnswerFromFile("Byeol - 밤하늘의 별", fixture("youtube_korean_artist_query.json"));
  fakes_.video.setAnswerFromFile("밤하늘의 별", fixture("youtube_korean_title_query.json"));
  MatchResult r = findSource(track("밤하늘의 별", {{std::nullopt, "Byeol"}}, 215000), host::CancelToken::none(), services());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "youtube");
  EXPECT_EQ(r.url, "https://www.youtube.com/watch?v=krOfficial1");
  EXPECT_EQ(fakes_.music.queries(), std::vector<std::string>{"Byeol - 밤하늘의 별"});
  EXPECT_EQ(fakes_.video.queries(), (std::vector<std::string>{"Byeol - 밤하늘의 별", "밤하늘의 별"}));
}

// A live version is accepted here only because no earlier stage finds a match among these hits.
TEST_F(FindSourceOverHttp, OnlyLiveVersionsCoversAndKaraoke) {
  fakes_.video.setAnswerFromFile("The Wandering - Golden Hour", fixture("youtube_live_covers.json"));
  MatchResult r = findSource(track("Golden Hour", {{std::nullopt, "The Wandering"}}, 200000), host::CancelToken::none(), services());
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.matchedBy, "live");
  EXPECT_EQ(r.url, "https://www.youtube.com/watch?v=enLive00001");
}

// Both searches fail in different ways, HTTP 429 and broken JSON, and the message carries the
// error of YouTube, which is asked last.
TEST_F(FindSourceOverHttp, ServiceErrorsAndOddAnswers) {
  fakes_.music.server().alwaysFault("/youtubei/v1/search", fakes::Fault::withStatus(429));
  fakes_.video.setRawAnswer("Artist - Song", "{\"contents\": [1, 2");
  MatchResult r = findSource(kSong, host::CancelToken::none(), services());
  EXPECT_EQ(r.failureClass, "search_failed");
  EXPECT_EQ(r.message, "Could not search YouTube: The search service answered with something that is not JSON.");
  EXPECT_EQ(fakes_.music.server().count("/youtubei/v1/search"), 3u);  // the request layer's retries

  // The 429 fault stays in force for YouTube Music. Valid JSON of an odd shape counts as an empty
  // answer, so the class changes to no_match.
  fakes_.video.setAnswer("Artist - Song", Json::parse(R"({"contents":{"twoColumnSearchResultsRenderer":[]}})"));
  r = findSource(kSong, host::CancelToken::none(), services());
  EXPECT_EQ(r.failureClass, "no_match");
  EXPECT_TRUE(r.candidates.empty());
}

}  // namespace
}  // namespace kelvora::matching
