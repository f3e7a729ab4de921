// An artist's whole discography as one download: order of the releases, repeats dropped, each
// release in its own sub-folder, the tracks fetched a few releases at a time.
#include "app/discography.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "app/application.h"
#include "fakes/spotify_fake.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

using catalogue::Release;
using catalogue::Track;
using fakes::FakeSpotify;
using fakes::SpotifyAlbumDef;
using fakes::SpotifyArtistDef;
using fakes::SpotifyArtistRef;

// The name follows from the id: release "a" is called "Release a", which is the folder name the
// placement checks expect.
Release release(const std::string& id, std::optional<std::string> type, std::optional<int> year = std::nullopt) {
  return Release{id, "Release " + id, std::move(type), "https://i.example/" + id + ".jpg", year};
}

Track song(const std::string& id, const std::string& title, std::optional<int64_t> durationMs) {
  Track t;
  t.id = id;
  t.title = title;
  t.durationMs = durationMs;
  return t;
}

std::vector<std::string> idsOf(const std::vector<Track>& tracks) {
  std::vector<std::string> ids;
  for (const auto& t : tracks) ids.push_back(t.id);
  return ids;
}

// Folder names in download order with neighbouring repeats collapsed: Harbour, Harbour, Far give
// {"Harbour", "Far"}. A folder that came back later would be listed twice, so comparing with this
// also shows that a release's tracks stay together.
std::vector<std::string> subfoldersOf(const DiscographyDownload& d) {
  std::vector<std::string> names;
  for (const auto& p : d.placements)
    if (names.empty() || names.back() != p.subfolder.value_or("")) names.push_back(p.subfolder.value_or(""));
  return names;
}

TEST(Discography, ReleasesGoByKindAndKeepTheCatalogueOrderWithinAKind) {
  EXPECT_EQ(releaseRank("ALBUM"), 0);
  EXPECT_EQ(releaseRank("SINGLE"), 1);
  EXPECT_EQ(releaseRank("EP"), 1);
  EXPECT_EQ(releaseRank("COMPILATION"), 2);
  EXPECT_EQ(releaseRank("APPEARS_ON"), 3);
  EXPECT_EQ(releaseRank("album"), 3) << "the service's own spelling only";
  EXPECT_EQ(releaseRank(std::nullopt), 3);

  auto ordered = orderReleases({release("c1", "COMPILATION"), release("x", std::nullopt), release("s1", "SINGLE"),
                                release("a1", "ALBUM"), release("e1", "EP"), release("a2", "ALBUM"),
                                release("o", "APPEARS_ON"), release("s2", "SINGLE")});
  // The input ranks are 2, 3, 1, 0, 1, 0, 3, 1. A stable sort gives a1 a2, then s1 e1 s2, then c1,
  // then x o; an unstable one could swap x and o, which share rank 3.
  std::vector<std::string> ids;
  for (const auto& r : ordered) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "s1", "e1", "s2", "c1", "x", "o"}));
}

TEST(Discography, TitlesCompareNormalisedLowerCasedAndWithTheirSpacesCollapsed) {
  // Full-width letters and the ligature become plain letters, and e plus U+0301 becomes one
  // character, as compatibility normalisation with composition (NFKC) gives. The literal with the
  // em space is split before Eyes because E is a hexadecimal digit and would be read as part of
  // the \x83 escape.
  const std::pair<const char*, const char*> cases[] = {
      {"Ocean Eyes", "ocean eyes"},
      {"  OCEAN \t\n  Eyes  ", "ocean eyes"},
      {"\xEF\xBC\xAF\xEF\xBD\x83\xEF\xBD\x85\xEF\xBD\x81\xEF\xBD\x8E Eyes", "ocean eyes"},  // full-width letters
      {"Ocean\xC2\xA0\xE2\x80\x83"
       "Eyes",
       "ocean eyes"},                   // no-break and em spaces
      {"\xEF\xAC\x81re", "fire"},       // the ligature fi
      {"Cafe\xCC\x81", "caf\xC3\xA9"},  // a combining accent composes
      {"\xC3\x84RGER", "\xC3\xA4rger"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(comparableTitle(in), out) << in;
}

TEST(Discography, ReleaseFieldsFillOnlyWhatTheTrackLacks) {
  Release r{"alb", "Harbour", "ALBUM", "https://i.example/alb.jpg", 2021};
  Track bare = withReleaseDefaults(song("t1", "One", 1000), r, "Wren Calloway", 12);
  EXPECT_EQ(bare.album, "Harbour");
  EXPECT_EQ(bare.albumId, "alb");
  EXPECT_EQ(bare.albumArtist, "Wren Calloway");
  EXPECT_EQ(bare.cover, "https://i.example/alb.jpg");
  EXPECT_EQ(bare.thumbnail, "https://i.example/alb.jpg");
  EXPECT_EQ(bare.year, 2021);
  EXPECT_EQ(bare.tracksCount, 12);

  // Every field the release could fill is set here to a value that differs from the release's, so
  // comparing the whole track shows if one of them is overwritten.
  Track own = song("t2", "Two", 1000);
  own.album = "Own album";
  own.albumId = "own";
  own.albumArtist = "Own artist";
  own.cover = "https://i.example/own.jpg";
  own.thumbnail = "https://i.example/own-small.jpg";
  own.year = 1999;
  own.tracksCount = 3;
  EXPECT_EQ(withReleaseDefaults(own, r, "Wren Calloway", 12), own);
}

// A track is dropped when its id was taken before, or when its comparable title was taken with a
// duration at most 2000 ms away.
TEST(Discography, TheWalkDropsRepeatsAndPlacesEveryReleaseInItsOwnFolder) {
  struct Case {
    const char* name;
    std::vector<ReleaseTracks> releases;
    std::vector<std::string> taken;
  };
  auto one = [](const std::string& id, std::vector<Track> tracks, std::optional<int> year = 2020) {
    Release r = release(id, "ALBUM", year);
    return ReleaseTracks{r, std::move(tracks)};
  };
  // The limit is tested from both sides: 198000 against 200000 differs by 2000 and is dropped,
  // 202001 differs by 2001 and is kept. With two taken durations, 211000 is 11000 from the first
  // but 1000 from the second, so a check against the first alone would wrongly keep it.
  const Case cases[] = {
      {"1.5 s apart: the same song",
       {one("a", {song("a1", "Ocean Eyes", 200000)}), one("s", {song("s1", "ocean  EYES ", 201500)})},
       {"a1"}},
      {"2 s apart: still the same", {one("a", {song("a1", "T", 200000)}), one("s", {song("s1", "T", 198000)})}, {"a1"}},
      {"2.001 s apart: another recording",
       {one("a", {song("a1", "T", 200000)}), one("s", {song("s1", "T", 202001)})},
       {"a1", "s1"}},
      {"3 s apart: another recording",
       {one("a", {song("a1", "Ocean Eyes", 200000)}), one("s", {song("s1", "Ocean Eyes", 203000)})},
       {"a1", "s1"}},
      {"close to any one taken duration",
       {one("a", {song("a1", "T", 200000), song("a2", "T", 210000)}), one("s", {song("s1", "T", 211000)})},
       {"a1", "a2"}},
      {"a later song without a duration matches nothing",
       {one("a", {song("a1", "T", 200000)}), one("s", {song("s1", "T", std::nullopt)})},
       {"a1", "s1"}},
      {"an earlier song without a duration matches nothing",
       {one("a", {song("a1", "T", std::nullopt)}), one("s", {song("s1", "T", 200000)})},
       {"a1", "s1"}},
      {"the same id twice is taken once",
       {one("a", {song("a1", "T", 200000)}), one("s", {song("a1", "Other title", 100)})},
       {"a1"}},
      {"other titles are kept",
       {one("a", {song("a1", "T", 200000)}), one("s", {song("s1", "U", 200000)})},
       {"a1", "s1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(idsOf(pickDiscography(c.releases).tracks), c.taken) << c.name;

  // Orders count up over the whole download; numbers count every track of a release, the dropped
  // ones too; a release gives its folder name when its first track is taken.
  auto d = pickDiscography({one("a", {song("a1", "T", 200000), song("a2", "U", 1000)}),
                            one("b", {song("b1", "T", 200500), song("b2", "V", 1000), song("b3", "W", 1000)}),
                            one("c", {song("c1", "U", 1000)})});
  // b1 is 500 ms from a1 under the same title and c1 equals a2, so both are dropped. That leaves
  // release c without a track and so without a placement.
  EXPECT_EQ(idsOf(d.tracks), (std::vector<std::string>{"a1", "a2", "b2", "b3"}));
  ASSERT_EQ(d.placements.size(), 4u);
  // Pairs of the number within the release and the folder. b2 has number 2, not 1, because the
  // dropped b1 still uses up its place.
  const std::pair<int, std::string> expected[] = {
      {1, "Release a"}, {2, "Release a"}, {2, "Release b"}, {3, "Release b"}};
  for (size_t i = 0; i < 4; ++i) {
    // The order starts at 1000 and grows by one per taken track across releases, up to 1003 for
    // b3. Unlike the number, it has no gap where a track was dropped.
    EXPECT_EQ(d.placements[i].order, 1000.0 + static_cast<double>(i));
    EXPECT_EQ(d.placements[i].number, expected[i].first);
    EXPECT_EQ(d.placements[i].subfolder, expected[i].second);
  }

  // One name for several releases: the year tells them apart, else a count; a release none of
  // whose tracks is taken takes no name.
  auto named = [](std::optional<int> year, std::vector<Track> tracks) {
    ReleaseTracks r{release("x", "ALBUM", year), std::move(tracks)};
    r.release.name = "Live";
    return r;
  };
  auto live = pickDiscography({named(2019, {song("l1", "A", 1000)}), named(2019, {song("l1", "A", 1000)}),
                               named(2021, {song("l2", "B", 1000)}), named(2021, {song("l4", "D", 1000)}),
                               named(std::nullopt, {song("l3", "C", 1000)})});
  // The first release takes the plain name although it has a year. The second holds just the
  // repeated l1 and claims nothing, so the release with l2 is the next to need a name and gets its
  // year. The one with l4 finds that year in use and the one with l3 has no year, so both get a
  // count.
  EXPECT_EQ(subfoldersOf(live), (std::vector<std::string>{"Live", "Live (2021)", "Live (4)", "Live (3)"}));
}

// Against the Spotify fake.
class DiscographyGatherTest : public ::testing::Test {
 protected:
  DiscographyGatherTest() { page_ = SpotifyArtistDef{artist_.id, artist_.name}; }

  // A release of the artist; `name` seeds its ids, `shown` (when given) is the name it shows.
  SpotifyAlbumDef make(const std::string& name, const std::string& type, int tracks, const std::string& date,
                       const std::string& shown = "") {
    auto a = FakeSpotify::makeAlbum(name, artist_, tracks, date);
    a.type = type;
    // The name changes after makeAlbum has derived the ids from `name`, so two releases can both
    // show "Live" and still differ in id.
    if (!shown.empty()) a.name = shown;
    return a;
  }
  void publish(const std::vector<SpotifyAlbumDef>& releases) {
    for (const auto& r : releases) {
      fake_.addAlbum(r);
      page_.albumIds.push_back(r.id);
    }
    fake_.addArtist(page_);
  }
  DiscographyDownload gather(const std::function<void(const DiscographyProgress&)>& progress = {},
                             const host::CancelToken& cancel = host::CancelToken::none()) {
    return gatherDiscography(DiscographySource::of(spotify_), artist_.id, artist_.name, progress, cancel);
  }
  std::vector<int> offsetsAsked(const std::string& albumId) {
    std::vector<int> offsets;
    for (const auto& v : fake_.queryVariables("queryAlbumTracks"))
      if (v.value("uri", "") == "spotify:album:" + albumId) offsets.push_back(v.value("offset", -1));
    return offsets;
  }

  // The order of these members matters, since they are built from top to bottom and destroyed in
  // reverse: guard_ needs the host map of fake_, client_ is given http_, and spotify_ is given
  // client_.
  FakeSpotify fake_;
  fakes::HostMapGuard guard_{fake_.hostMap()};
  // The wait function given here returns at once, so a pause that Http asks of it costs the tests
  // no time.
  foundation::Http http_{[](std::chrono::milliseconds, const host::CancelToken&) {}};
  catalogue::SpotifyClient client_{http_};
  catalogue::SpotifyCatalogue spotify_{client_};
  SpotifyArtistRef artist_{FakeSpotify::makeId("artist:Wren Calloway"), "Wren Calloway"};
  SpotifyArtistDef page_;
};

TEST_F(DiscographyGatherTest, EveryReleaseInKindOrderWithTheReleaseFieldsOnItsTracks) {
  // The catalogue lists the newest first: other, compilation, single, album A, EP, album B.
  publish({make("Guest Spot", "APPEARS_ON", 1, "2025-01-10T00:00:00Z"),
           make("Best Of", "COMPILATION", 2, "2024-01-10T00:00:00Z"),
           make("First Light", "SINGLE", 1, "2023-01-10T00:00:00Z"),
           make("Album A", "ALBUM", 3, "2022-01-10T00:00:00Z"), make("Small Hours", "EP", 2, "2021-01-10T00:00:00Z"),
           make("Album B", "ALBUM", 2, "2020-01-10T00:00:00Z")});
  // Releases in pages of two, to take every page.
  DiscographySource source = DiscographySource::of(spotify_);
  // With a page size of 2 the six releases need three pages. Stopping after the first page, or
  // asking once more after the last, would miss the count of 3 below.
  source.releasesPage = [this](const std::string& id, int offset) { return spotify_.discographyPage(id, offset, 2); };
  auto d = gatherDiscography(source, artist_.id, artist_.name);

  EXPECT_EQ(fake_.queries("queryArtistDiscographyAll"), 3u);
  EXPECT_EQ(subfoldersOf(d),
            (std::vector<std::string>{"Album A", "Album B", "First Light", "Small Hours", "Best Of", "Guest Spot"}));
  ASSERT_EQ(d.tracks.size(), 11u);
  const Track& t = d.tracks[1];  // Album A, track 2
  EXPECT_EQ(t.title, "Album A Track 2");
  EXPECT_EQ(t.album, "Album A");
  EXPECT_EQ(t.albumId, FakeSpotify::makeAlbum("Album A", artist_, 0).id);
  EXPECT_EQ(t.albumArtist, "Wren Calloway");
  EXPECT_EQ(t.year, 2022);
  EXPECT_EQ(t.tracksCount, 3);
  EXPECT_EQ(t.trackNumber, 2);
  ASSERT_TRUE(t.cover);
  EXPECT_EQ(t.thumbnail, t.cover);
  EXPECT_NE(t.cover->find("ab67616d0000b273"), std::string::npos) << "the release's largest cover";
  EXPECT_EQ(d.placements[1].number, 2);
  EXPECT_EQ(d.placements[1].order, 1001.0);
}

TEST_F(DiscographyGatherTest, ASongOnAnAlbumAndASingleIsTakenOnceFromTheAlbumUnlessThreeSecondsApart) {
  auto album = make("Harbour", "ALBUM", 3, "2020-01-10T00:00:00Z");
  album.tracks[1].name = "Ocean Eyes";
  album.tracks[1].durationMs = 200000;
  // Albums go before singles in the walk, so the album's track is taken first although the
  // catalogue lists this single ahead of it. 201500 is 1500 ms from 200000, within the limit,
  // while the 203000 of Far is 3000 ms away and stays.
  auto near = make("Near", "SINGLE", 1, "2024-01-10T00:00:00Z");  // listed before the album
  near.tracks[0].name = "ocean   EYES";
  near.tracks[0].durationMs = 201500;
  auto far = make("Far", "SINGLE", 2, "2023-01-10T00:00:00Z");
  far.tracks[1].name = "Ocean Eyes";
  far.tracks[1].durationMs = 203000;
  publish({near, far, album});
  auto d = gather();

  std::vector<std::string> expected = {album.tracks[0].id, album.tracks[1].id, album.tracks[2].id, far.tracks[0].id,
                                       far.tracks[1].id};
  EXPECT_EQ(idsOf(d.tracks), expected);
  EXPECT_EQ(subfoldersOf(d), (std::vector<std::string>{"Harbour", "Far"})) << "the single of one repeat has no folder";
  EXPECT_EQ(d.tracks[1].albumId, album.id);
  EXPECT_EQ(d.placements[4].number, 2);
}

TEST_F(DiscographyGatherTest, TwoReleasesWithOneNameLandInDifferentFolders) {
  publish({make("Live at Dusk", "ALBUM", 2, "2021-06-01T00:00:00Z", "Live"),
           make("Live at Dawn", "ALBUM", 2, "2019-06-01T00:00:00Z", "Live")});
  auto d = gather();
  ASSERT_EQ(d.tracks.size(), 4u);
  EXPECT_EQ(subfoldersOf(d), (std::vector<std::string>{"Live", "Live (2019)"}));
}

TEST_F(DiscographyGatherTest, AReleaseWhoseTracksFailCountsAsEmpty) {
  auto a = make("Alpha", "ALBUM", 2, "2022-01-10T00:00:00Z");
  auto b = make("Beta", "ALBUM", 3, "2021-01-10T00:00:00Z");
  auto c = make("Gamma", "ALBUM", 1, "2020-01-10T00:00:00Z");
  publish({a, b, c});
  fake_.failOperationFor("queryAlbumTracks", "spotify:album:" + b.id, 500);
  std::vector<DiscographyProgress> seen;
  auto d = gather([&](const DiscographyProgress& p) { seen.push_back(p); });
  EXPECT_EQ(subfoldersOf(d), (std::vector<std::string>{"Alpha", "Gamma"}));
  EXPECT_EQ(d.tracks.size(), 3u);
  // Gamma's track comes right after Alpha's two, at 1000 + 2: the release that failed uses up no
  // order.
  EXPECT_EQ(d.placements[2].order, 1002.0);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().releases, 3);
  EXPECT_EQ(seen.back().fetched, 3) << "the failed release counts as fetched";
}

TEST_F(DiscographyGatherTest, AtMostFourReleasesAreFetchedAtOnceAndTheResultKeepsTheirOrder) {
  std::vector<SpotifyAlbumDef> releases;
  // i is the last digit of the day, giving the 10th to the 18th, so Album 8 is the newest. Dates
  // built this way are valid up to i = 9.
  for (int i = 0; i < 9; ++i)
    releases.push_back(make("Album " + std::to_string(i), "ALBUM", 2, "2020-01-1" + std::to_string(i) + "T00:00:00Z"));
  publish(releases);
  // The first queries wait until four are under way, and a moment longer in which a fifth
  // would show.
  fake_.holdOperation("queryAlbumTracks", 4, std::chrono::milliseconds(300));
  auto d = gather();
  // Exactly four: a lower peak would mean that the releases don't overlap as far as they may, a
  // higher one that the limit is broken.
  EXPECT_EQ(fake_.peakConcurrent("queryAlbumTracks"), 4);
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 9u);
  std::vector<std::string> expected;
  for (int i = 8; i >= 0; --i) expected.push_back("Album " + std::to_string(i));  // newest first
  EXPECT_EQ(subfoldersOf(d), expected);
  EXPECT_EQ(d.tracks.size(), 18u);
}

TEST_F(DiscographyGatherTest, ALongReleaseIsFetchedPageAfterPage) {
  auto big = make("Box Set", "COMPILATION", 250, "2020-01-10T00:00:00Z");
  publish({big});
  auto d = gather();
  // Pages hold 100 tracks, so 250 need offsets 0, 100 and 200. The vectors compare in order, so a
  // page asked for out of turn would fail too.
  EXPECT_EQ(offsetsAsked(big.id), (std::vector<int>{0, 100, 200}));
  ASSERT_EQ(d.tracks.size(), 250u);
  EXPECT_EQ(d.tracks[249].tracksCount, 250);
  EXPECT_EQ(d.placements[249].number, 250);
  EXPECT_EQ(d.placements[249].order, 1249.0);
}

TEST_F(DiscographyGatherTest, ProgressCountsReleasesAndACancelStopsBeforeTheNextRequest) {
  publish({make("One", "ALBUM", 1, "2022-01-10T00:00:00Z"), make("Two", "SINGLE", 1, "2021-01-10T00:00:00Z"),
           make("Three", "EP", 1, "2020-01-10T00:00:00Z")});
  std::vector<DiscographyProgress> seen;
  gather([&](const DiscographyProgress& p) { seen.push_back(p); });
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].releases, 3);
  EXPECT_EQ(seen[0].fetched, 0);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].releases, 3);
    EXPECT_EQ(seen[i].fetched, static_cast<int>(i));
  }

  host::CancelToken stop;
  // The first gathering already sent queries to the same fake, so the check compares with the
  // count so far instead of with 0.
  const size_t asked = fake_.queries("queryAlbumTracks");
  // The token is cancelled from the first progress event, which comes between the listing and the
  // first track query; the gathering must notice it there and throw.
  EXPECT_THROW(gather([&](const DiscographyProgress&) { stop.cancel(); }, stop), host::CancelledError);
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), asked) << "cancelled once the releases were listed";
}

TEST_F(DiscographyGatherTest, AFailureToListTheReleasesIsRaised) {
  publish({make("One", "ALBUM", 1, "2022-01-10T00:00:00Z")});
  // A release whose tracks fail counts as empty, but without the list there is nothing to gather,
  // so this error reaches the caller instead of giving an empty download.
  fake_.failOperation("queryArtistDiscographyAll", 500);
  EXPECT_THROW(gather(), std::exception);
}

// The command the page calls, with its events.
class DiscographyCommandTest : public DiscographyGatherTest {
 protected:
  void SetUp() override {
    ::setenv("KELVORA_DATA_DIR", (dir_ / "data").c_str(), 1);
    // Built after the environment variable points into dir_; an Application held as a plain member
    // would exist before SetUp had set it.
    app_ = std::make_unique<Application>();
  }
  void TearDown() override {
    // Destroyed before the variable is cleared, and while dir_ and the fake still exist.
    app_.reset();
    ::unsetenv("KELVORA_DATA_DIR");
  }
  testing::TempDir dir_;
  std::unique_ptr<Application> app_;
};

TEST_F(DiscographyCommandTest, AnswersTracksAndPlacementsAndReportsItsProgress) {
  auto album = make("Harbour", "ALBUM", 2, "2020-01-10T00:00:00Z");
  auto single = make("Lanterns", "SINGLE", 1, "2024-01-10T00:00:00Z");
  publish({single, album});
  std::mutex mutex;
  std::vector<Json> events;
  // The handler refers to the locals above, and the lock covers calls from more than one thread.
  // off() comes before `events` is read below, where no lock is taken.
  auto off = app_->events().subscribe([&](const std::string& name, const Json& payload) {
    std::lock_guard lock(mutex);
    if (name == "discography") events.push_back(payload);
  });
  Json answer = std::get<Json>(
      app_->commands().invoke("discography_gather", {{"artistId", artist_.id}, {"artistName", artist_.name}}));
  off();

  ASSERT_EQ(answer["tracks"].size(), 3u);
  EXPECT_EQ(answer["tracks"][0]["id"], album.tracks[0].id);
  EXPECT_EQ(answer["tracks"][0]["albumArtist"], "Wren Calloway");
  EXPECT_EQ(answer["tracks"][2]["album"], "Lanterns");
  EXPECT_EQ(answer["placements"], Json::parse(R"([{"order":1000.0,"number":1,"subfolder":"Harbour"},
                            {"order":1001.0,"number":2,"subfolder":"Harbour"},
                            {"order":1002.0,"number":1,"subfolder":"Lanterns"}])"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"artistId", artist_.id}, {"releases", 2}, {"fetched", 0}}));
  EXPECT_EQ(events.back(), (Json{{"artistId", artist_.id}, {"releases", 2}, {"fetched", 2}}));

  // The answer reads back as the tracks and placements enqueue_tracks takes.
  EXPECT_EQ(answer["tracks"][2].get<Track>().albumId, single.id);
  EXPECT_EQ(answer["placements"][2].get<queue::Placement>().subfolder, "Lanterns");
}

TEST_F(DiscographyCommandTest, CancellingItsJobStopsIt) {
  publish({make("One", "ALBUM", 1, "2022-01-10T00:00:00Z"), make("Two", "ALBUM", 1, "2021-01-10T00:00:00Z")});
  // Cancelled as soon as the releases are listed, from the first progress event.
  auto off = app_->events().subscribe([&](const std::string& name, const Json&) {
    // The handler calls back into the command table while discography_gather is still running, so
    // events have to be delivered without holding anything that `cancel` waits for. The id must
    // equal the `job` given below, which ties the two commands together.
    if (name == "discography") app_->commands().invoke("cancel", {{"id", "disco-1"}});
  });
  try {
    app_->commands().invoke("discography_gather",
                            {{"artistId", artist_.id}, {"artistName", artist_.name}, {"job", "disco-1"}});
    ADD_FAILURE() << "the gathering went on";
  } catch (const foundation::CommandError& e) {
    // The cancellation reaches the caller as a CommandError with exactly this text, not as the
    // CancelledError that gatherDiscography throws.
    EXPECT_STREQ(e.what(), "cancelled");
  }
  off();
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 0u);
  EXPECT_EQ(app_->cancels().size(), 0u) << "the job is forgotten";
}

TEST_F(DiscographyCommandTest, OtherCommandsAnswerWhileItGathers) {
  publish({make("One", "ALBUM", 1, "2022-01-10T00:00:00Z"), make("Two", "ALBUM", 1, "2021-01-10T00:00:00Z")});
  // Two releases can't put 100 queries in flight, so the gathering stays held at its track queries
  // until the count is set to 0 further down.
  fake_.holdOperation("queryAlbumTracks", 100, {}, std::chrono::seconds(30));  // until let go below
  std::promise<void> listed;
  // Progress is reported more than once, and a second set_value on the promise would throw
  // std::future_error.
  std::once_flag once;
  auto off = app_->events().subscribe([&](const std::string& name, const Json&) {
    if (name == "discography") std::call_once(once, [&] { listed.set_value(); });
  });
  // std::launch::async gives the command a thread of its own. A deferred task would start at
  // get(), so the wait for `listed` ahead of it would not end.
  auto gathering = std::async(std::launch::async, [&] {
    return std::get<Json>(
        app_->commands().invoke("discography_gather", {{"artistId", artist_.id}, {"artistName", artist_.name}}));
  });
  listed.get_future().wait();
  Json page = std::get<Json>(app_->commands().invoke("discography_page", {{"id", artist_.id}, {"offset", 0}}));
  EXPECT_EQ(page["total"], 2);
  // A wait of zero just asks for the state: timeout means that the page command answered while the
  // gathering was unfinished.
  EXPECT_EQ(gathering.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "still held";
  fake_.holdOperation("queryAlbumTracks", 0);
  EXPECT_EQ(gathering.get()["tracks"].size(), 2u);
  off();
}

TEST_F(DiscographyCommandTest, WantsAnArtist) {
  // A name alone isn't enough: without artistId the command is refused with a CommandError.
  EXPECT_THROW(app_->commands().invoke("discography_gather", {{"artistName", "X"}}), foundation::CommandError);
}

}  // namespace
}  // namespace kelvora::app
