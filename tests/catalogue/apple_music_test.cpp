/*
 * Tests the Apple Music reader against a fake server and, further down, on page text alone. The
 * fixture tests put albums, playlists or ready pages into the fake, ask through AppleMusic, and
 * compare the result and often the number of page requests, where caching, shared fetches and
 * retries show. The later tests hand built pages straight to appleCollectionFromPage. A page can
 * carry its data in two blocks, the serialized server data and the schema.org JSON-LD, and some
 * tests drop one to see the other at work. messageOf turns a call's outcome into text to compare
 * with the user's messages.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>

#include "catalogue/apple.h"
#include "catalogue/errors.h"
#include "catalogue/resolve.h"
#include "fakes/apple_music.h"
#include "support/no_wait_http.h"

namespace kelvora::catalogue {
namespace {

using fakes::AppleAlbumDef;
using fakes::ApplePlaylistDef;
using fakes::AppleSongDef;
using fakes::FakeAppleMusic;

using kelvora::testing::noWaitHttp;

// The ISRC ends in the last three digits of the id, so a test can tell which song a value came
// from: 1441164432 gives GBAYE06900432. The id needs at least three characters.
AppleSongDef song(std::string id, std::string title, std::vector<std::string> artists, int64_t ms) {
  AppleSongDef s;
  s.id = std::move(id);
  s.title = std::move(title);
  s.artists = std::move(artists);
  s.durationMs = ms;
  // Reads s.id and not the parameter, which has been moved from by now.
  s.isrc = "GBAYE06900" + s.id.substr(s.id.size() - 3);
  return s;
}

// The songs keep their ids whatever album id is passed. They differ on purpose: the second is
// explicit and the third has two artists, so a mix-up of rows shows.
AppleAlbumDef threeSongAlbum(std::string id = "1441164426") {
  AppleAlbumDef a;
  a.id = std::move(id);
  a.title = "Abbey Road (Remastered)";
  a.artists = {"The Beatles"};
  a.releaseDate = "1969-09-26";
  a.songs = {song("1441164430", "Come Together", {"The Beatles"}, 259947),
             song("1441164431", "Something", {"The Beatles"}, 182293),
             song("1441164432", "Octopus's Garden", {"Ringo Starr", "The Beatles"}, 170902)};
  a.songs[1].explicit_ = true;
  a.shape.headerTrackCount = 3;
  return a;
}

// Gives the message of an AppleMusicError, "other: " and the text for another standard exception,
// or "no failure" when fn returns. The prefix keeps a wrong exception type from passing as the
// expected message.
std::string messageOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const AppleMusicError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  return "no failure";
}

// The members depend on their order: map needs the address of the running fake, and the client
// comes last so that it is destroyed before both. GoogleTest builds a new fixture for each test,
// so request counts start at zero and apple starts with no remembered pages.
class AppleMusicTest : public ::testing::Test {
 protected:
  FakeAppleMusic fake;
  fakes::HostMapGuard map{{{"music.apple.com", fake.base()}}};
  AppleMusic apple{noWaitHttp()};
};

TEST_F(AppleMusicTest, AlbumPageGivesTheWholeCollection) {
  fake.addAlbum(threeSongAlbum());
  Collection c = apple.collection({"album", "us", "1441164426"});

  EXPECT_EQ(c.kind, "album");
  EXPECT_EQ(c.key, "apple:album:us:1441164426");
  EXPECT_EQ(c.id, "apple:us:1441164426");
  EXPECT_EQ(c.title, "Abbey Road (Remastered)");
  EXPECT_EQ(c.subtitle, std::optional<std::string>("The Beatles"));
  EXPECT_EQ(c.color, std::optional<std::string>("rgb(15, 72, 128)"));  // 1e90ff, 127.5 rounds up
  ASSERT_TRUE(c.image);
  EXPECT_NE(c.image->find("/cover.jpg/640x640bb.jpg"), std::string::npos) << *c.image;
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.total, 3);
  // The page holds the complete list, so there is no next part to ask for.
  EXPECT_EQ(c.nextOffset, std::nullopt);
  EXPECT_EQ(c.durationMs, 259947 + 182293 + 170902);
  ASSERT_EQ(c.tracks.size(), 3u);

  const Track& t = c.tracks[2];
  EXPECT_EQ(t.id, "apple:us:1441164432");
  EXPECT_EQ(t.title, "Octopus's Garden");
  ASSERT_EQ(t.artists.size(), 2u);
  EXPECT_EQ(t.artists[0].name, "Ringo Starr");
  EXPECT_EQ(t.artists[0].id, std::nullopt);
  EXPECT_EQ(t.album, std::optional<std::string>("Abbey Road (Remastered)"));
  EXPECT_EQ(t.albumId, std::optional<std::string>("apple:us:1441164426"));
  EXPECT_EQ(t.albumArtist, std::optional<std::string>("The Beatles"));
  EXPECT_EQ(t.durationMs, 170902);
  EXPECT_EQ(t.trackNumber, 3);
  EXPECT_EQ(t.discNumber, 1);
  EXPECT_EQ(t.tracksCount, 3);
  EXPECT_EQ(t.date, std::optional<std::string>("1969-09-26"));
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.isrc, std::optional<std::string>("GBAYE06900432"));
  EXPECT_EQ(t.explicit_, false);
  EXPECT_EQ(c.tracks[1].explicit_, true);
  // The songs have no artwork of their own here and take the album's cover.
  EXPECT_EQ(t.cover, c.image);
  ASSERT_TRUE(t.thumbnail);
  EXPECT_NE(t.thumbnail->find("/120x120bb.jpg"), std::string::npos);
  ASSERT_TRUE(t.preview);
  EXPECT_NE(t.preview->find("1441164432"), std::string::npos);

  // One request serves the whole collection. The two headers are part of what is checked, so
  // changing them in the client means changing them here.
  auto sent = fake.server().requestsTo("/us/album/1441164426");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("accept"), std::optional<std::string>("text/html,application/xhtml+xml"));
  EXPECT_EQ(sent[0].header("accept-language"), std::optional<std::string>("en-US,en;q=0.9"));
}

// The song's own page is asked for and the album page is left alone, as the two counts show. The
// price is less detail: the duration is in whole seconds, and the track number and track count are
// missing until enrich reads the album page.
TEST_F(AppleMusicTest, AlbumLinkWithSongReadsTheSongsOwnPage) {
  fake.addAlbum(threeSongAlbum());
  auto link = parseAppleLink("https://music.apple.com/us/album/abbey-road/1441164426?i=1441164431");
  ASSERT_TRUE(link);
  Collection c = apple.collection(*link);

  EXPECT_EQ(fake.pageRequests("us", "song", "1441164431"), 1u);
  EXPECT_EQ(fake.pageRequests("us", "album", "1441164426"), 0u);
  EXPECT_EQ(c.kind, "track");
  EXPECT_EQ(c.key, "apple:track:us:1441164431");
  EXPECT_EQ(c.id, "apple:us:1441164431");
  EXPECT_EQ(c.title, "Something");
  EXPECT_EQ(c.subtitle, std::optional<std::string>("The Beatles"));
  EXPECT_EQ(c.color, std::optional<std::string>("rgb(112, 96, 80)"));  // e0c0a0
  EXPECT_EQ(c.total, 1);
  EXPECT_EQ(c.year, 1969);
  EXPECT_EQ(c.durationMs, 182000);  // the page's ISO duration, whole seconds
  ASSERT_EQ(c.tracks.size(), 1u);
  const Track& t = c.tracks[0];
  EXPECT_EQ(t.album, std::optional<std::string>("Abbey Road (Remastered)"));
  EXPECT_EQ(t.albumId, std::optional<std::string>("apple:us:1441164426"));
  EXPECT_EQ(t.albumArtist, std::optional<std::string>("The Beatles"));
  EXPECT_EQ(t.date, std::optional<std::string>("1969-09-26"));
  EXPECT_EQ(t.isrc, std::optional<std::string>("GBAYE06900431"));
  EXPECT_EQ(t.explicit_, true);
  EXPECT_EQ(t.trackNumber, std::nullopt);
  EXPECT_EQ(t.tracksCount, std::nullopt);
}

// The first song has an album but no artwork, the second has artwork but no album, so each
// fallback is seen next to a row that does not need it.
TEST_F(AppleMusicTest, PlaylistTracksWithoutArtworkTakeThePlaylistCover) {
  ApplePlaylistDef p;
  p.id = "pl.f4d106fed2bd41149aaacabb233eb5eb";
  p.title = "Today’s Hits";
  p.curator = "Apple Music Pop";
  auto a = song("1700000001", "First", {"Singer A"}, 200000);
  a.albumId = "1700000100";
  a.albumTitle = "First Album";
  auto b = song("1700000002", "Second", {"Singer B"}, 100000);
  // An address template: size, crop style and format are filled in by the reader, giving
  // 640x640bb.jpg for the cover and 120x120bb.jpg for the thumbnail.
  b.artwork = "https://is1-ssl.mzstatic.com/image/thumb/own/{w}x{h}{c}.{f}";
  p.songs = {a, b};
  fake.addPlaylist(p);

  Collection c = apple.collection({"playlist", "us", p.id});
  EXPECT_EQ(c.kind, "playlist");
  EXPECT_EQ(c.key, "apple:playlist:us:" + p.id);
  EXPECT_EQ(c.subtitle, std::optional<std::string>("Apple Music Pop"));
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.total, 2);
  EXPECT_EQ(c.durationMs, 300000);
  ASSERT_EQ(c.tracks.size(), 2u);
  ASSERT_TRUE(c.image);
  const Track& first = c.tracks[0];
  EXPECT_EQ(first.cover, c.image);
  std::string thumb = *c.image;
  // Swaps the 13 characters of the size suffix at the end of the cover address, since cover and
  // thumbnail differ in nothing else.
  thumb.replace(thumb.size() - std::string("640x640bb.jpg").size(), std::string::npos, "120x120bb.jpg");
  EXPECT_EQ(first.thumbnail, std::optional<std::string>(thumb));
  EXPECT_EQ(first.album, std::optional<std::string>("First Album"));
  EXPECT_EQ(first.albumId, std::optional<std::string>("apple:us:1700000100"));
  // The playlist's curator and length describe the playlist, so they must not end up as the album
  // artist or track count of a song in it.
  EXPECT_EQ(first.albumArtist, std::nullopt);
  EXPECT_EQ(first.tracksCount, std::nullopt);
  EXPECT_EQ(c.tracks[1].cover, std::optional<std::string>("https://is1-ssl.mzstatic.com/image/thumb/own/640x640bb.jpg"));
  EXPECT_EQ(c.tracks[1].thumbnail,
            std::optional<std::string>("https://is1-ssl.mzstatic.com/image/thumb/own/120x120bb.jpg"));
  EXPECT_EQ(c.tracks[1].albumId, std::nullopt);
}

// Without the track rows in the server data the songs come from the JSON-LD block. That block
// gives whole seconds, so 170902 ms becomes 170000, and no track number; the other fields checked
// here survive.
TEST_F(AppleMusicTest, AlbumWithoutTrackSectionIsBuiltFromTheSchema) {
  auto a = threeSongAlbum();
  a.shape.trackSection = false;
  fake.addAlbum(a);
  Collection c = apple.collection({"album", "us", a.id});
  ASSERT_EQ(c.tracks.size(), 3u);
  const Track& t = c.tracks[2];
  EXPECT_EQ(t.id, "apple:us:1441164432");
  EXPECT_EQ(t.title, "Octopus's Garden");
  EXPECT_EQ(t.durationMs, 170000);
  ASSERT_EQ(t.artists.size(), 2u);
  EXPECT_EQ(t.artists[1].name, "The Beatles");
  EXPECT_EQ(t.date, std::optional<std::string>("1969-09-26"));
  EXPECT_EQ(t.isrc, std::optional<std::string>("GBAYE06900432"));
  ASSERT_TRUE(t.preview);
  EXPECT_NE(t.preview->find("1441164432"), std::string::npos);
  EXPECT_EQ(t.trackNumber, std::nullopt);
  EXPECT_EQ(t.album, std::optional<std::string>("Abbey Road (Remastered)"));
}

// With both blocks gone there is no title to be found, and this is reported before the lack of
// songs.
TEST_F(AppleMusicTest, AlbumWithNeitherBlockGivesItsMessage) {
  auto a = threeSongAlbum();
  a.shape.serverData = false;
  a.shape.jsonLd = false;
  fake.addAlbum(a);
  EXPECT_EQ(messageOf([&] { apple.collection({"album", "us", a.id}); }), apple_messages::kNoTitle);
}

// header, schema and footer are the three places where a page can state its track count; listed is
// the number of song rows it really has. wantTracksCount is empty when no stated count can be
// believed.
struct CountCase {
  std::optional<int> header;
  std::optional<int> schema;
  std::optional<std::string> footer;
  int listed;
  int wantTotal;
  std::optional<int> wantTracksCount;
};

TEST_F(AppleMusicTest, TrackCountIsTrustedOnlyWhenItCoversTheList) {
  // A stated count holds if it is not below the number of rows: 14 over 12 rows gives 14, but 12
  // over 14 rows is dropped, the total falls back to 14 and the tracks get no count. In the footer
  // a number counts when it stands alone before the whole word "songs" or "Tracks", and a comma
  // inside it is skipped, so "1,024 songs" is 1024.
  const std::vector<CountCase> cases = {
      {12, {}, {}, 14, 14, std::nullopt},
      {14, {}, {}, 12, 14, 14},
      {{}, 5, {}, 3, 5, 5},
      {{}, {}, "September 26, 1969\n1,024 songs, 47 minutes", 3, 1024, 1024},
      {{}, {}, "4 Tracks", 3, 4, 4},
      {{}, {}, "4 songsters", 3, 3, std::nullopt},
      {{}, {}, "No.4 songs", 3, 3, std::nullopt},
      {{}, {}, "1 song", 3, 3, std::nullopt},
      {{}, {}, {}, 3, 3, std::nullopt},
  };
  int n = 0;
  for (const auto& k : cases) {
    // A new album id for each case, because the client remembers a page it has read and would
    // answer the next case from the earlier one. n is already raised when the added song ids are
    // made and when a failure prints it, so cases count from 1.
    auto a = threeSongAlbum(std::to_string(1800000000 + n++));
    while (static_cast<int>(a.songs.size()) < k.listed) {
      a.songs.push_back(song(std::to_string(1810000000 + n * 100 + a.songs.size()), "Extra", {"X"}, 1000));
    }
    a.songs.resize(static_cast<size_t>(k.listed));
    // All three are set each time, also to empty, since threeSongAlbum states a header count of 3
    // that would otherwise stay in.
    a.shape.headerTrackCount = k.header;
    a.shape.schemaNumTracks = k.schema;
    a.shape.footer = k.footer;
    fake.addAlbum(a);
    Collection c = apple.collection({"album", "us", a.id});
    EXPECT_EQ(c.total, k.wantTotal) << n;
    ASSERT_EQ(c.tracks.size(), static_cast<size_t>(k.listed));
    EXPECT_EQ(c.tracks[0].tracksCount, k.wantTracksCount) << n;
  }
}

TEST_F(AppleMusicTest, FailuresGiveTheUsersMessages) {
  EXPECT_EQ(messageOf([&] { apple.collection({"artist", "us", "136975"}); }), apple_messages::kArtistUnsupported);
  // An artist link is turned down by its kind, before anything is sent.
  EXPECT_EQ(fake.server().requests().size(), 0u);

  // 410 is treated like 404: both mean that the item is not there, and neither message shows the
  // status.
  fake.server().injectFaults("/us/album/1", {fakes::Fault::withStatus(410)});
  EXPECT_EQ(messageOf([&] { apple.collection({"album", "us", "1"}); }),
            "This isn\u2019t on Apple Music in that country, or the link is private.");
  EXPECT_EQ(messageOf([&] { apple.collection({"album", "us", "2"}); }), apple_messages::kNotInCountry);  // 404

  fake.addAlbum(threeSongAlbum("3"));
  fake.server().alwaysFault("/us/album/3", fakes::Fault::withStatus(500));
  EXPECT_EQ(messageOf([&] { apple.collection({"album", "us", "3"}); }),
            "Apple Music answered 500. Try again shortly.");
  EXPECT_EQ(fake.pageRequests("us", "album", "3"), 3u);  // the request layer's retries
  fake.server().clearFaults();
  EXPECT_EQ(apple.collection({"album", "us", "3"}).tracks.size(), 3u);  // a failure is not remembered
  EXPECT_EQ(fake.pageRequests("us", "album", "3"), 4u);

  // Other refusals name the status in the message. This fault is queued once and the test still
  // gets a 403, so a 403 is not asked again, unlike the 500 above.
  fake.server().injectFaults("/us/album/4", {fakes::Fault::withStatus(403)});
  EXPECT_EQ(messageOf([&] { apple.collection({"album", "us", "4"}); }), "Apple Music answered 403. Try again shortly.");

  // The title is still readable from the server data, but disabled songs are left out. The JSON-LD
  // is switched off because it could supply the songs instead.
  auto disabled = threeSongAlbum("5");
  for (auto& s : disabled.songs) s.disabled = true;
  disabled.shape.jsonLd = false;
  fake.addAlbum(disabled);
  EXPECT_EQ(messageOf([&] { apple.collection({"album", "us", "5"}); }), apple_messages::kNoSongs);

  // A page without either block is reported differently for a song than for an album, which gives
  // kNoTitle.
  fake.setPage("us", "song", "6", FakeAppleMusic::pageAround("x", Json(), Json()));
  EXPECT_EQ(messageOf([&] { apple.collection({"song", "us", "6"}); }), apple_messages::kSongTooThin);
}

TEST_F(AppleMusicTest, OnePageFetchServesEveryAsker) {
  fake.addAlbum(threeSongAlbum());
  // The delay holds the first fetch open long enough for the other threads to arrive during it. A
  // thread that comes late finds the remembered page, so the count of one holds either way.
  fake.server().injectFaults("/us/album/1441164426", {fakes::Fault::delayed(std::chrono::milliseconds(300))});
  std::vector<std::thread> askers;
  // Sized before the threads start: each thread writes its own element, the vector does not move,
  // and the values are read after the joins, so no lock is needed.
  std::vector<size_t> sizes(6);
  for (size_t i = 0; i < sizes.size(); ++i) {
    askers.emplace_back([&, i] { sizes[i] = apple.collection({"album", "us", "1441164426"}).tracks.size(); });
  }
  for (auto& t : askers) t.join();
  for (size_t s : sizes) EXPECT_EQ(s, 3u);
  EXPECT_EQ(apple.collection({"album", "us", "1441164426"}).title, "Abbey Road (Remastered)");
  EXPECT_EQ(fake.pageRequests("us", "album", "1441164426"), 1u);
}

TEST_F(AppleMusicTest, ConcurrentAskersShareAFailureAndTheNextAskFetchesAgain) {
  fake.addAlbum(threeSongAlbum());
  fakes::Fault slow404 = fakes::Fault::withStatus(404);
  slow404.delay = std::chrono::milliseconds(300);
  // The fault is queued once, so a second fetch of the same page succeeds.
  fake.server().injectFaults("/us/album/1441164426", {slow404});
  std::vector<std::thread> askers;
  std::vector<std::string> messages(4);
  for (size_t i = 0; i < messages.size(); ++i) {
    askers.emplace_back([&, i] { messages[i] = messageOf([&] { apple.collection({"album", "us", "1441164426"}); }); });
  }
  for (auto& t : askers) t.join();
  // Askers that arrived during the failed fetch share its failure; a late one (after the failure
  // was forgotten) fetches anew, succeeds, and that success is shared by any later one.
  bool anySuccess = false;
  for (const auto& m : messages) {
    EXPECT_TRUE(m == apple_messages::kNotInCountry || m == "no failure") << m;
    anySuccess = anySuccess || m == "no failure";
  }
  EXPECT_EQ(fake.pageRequests("us", "album", "1441164426"), anySuccess ? 2u : 1u);
  EXPECT_EQ(apple.collection({"album", "us", "1441164426"}).tracks.size(), 3u);
  // Two requests in either case: if a late asker has already fetched the good page, the call above
  // is served from memory, and if all of them shared the failure, that call makes the second
  // request.
  EXPECT_EQ(fake.pageRequests("us", "album", "1441164426"), 2u);
}

// enrich uses the album id on the track to read the album page and fills what the song page could
// not give. Fields that already have a value stay as they are.
TEST_F(AppleMusicTest, EnrichFillsAlbumFieldsFromTheAlbumPage) {
  fake.addAlbum(threeSongAlbum());
  Track fromSongPage = apple.collection({"song", "us", "1441164431"}).tracks.at(0);
  ASSERT_EQ(fromSongPage.trackNumber, std::nullopt);
  Track enriched = apple.enrich(fromSongPage);
  // "Something" is the second of the three songs on the album.
  EXPECT_EQ(enriched.trackNumber, 2);
  EXPECT_EQ(enriched.discNumber, 1);
  EXPECT_EQ(enriched.tracksCount, 3);
  EXPECT_EQ(enriched.title, fromSongPage.title);
  EXPECT_EQ(enriched.cover, fromSongPage.cover);  // filled fields are kept
  EXPECT_EQ(fake.pageRequests("us", "album", "1441164426"), 1u);

  // Nothing to do, or nothing to do it with: unchanged, and no request.
  Track complete = enriched;
  EXPECT_EQ(apple.enrich(complete), complete);
  Track noAlbum = fromSongPage;
  noAlbum.albumId.reset();
  EXPECT_EQ(apple.enrich(noAlbum), noAlbum);
  Track badAlbum = fromSongPage;
  // This id has a storefront but no album number, so no page can be asked for.
  badAlbum.albumId = "apple:us";
  EXPECT_EQ(apple.enrich(badAlbum), badAlbum);
  EXPECT_EQ(fake.pageRequests("us", "album", "1441164426"), 1u);

  Track missing = fromSongPage;
  missing.albumId = "apple:us:999";
  EXPECT_EQ(apple.enrich(missing), missing);  // 404 swallowed
  Track stranger = fromSongPage;
  stranger.id = "apple:us:42";
  // The album page is readable but has no row with this id, so there is nothing to copy from.
  EXPECT_EQ(apple.enrich(stranger), stranger);  // not on the album
}

TEST_F(AppleMusicTest, PreviewComesFromTheSongPage) {
  fake.addAlbum(threeSongAlbum());
  auto preview = apple.preview("apple:us:1441164430");
  ASSERT_TRUE(preview);
  EXPECT_NE(preview->find("1441164430.p.m4a"), std::string::npos);
  // A song that cannot be fetched and ids that do not have the form apple:storefront:number all
  // give an empty result; preview does not throw for them.
  EXPECT_EQ(apple.preview("apple:us:31337"), std::nullopt);
  EXPECT_EQ(apple.preview("spotify-id"), std::nullopt);
  EXPECT_EQ(apple.preview("apple:"), std::nullopt);
}

// resolveInput is a free function and does not use the fixture's apple, so its pages are
// remembered outside this test. The album id is one that no other test here uses, which keeps the
// request count reliable.
TEST_F(AppleMusicTest, ResolveInputTakesAppleLinksAndShortLinks) {
  fakes::FakeAppleShortLinks shortLinks;
  map.add("apple.co", shortLinks.base());
  auto a = threeSongAlbum("1441164999");
  fake.addAlbum(a);
  shortLinks.add("AbC_1", "https://music.apple.com/us/album/abbey-road/1441164999");

  // The spaces are trimmed and the missing storefront becomes "us", so this link and the short one
  // lead to the same key and page.
  Collection viaLink = resolveInput("  https://music.apple.com/album/abbey-road/1441164999  ");
  EXPECT_EQ(viaLink.key, "apple:album:us:1441164999");
  Collection viaShort = resolveInput("https://apple.co/AbC_1");
  EXPECT_EQ(viaShort.key, "apple:album:us:1441164999");
  EXPECT_EQ(viaShort.tracks.size(), 3u);
  EXPECT_EQ(fake.pageRequests("us", "album", "1441164999"), 1u);  // the shared page cache
  // An artist link is recognised as Apple's and then refused with the reader's own error.
  EXPECT_THROW(resolveInput("https://music.apple.com/us/artist/the-beatles/136975"), AppleMusicError);
}

// ---- the page reader on its own ---------------------------------------------------------

Json songServerData(const Json& headerItem, const std::string& id = "10") {
  Json descriptor = {{"kind", "song"}, {"identifiers", {{"storeAdamID", id}}}};
  Json section = {{"itemKind", "songDetailHeader"}, {"items", Json::array({headerItem})}};
  Json entry = {{"intent", {{"contentDescriptor", descriptor}}}, {"data", {{"sections", Json::array({section})}}}};
  return {{"data", Json::array({entry})}};
}

// A complete song in four fields, so that a case changes just what it is about. update replaces
// whole top-level fields and does not merge nested ones; a case that sets contentDescriptor has to
// repeat the kind and the id.
Json songHeader(const Json& extra) {
  Json item = {{"title", "T"},
               {"artistName", "A"},
               {"duration", 1000},
               {"contentDescriptor", {{"kind", "song"}, {"identifiers", {{"storeAdamID", "10"}}}}}};
  item.update(extra);
  return item;
}

TEST(AppleMusicPage, ValueReadersOnTheSongHeader) {
  const AppleLink link{"song", "us", "10"};
  struct Case {
    Json extra;
    std::function<void(const Track&)> check;
  };
  // The ISO duration PT1H2M3.5S is 3600 + 120 + 3.5 seconds, or 3723500 ms. PT0.0004S is 0.4 ms,
  // which ends as zero and counts as no duration, so that case must throw before its check runs.
  // Its position, index 1, is relied on in the loop below.
  const std::vector<Case> cases = {
      {{{"duration", "PT1H2M3.5S"}}, [](const Track& t) { EXPECT_EQ(t.durationMs, 3723500); }},
      {{{"duration", "PT0.0004S"}, {"name", "n"}}, [](const Track&) { ADD_FAILURE() << "a zero duration is none"; }},
      {{{"duration", 182000.0}, {"trackNumber", 1e300}, {"discNumber", 4294967297.0}},
       [](const Track& t) {
         // A whole number written as a float is taken, but 1e300 is out of range, and 4294967297
         // is 2^32 + 1, which would turn into disc 1 if cut to 32 bits.
         EXPECT_EQ(t.durationMs, 182000);
         EXPECT_EQ(t.trackNumber, std::nullopt);
         EXPECT_EQ(t.discNumber, std::nullopt);
       }},
      {{{"artwork", {{"url", "https://x/{w}x{h}{c}.{f}?{w}"}, {"cropStyle", "sr"}}}},
       [](const Track& t) {
         // Just the first {w} is filled in, so the one in the query stays. The crop style "sr"
         // takes the place of the usual "bb".
         EXPECT_EQ(t.cover, std::optional<std::string>("https://x/640x640sr.jpg?{w}"));
         EXPECT_EQ(t.thumbnail, std::optional<std::string>("https://x/120x120sr.jpg?{w}"));
       }},
      {{{"artwork", "https://y/{w}x{h}{c}.{f}"}},
       [](const Track& t) { EXPECT_EQ(t.cover, std::optional<std::string>("https://y/640x640bb.jpg")); }},
      {{{"releaseDate", "2019-05-31T07:00:00Z"}},
       [](const Track& t) {
         // The time of day is cut off. Of the next two cases, a bare year is kept as the date and
         // "May 2019" is dropped.
         EXPECT_EQ(t.date, std::optional<std::string>("2019-05-31"));
         EXPECT_EQ(t.year, 2019);
       }},
      {{{"releaseDate", "2019"}}, [](const Track& t) { EXPECT_EQ(t.date, std::optional<std::string>("2019")); }},
      {{{"releaseDate", "May 2019"}}, [](const Track& t) { EXPECT_EQ(t.date, std::nullopt); }},
      {{{"trackNumber", -1}, {"discNumber", 2.0}},
       [](const Track& t) {
         EXPECT_EQ(t.trackNumber, std::nullopt);
         EXPECT_EQ(t.discNumber, 2);
       }},
      {{{"artistLinks", Json::array({{{"title", "P"}}, {{"name", "Q"}, {"segue", {{"destination", {{"contentDescriptor", {{"kind", "artist"}}}}}}}},
                                      {{"title", "Label"}, {"segue", {{"destination", {{"contentDescriptor", {{"kind", "recordLabel"}}}}}}}}})}},
       [](const Track& t) {
         // The record label is left out because its link leads to another kind of page. A link
         // without a destination is still taken as an artist, and the name may be under "title" or
         // "name".
         ASSERT_EQ(t.artists.size(), 2u);
         EXPECT_EQ(t.artists[0].name, "P");
         EXPECT_EQ(t.artists[1].name, "Q");
       }},
      {{{"contentDescriptor", {{"kind", "song"}, {"identifiers", {{"storeAdamID", "10"}}}, {"albumID", "77"}}}},
       [](const Track& t) { EXPECT_EQ(t.albumId, std::optional<std::string>("apple:us:77")); }},
      {{{"albumLinks", Json::array({{{"title", "Alb"}, {"segue", {{"destination", {{"contentDescriptor", {{"url", "https://music.apple.com/us/album/alb/55"}}}}}}}}})}},
       [](const Track& t) {
         // With no albumID in the descriptor the album id is read from the link's address. The
         // next case has the same address in the "gb" store, and an id from there must not be used
         // for a "us" track.
         EXPECT_EQ(t.albumId, std::optional<std::string>("apple:us:55"));
         EXPECT_EQ(t.album, std::optional<std::string>("Alb"));
       }},
      {{{"albumLinks", Json::array({{{"title", "Alb"}, {"segue", {{"destination", {{"contentDescriptor", {{"url", "https://music.apple.com/gb/album/alb/55"}}}}}}}}})}},
       [](const Track& t) { EXPECT_EQ(t.albumId, std::nullopt); }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string html = FakeAppleMusic::pageAround("x", songServerData(songHeader(cases[i].extra)), Json());
    SCOPED_TRACE(i);
    try {
      Collection c = appleCollectionFromPage(link, html);
      ASSERT_EQ(c.tracks.size(), 1u);
      cases[i].check(c.tracks[0]);
    } catch (const AppleMusicError& e) {
      // Index 1, the zero duration, is the one case allowed to throw; an exception from another
      // case fails here with its message.
      EXPECT_EQ(i, 1u) << e.what();
    }
  }
}

// A duration no track can have reads as none (not as a wrapped-around number), and a song
// without a duration is not enough to download.
TEST(AppleMusicPage, DurationsOutOfRangeAreNone) {
  const AppleLink link{"song", "us", "10"};
  // Both huge floats lie outside the 64-bit range, and the largest unsigned value would read as -1
  // if taken as signed. -5 fits but is still no duration.
  for (const Json& d : {Json(-1e300), Json(1e300), Json(std::numeric_limits<uint64_t>::max()), Json(-5)}) {
    std::string html = FakeAppleMusic::pageAround("x", songServerData(songHeader({{"duration", d}})), Json());
    EXPECT_THROW(appleCollectionFromPage(link, html), AppleMusicError) << d.dump();
  }
}

TEST(AppleMusicPage, ColourNeedsSixHexDigits) {
  const AppleLink link{"song", "us", "10"};
  // Each channel is halved with .5 rounded up: 1e, 90 and ff are 30, 144 and 255 and give 15, 72
  // and 128. The colour may sit in the artwork or in its dictionary. A leading "#", a letter past
  // f or a number in place of text gives no colour, and the song is still read.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {{{"dictionary", {{"bgColor", "1e90ff"}}}}, "rgb(15, 72, 128)"},
      {{{"bgColor", "000000"}}, "rgb(0, 0, 0)"},
      {{{"bgColor", "FFFFFF"}}, "rgb(128, 128, 128)"},
      {{{"bgColor", "#1e90ff"}}, std::nullopt},
      {{{"bgColor", "1e90fg"}}, std::nullopt},
      {{{"bgColor", 123456}}, std::nullopt},
  };
  for (const auto& [art, want] : cases) {
    std::string html = FakeAppleMusic::pageAround("x", songServerData(songHeader({{"artwork", art}})), Json());
    EXPECT_EQ(appleCollectionFromPage(link, html).color, want) << art.dump();
  }
}

TEST(AppleMusicPage, SchemaRecordMustMatchTheLink) {
  const AppleLink link{"song", "us", "10"};
  Json recording = {{"@type", "MusicRecording"},
                    {"name", "From Schema"},
                    {"duration", "PT3M"},
                    {"byArtist", {{"name", "Solo"}}},
                    {"audio", {{"@type", "AudioObject"}, {"contentUrl", "https://p/10.m4a"}}}};
  auto page = [&](const std::string& url, const std::string& type) {
    // The composition is named "C" and the recording inside it "From Schema", so the title check
    // shows that the recording is the one read.
    Json composition = {{"@type", type}, {"url", url}, {"name", "C"}, {"audio", recording}};
    return FakeAppleMusic::pageAround("x", Json(), Json{{"@context", "http://schema.org"}, {"@graph", {composition}}});
  };
  Collection c = appleCollectionFromPage(link, page("https://music.apple.com/us/song/t/10", "MusicComposition"));
  ASSERT_EQ(c.tracks.size(), 1u);
  EXPECT_EQ(c.title, "From Schema");
  EXPECT_EQ(c.tracks[0].durationMs, 180000);
  EXPECT_EQ(c.tracks[0].preview, std::optional<std::string>("https://p/10.m4a"));
  EXPECT_EQ(c.subtitle, std::optional<std::string>("Solo"));
  // Each pair is wrong in one respect, first the storefront, then the id, then the type, and each
  // alone is enough for the record to be ignored.
  for (const auto& [urlOf, typeOf] : std::vector<std::pair<std::string, std::string>>{
           {"https://music.apple.com/gb/song/t/10", "MusicComposition"},
           {"https://music.apple.com/us/song/t/11", "MusicComposition"},
           {"https://music.apple.com/us/song/t/10", "MusicAlbum"}}) {
    // Named references, because before C++20 a lambda cannot capture structured bindings.
    const std::string &url = urlOf, &type = typeOf;
    EXPECT_EQ(messageOf([&] { appleCollectionFromPage(link, page(url, type)); }), apple_messages::kSongTooThin)
        << url << " " << type;
  }
}

TEST(AppleMusicPage, MalformedPagesEndInTheUsersMessage) {
  const AppleLink album{"album", "us", "1"};
  // Broken JSON, valid JSON of the wrong shape, unclosed tags, and a tag whose name merely starts
  // with "script". A JSON error that escaped the reader would come back from messageOf as "other:
  // " and fail the comparison.
  const std::vector<std::string> pages = {
      "",
      "not html at all \x01\x02",
      "<script id=\"serialized-server-data\">{not json</script>",
      "<script id=\"SERIALIZED-SERVER-DATA\">[1,2,3]</script><script type=\"application/ld+json\">{",
      "<script id=\"serialized-server-data\">{\"data\":\"text\"}</script>",
      "<script id=\"serialized-server-data\">{\"data\":[{\"intent\":7,\"data\":[]}]}</script>",
      "<script id=\"serialized-server-data\">{\"data\":[{\"intent\":{\"contentDescriptor\":{\"kind\":\"album\","
      "\"identifiers\":{\"storeAdamID\":\"1\"}}},\"data\":{\"sections\":\"x\"}}]}</script>",
      "<script type=application/ld+json>{\"@type\":\"MusicAlbum\",\"url\":5,\"name\":[]}</script>",
      "<script type='application/ld+json'>[null, 3, {\"@graph\": 4}]</script>",
      "<script type=\"application/ld+json\">{\"@type\":\"MusicAlbum\",\"url\":\"https://music.apple.com/us/album/a/1\"}",
      "<script",
      "<scripty id=\"serialized-server-data\">{}</scripty>",
  };
  for (const auto& html : pages) {
    EXPECT_EQ(messageOf([&] { appleCollectionFromPage(album, html); }), apple_messages::kNoTitle) << html;
  }
  // A title with rows of the wrong types: no songs.
  std::string wrongRows = FakeAppleMusic::pageAround(
      "x", Json(),
      Json{{"@type", "MusicAlbum"},
           {"url", "https://music.apple.com/us/album/a/1"},
           {"name", "Named"},
           {"tracks", Json::array({1, "two", {{"url", "https://music.apple.com/us/song/s/5"}, {"name", 3}},
                                   {{"url", "https://music.apple.com/us/song/s/6"}, {"name", "No Duration"}}})}});
  // The title is found this time, so the failure moves on to the songs: two rows are not objects,
  // one has a number for a name, and the last has no duration.
  EXPECT_EQ(messageOf([&] { appleCollectionFromPage(album, wrongRows); }), apple_messages::kNoSongs);
}

TEST(AppleMusicPage, TruncatedAndCorruptedPagesNeverCrash) {
  auto a = threeSongAlbum();
  a.shape.footer = "3 songs";
  const std::string good = FakeAppleMusic::albumPage(a);
  const AppleLink link{"album", "us", a.id};
  // Shows that the undamaged page works, so that failures in the rounds below come from the
  // damage.
  ASSERT_EQ(appleCollectionFromPage(link, good).tracks.size(), 3u);
  // The fixed seed makes the same damaged pages on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string page = good;
    // Even rounds cut the page at a random point, possibly to nothing. Odd rounds overwrite up to
    // 20 characters with ones that matter to JSON and HTML, which harms the structure more often
    // than random bytes would.
    if (round % 2 == 0) {
      page.resize(rng() % page.size());
    } else {
      const std::string noise = "{}[]\",:<>/0a\\";
      for (int k = 0; k < 20; ++k) page[rng() % page.size()] = noise[rng() % noise.size()];
    }
    // Two outcomes are accepted: a collection whose tracks all have an id, a title and artists, or
    // one of the two user messages. Another type of exception is not caught here and fails the
    // test.
    try {
      Collection c = appleCollectionFromPage(link, page);
      EXPECT_FALSE(c.tracks.empty());
      for (const auto& t : c.tracks) {
        EXPECT_EQ(t.id.rfind("apple:us:", 0), 0u);
        EXPECT_FALSE(t.title.empty());
        EXPECT_FALSE(t.artists.empty());
      }
    } catch (const AppleMusicError& e) {
      std::string m = e.what();
      EXPECT_TRUE(m == apple_messages::kNoTitle || m == apple_messages::kNoSongs) << m;
    }
  }
}

}  // namespace
}  // namespace kelvora::catalogue
