#include <gtest/gtest.h>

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

}  // namespace kelvora::catalogue
