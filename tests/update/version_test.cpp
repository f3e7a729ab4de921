/*
 * Checks version parsing, ordering and isNewer(), mostly from tables of strings. Parsing reports a
 * bad string through an empty result, and isNewer() answers false for one.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace kelvora::update {
namespace {

struct Case {
  const char* a;
  const char* b;
  int order;  // sign of compareVersions(a, b)
};

TEST(Version, RanksBySemanticVersionRules) {
  // Numeric parts compare as numbers: beta.2 ranks below beta.11, though as text "11" would sort
  // first.
  const Case cases[] = {
      {"0.2.1", "0.2.1", 0},
      {"0.2.2", "0.2.1", 1},
      {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},
      {"v0.3.0", "0.3.0", 0},
      {"0.3.0-beta.1", "0.3.0", -1},
      {"0.3.0-beta.1", "0.2.1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+build.7", "1.0.0", 0},
  };
  for (const Case& c : cases) {
    auto a = parseVersion(c.a);
    auto b = parseVersion(c.b);
    // Stops before the dereference below if either side did not parse.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compareVersions(*a, *b);
    // Reduces the result to -1, 0 or 1, so only its sign matters.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
}

TEST(Version, RefusesWhatIsNotAVersion) {
  for (const char* bad :
       {"", "0.2", "0.2.1.4", "01.2.3", "0.2.x", "0.2.1-", "0.2.1-beta..1", "0.2.1-01", "latest", " 0.2.1", "0.2.1+"}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
  }
}

TEST(Version, NewerNeedsBothToParse) {
  EXPECT_TRUE(isNewer("0.3.0", "0.2.1"));
  EXPECT_FALSE(isNewer("0.2.1", "0.2.1"));
  EXPECT_FALSE(isNewer("0.2.0", "0.2.1"));
  EXPECT_FALSE(isNewer("nonsense", "0.2.1"));
}

}  // namespace
}  // namespace kelvora::update
