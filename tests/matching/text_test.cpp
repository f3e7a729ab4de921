/*
 * Fixes the text rules that matching rests on: lower-casing, comparison without white space,
 * whole-word search, version words, artist name patterns, and the shortened titles and queries
 * built from a song. Searches run on lowered UTF-32 text, and results are turned back into UTF-8
 * so that a failure prints readably. Word ends are judged by ASCII letters and digits alone, which
 * lets names and words be found in scripts that write without spaces.
 */
#include <gtest/gtest.h>

#include "matching/text.h"

namespace kelvora::matching::text {
namespace {

std::string u8(const U32& s) { return toUtf8(s); }

TEST(Text, FullLowerCasingAndCompactForm) {
  EXPECT_EQ(u8(compact("Don't  Stop\tMe")), "don'tstopme");
  // White space goes but punctuation stays, so titles that differ by an apostrophe do not compare
  // equal.
  EXPECT_NE(compact("Don't"), compact("Dont"));
  EXPECT_EQ(u8(lower("ÉTÉ ΣΟΦΟΣ НОЧЬ")), "été σοφος ночь");  // final sigma, Cyrillic
  // One letter becomes "i" and a combining dot, so positions in lowered text cannot be used on the
  // original.
  EXPECT_EQ(u8(lower("İ")), "i\xCC\x87");                     // full mapping: two code points
  // Full-width letters are lowered but stay full-width; they do not turn into ASCII ones.
  EXPECT_EQ(u8(compact("Ｓｏｎｇ\u3000Ａ")), "ｓｏｎｇａ");       // ideographic space is white space
}

TEST(Text, WholeWordsAreBlockedOnlyByAsciiLettersAndDigits) {
  struct Case {
    const char* text;
    const char* word;
    bool want;
  } cases[] = {
      {"official video", "official", true}, {"unofficial", "official", false}, {"official2", "official", false},
      {"éofficial", "official", true},      {"официальноofficial", "official", true},
      {"(official)", "official", true},     {"offic", "official", false},
  };
  for (const auto& c : cases) EXPECT_EQ(containsWholeWord(lower(c.text), toU32(c.word)), c.want) << c.text;
}

TEST(Text, VersionMarkers) {
  using S = std::set<std::string>;
  EXPECT_EQ(versionMarkersOf("Song (Live) [Acoustic Remix]"), (S{"live", "acoustic", "remix"}));
  // A phrase matches across runs of white space, here two blanks and a line break.
  EXPECT_EQ(versionMarkersOf("Song (Made  Popular\nBy X)"), (S{"made popular by"}));
  EXPECT_EQ(versionMarkersOf("In The Style Of X - Karaoke"), (S{"in the style of", "karaoke"}));
  // Oliver and Delivery contain "live" and Covered contains "cover"; the letters around them block
  // the match.
  EXPECT_EQ(versionMarkersOf("Oliver Covered Delivery remixes"), S{});  // no whole words
  EXPECT_EQ(versionMarkersOf("LIVE_SESSION"), S{"live"});                 // underscore does not block
  EXPECT_EQ(versionMarkersOf("夜の歌 歌ってみた カバー"), (S{"歌ってみた", "カバー"}));
  // Chinese and Japanese markers need no word ends: 现场 is found inside 现场版.
  EXPECT_EQ(versionMarkersOf("月亮代表我的心 (现场版) 钢琴"), (S{"现场", "钢琴"}));
  EXPECT_EQ(versionMarkersOf("Song (Slowed + Reverb) tribute"), (S{"slowed", "reverb", "tribute"}));
  EXPECT_EQ(versionMarkersOf("Song - 2011 Remaster"), S{});
  EXPECT_TRUE(isLiveWord(U"ライブ"));
  EXPECT_TRUE(isLiveWord(U"concert"));
  EXPECT_FALSE(isLiveWord(U"acoustic"));
}

TEST(Text, NamePatterns) {
  // Tokens of a name may be joined by punctuation, a blank or nothing, so AC/DC fits three
  // spellings. Accents are not folded, and an ASCII letter or digit beside the name blocks it:
  // "asia" fails for Sia, "ésia" passes.
  struct Case {
    const char* name;
    const char* text;
    bool want;
  } cases[] = {
      {"AC/DC", "ac/dc - thunder", true}, {"AC/DC", "acdc thunder", true},  {"AC/DC", "ac dc", true},
      {"AC/DC", "xac dc", false},         {"P!nk", "p!nk - try", true},       {"P!nk", "p nk", true},
      {"Beyoncé", "beyonce - halo", false}, {"Beyoncé", "beyoncé - halo", true}, {"Live", "live - lightning crashes", true},
      {"Sia", "asia", false},              {"Sia", "sia2", false},             {"Sia", "ésia", true},
      {"Белый Ветер", "белый ветер — ночь", true}, {"青井空", "夜明けの歌 青井空", true},
      {"The Wandering", "the  wandering", true},
  };
  for (const auto& c : cases) {
    auto p = NamePattern::of(c.name);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->matchesIn(toU32(c.text)), c.want) << c.name << " in " << c.text;
  }
  // A pattern needs at least two letters or digits; X has one and "!!" has none.
  EXPECT_FALSE(NamePattern::of("X"));
  EXPECT_FALSE(NamePattern::of("!!"));
  EXPECT_FALSE(NamePattern::of(""));
  EXPECT_TRUE(NamePattern::of("A.B"));  // two one-letter tokens make two characters
}

TEST(Text, MarkersBeyondTheArtists) {
  auto beyond = [](const char* title, std::vector<std::string> names) {
    std::set<std::string> out;
    for (const auto& m : markersBeyond(lower(title), patternsOf(names))) out.insert(toUtf8(m));
    return out;
  };
  using S = std::set<std::string>;
  EXPECT_EQ(beyond("Live - Lightning Crashes", {"Live"}), S{});
  EXPECT_EQ(beyond("Live - Lightning Crashes (Live)", {"Live"}), S{});  // every match is removed
  EXPECT_EQ(beyond("Live - Song (Acoustic)", {"Live"}), S{"acoustic"});
  EXPECT_EQ(beyond("Remix Kings - Song", {"Someone", "Remix Kings"}), S{});
  EXPECT_EQ(beyond("Live - Song", {"X"}), S{"live"});  // a one-letter name has no pattern
}

TEST(Text, NamesCredited) {
  EXPECT_TRUE(namesCredited({"Artist"}, "Song", {"Artist"}));
  EXPECT_TRUE(namesCredited({"Other", "ARTIST"}, "artist - Song", {}));
  // The s after Artist is an ASCII letter, so the longer name is no credit.
  EXPECT_FALSE(namesCredited({"Artist"}, "Song", {"Artists United"}));
  EXPECT_FALSE(namesCredited({}, "Artist - Song", {"Artist"}));
  EXPECT_TRUE(namesCredited({"Белый Ветер"}, "Ночной город", {"БЕЛЫЙ ВЕТЕР"}));
}

TEST(Text, TitleVariants) {
  using V = std::vector<std::string>;
  // The short title ends at the first bracket or spaced hyphen and is offered after the full one.
  // It is dropped when under two characters, as for "A - Side" and "(Intro)", or when nothing was
  // cut.
  EXPECT_EQ(titleVariants("Song - 2011 Remaster"), (V{"Song - 2011 Remaster", "Song"}));
  EXPECT_EQ(titleVariants("Song (Acoustic)"), (V{"Song (Acoustic)", "Song"}));
  EXPECT_EQ(titleVariants("Song （Live） - X"), (V{"Song （Live） - X", "Song"}));
  EXPECT_EQ(titleVariants("Song [Demo] (Remix) - Edit"), (V{"Song [Demo] (Remix) - Edit", "Song"}));
  EXPECT_EQ(titleVariants("A - Side"), (V{"A - Side"}));  // short title of one character
  EXPECT_EQ(titleVariants("(Intro)"), (V{"(Intro)"}));
  EXPECT_EQ(titleVariants("Anti-Hero"), (V{"Anti-Hero"}));
  EXPECT_EQ(titleVariants("Song"), (V{"Song"}));
}

TEST(Text, YouTubeQueries) {
  using V = std::vector<std::string>;
  EXPECT_EQ(youTubeQueries({"A", "B"}, "Song"), (V{"A, B - Song"}));
  EXPECT_EQ(youTubeQueries({}, "Song"), (V{" - Song"}));
  // An East Asian title is also searched for on its own. The first query keeps the blanks as given
  // and the second is trimmed; a title of one character gets no second query.
  EXPECT_EQ(youTubeQueries({"Aoi"}, " 夜明けの歌 "), (V{"Aoi -  夜明けの歌 ", "夜明けの歌"}));
  EXPECT_EQ(youTubeQueries({"Byeol"}, "밤하늘의 별"), (V{"Byeol - 밤하늘의 별", "밤하늘의 별"}));
  EXPECT_EQ(youTubeQueries({"X"}, "空"), (V{"X - 空"}));  // compact form too short
  EXPECT_EQ(youTubeQueries({"Кино"}, "Группа крови"), (V{"Кино - Группа крови"}));  // not East Asian
}

TEST(Text, CharacterRanges) {
  EXPECT_TRUE(isEastAsian(U'あ'));
  EXPECT_TRUE(isEastAsian(U'漢'));
  EXPECT_TRUE(isEastAsian(U'한'));
  EXPECT_FALSE(isEastAsian(U'Я'));
  EXPECT_TRUE(isNonLatin(U'Я'));
  EXPECT_TRUE(isNonLatin(U'ש'));
  EXPECT_TRUE(isNonLatin(U'ก'));
  EXPECT_FALSE(isNonLatin(U'é'));
  EXPECT_TRUE(isNameChar(U'é'));
  EXPECT_TRUE(isNameChar(U'٣'));  // an Arabic-Indic digit
  EXPECT_FALSE(isNameChar(U'!'));
}

}  // namespace
}  // namespace kelvora::matching::text
