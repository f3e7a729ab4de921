/*
 * Pins down how text becomes one usable path component. A table runs sanitizeName over single
 * replacement rules, further tests look at the length limit, and a last one feeds it random text
 * and checks general properties. Short tests of lowerName and lyricsSidePath stand in between. The
 * tests share no state, so their order does not matter.
 */
#include "catalogue/sanitize.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvora::catalogue {
namespace {

struct Case {
  std::string in;
  std::string out;
};

class SanitizeNameTable : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizeNameTable, GivesTheSafeComponent) {
  EXPECT_EQ(sanitizeName(GetParam().in), GetParam().out) << "input: " << GetParam().in;
}

// Each row runs as a test of its own. In the first, the slash becomes a hyphen and the colon a
// blank and a hyphen, which turns "AC/DC: Live" into "AC-DC - Live".
INSTANTIATE_TEST_SUITE_P(
    Rules, SanitizeNameTable,
    ::testing::Values(
        Case{"AC/DC: Live", "AC-DC - Live"},
        Case{"a\\b", "a-b"},
        Case{"one\ttwo", "onetwo"},                    // control characters vanish, no space
        Case{"line\nbreak\r\x7f", "linebreak"},
        Case{"Why?", "Why"},
        Case{"a<b>c|d*e", "abcde"},
        Case{"say \"hi\"", "say 'hi'"},
        Case{"Track...", "Track"},
        Case{"Track . . ", "Track"},
        Case{" . . ", "_"},
        Case{"", "_"},
        Case{"???", "_"},
        Case{":", "-"},                                // " -" trimmed at the front
        Case{"  many   spaces\u00a0\u2003here\u3000 ", "many spaces here"},
        Case{"\ufeffBOM", "BOM"},
        Case{"con", "con_"},
        Case{"COM1", "COM1_"},
        Case{"lPt9", "lPt9_"},
        Case{"Nul", "Nul_"},
        Case{"COM0", "COM0"},
        Case{"LPT0", "LPT0"},
        Case{"COM10", "COM10"},
        Case{"con.", "con_"},                         // trailing dot first, then the reserved check
        Case{"Cafe\u0301", "Caf\u00e9"},                // NFC composes
        Case{"\xff\xfe bad", "\xef\xbf\xbd\xef\xbf\xbd bad"}  // invalid UTF-8 becomes U+FFFD
        ));

TEST(SanitizeName, CutAtLimitTrimsASpaceAtTheCut) {
  // The 79 letters and the blank fill the default limit of 80 exactly. The cut falls right behind
  // the blank, which is then trimmed, so 79 characters remain.
  std::string text = std::string(79, 'a') + " " + std::string(10, 'b');
  EXPECT_EQ(sanitizeName(text), std::string(79, 'a'));
}

TEST(SanitizeName, LimitCountsUtf16CodeUnits) {
  // "é" is one code unit (two UTF-8 bytes): 80 of them fit, the 81st is cut.
  std::string e;
  for (int i = 0; i < 81; ++i) e += "\u00e9";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "\u00e9";
  EXPECT_EQ(sanitizeName(e), expected);
  // An emoji is two code units: 5 of them need 10.
  std::string emoji;
  for (int i = 0; i < 5; ++i) emoji += "\U0001F600";
  EXPECT_EQ(sanitizeName(emoji, 10), emoji);
}

TEST(SanitizeName, SurrogatePairStraddlingTheLimitIsDroppedWhole) {
  std::string text = "abcd\U0001F600";  // code units: a b c d hi lo
  // A cut at 5 would keep the first half of the pair alone, and half a pair has no valid UTF-8
  // form. At 6 both halves fit.
  EXPECT_EQ(sanitizeName(text, 5), "abcd");
  EXPECT_EQ(sanitizeName(text, 6), text);
}

TEST(SanitizeName, DotsExposedByTheCutAreRemoved) {
  // The cut at 10 leaves eight letters, a dot and a blank. Trimming therefore has to come after
  // the cut as well.
  std::string text = std::string(8, 'x') + ". .tail";
  EXPECT_EQ(sanitizeName(text, 10), std::string(8, 'x'));
}

TEST(SanitizeName, LongerLimitForFileStems) {
  std::string text(200, 'z');
  EXPECT_EQ(sanitizeName(text, 140).size(), 140u);
  EXPECT_EQ(sanitizeName(text).size(), 80u);
}

}  // namespace
}  // namespace kelvora::catalogue

namespace kelvora::catalogue {
namespace {

TEST(LowerName, UnicodeLowerCase) {
  EXPECT_EQ(lowerName("Favourites"), "favourites");
  EXPECT_EQ(lowerName("\u00c9T\u00c9"), "\u00e9t\u00e9");
}

// A dot in a directory name starts no extension, so "/a/b.c/d" gets .lrc appended. In "d." the
// empty extension is replaced.
TEST(LyricsSidePath, LastExtensionOnly) {
  EXPECT_EQ(lyricsSidePath("/a/b.c/d.mp3"), "/a/b.c/d.lrc");
  EXPECT_EQ(lyricsSidePath("/a/b.c/d"), "/a/b.c/d.lrc");
  EXPECT_EQ(lyricsSidePath("d."), "d.lrc");
}

}  // namespace
}  // namespace kelvora::catalogue

#include <random>

#include <unicode/unistr.h>

namespace kelvora::catalogue {
namespace {

// Whatever the input, the answer is one usable component within the limit.
TEST(SanitizeName, InvariantsOnRandomInput) {
  // The fixed seed gives the same 3000 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  const std::vector<std::string> pieces = {"a", "Z", " ", ".", "/", "\\", ":", "\"", "<", "?", "*", "\t", "\n",
                                           "\u00a0", "\u3000", "\u00e9", "e\u0301", "\U0001F600", "con", "\xff", "\x80"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    int limit = 1 + static_cast<int>(rng() % 20);
    std::string out = sanitizeName(text, limit);
    // fromUTF8 puts U+FFFD in place of invalid bytes, so the text survives the round trip
    // unchanged only if it was valid UTF-8.
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(out);
    std::string back;
    u.toUTF8String(back);
    ASSERT_EQ(back, out) << "not UTF-8 for " << text;
    ASSERT_FALSE(out.empty());
    ASSERT_LE(u.length(), limit + 1) << text;  // "_" may follow a reserved name
    ASSERT_EQ(out.find_first_of("/\\:\"<>|?*\t\n"), std::string::npos) << out;
    ASSERT_NE(out.back(), '.');
    ASSERT_NE(out.back(), ' ');
    ASSERT_NE(out.front(), ' ');
    // The second pass gets one more unit, because a reserved name may have grown: con at limit 3
    // gives con_, which is 4 units long.
    ASSERT_EQ(sanitizeName(out, limit + 1), out) << "not stable for " << text;
  }
}

}  // namespace
}  // namespace kelvora::catalogue
