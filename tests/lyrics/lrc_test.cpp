/*
 * Pins down how formatLrc writes LRC lyrics text and how parseLrc reads it, comparing exact text,
 * times and order. Most cases pass one literal to one of the two functions; the track helper
 * supplies the metadata behind the header lines. The last test feeds pseudo-random text to the
 * parser and checks only what must hold for whatever input: sorted, non-negative times and no line
 * feed inside a text.
 */
#include "lyrics/lrc.h"

#include <gtest/gtest.h>

namespace kelvora::lyrics {
namespace {

// Artists get a name only, and a left-out album stays nullopt, which decides whether the header
// has an [al:] line.
catalogue::Track track(std::string title, std::vector<std::string> artists, std::optional<std::string> album = {}) {
  catalogue::Track t;
  t.id = "t";
  t.title = std::move(title);
  for (auto& a : artists) t.artists.push_back(catalogue::ArtistCredit{std::nullopt, a});
  t.album = std::move(album);
  return t;
}

TEST(FormatLrc, HeaderThenLyricsDirectly) {
  // Outer blanks and the second closing line feed go, so the result ends in exactly one line feed.
  EXPECT_EQ(formatLrc(track("T", {"A", "B"}), "  [00:01.00]One\n[00:02.00]Two\n\n"),
            "[ti:T]\n[ar:A, B]\n[00:01.00]One\n[00:02.00]Two\n");
  EXPECT_EQ(formatLrc(track("T", {"A"}, "Album"), "[00:01.00]x"), "[ti:T]\n[ar:A]\n[al:Album]\n[00:01.00]x\n");
  // A line break inside a title cannot start a line of its own.
  EXPECT_EQ(formatLrc(track("T\n[00:00.00]x", {"A"}), "[00:01.00]y"), "[ti:T [00:00.00]x]\n[ar:A]\n[00:01.00]y\n");
}

// Trimming knows Unicode white space: no-break spaces and a byte-order mark go too.
TEST(ParseLrc, TextIsTrimmedOfUnicodeSpaceAndTheByteOrderMark) {
  // The literal is split before "First" because a hex escape takes in every hex digit that
  // follows, and F is one.
  auto lines = parseLrc("\xEF\xBB\xBF[00:01.00]\xC2\xA0" "First\xC2\xA0\n[00:02.00]\xE3\x80\x80Second\xE2\x80\xAF\r\n"
                        "[00:03.00] \xC2\xA0 \n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (LyricLine{1.0, "First"}));
  EXPECT_EQ(lines[1], (LyricLine{2.0, "Second"}));
  EXPECT_EQ(lines[2], (LyricLine{3.0, ""}));
  // Inner no-break spaces stay.
  EXPECT_EQ(parseLrc("[00:01.00]a\xC2\xA0" "b")[0].text, "a\xC2\xA0" "b");
  EXPECT_EQ(formatLrc(track("T", {"A"}), "\xEF\xBB\xBF[00:01.00]x\xC2\xA0\n"), "[ti:T]\n[ar:A]\n[00:01.00]x\n");
}

TEST(ParseLrc, SeveralTagsOnOneLine) {
  auto lines = parseLrc("[00:12.50][01:00.00]Hello");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (LyricLine{12.5, "Hello"}));
  EXPECT_EQ(lines[1], (LyricLine{60.0, "Hello"}));
}

TEST(ParseLrc, FractionForms) {
  struct Case {
    const char* text;
    double time;
  };
  // The fraction counts by its digits: 5 and 50 are both half a second, 050 is 0.05. A colon may
  // stand before it too, and 100 minutes give 6000 seconds.
  for (Case c : {Case{"[01:02:50]x", 62.5}, Case{"[01:02.5]x", 62.5}, Case{"[01:02.050]x", 62.05},
                 Case{"[1:2]x", 62.0}, Case{"[100:00.00]x", 6000.0}}) {
    auto lines = parseLrc(c.text);
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_DOUBLE_EQ(lines[0].time, c.time) << c.text;
  }
  // Not time tags: four minute digits, three second digits, four fraction digits, letters.
  for (const char* bad : {"[1000:00]x", "[00:000]x", "[00:00.0000]x", "[ar:Someone]", "[00:0a]x", "[:12]x", "[00:12"})
    EXPECT_TRUE(parseLrc(bad).empty()) << bad;
}

TEST(ParseLrc, TextLosesEveryBracketedGroup) {
  auto lines = parseLrc("[ti:T]\r\n[ar:A]\r\n[00:05.00] <b>[x]Hi [there] \r\n[00:07.00]\r\n");
  ASSERT_EQ(lines.size(), 2u);
  // [x] and [there] go, angle brackets stay, and trimming comes after the removal.
  EXPECT_EQ(lines[0], (LyricLine{5.0, "<b>Hi"}));
  EXPECT_EQ(lines[1], (LyricLine{7.0, ""}));  // a tagged line without words
}

TEST(ParseLrc, TagsAnywhereAndStableOrder) {
  auto lines = parseLrc("[00:03.00]c\nword [00:01.00] b\n[00:03.00]d\n[00:02.00]a");
  ASSERT_EQ(lines.size(), 4u);
  // Both blanks around the removed tag remain, hence two spaces.
  EXPECT_EQ(lines[0], (LyricLine{1.0, "word  b"}));
  EXPECT_EQ(lines[1].text, "a");
  // c and d share 3.0 seconds and keep their order in the input.
  EXPECT_EQ(lines[2].text, "c");
  EXPECT_EQ(lines[3].text, "d");
}

TEST(ParseLrc, NoTimeTagsNoLines) {
  EXPECT_TRUE(parseLrc("").empty());
  EXPECT_TRUE(parseLrc("[ti:T]\n[ar:A]\nplain words\n").empty());
  // The explicit length keeps the leading NUL in the string.
  EXPECT_TRUE(parseLrc(std::string("\0\xff[\x80", 4)).empty());
}

TEST(LyricLineJson, Members) {
  EXPECT_EQ(Json(LyricLine{12.5, "Hi"}).dump(), R"({"time":12.5,"text":"Hi"})");
}

}  // namespace
}  // namespace kelvora::lyrics

#include <random>

namespace kelvora::lyrics {
namespace {

TEST(ParseLrc, RandomTextNeverBreaksOrder) {
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::string alphabet = "[]:.0123456789 ab\r\n\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 80);
    for (int i = 0; i < n; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    auto lines = parseLrc(text);
    for (size_t i = 1; i < lines.size(); ++i) ASSERT_LE(lines[i - 1].time, lines[i].time) << text;
    for (const auto& l : lines) {
      ASSERT_GE(l.time, 0.0);
      ASSERT_EQ(l.text.find('\n'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kelvora::lyrics
