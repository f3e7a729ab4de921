/*
 * Checks the texts the application shows and the filling of their placeholders. The tests walk the
 * whole table for empty values and plain typewriter characters, compare selected entries with
 * their exact wording, and then fill templates with values. Lookups go by key, and an unknown key
 * comes back as its own text.
 */
#include "app/strings.h"

#include <gtest/gtest.h>

#include "catalogue/errors.h"

namespace kelvora::app {
namespace {

TEST(TextTable, HoldsEveryKeyOfThePage) {
  const auto& table = textTable();
  for (const auto& [key, value] : table) EXPECT_FALSE(value.empty()) << key;
  EXPECT_EQ(text("placeholder"), "Paste a Spotify or Apple Music link, or search");
  EXPECT_EQ(text("queued"), "Added {n} to downloads");
  EXPECT_EQ(text("updateFailed"), "Couldn\u2019t check \u2014 try again later");
  EXPECT_EQ(text("formatMp3"), "MP3 \u00b7 320 kbps");
  EXPECT_EQ(text("preparing"), "Getting the download engine ready\u2026 {p}%");
  EXPECT_TRUE(hasText("state.cancelled"));
  EXPECT_FALSE(hasText("no.such.key"));
  EXPECT_EQ(text("no.such.key"), "no.such.key");
}

TEST(TextTable, WritesTypographicCharacters) {
  // Walks the whole table, so a text added later is held to the same rules.
  for (const auto& [key, value] : textTable()) {
    EXPECT_EQ(value.find('\''), std::string::npos) << key << ": apostrophes are \u2019";
    EXPECT_EQ(value.find("..."), std::string::npos) << key << ": three dots are \u2026";
    EXPECT_EQ(value.find(" - "), std::string::npos) << key << ": a dash is \u2014";
  }
}

TEST(TextTable, TheCatalogueWordsItsFailuresFromTheTable) {
  // The catalogue keeps its own constants for these two sentences, so a change of wording has to
  // be made in both places.
  EXPECT_EQ(text("unsupported"), catalogue::kUnsupportedLinkText);
  EXPECT_EQ(text("network"), catalogue::kNoConnectionText);
}

TEST(TextTable, StateWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"queued", "Waiting"}, {"matching", "Finding"}, {"downloading", "Downloading"}, {"encoding", "Encoding"},
      {"done", "Done"},      {"skipped", "Have it"},  {"failed", "Failed"},           {"cancelled", "Cancelled"},
  };
  for (auto [state, word] : cases) EXPECT_EQ(stateWord(state), word) << state;
}

TEST(FormatMessage, FillsPlaceholders) {
  struct Case {
    const char* key;
    std::map<std::string, std::string> values;
    const char* expected;
  };
  const Case cases[] = {
      {"queued", {{"n", "3"}}, "Added 3 to downloads"},
      {"tracksOf", {{"n", "10"}, {"total", "1,234"}}, "10 of 1,234 tracks"},
      // A placeholder without a value becomes empty text.
      {"downloadingOf", {{"done", "3"}}, "Downloading 3 of "},
      // A text without placeholders ignores the values.
      {"alreadyAll", {{"n", "4"}}, "Already downloaded"},
      // Values go in unchanged, braces included.
      {"engineFailed", {{"message", "{p} stays"}}, "Couldn\u2019t fetch the download engine: {p} stays"},
  };
  // The expected text is compared whole, so the space left after "of" when total has no value
  // counts too.
  for (const auto& c : cases) EXPECT_EQ(formatMessage(c.key, c.values), c.expected) << c.key;
}

TEST(FormatMessage, LeavesBracesThatAreNoPlaceholder) {
  // None of the three is a placeholder: a hyphen is not allowed in a name, {} has no name, and {x
  // is not closed, although x has a value.
  EXPECT_EQ(formatText("{a-b} {} {x", {{"x", "1"}}), "{a-b} {} {x");
  // Underscores and digits are allowed in a name, and each occurrence is replaced.
  EXPECT_EQ(formatText("{n_1}{n_1}", {{"n_1", "ab"}}), "abab");
}

}  // namespace
}  // namespace kelvora::app
