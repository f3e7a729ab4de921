/*
 * Pins down the rules that narrow a list of search results to the upload standing for a track. The
 * strict path wants a credited artist, a fitting title and a close length, with a wider length
 * pass for official videos. The looser functions drop the need for a credit, or collect candidates
 * and names for a later decision. The tests build candidates through ytm and yt and recognise the
 * winner by its rank or its url. They share no state.
 */
#include <gtest/gtest.h>

#include "matching/candidates.h"
#include "matching/select.h"

namespace kelvora::matching {
namespace {

using testing::ytm;
using testing::yt;
using Names = std::vector<std::string>;

std::optional<int> pickedRank(const std::optional<Candidate>& c) {
  return c ? std::optional<int>(c->rank) : std::nullopt;
}

TEST(TrackSeconds, RoundsHalvesUp) {
  // Milliseconds in, whole seconds out: 200499 stays at 200 and 200500 moves up to 201. A missing,
  // zero or negative length gives 0, a length pickMatch refuses to match.
  EXPECT_EQ(trackSeconds(200000), 200);
  EXPECT_EQ(trackSeconds(200499), 200);
  EXPECT_EQ(trackSeconds(200500), 201);
  EXPECT_EQ(trackSeconds(std::nullopt), 0);
  EXPECT_EQ(trackSeconds(0), 0);
  EXPECT_EQ(trackSeconds(-5000), 0);
}

TEST(PickMatch, RefusesVersionsTheTrackLacks) {
  // The live upload has the better rank and the exact length, yet loses to one 5 s off, because
  // its title carries a version word that "Song" lacks.
  auto picked = pickMatch("Song", {"Artist"}, 200, {ytm(0, "Song (Live)", {"Artist"}, 200), ytm(1, "Song", {"Artist"}, 205)});
  EXPECT_EQ(pickedRank(picked), 1);
}

TEST(PickMatch, WidenedPassForLongerOfficialVideos) {
  // The widened bound is half the track's length, at most 90 s, and is inclusive: 200 s accepts
  // 290, while 100 s accepts 150 and refuses 151. The official audio at 215 needs no widening,
  // being 15 s off.
  struct Case {
    int64_t seconds;
    int64_t candidate;
    const char* title;
    bool accepted;
  } cases[] = {
      {200, 260, "Song (Official Music Video)", true},   // 60 > 15, within min(90, 100)
      {200, 310, "Song (Official Music Video)", false},  // 110 > 90
      {200, 290, "Song (Official Music Video)", true},
      {100, 150, "Song (Official Video)", true},  // bound 50
      {100, 151, "Song (Official Video)", false},
      {200, 140, "Song (Official Music Video)", false},  // shorter: never widened
      {200, 260, "Song (Music Video)", false},           // not official
      {200, 260, "Song (Unofficial Video)", false},      // official is a whole word only
      {200, 215, "Song (Official Audio)", true},
  };
  for (const auto& c : cases) {
    auto picked = pickMatch("Song", {"Artist"}, c.seconds, {ytm(0, c.title, {"Artist"}, c.candidate)});
    EXPECT_EQ(picked.has_value(), c.accepted) << c.title << " " << c.seconds << " vs " << c.candidate;
  }
}

TEST(PickMatch, FirstPassBeatsWidenedOne) {
  // A 60 s difference needs the widened pass, so rank 0 does not help it against an upload the
  // first pass takes at 10 s.
  auto picked = pickMatch("Song", {"Artist"}, 200,
                          {ytm(0, "Song (Official Video)", {"Artist"}, 260), ytm(1, "Song", {"Artist"}, 210)});
  EXPECT_EQ(pickedRank(picked), 1);
}

TEST(PickMatch, LowerRankWinsThenSmallerDifference) {
  auto picked = pickMatch("Song", {"Artist"}, 200, {ytm(0, "Song", {"Artist"}, 212), ytm(1, "Song", {"Artist"}, 200)});
  EXPECT_EQ(pickedRank(picked), 0);
  // Equal ranks (lists merged from two queries): the nearer length wins, then the earlier.
  auto a = ytm(3, "Song", {"Artist"}, 210), b = ytm(3, "Song", {"Artist"}, 203), c = ytm(3, "Song", {"Artist"}, 197);
  EXPECT_EQ(pickMatch("Song", {"Artist"}, 200, {a, b, c})->url, b.url);
  EXPECT_EQ(pickMatch("Song", {"Artist"}, 200, {a, c, b})->url, c.url);
}

TEST(PickMatch, ShortTitleVariants) {
  // Remaster is no version word: the short title finds the plain upload.
  EXPECT_EQ(pickedRank(pickMatch("Song - 2011 Remaster", {"Artist"}, 200, {ytm(0, "Song", {"Artist"}, 201)})), 0);
  // The track's own markers are allowed, and the plain title passes through the short title.
  EXPECT_EQ(pickedRank(pickMatch("Song (Acoustic)", {"Artist"}, 200, {ytm(0, "Song (Acoustic Version)", {"Artist"}, 202)})), 0);
  // A marker missing from the upload is tolerated; one that the track lacks is not.
  EXPECT_EQ(pickedRank(pickMatch("Song (Acoustic)", {"Artist"}, 200, {ytm(0, "Song", {"Artist"}, 202)})), 0);
  // The full title is tried first over the whole list.
  EXPECT_EQ(pickedRank(pickMatch("Song (Acoustic)", {"Artist"}, 200,
                                 {ytm(0, "Song", {"Artist"}, 200), ytm(1, "Song (Acoustic)", {"Artist"}, 205)})),
            1);
}

TEST(PickMatch, BandNamedAfterAVersionWord) {
  // The artist's own name is taken out before version words are looked for, otherwise "Live" here
  // would read as a live version. The remix below still carries a word the name does not explain.
  EXPECT_EQ(pickedRank(pickMatch("Song", {"Live"}, 200, {ytm(0, "Live - Song", {"Live"}, 200)})), 0);
  EXPECT_FALSE(pickMatch("Song", {"Live"}, 200, {ytm(0, "Live - Song (Remix)", {"Live"}, 200)}));
}

TEST(PickMatch, NeedsCreditLengthAndTitle) {
  EXPECT_FALSE(pickMatch("Song", {"Artist"}, 200, {ytm(0, "Song", {"Someone"}, 200)}));
  EXPECT_FALSE(pickMatch("Song", {"Artist"}, 0, {ytm(0, "Song", {"Artist"}, 200)}));
  EXPECT_FALSE(pickMatch("Song", {"Artist"}, 200, {ytm(0, "Song", {"Artist"}, std::nullopt)}));
  EXPECT_FALSE(pickMatch("Song", {"Artist"}, 200, {ytm(0, "Song", {"Artist"}, 0)}));
  EXPECT_FALSE(pickMatch("Song", {"Artist"}, 200, {ytm(0, "Other", {"Artist"}, 200)}));
  // The first pass allows 15 s either way, ends included: 16 s fails, 215 and 185 pass.
  EXPECT_FALSE(pickMatch("Song", {"Artist"}, 200, {ytm(0, "Song", {"Artist"}, 216)}));
  EXPECT_TRUE(pickMatch("Song", {"Artist"}, 200, {ytm(0, "Song", {"Artist"}, 215)}));
  EXPECT_TRUE(pickMatch("Song", {"Artist"}, 200, {ytm(0, "Artist - Song", {}, 185)}));  // credit in the title
  EXPECT_FALSE(pickMatch("Song", {}, 200, {ytm(0, "Song", {"Artist"}, 200)}));
}

TEST(ClosestByDuration, LiveToleranceAndTieBreaks) {
  auto live201 = yt(0, "Artist - Song (Live at Venue)", "Venue", 201);
  // The last argument admits live uploads, but still within a length limit: 1 s off passes and 30
  // s off does not. It excuses no remix, which fails even at the exact length.
  EXPECT_FALSE(closestByDuration("Song", 200, {live201}, {"Artist"}, false));
  EXPECT_TRUE(closestByDuration("Song", 200, {live201}, {"Artist"}, true));
  EXPECT_FALSE(closestByDuration("Song", 200, {yt(0, "Artist - Song (Live at Venue)", "Venue", 230)}, {"Artist"}, true));
  EXPECT_FALSE(closestByDuration("Song", 200, {yt(0, "Song (Live) [Remix]", "X", 200)}, {"Artist"}, true));

  // A studio upload beats a nearer live one; then the smaller difference; then more views; then the earlier.
  auto studio = yt(1, "Song", "X", 210);
  EXPECT_EQ(closestByDuration("Song", 200, {live201, studio}, {}, true)->url, studio.url);
  // b and c tie at 4 s and views decide, 99 against 5; a has more views than c but is 5 s off.
  // Below, d and e tie on both, so list order decides.
  auto a = yt(0, "Song", "A", 205, 10), b = yt(1, "Song (lyrics)", "B", 196, 99), c = yt(2, "Song", "C", 204, 5);
  EXPECT_EQ(closestByDuration("Song", 200, {a, b, c}, {}, false)->url, b.url);  // more views
  auto d = yt(3, "Song", "D", 204, 50), e = yt(4, "Song", "E", 196, 50);
  EXPECT_EQ(closestByDuration("Song", 200, {a, c, d, e}, {}, false)->url, d.url);
  EXPECT_EQ(closestByDuration("Song", 200, {a, c, e, d}, {}, false)->url, e.url);
  // The short title is not tried here.
  EXPECT_FALSE(closestByDuration("Song - 2011 Remaster", 200, {yt(0, "Song", "X", 200)}, {}, false));
  EXPECT_FALSE(closestByDuration("  ", 200, {yt(0, "Song", "X", 200)}, {}, false));
}

TEST(PlausibleByTitle, FirstVariantWithHitsKeepsListOrder) {
  std::vector<Candidate> list = {ytm(0, "Song (Cover)", {"X"}, 200), ytm(1, "Song", {"Y"}, 210), ytm(2, "Song", {"Z"}, 230),
                                 ytm(3, "Song", {"W"}, 195)};
  // The cover and the upload 30 s off drop out. Ranks 1 and 3 stay in list order although 3 is
  // nearer, and neither has to credit the artist.
  auto got = plausibleByTitle("Song", 200, list, {"Artist"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rank, 1);
  EXPECT_EQ(got[1].rank, 3);
  EXPECT_EQ(plausibleByTitle("Song (Demo)", 200, list, {}).size(), 2u);  // through the short title
  EXPECT_TRUE(plausibleByTitle("Song", 0, list, {}).empty());
}

TEST(UniqueArtistInTitle, ExactLengthAndOneArtistMention) {
  auto one = yt(0, "Artist - Track 03", "Uploads", 201);
  auto two = yt(1, "ARTIST live session", "Uploads", 199);  // a version word: not exact
  auto three = yt(2, "Artist - Demo", "Uploads", 199);
  auto far = yt(3, "Artist - Other", "Uploads", 203);
  auto noName = yt(4, "Track 03", "Artist", 200);  // the channel does not count
  EXPECT_EQ(uniqueArtistInTitle({"Artist"}, "Song", 200, {one, two, far, noName})->url, one.url);
  // Two uploads fit equally well, one 201 and the other 199 s long, so none is chosen.
  EXPECT_FALSE(uniqueArtistInTitle({"Artist"}, "Song", 200, {one, three}));
  EXPECT_FALSE(uniqueArtistInTitle({"A"}, "Song", 200, {one}));  // no pattern
  EXPECT_EQ(exactDurationCandidates({"Artist"}, "Song", 200, {one, two, three, far, noName}).size(), 3u);
  EXPECT_TRUE(exactDurationCandidates({}, "Song", 200, {one}).empty());
}

TEST(IdentityNames, OtherNamesFromArtistsAndNonLatinRuns) {
  std::vector<Candidate> list = {
      ytm(0, "夜明けの歌", {"青井空", "Aoi Sora"}, 200),
      ytm(1, "青井空 – 夜明けの歌 (Лайв)", {"青井空", "2PM", "x"}, 200),
      ytm(2, "Ночь", {"Группа А", "Б", "Hana", "Ryu", "Kaito", "Mei"}, 200),
  };
  // Aoi Sora is already known and the song title is no name, so both are left out, as is the
  // repeat of the first name. The result ends at five names, before Kaito and Mei.
  EXPECT_EQ(identityNames(list, "夜明けの歌", {"Aoi Sora"}),
            (Names{"青井空", "Лайв", "Группа А", "Hana", "Ryu"}));
}

TEST(ConfirmedNames, ChecksInOrderFailuresCountAsFalse) {
  std::set<std::string> ids{"id1"};
  IdentityCheck check = [](const std::string& name, const std::set<std::string>& got) {
    // A check that throws counts as a refusal and the later names are still tried: 青井空 comes after
    // boom and is confirmed.
    if (name == "boom") throw std::runtime_error("search failed");
    return got.count("id1") && (name == "青井空" || name == "Ryu");
  };
  EXPECT_EQ(confirmedNames({"Ryu", "boom", "Hana", "青井空"}, ids, check), (Names{"Ryu", "青井空"}));
  EXPECT_TRUE(confirmedNames({"Ryu"}, {}, check).empty());
  EXPECT_TRUE(confirmedNames({}, ids, check).empty());
  // Calling an empty std::function would throw, so a missing check has to be noticed first and
  // confirms nothing.
  EXPECT_TRUE(confirmedNames({"Ryu"}, ids, nullptr).empty());
}

}  // namespace
}  // namespace kelvora::matching
