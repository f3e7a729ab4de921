// The tags a queued track gets.
#include <gtest/gtest.h>

#include "app/queue_services.h"
#include "fakes/fake_server.h"

namespace kelvora::app {
namespace {

using catalogue::Track;

// A track with two artists but no numbers, year, date or album artist, so each case sets just what
// it is about.
Track base() {
  Track t;
  t.id = "t1";
  t.title = "Harbour Lights";
  t.artists = {{"a1", "Northern Lights"}, {"a2", "Guest Singer"}};
  t.album = "Quiet Harbour";
  return t;
}

// A cover larger than any cover art (20 MB) is not fetched into memory nor embedded: the track
// goes without one.
TEST(FetchCover, ACoverOverTheCeilingIsLeftOut) {
  fakes::FakeServer cdn;
  cdn.serveBytes("/small.jpg", std::string(1000, 'j'), "image/jpeg");
  // One byte over the ceiling, the smallest size that has to be refused.
  cdn.serveBytes("/huge.jpg", std::string(foundation::kCoverMaxBytes + 1, 'j'), "image/jpeg");
  AppItemServices services({});
  EXPECT_EQ(services.fetchCover(cdn.base() + "/small.jpg"), std::string(1000, 'j'));
  EXPECT_FALSE(services.fetchCover(cdn.base() + "/huge.jpg"));
  EXPECT_EQ(cdn.count("/huge.jpg"), 1u) << "not asked again";
}

TEST(TagSetFor, NumbersYearAndAlbumArtistFollowWhatTheTrackKnows) {
  struct Case {
    const char* name;
    void (*edit)(Track&);
    // The tags expected; no value means that the tag is left out, not written empty.
    std::optional<std::string> track, disc, year, albumArtist;
  };
  // A track number of 3 with a count of 12 gives "3/12", but a count of 0 is dropped and gives
  // "3". A number of 0 means unknown, so the 12 is lost with it. A year of its own wins over the
  // date: 2019, not 2021. Otherwise the date's first four characters serve, and "98" is too short.
  // Without an album artist the first artist stands in, not the joined list.
  const std::vector<Case> cases = {
      {"number and count", [](Track& t) { t.trackNumber = 3; t.tracksCount = 12; }, "3/12", {}, {}, "Northern Lights"},
      {"number without count", [](Track& t) { t.trackNumber = 3; }, "3", {}, {}, "Northern Lights"},
      {"count of 0", [](Track& t) { t.trackNumber = 3; t.tracksCount = 0; }, "3", {}, {}, "Northern Lights"},
      {"number 0", [](Track& t) { t.trackNumber = 0; t.tracksCount = 12; }, {}, {}, {}, "Northern Lights"},
      {"count without number", [](Track& t) { t.tracksCount = 12; }, {}, {}, {}, "Northern Lights"},
      {"disc 2", [](Track& t) { t.discNumber = 2; }, {}, "2", {}, "Northern Lights"},
      {"disc 0", [](Track& t) { t.discNumber = 0; }, {}, {}, {}, "Northern Lights"},
      {"year", [](Track& t) { t.year = 2019; t.date = "2021-05-01"; }, {}, {}, "2019", "Northern Lights"},
      {"year from the date", [](Track& t) { t.date = "2021-05-01"; }, {}, {}, "2021", "Northern Lights"},
      {"year from a bare year", [](Track& t) { t.date = "1998"; }, {}, {}, "1998", "Northern Lights"},
      {"date too short", [](Track& t) { t.date = "98"; }, {}, {}, {}, "Northern Lights"},
      {"own album artist", [](Track& t) { t.albumArtist = "Various Artists"; }, {}, {}, {}, "Various Artists"},
      {"empty album artist", [](Track& t) { t.albumArtist = ""; }, {}, {}, {}, "Northern Lights"},
      {"no artists at all", [](Track& t) { t.artists.clear(); }, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh track for each case, since edit changes it in place.
    Track t = base();
    c.edit(t);
    audio::TagSet tags = tagSetFor(t, std::nullopt, std::nullopt);
    EXPECT_EQ(tags.track, c.track);
    EXPECT_EQ(tags.disc, c.disc);
    EXPECT_EQ(tags.year, c.year);
    EXPECT_EQ(tags.albumArtist, c.albumArtist);
  }
}

TEST(TagSetFor, NamesCoverAndLyrics) {
  Track t = base();
  t.isrc = "GBAYE0601498";
  // The eight bytes are the signature of a PNG file. What follows is no image, so the type has to
  // come from the leading bytes without decoding the picture.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  audio::TagSet tags = tagSetFor(t, png, std::string("plain words"));
  EXPECT_EQ(tags.title, "Harbour Lights");
  // The artist tag joins all the names, while the album artist above takes the first one alone.
  EXPECT_EQ(tags.artist, "Northern Lights, Guest Singer");
  EXPECT_EQ(tags.album, "Quiet Harbour");
  EXPECT_EQ(tags.isrc, "GBAYE0601498");
  ASSERT_TRUE(tags.cover);
  EXPECT_EQ(tags.cover->mime, "image/png");
  EXPECT_EQ(tags.cover->bytes, png);
  EXPECT_EQ(tags.lyrics, "plain words");

  audio::TagSet bare = tagSetFor(t, std::string(), std::nullopt);
  EXPECT_FALSE(bare.cover) << "no bytes, no cover";
  EXPECT_FALSE(bare.lyrics);
  // These three bytes open a JPEG file and are enough to choose its type.
  EXPECT_EQ(tagSetFor(t, std::string("\xff\xd8\xff", 3), std::nullopt).cover->mime, "image/jpeg");
}

}  // namespace
}  // namespace kelvora::app
