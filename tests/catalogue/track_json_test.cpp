/*
 * Checks how a Track converts to Json and back. One test writes a filled Track and reads it back
 * to an equal value; the others start from JSON text and check that a member of the wrong type or
 * out of range comes out absent or empty without failing the whole read.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "catalogue/track.h"

namespace kelvora::catalogue {

TEST(TrackJson, RoundTripKeepsMemberNamesAndLeavesAbsentOnesOut) {
  Track t;
  t.id = "4uLU6hMCjMI75M1A2tKUQC";
  t.title = "Song";
  t.artists = {{std::string("0gxyHStUsqpMadRV0Di1Qt"), "Artist"}, {std::nullopt, "Guest"}};
  t.durationMs = 213000;
  t.explicit_ = true;
  t.direct = Direct{"https://cdn.example/ep.mp3", "Episode.mp3"};
  Json j = t;
  EXPECT_EQ(j["explicit"], true);
  EXPECT_EQ(j["artists"][1]["id"], nullptr);
  EXPECT_EQ(j["direct"]["fileName"], "Episode.mp3");
  // contains only looks; indexing a missing key would insert a null member into j, which is
  // converted back next.
  EXPECT_FALSE(j.contains("album"));
  EXPECT_EQ(j.get<Track>(), t);
}

TEST(TrackJson, WrongTypesBecomeAbsentFields) {
  Json j = Json::parse(R"({"id":"x","title":5,"artists":"nobody","durationMs":"long","trackNumber":3})");
  Track t = j.get<Track>();
  EXPECT_EQ(t.title, "");
  EXPECT_TRUE(t.artists.empty());
  EXPECT_FALSE(t.durationMs);
  EXPECT_EQ(t.trackNumber, 3);
}

// Numbers are read whole and checked: out of range or not finite reads as absent, a fraction
// is cut toward zero.
TEST(TrackJson, NumbersOutOfRangeAreAbsent) {
  struct Case {
    const char* value;
    std::optional<int> trackNumber;
    std::optional<int64_t> durationMs;
  };
  // Both members get the same text, so the rows show where their ranges part: 2147483648 is one
  // past int but fits durationMs. 2147483647.9 still fits int, as its fraction is dropped.
  const Case cases[] = {
      {"1e300", std::nullopt, std::nullopt},
      {"-1e300", std::nullopt, std::nullopt},
      {"2147483648", std::nullopt, 2147483648},
      {"-2147483648", INT32_MIN, INT32_MIN},
      {"2147483647.9", 2147483647, 2147483647},
      {"18446744073709551615", std::nullopt, std::nullopt},
      {"9223372036854775807", std::nullopt, INT64_MAX},
      {"9.3e18", std::nullopt, std::nullopt},
      {"3.7", 3, 3},
      {"-0.5", 0, 0},
      {"12", 12, 12},
  };
  for (const auto& c : cases) {
    Json j = Json::parse(std::string(R"({"id":"x","trackNumber":)") + c.value + R"(,"durationMs":)" + c.value + "}");
    Track t = j.get<Track>();
    EXPECT_EQ(t.trackNumber, c.trackNumber) << c.value;
    EXPECT_EQ(t.durationMs, c.durationMs) << c.value;
  }
}

}  // namespace kelvora::catalogue
