/*
 * Checks how Spotify's embed pages and query answers become collections, pages of tracks or
 * releases, and enriched tracks. Most tests ask a SpotifyCatalogue that talks to a local fake,
 * often after one answer was made to fail, and compare the result and the requests the fake saw.
 * The queries give the fuller data, while embed pages supply album headers, single tracks and a
 * fallback list. A parameterised class repeats some of the checks for two shapes of the service's
 * answers. The last tests hand JSON straight to the spotify_map functions, with no catalogue in
 * between.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "catalogue/spotify_collections.h"
#include "fakes/spotify_fake.h"

namespace kelvora::catalogue {
namespace {

using fakes::FakeSpotify;
using fakes::SpotifyAlbumDef;
using fakes::SpotifyArtistRef;

// Each test gets its own fake and its own catalogue. That matters because the catalogue remembers
// albums it has looked up, failed ones included, for as long as it lives.
class SpotifyCollectionsTest : public ::testing::Test {
 protected:
  SpotifyCollectionsTest() : guard_(fake_.hostMap()) { ids_ = fake_.addDemoCatalogue(); }

  // Adds an album credited to artist_ and returns its definition, so that a test can compare the
  // result with the ids, names and durations that went in.
  SpotifyAlbumDef addAlbum(const std::string& name, int tracks, const std::string& date = "2019-05-31T00:00:00Z") {
    auto a = FakeSpotify::makeAlbum(name, artist_, tracks, date);
    fake_.addAlbum(a);
    return a;
  }
  // Read before and after a call, this shows whether the call sent a request at all.
  size_t requestCount() { return fake_.server().requests().size(); }

  FakeSpotify fake_;
  fakes::HostMapGuard guard_;
  foundation::Http http_{[](std::chrono::milliseconds, const host::CancelToken&) {}};
  SpotifyClient client_{http_};
  SpotifyCatalogue spotify_{client_};
  std::map<std::string, std::string> ids_;
  // makeId gives the same id for the same text, so tests can work out an id again from its seed
  // instead of storing it.
  SpotifyArtistRef artist_{FakeSpotify::makeId("artist:Tessa Quill"), "Tessa Quill"};
};

TEST_F(SpotifyCollectionsTest, AlbumTakesItsHeaderFromTheEmbedPageAndTracksFromTheFirstPage) {
  // With 100 tracks to a page, 250 need three pages. The first one points to offset 100, and the
  // one at 200 holds the last 50 and points nowhere.
  auto spec = addAlbum("Two Hundred Fifty", 250);
  Collection c = spotify_.albumCollection(spec.id);
  EXPECT_EQ(c.kind, "album");
  EXPECT_EQ(c.key, "album:" + spec.id);
  EXPECT_EQ(c.title, "Two Hundred Fifty");
  EXPECT_EQ(c.subtitle, "Tessa Quill");
  EXPECT_EQ(c.color, "rgb(18, 52, 86)");
  EXPECT_EQ(c.year, 2019);
  EXPECT_EQ(c.total, 250);
  EXPECT_EQ(c.nextOffset, 100);
  ASSERT_EQ(c.tracks.size(), 100u);
  ASSERT_TRUE(c.image);
  EXPECT_NE(c.image->find("ab67616d0000b273"), std::string::npos);  // the 640 rendition

  const Track& t = c.tracks[4];
  EXPECT_EQ(t.id, spec.tracks[4].id);
  EXPECT_EQ(t.title, spec.tracks[4].name);
  EXPECT_EQ(t.artists, (std::vector<ArtistCredit>{{artist_.id, "Tessa Quill"}}));
  // Track numbers start at 1, so the track at index 4 is number 5.
  EXPECT_EQ(t.trackNumber, 5);
  EXPECT_EQ(t.discNumber, 1);
  EXPECT_EQ(t.tracksCount, 250);
  EXPECT_EQ(t.album, "Two Hundred Fifty");
  EXPECT_EQ(t.albumId, spec.id);
  EXPECT_EQ(t.albumArtist, "Tessa Quill");
  EXPECT_EQ(t.date, "2019-05-31");
  EXPECT_EQ(t.durationMs, spec.tracks[4].durationMs);
  EXPECT_EQ(t.explicit_, true);
  EXPECT_EQ(t.playcount, spec.tracks[4].playcount);
  EXPECT_EQ(t.cover, c.image);
  ASSERT_TRUE(t.thumbnail);
  EXPECT_NE(t.thumbnail->find("ab67616d00001e02"), std::string::npos);  // narrowest of at least 100

  int64_t sum = 0;
  for (const auto& tr : c.tracks) sum += *tr.durationMs;
  // The album's duration is the sum over the 100 tracks loaded so far and not over all 250.
  EXPECT_EQ(c.durationMs, sum);

  Page<Track> last = spotify_.albumTracksPage(spec.id, 200);
  EXPECT_EQ(last.items.size(), 50u);
  EXPECT_EQ(last.total, 250);
  EXPECT_FALSE(last.next);
  EXPECT_EQ(last.items.back().trackNumber, 250);
  // The caller gave an offset and no limit, so the page size of 100 is filled in for it.
  EXPECT_EQ(fake_.queryVariables("queryAlbumTracks").back(),
            (Json{{"uri", "spotify:album:" + spec.id}, {"offset", 200}, {"limit", 100}}));
}

TEST_F(SpotifyCollectionsTest, AlbumFallsBackToTheEmbedListWhenItsFirstPageFails) {
  auto small = addAlbum("Short One", 3);
  // Just the track query fails. The embed page still answers and brings both the header and a
  // plain track list.
  fake_.failOperation("queryAlbumTracks", 400);
  Collection c = spotify_.albumCollection(small.id);
  ASSERT_EQ(c.tracks.size(), 3u);
  EXPECT_EQ(c.total, 3);
  EXPECT_FALSE(c.nextOffset);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c.tracks[i].trackNumber, i + 1);
    EXPECT_EQ(c.tracks[i].album, "Short One");
    EXPECT_EQ(c.tracks[i].albumId, small.id);
    // The embed list carries neither a track count nor a disc number, and these stay empty instead
    // of being guessed.
    EXPECT_FALSE(c.tracks[i].tracksCount);
    EXPECT_FALSE(c.tracks[i].discNumber);
    // The fallback has credit names without ids, unlike the query, which gives both.
    EXPECT_EQ(c.tracks[i].artists, (std::vector<ArtistCredit>{{std::nullopt, "Tessa Quill"}}));
  }

  auto big = addAlbum("Long One", 130);
  // The page will list 120 of the 130 tracks.
  fake_.setEmbedListLimit(120);
  c = spotify_.albumCollection(big.id);
  EXPECT_EQ(c.tracks.size(), 120u);
  EXPECT_EQ(c.total, 120);
  // A list this long may have been cut off, so nextOffset points just past it and more can be
  // asked for. The list of three above counted as complete.
  EXPECT_EQ(c.nextOffset, 120);
}

TEST_F(SpotifyCollectionsTest, AlbumWithoutReleaseDateTakesItsFirstTracksDate) {
  auto spec = FakeSpotify::makeAlbum("Undated", artist_, 2, "");
  fake_.addAlbum(spec);
  // The first track's own page knows the date.
  Json entity = fake_.trackEntity(spec.tracks[0].id);
  entity["releaseDate"] = {{"isoString", "2016-02-29T00:00:00Z"}};
  fake_.setEntity("track", spec.tracks[0].id, entity);
  Collection c = spotify_.albumCollection(spec.id);
  EXPECT_EQ(c.year, 2016);
  // The date found on the first track's page is given to the other tracks too; this one's own page
  // was not changed.
  EXPECT_EQ(c.tracks[1].date, "2016-02-29");

  // When that page fails too, the album has no date.
  auto other = FakeSpotify::makeAlbum("Undated Too", artist_, 2, "");
  fake_.addAlbum(other);
  fake_.server().alwaysFault(FakeSpotify::embedPath("track", other.tracks[0].id), fakes::Fault::withStatus(404));
  // The failed look-up costs the album its date and nothing else.
  c = spotify_.albumCollection(other.id);
  EXPECT_FALSE(c.year);
  EXPECT_FALSE(c.tracks[0].date);
}

TEST_F(SpotifyCollectionsTest, PlaylistDropsEpisodesButPagesOverEveryRawItem) {
  Collection c = spotify_.playlistCollection(ids_["playlist"]);
  EXPECT_EQ(c.kind, "playlist");
  EXPECT_EQ(c.title, "Long Drive");
  EXPECT_EQ(c.subtitle, "Kelvora Tester");
  // The total counts raw items, the dropped episode included, so it is one more than the number of
  // tracks.
  EXPECT_EQ(c.total, 100);
  EXPECT_FALSE(c.nextOffset);
  EXPECT_EQ(c.tracks.size(), 99u);  // the episode at 37 is dropped
  EXPECT_FALSE(c.year);
  EXPECT_FALSE(c.durationMs);
  ASSERT_TRUE(c.image);
  const Track& t = c.tracks[0];
  EXPECT_TRUE(t.album && t.albumId && t.albumArtist && t.cover && t.thumbnail && t.date && t.year);
  EXPECT_FALSE(t.tracksCount);

  Page<Track> page = spotify_.playlistPage(ids_["playlist"], 30, 10);
  EXPECT_EQ(page.items.size(), 9u);
  // Offsets count raw items: 30 + 10 = 40, although 9 tracks are left after the episode at 37 is
  // dropped. Counting kept tracks would give 39 and fetch that item twice.
  EXPECT_EQ(page.next, 40);
  EXPECT_EQ(page.total, 100);
}

TEST_F(SpotifyCollectionsTest, PlaylistFallsBackToTheEmbedListWithoutAlbumContext) {
  fake_.failOperation("fetchPlaylistContents", 404);
  Collection c = spotify_.playlistCollection(ids_["playlist"]);
  EXPECT_EQ(c.tracks.size(), 99u);
  // The fallback has no raw total to go by, so the total is the number of tracks it kept.
  EXPECT_EQ(c.total, 99);
  EXPECT_FALSE(c.nextOffset);
  EXPECT_FALSE(c.tracks[0].album);
  // A position in a playlist is not a track number, so none is set, unlike in the album fallback.
  EXPECT_FALSE(c.tracks[0].trackNumber);
  EXPECT_FALSE(c.tracks[0].cover);
}

TEST_F(SpotifyCollectionsTest, TrackCollectionFromItsPage) {
  Collection c = spotify_.trackCollection(ids_["track"]);
  EXPECT_EQ(c.kind, "track");
  EXPECT_EQ(c.key, "track:" + ids_["track"]);
  EXPECT_EQ(c.title, "Harbour Lights Track 1");
  EXPECT_EQ(c.subtitle, "Marlow Vance");
  EXPECT_EQ(c.total, 1);
  EXPECT_EQ(c.year, 2021);
  ASSERT_EQ(c.tracks.size(), 1u);
  EXPECT_EQ(c.durationMs, c.tracks[0].durationMs);
  EXPECT_EQ(c.tracks[0].albumArtist, "Marlow Vance");
  EXPECT_EQ(c.tracks[0].artists[0].id, FakeSpotify::makeId("artist:Marlow Vance"));
  EXPECT_EQ(c.image, c.tracks[0].cover);

  // The inner handler checks the text and throws the error on, so that EXPECT_THROW can check its
  // type.
  EXPECT_THROW(
      {
        try {
          spotify_.trackCollection(FakeSpotify::makeId("nope"));
        } catch (const SpotifyError& e) {
          EXPECT_STREQ(e.what(), "No such track on Spotify.");
          throw;
        }
      },
      SpotifyError);
}

TEST_F(SpotifyCollectionsTest, ArtistFromTheOverview) {
  Collection c = spotify_.artistCollection(ids_["artist"]);
  EXPECT_EQ(c.kind, "artist");
  EXPECT_EQ(c.title, "Marlow Vance");
  EXPECT_EQ(c.verified, true);
  EXPECT_EQ(c.monthlyListeners, 2483117);
  EXPECT_EQ(c.color, "#A04020");
  ASSERT_TRUE(c.image && c.avatar);
  EXPECT_NE(c.image->find("ab67618600001016"), std::string::npos);  // the header
  EXPECT_NE(c.avatar->find("ab6761610000e5eb"), std::string::npos);
  ASSERT_EQ(c.topTracks.size(), 10u);
  const Track& t = c.topTracks[0];
  EXPECT_FALSE(t.album);  // top tracks name their album by id only
  EXPECT_TRUE(t.albumId && t.cover && t.thumbnail && t.durationMs && t.playcount && t.discNumber);
  // The whole object is compared, so a variable that is added, dropped or renamed fails the test.
  EXPECT_EQ(fake_.queryVariables("queryArtistOverview").at(0),
            (Json{{"uri", "spotify:artist:" + ids_["artist"]}, {"locale", ""}, {"includePrerelease", true}}));

  // Without a header the avatar is the picture and its colour the page's.
  Collection guest = spotify_.artistCollection(FakeSpotify::makeId("artist:Ines Okafor"));
  EXPECT_EQ(guest.verified, false);
  EXPECT_EQ(guest.image, guest.avatar);
  EXPECT_EQ(guest.color, "#535353");
}

TEST_F(SpotifyCollectionsTest, ArtistFallsBackToTheEmbedPageUnlessNotFound) {
  fake_.failOperation("queryArtistOverview", 500);
  Collection c = spotify_.artistCollection(ids_["artist"]);
  EXPECT_EQ(c.title, "Marlow Vance");
  // Not known is kept apart from not verified: the embed page does not tell, so the value stays
  // empty and is not false.
  EXPECT_EQ(c.verified, std::nullopt);
  EXPECT_FALSE(c.monthlyListeners);
  EXPECT_FALSE(c.avatar);
  EXPECT_EQ(c.color, "rgb(83, 83, 83)");
  EXPECT_EQ(c.topTracks.size(), 10u);
  EXPECT_FALSE(c.topTracks[0].album);
  Json out = c;
  EXPECT_FALSE(out.contains("verified"));  // not known, so not said
  // Unlike verified, this field is written as null when it is not known.
  EXPECT_EQ(out["monthlyListeners"], nullptr);

  // The overview is still failing here, and the artist has no embed page to fall back to. The
  // error has to say that the artist does not exist and not that the service is down.
  const std::string missing = FakeSpotify::makeId("artist:nobody");
  try {
    spotify_.artistCollection(missing);
    ADD_FAILURE();
  } catch (const SpotifyError& e) {
    EXPECT_EQ(e.code, "not_found");
    EXPECT_STREQ(e.what(), "No such artist on Spotify.");
  }
}

// The same mapping over the answers as the service draws them today and as it drew them before.
class SpotifyShapesTest : public SpotifyCollectionsTest, public ::testing::WithParamInterface<fakes::SpotifyShapes> {
 protected:
  // Runs after the base constructor, so the demo catalogue is already in place when the shape is
  // chosen.
  SpotifyShapesTest() { fake_.setShapes(GetParam()); }
};

TEST_P(SpotifyShapesTest, ArtistVerificationHeaderAndTopTrackImages) {
  Collection c = spotify_.artistCollection(ids_["artist"]);
  EXPECT_EQ(c.verified, true);
  ASSERT_TRUE(c.image);
  EXPECT_NE(c.image->find("ab67618600001016"), std::string::npos);  // the widest header rendition
  ASSERT_EQ(c.topTracks.size(), 10u);
  for (const Track& t : c.topTracks) {
    ASSERT_TRUE(t.cover && t.thumbnail) << t.id;
    EXPECT_NE(t.cover->find("ab67616d0000b273"), std::string::npos);      // 640
    EXPECT_NE(t.thumbnail->find("ab67616d00001e02"), std::string::npos);  // 300, the narrowest of 100 or more
  }
  // An answered overview gives a plain false, in either shape. Only the fallback leaves the value
  // empty.
  EXPECT_EQ(spotify_.artistCollection(FakeSpotify::makeId("artist:Ines Okafor")).verified, false);
}

TEST_P(SpotifyShapesTest, PlaylistRowsWithOrWithoutAlbumDateAndEnrichment) {
  Collection c = spotify_.playlistCollection(ids_["playlist"]);
  ASSERT_EQ(c.tracks.size(), 99u);
  const Track& row = c.tracks[0];
  EXPECT_TRUE(row.album && row.albumId && row.albumArtist && row.cover && row.thumbnail);
  // The recorded shape has no album date in playlist rows, so date and year have to stay empty
  // until the track is enriched.
  if (GetParam() == fakes::SpotifyShapes::Recorded) {
    EXPECT_FALSE(row.date || row.year);
  } else {
    EXPECT_TRUE(row.date && row.year);
  }
  // Before download the date comes from the track's own page either way.
  Track e = spotify_.enrichTrack(row);
  ASSERT_TRUE(e.date);
  // The year is the first four digits of the date, so the two cannot disagree.
  EXPECT_EQ(e.year, std::stoi(e.date->substr(0, 4)));
  EXPECT_TRUE(e.tracksCount);
}

TEST_P(SpotifyShapesTest, AlbumWithANullReleaseDateTakesItsFirstTracksDate) {
  auto album = addAlbum("Dated Elsewhere", 3, "2017-06-09T00:00:00Z");
  Collection c = spotify_.albumCollection(album.id);
  EXPECT_EQ(c.year, 2017);
  ASSERT_EQ(c.tracks.size(), 3u);
  for (const Track& t : c.tracks) EXPECT_EQ(t.date, "2017-06-09") << t.id;
  // The entity says null in the recorded shape: the first track's page was read for it.
  EXPECT_EQ(fake_.embedRequests("track", album.tracks[0].id), GetParam() == fakes::SpotifyShapes::Recorded ? 1u : 0u);
}

TEST_P(SpotifyShapesTest, ArtistFallbackLeavesVerificationUnsaid) {
  // The fallback reads the embed page, and in neither shape may it claim anything about
  // verification.
  fake_.failOperation("queryArtistOverview", 500);
  Collection c = spotify_.artistCollection(ids_["artist"]);
  EXPECT_EQ(c.verified, std::nullopt);
  EXPECT_FALSE(Json(c).contains("verified"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SpotifyShapesTest,
                         ::testing::Values(fakes::SpotifyShapes::Earlier, fakes::SpotifyShapes::Recorded),
                         [](const auto& info) {
                           // Gives the runs readable names in place of the numbers GoogleTest
                           // would use.
                           return info.param == fakes::SpotifyShapes::Recorded ? std::string("Recorded")
                                                                               : std::string("Earlier");
                         });

TEST_F(SpotifyCollectionsTest, DiscographyPagesNewestFirst) {
  // Three of five releases come first and the next offset is 3. The second call starts there, gets
  // the other two and has no next offset.
  Page<Release> first = spotify_.discographyPage(ids_["artist"], 0, 3);
  ASSERT_EQ(first.items.size(), 3u);
  EXPECT_EQ(first.total, 5);
  EXPECT_EQ(first.next, 3);
  EXPECT_EQ(first.items[0].name, "Collected Weather");
  EXPECT_EQ(first.items[0].type, "COMPILATION");
  EXPECT_EQ(first.items[0].year, 2024);
  EXPECT_TRUE(first.items[0].cover);
  Page<Release> rest = spotify_.discographyPage(ids_["artist"], 3);
  EXPECT_EQ(rest.items.size(), 2u);
  EXPECT_FALSE(rest.next);
  EXPECT_EQ(rest.items.back().name, "Paper Satellites");
  // No limit was given in the second call, so the default of 30 is sent, together with the order
  // that makes the newest release come first.
  EXPECT_EQ(fake_.queryVariables("queryArtistDiscographyAll").back(),
            (Json{{"uri", "spotify:artist:" + ids_["artist"]}, {"offset", 3}, {"limit", 30}, {"order", "DATE_DESC"}}));
}

TEST_F(SpotifyCollectionsTest, SearchListsTracksArtistsAndAlbums) {
  Collection c = spotify_.searchCollection("Marlow");
  EXPECT_EQ(c.kind, "search");
  EXPECT_EQ(c.key, "search:Marlow");
  EXPECT_EQ(c.query, "Marlow");
  EXPECT_EQ(c.title, "Marlow");
  EXPECT_EQ(c.tracks.size(), 45u);
  ASSERT_EQ(c.artists.size(), 1u);
  EXPECT_EQ(c.artists[0].name, "Marlow Vance");
  // The first artist's picture stands for the whole search.
  EXPECT_EQ(c.image, c.artists[0].image);
  ASSERT_EQ(c.albums.size(), 5u);
  // The subtitle joins the credits and the year with a middle dot.
  EXPECT_EQ(c.albums[0].subtitle, "Marlow Vance \u00b7 2021");
  EXPECT_TRUE(c.tracks[0].album && c.tracks[0].albumId && c.tracks[0].cover);
  Json vars = fake_.queryVariables("searchDesktop").at(0);
  EXPECT_EQ(vars, (Json{{"searchTerm", "Marlow"},
                        {"offset", 0},
                        {"limit", 50},
                        {"numberOfTopResults", 5},
                        {"includeAudiobooks", false},
                        {"includePreReleases", false},
                        {"includeAlbumPreReleases", false},
                        {"includeAuthors", false},
                        {"includeEpisodeContentRatingsV2", false}}));
}

TEST_F(SpotifyCollectionsTest, SearchAlbumWithoutYearHasCreditsAloneAndImageFallsToFirstTrack) {
  // The fake's answer is built and changed here and then mapped directly, so no request is
  // involved.
  Json data = fake_.searchData("Salt", 50)["searchV2"];
  data["albumsV2"]["items"][0]["data"].erase("date");
  Collection c = spotify_map::search(data, "Salt");
  ASSERT_EQ(c.albums.size(), 1u);
  // Without a year the separator goes as well, and no loose dot is left at the end.
  EXPECT_EQ(c.albums[0].subtitle, "Ines Okafor");
  // The guest has no artist match here; the picture is the first track's cover.
  data["artists"]["items"] = Json::array();
  c = spotify_map::search(data, "Salt");
  EXPECT_EQ(c.image, c.tracks.at(0).cover);
}

TEST_F(SpotifyCollectionsTest, ConfirmArtistIdentity) {
  const std::string id = ids_["artist"];
  // The name is trimmed before the search, and it is enough that one of the given ids turns up
  // among the artists found.
  EXPECT_TRUE(spotify_.confirmArtistIdentity("  Marlow Vance ", {"other", id}));
  EXPECT_FALSE(spotify_.confirmArtistIdentity("Marlow Vance", {"someoneElse"}));
  EXPECT_EQ(fake_.queryVariables("searchDesktop").at(0)["searchTerm"], "Marlow Vance");
  EXPECT_EQ(fake_.queryVariables("searchDesktop").at(0)["limit"], 5);
  size_t before = requestCount();
  // A blank name or an empty list of ids can match nothing, so the answer is false without a
  // request.
  EXPECT_FALSE(spotify_.confirmArtistIdentity("   ", {id}));
  EXPECT_FALSE(spotify_.confirmArtistIdentity("Marlow Vance", {}));
  EXPECT_EQ(requestCount(), before);
  fake_.failOperation("searchDesktop", 403);
  // A failed search says nothing about the artist, so it is raised and must not be mistaken for a
  // false.
  EXPECT_THROW(spotify_.confirmArtistIdentity("Marlow Vance", {id}), SpotifyError);
}

TEST_F(SpotifyCollectionsTest, EnrichingACompleteTrackMakesNoRequest) {
  // Year, disc number and album artist are left empty on purpose: the comparison below shows that
  // they are neither filled in nor a reason to send a request.
  Track t;
  t.id = ids_["track"];
  t.title = "x";
  t.date = "2021-09-17";
  t.albumId = ids_["album"];
  t.trackNumber = 1;
  t.album = "Harbour Lights";
  t.tracksCount = 12;
  size_t before = requestCount();
  EXPECT_EQ(spotify_.enrichTrack(t), t);
  EXPECT_EQ(requestCount(), before);
}

TEST_F(SpotifyCollectionsTest, EnrichingASearchTrackFindsItsAlbum) {
  Collection found = spotify_.searchCollection("Paper Satellites Track 7");
  ASSERT_FALSE(found.tracks.empty());
  Track t = found.tracks[0];
  // With the album fields cleared, the album has to be found again by a search for title and
  // artist.
  t.albumId.reset();
  t.album.reset();
  Track e = spotify_.enrichTrack(t);
  // The album is built with no tracks and just for its id, which follows from the name and artist
  // and not from the track count.
  EXPECT_EQ(e.albumId, FakeSpotify::makeAlbum("Paper Satellites", {FakeSpotify::makeId("artist:Marlow Vance"), "Marlow Vance"}, 0).id);
  EXPECT_EQ(e.album, "Paper Satellites");
  EXPECT_EQ(e.albumArtist, "Marlow Vance");
  EXPECT_EQ(e.trackNumber, 7);
  EXPECT_EQ(e.discNumber, 1);
  EXPECT_EQ(e.tracksCount, 10);
  EXPECT_EQ(e.date, "2018-03-02");
  EXPECT_EQ(e.year, 2018);
  EXPECT_FALSE(t.albumId);  // the argument is untouched
  EXPECT_EQ(fake_.queryVariables("searchDesktop").back()["searchTerm"], "Paper Satellites Track 7 Marlow Vance");
  EXPECT_EQ(fake_.queryVariables("searchDesktop").back()["limit"], 10);

  // A search that does not list the same track leaves the album fields empty.
  Track stranger = t;
  // The title is unchanged, so the search finds the same songs. A result counts only if its id
  // matches, and this id is not among them.
  stranger.id = FakeSpotify::makeId("not listed");
  Track s = spotify_.enrichTrack(stranger);
  EXPECT_FALSE(s.albumId);
  EXPECT_FALSE(s.album);
  EXPECT_FALSE(s.trackNumber);
}

TEST_F(SpotifyCollectionsTest, EnrichmentNeverRaisesAndKeepsWhatItFilled) {
  Track t;
  t.id = ids_["track"];
  t.title = "Harbour Lights Track 1";
  t.artists = {{std::nullopt, "Marlow Vance"}};
  fake_.failOperation("searchDesktop", 500);
  Track e = spotify_.enrichTrack(t);
  // The steps run one after another and keep what they found: the track page gave the date, and
  // the later failure of the search does not undo it.
  EXPECT_EQ(e.date, "2021-09-17");  // from the track page, before the search failed
  EXPECT_FALSE(e.albumId);

  fake_.server().alwaysFault(FakeSpotify::embedPath("track", t.id), fakes::Fault::withStatus(404));
  fake_.setPagesCarryToken(false);
  // Now the track page, the token and the search are all out of reach, and the call still has to
  // return normally.
  EXPECT_NO_THROW(spotify_.enrichTrack(t));
}

TEST_F(SpotifyCollectionsTest, AlbumInformationIsComputedOncePerAlbumEvenConcurrently) {
  const std::string album = ids_["album"];
  // Sized in advance so that each thread writes to its own element. No lock is needed, and nothing
  // moves while they run.
  std::vector<Track> results(8);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        Track t;
        t.id = FakeSpotify::makeId("track:" + album + ":" + std::to_string(i + 1));
        t.title = "t";
        // With the date filled in, the track's own page is not needed. What remains to be asked
        // for is the album, which the eight threads share.
        t.date = "2021";
        t.albumId = album;
        results[i] = spotify_.enrichTrack(t);
      });
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(results[i].trackNumber, i + 1);
    EXPECT_EQ(results[i].tracksCount, 12);
    EXPECT_EQ(results[i].album, "Harbour Lights");
    // The album knows a fuller date, but a value that is already there is not replaced.
    EXPECT_EQ(results[i].date, "2021");  // filled fields stay
  }
  // Eight threads asked at once, and the album's page and its track query were still fetched a
  // single time each.
  EXPECT_EQ(fake_.embedRequests("album", album), 1u);
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 1u);
}

TEST_F(SpotifyCollectionsTest, AlbumNamesAsksEachAlbumOnceAndLeavesFailuresOut) {
  const std::string missing = FakeSpotify::makeId("album:missing");
  // The demo album is named twice and appears once in the result; the missing one is left out
  // without an error.
  auto names = spotify_.albumNames({ids_["album"], missing, ids_["album"]});
  EXPECT_EQ(names, (std::map<std::string, std::string>{{ids_["album"], "Harbour Lights"}}));
  // A failed album stays failed for the life of the catalogue.
  fake_.addAlbum(SpotifyAlbumDef{missing, "Late Arrival", {artist_}});
  // The album exists by now, but the failure is remembered: the name stays out and the page is not
  // requested a second time.
  EXPECT_TRUE(spotify_.albumNames({missing}).empty());
  EXPECT_EQ(fake_.embedRequests("album", missing), 1u);
}

// Answers of every shape: each mapping yields records or nothing, never an exception.
TEST(SpotifyMapping, OddShapesNeverThrow) {
  FakeSpotify fake;
  auto ids = fake.addDemoCatalogue();
  // Five real answers are the starting point, and each goes through all the mappings, so a mapping
  // also meets documents meant for another one.
  std::vector<Json> answers = {fake.playlistData(ids["playlist"], 0, 100)["playlistV2"],
                               fake.artistOverviewData(ids["artist"])["artistUnion"],
                               fake.albumTracksData(ids["album"], 0, 100)["albumUnion"],
                               fake.searchData("Marlow", 20)["searchV2"],
                               fake.albumEntity(ids["album"])};
  // A fixed seed keeps the damaged documents the same from run to run.
  std::mt19937 rng(7);
  const std::vector<Json> replacements = {nullptr, 5, -1.5, "text", Json::array(), Json::object(), true,
                                          Json::array({1, "x", nullptr})};
  // Replaces random nodes of the document with values of other types.
  std::function<void(Json&, int)> mutate = [&](Json& j, int depth) {
    if (j.is_object() || j.is_array()) {
      for (auto& child : j) {
        // About one child in nine is replaced, and a replaced one is not entered. The others are
        // searched further down, to a depth of 12.
        if (rng() % 9 == 0)
          child = replacements[rng() % replacements.size()];
        else if (depth < 12)
          mutate(child, depth + 1);
      }
    }
  };
  for (int round = 0; round < 40; ++round) {
    for (const auto& original : answers) {
      // Each round damages a fresh copy. Otherwise the changes would pile up and soon leave little
      // of the original to test.
      Json j = original;
      mutate(j, 0);
      // 40 rounds over 5 answers make 200 documents. The last statement also turns an overview
      // into JSON, so writing out a half-filled collection is covered too.
      EXPECT_NO_THROW({
        spotify_map::playlistTracks(j, 0);
        spotify_map::albumTracks(j, 0);
        spotify_map::artistOverview(j, "x");
        spotify_map::discography(j, 0);
        spotify_map::search(j, "x");
        spotify_map::trackEntity(j, "x");
        spotify_map::embedList(j, nullptr);
        Json out = spotify_map::artistOverview(j, "x");
      });
    }
  }
  // Here the whole document is replaced by a value of the wrong kind, and the result has to be
  // empty rather than an error.
  for (const Json& j : replacements) {
    EXPECT_TRUE(spotify_map::playlistTracks(j, 0).items.empty());
    EXPECT_EQ(spotify_map::search(j, "q").tracks.size(), 0u);
  }
}

TEST(SpotifyMapping, FieldConversions) {
  using namespace spotify_map;
  EXPECT_EQ(idFromUri("spotify:album:4aawyAB9vmqN3uQ7FjRGTy"), "4aawyAB9vmqN3uQ7FjRGTy");
  // Refused are a user's playlist URI, a capital letter in the kind, an empty id, a missing
  // spotify: prefix, a hyphen in the id, and values that are not text.
  for (const Json& bad : {Json("spotify:user:me:playlist:x"), Json("spotify:Album:x"), Json("spotify:album:"),
                          Json("album:x"), Json("spotify:album:a-b"), Json(5), Json()})
    EXPECT_FALSE(idFromUri(bad)) << bad.dump();

  struct WidthCase {
    Json image;
    int width;
  };
  // A width that is null, 0 or text does not count. A known code in the image address then comes
  // before maxWidth: the third row gives 640 in spite of a maxWidth of 50. With nothing to go by
  // the width is 0.
  const std::vector<WidthCase> widths = {
      {{{"url", "u"}, {"width", 300}}, 300},
      {{{"url", "u"}, {"maxWidth", 120}}, 120},
      {{{"url", "https://i.scdn.co/image/ab67616d0000b273ff"}, {"width", nullptr}, {"maxWidth", 50}}, 640},
      {{{"url", "https://i.scdn.co/image/ab67616d00004851ff"}, {"width", 0}}, 64},
      {{{"url", "https://i.scdn.co/image/ab6761610000f178ff"}}, 64},
      {{{"url", "https://i.scdn.co/image/ab67616d00001e02ff"}}, 300},
      {{{"url", "https://i.scdn.co/image/ab6761610000e5ebff"}}, 640},
      {{{"url", "https://i.scdn.co/image/ab67616100005174ff"}}, 320},
      {{{"url", "https://i.scdn.co/image/other"}, {"width", "640"}}, 0},
  };
  for (const auto& c : widths) EXPECT_EQ(imageWidth(c.image), c.width) << c.image.dump();

  Json images = Json::array({{{"url", "a"}, {"width", 64}},
                             {{"width", 1000}},
                             {{"url", "b"}, {"width", 300}},
                             {{"url", "c"}, {"width", 640}},
                             {{"url", "d"}, {"width", 640}},
                             {{"url", "e"}, {"width", 120}}});
  // The entry of width 1000 has no url and is passed over. Two images share the width 640, and the
  // first of them wins.
  EXPECT_EQ(largestImage(images), "c");
  // The thumbnail is the narrowest image of at least 100: 64 is too small, and 120 comes before
  // 300.
  EXPECT_EQ(thumbnailImage(images), "e");
  // When no image reaches 100, the widest one there is has to do, here 90.
  EXPECT_EQ(thumbnailImage(Json::array({{{"url", "s"}, {"width", 64}}, {{"url", "t"}, {"width", 90}}})), "t");
  EXPECT_FALSE(largestImage(Json::array({{{"width", 5}}})));
  EXPECT_FALSE(largestImage("x"));

  EXPECT_EQ(colour({{"red", 18}, {"green", 52}, {"blue", 86}}), "rgb(18, 52, 86)");
  // One component given as text is enough to yield no colour at all.
  EXPECT_FALSE(colour({{"red", 18}, {"green", "52"}, {"blue", 86}}));
  EXPECT_EQ(dateOf("2019-05-31T00:00:00Z"), "2019-05-31");
  // A bare year is a valid date and is not filled up with a month and a day.
  EXPECT_EQ(dateOf("1999"), "1999");
  EXPECT_FALSE(dateOf(""));
  EXPECT_EQ(yearOf(std::string("2019-05-31")), 2019);
  EXPECT_EQ(yearOf(std::string("1999")), 1999);
  EXPECT_FALSE(yearOf(std::string("abcd-01")));
}

TEST(SpotifyMapping, EmbedListKeepsOnlyTracksAndNumbersThemByPosition) {
  Json entity = {{"trackList", Json::array({{{"uri", "spotify:track:aaaa"}, {"title", ""}, {"duration", 0}},
                                            {{"uri", "spotify:episode:bbbb"}, {"title", "Ep"}},
                                            {{"uri", "spotify:track:cccc"}, {"title", "C"}, {"subtitle", "X, , Y "},
                                             {"duration", 1000}, {"isExplicit", true}}})}};
  Track ctx;
  ctx.album = "Album";
  std::vector<Track> list = spotify_map::embedList(entity, &ctx);
  ASSERT_EQ(list.size(), 2u);
  // An empty title is replaced by a placeholder, and a duration of 0 counts as unknown.
  EXPECT_EQ(list[0].title, "Unknown title");
  EXPECT_FALSE(list[0].durationMs);
  // Numbers follow the position in the full list. The episode in second place is dropped but still
  // counts, so the second track kept is number 3.
  EXPECT_EQ(list[1].trackNumber, 3);
  EXPECT_EQ(list[1].album, "Album");
  // The subtitle is split at its commas, the parts are trimmed, and the empty part between the two
  // commas is dropped.
  EXPECT_EQ(list[1].artists, (std::vector<ArtistCredit>{{std::nullopt, "X"}, {std::nullopt, "Y"}}));
  EXPECT_EQ(list[1].explicit_, true);
  // Without an album context a position means nothing, so the same track gets no number.
  EXPECT_FALSE(spotify_map::embedList(entity, nullptr)[1].trackNumber);
}

}  // namespace
}  // namespace kelvora::catalogue
