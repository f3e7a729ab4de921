/*
 * Checks that pasted text becomes the right Collection, first inside the test process and then
 * through the built program. The in-process tests call resolveInput while a host map guard sends
 * requests for Spotify, Apple Music, Apple short links and the podcast directory to local fakes.
 * The binary tests start the kelvora executable through the shell, pass it the fakes' addresses in
 * an environment variable, and read its exit status and both output streams. Both fixtures load
 * the same demo catalogue into the Spotify fake and keep its ids in ids_, from which the tests
 * build their links.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalogue/errors.h"
#include "catalogue/resolve.h"
#include "fakes/apple_music.h"
#include "fakes/podcast_directory.h"
#include "fakes/spotify_fake.h"

namespace kelvora::catalogue {
namespace {

using fakes::FakeSpotify;

// Members are built in the order they are declared and destroyed in reverse. The fakes therefore
// stand above guard_, whose constructor reads fake_.hostMap(), and http_, client_ and spotify_
// keep their order because each is built from the one before it.
class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() : guard_(fake_.hostMap()) {
    ids_ = fake_.addDemoCatalogue();
    // The guard starts with the Spotify fake's hosts alone, so the Apple and podcast hosts have to
    // be added before a test resolves one of their links.
    guard_.add("music.apple.com", apple_.base());
    guard_.add("apple.co", appleLinks_.base());
    guard_.add("itunes.apple.com", directory_.base());
  }

  Collection resolve(const std::string& text) { return resolveInput(text, spotify_); }

  FakeSpotify fake_;
  fakes::FakeAppleMusic apple_;
  fakes::FakeAppleShortLinks appleLinks_;
  fakes::FakePodcastDirectory directory_;
  fakes::HostMapGuard guard_;
  // The callback takes a duration and a cancel token and returns at once, so a pause asked of it
  // costs the tests no time.
  foundation::Http http_{[](std::chrono::milliseconds, const host::CancelToken&) {}};
  SpotifyClient client_{http_};
  SpotifyCatalogue spotify_{client_};
  std::map<std::string, std::string> ids_;
};

// Whatever the spelling of the link, the key is the kind, a colon and the id. SPOTIFY:PLAYLIST: in
// capitals still gives a key that starts with playlist:, while the id stays as written.
TEST_F(ResolveTest, EverySpotifyKindResolvesByItsLink) {
  struct Case {
    std::string text;
    std::string kind;
    std::string key;
    std::string title;
  };
  const std::string album = ids_["album"], playlist = ids_["playlist"], artist = ids_["artist"], track = ids_["track"];
  // The second row puts blanks, a language segment, an embed segment and a query around the album
  // id. The last row buries the link in a sentence, so a link has to be found inside the text and
  // not just at its start.
  const std::vector<Case> cases = {
      {"spotify:album:" + album, "album", "album:" + album, "Harbour Lights"},
      {"  https://open.spotify.com/intl-pt-br/embed/album/" + album + "?si=x1  ", "album", "album:" + album,
       "Harbour Lights"},
      {"SPOTIFY:PLAYLIST:" + playlist, "playlist", "playlist:" + playlist, "Long Drive"},
      {"https://open.spotify.com/artist/" + artist, "artist", "artist:" + artist, "Marlow Vance"},
      {"have a listen: https://open.spotify.com/track/" + track + "?si=abc thanks!", "track", "track:" + track,
       "Harbour Lights Track 1"},
  };
  for (const auto& c : cases) {
    Collection got = resolve(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.key, c.key) << c.text;
    EXPECT_EQ(got.title, c.title) << c.text;
  }
}

TEST_F(ResolveTest, ShortLinksAreFollowedFirst) {
  // One short link is given a target address, the other a page whose meta tag holds it. Both have
  // to end at the catalogue key, and the second is asked for in capitals to show that scheme and
  // host ignore case.
  fake_.addShortLink("hl", "https://open.spotify.com/album/" + ids_["album"] + "?si=share");
  fake_.addShortLinkPage("pg", "<meta content=\"https://open.spotify.com/playlist/" + ids_["playlist"] + "\">");
  EXPECT_EQ(resolve("https://spotify.link/hl").key, "album:" + ids_["album"]);
  EXPECT_EQ(resolve("HTTPS://SPOTIFY.LINK/pg").key, "playlist:" + ids_["playlist"]);
  // A short link that leads nowhere keeps its address and is not supported.
  EXPECT_THROW(resolve("https://spotify.link/nowhere"), UnsupportedLinkError);
}

// Pasted text often ends in a no-break space (or starts with a byte-order mark): trimmed as
// white space, so the link is still a link.
TEST_F(ResolveTest, LinksWithUnicodeSpaceAroundThem) {
  fake_.addShortLink("nb", "https://open.spotify.com/album/" + ids_["album"]);
  // These are the UTF-8 bytes of the three characters: two for the no-break space, three for each
  // of the others. A trim that knows ASCII blanks alone would leave them stuck to the link.
  const std::string nbsp = "\xC2\xA0", bom = "\xEF\xBB\xBF", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(resolve("https://spotify.link/nb" + nbsp).key, "album:" + ids_["album"]);
  EXPECT_EQ(resolve(bom + "https://open.spotify.com/track/" + ids_["track"] + nbsp).key, "track:" + ids_["track"]);
  EXPECT_EQ(resolve(ideographic + "spotify:playlist:" + ids_["playlist"] + nbsp + "\n").key,
            "playlist:" + ids_["playlist"]);
  Collection words = resolve(nbsp + "Marlow Vance" + nbsp);
  EXPECT_EQ(words.key, "search:Marlow Vance");
  // A trimmed key does not prove a trimmed request, so the term that reached the service is
  // checked as well.
  EXPECT_EQ(fake_.queryVariables("searchDesktop").back()["searchTerm"], "Marlow Vance");
}

TEST_F(ResolveTest, PlainWordsSearchAndOtherAddressesAreUnsupported) {
  Collection c = resolve("  Marlow Vance  ");
  EXPECT_EQ(c.kind, "search");
  EXPECT_EQ(c.key, "search:Marlow Vance");
  EXPECT_FALSE(c.tracks.empty());

  // The text ends in a real playlist id, but the user part in front keeps it from being read as a
  // playlist link. It has no web scheme either, so the whole text becomes the search term.
  const std::string userUri = "spotify:user:someone:playlist:" + ids_["playlist"];
  EXPECT_EQ(resolve(userUri).key, "search:" + userUri);

  // Three ways to be unsupported: a foreign host, a bare host behind a capital scheme, and a
  // Spotify track link whose id is cut to its first 21 characters. None of them may fall through
  // to a search.
  for (const std::string& text : {std::string("https://example.com/album/x"), std::string("HTTP://host"),
                                  "https://open.spotify.com/track/" + ids_["track"].substr(0, 21)}) {
    try {
      resolve(text);
      // ADD_FAILURE records the failure and goes on, so the remaining addresses are still tried.
      ADD_FAILURE() << text;
    } catch (const UnsupportedLinkError& e) {
      // The exception carries just this code word. The sentence a user reads is checked on the
      // binary in FailuresReadAsTheUsersText.
      EXPECT_STREQ(e.what(), "unsupported");
    }
  }
}

TEST_F(ResolveTest, AppleMusicIsTriedBeforeSpotify) {
  fakes::AppleAlbumDef a;
  a.id = "1441164426";
  a.title = "Field Recordings";
  a.artists = {"Ana Ruiz"};
  fakes::AppleSongDef s;
  s.id = "1441164430";
  s.title = "Rain";
  s.artists = {"Ana Ruiz"};
  a.songs = {s};
  apple_.addAlbum(a);
  appleLinks_.add("fr", "https://music.apple.com/us/album/field-recordings/1441164426");

  // An Apple Music address whose query mentions a Spotify link is the Apple Music album.
  Collection c = resolve("https://music.apple.com/us/album/field-recordings/1441164426?ref=open.spotify.com/album/" +
                         ids_["album"]);
  // The storefront us and the album id come from the path. The Spotify link after the question
  // mark has no say, though it names an album the Spotify fake knows.
  EXPECT_EQ(c.key, "apple:album:us:1441164426");
  EXPECT_EQ(resolve("https://apple.co/fr").key, "apple:album:us:1441164426");
  // The right key could still hide a wasted lookup, so the fake must have seen no album query at
  // all.
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 0u);
}

TEST_F(ResolveTest, ShowsAndEpisodesGoToThePodcastReader) {
  fakes::PodcastShowDef show;
  show.collectionId = 4242;
  show.name = "The Quiet Hour";
  show.artist = "Quiet Studio";
  fakes::PodcastEpisodeDef one;
  one.title = "Episode Two";
  fakes::PodcastEpisodeDef two;
  two.title = "Episode One";
  show.episodes = {one, two};
  directory_.addShow(show);
  const std::string showId = FakeSpotify::makeId("show:quiet");
  const std::string episodeId = FakeSpotify::makeId("episode:quiet:1");
  // The Spotify entities give the names of the show and the episode but no list of episodes. The
  // tracks and the number in the key come from the directory's show.
  fake_.setEntity("show", showId,
                  {{"type", "show"}, {"uri", "spotify:show:" + showId}, {"name", "The Quiet Hour"}, {"subtitle", "Quiet Studio"}});
  fake_.setEntity("episode", episodeId,
                  {{"type", "episode"},
                   {"uri", "spotify:episode:" + episodeId},
                   {"title", "Episode One"},
                   {"subtitle", "The Quiet Hour"},
                   {"duration", 2730000}});

  Collection c = resolve("https://open.spotify.com/show/" + showId);
  EXPECT_EQ(c.kind, "podcast");
  EXPECT_EQ(c.key, "podcast:4242");
  EXPECT_EQ(c.tracks.size(), 2u);
  // A show link singles out no episode, so requested stays empty.
  EXPECT_FALSE(c.requested);

  c = resolve("spotify:episode:" + episodeId);
  ASSERT_EQ(c.tracks.size(), 2u);
  // Episode One is second in the list given to the directory, yet it comes first when its own link
  // was pasted, and requested holds its id.
  EXPECT_EQ(c.tracks[0].title, "Episode One");
  EXPECT_EQ(c.requested, c.tracks[0].id);
}

TEST_F(ResolveTest, ResolverFailuresPassUnchanged) {
  try {
    // The URI is well formed but the fake has no such album. The Spotify error has to reach the
    // caller with its own type and text.
    resolve("spotify:album:" + FakeSpotify::makeId("gone"));
    ADD_FAILURE();
  } catch (const SpotifyError& e) {
    EXPECT_STREQ(e.what(), "No such album on Spotify.");
  }
}

// ---- the real binary ---------------------------------------------------------------------

struct CallResult {
  // The value -1 also marks a run that did not end by a normal exit, for example one stopped by a
  // signal; call() sets it in that case.
  int status = -1;
  std::string out;
  std::string err;
};

// Binary mode keeps line endings as they are, so the tests can compare exact text. A file that
// cannot be opened gives an empty string.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The code under test runs in another process here, so instead of a guard the fakes' addresses
// travel in KELVORA_HOST_MAP with each call.
class KelvoraBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::filesystem::path(KELVORA_BINARY_DIR) / "kelvora";
    // GTEST_SKIP leaves SetUp and the test body does not run, but TearDown still does, with dir_
    // empty.
    if (!std::filesystem::exists(binary_)) GTEST_SKIP() << "the kelvora binary is not built";
    // The process id keeps test processes that run side by side out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("kelvora-resolve-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ids_ = fake_.addDemoCatalogue();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code reports a failed clean-up there instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  // Runs one command of the program and waits for it to end. The JSON stands between single quotes
  // for the shell, so a precondition is that names and arguments contain no apostrophe.
  CallResult call(const std::string& name, const Json& args) {
    Json map = fake_.hostMap();
    // Extra hosts are merged last, so an entry for a host the Spotify fake also names replaces
    // that one.
    for (const auto& [host, base] : extraHosts_) map[host] = base;
    std::string cmd = "KELVORA_HOST_MAP='" + map.dump() + "' KELVORA_DATA_DIR='" + dir_.string() + "/data' '" +
                      binary_.string() + "' call " + name + " '" + args.dump() + "' >'" + (dir_ / "out").string() +
                      "' 2>'" + (dir_ / "err").string() + "'";
    CallResult r;
    int raw = std::system(cmd.c_str());
    // system() gives a wait status and not the exit code: on Linux an exit code of 1 arrives as
    // 256. The macros take the code out of it.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(dir_ / "out");
    r.err = readFile(dir_ / "err");
    return r;
  }

  FakeSpotify fake_;
  std::map<std::string, std::string> extraHosts_;
  std::filesystem::path binary_;
  std::filesystem::path dir_;
  std::map<std::string, std::string> ids_;
};

TEST_F(KelvoraBinaryTest, ResolvePrintsTheCollection) {
  CallResult r = call("resolve", {{"text", "spotify:album:" + ids_["album"]}});
  ASSERT_EQ(r.status, 0) << r.err;
  Json c = Json::parse(r.out);
  EXPECT_EQ(c["kind"], "album");
  EXPECT_EQ(c["key"], "album:" + ids_["album"]);
  EXPECT_EQ(c["title"], "Harbour Lights");
  EXPECT_EQ(c["total"], 12);
  EXPECT_EQ(c["tracks"].size(), 12u);
  EXPECT_EQ(c["tracks"][0]["trackNumber"], 1);
  // All 12 tracks fit into the first answer, so there is no further page to point to.
  EXPECT_EQ(c["nextOffset"], nullptr);
}

TEST_F(KelvoraBinaryTest, FailuresReadAsTheUsersText) {
  CallResult r = call("resolve", {{"text", "https://example.com/somewhere"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "That link isn\u2019t supported\n");
  r = call("resolve", {{"text", "spotify:playlist:" + FakeSpotify::makeId("none")}});
  EXPECT_EQ(r.err, "No such playlist on Spotify.\n");
  // The access token must not leak into what the user sees, so the error text is searched for the
  // one in use.
  EXPECT_EQ(r.err.find(fake_.currentToken()), std::string::npos);
}

TEST_F(KelvoraBinaryTest, PageCommands) {
  CallResult r = call("playlist_page", {{"id", ids_["playlist"]}, {"offset", 90}, {"limit", 5}});
  ASSERT_EQ(r.status, 0) << r.err;
  Json page = Json::parse(r.out);
  EXPECT_EQ(page["items"].size(), 5u);
  // The next offset is 90 + 5 = 95, still below the total of 100.
  EXPECT_EQ(page["next"], 95);
  EXPECT_EQ(page["total"], 100);

  r = call("discography_page", {{"id", ids_["artist"]}, {"offset", 0}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["items"][0]["type"], "COMPILATION");

  r = call("album_names", {{"ids", {ids_["album"], FakeSpotify::makeId("nothing")}}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The unknown id is left out of the map and does not fail the call for the other album.
  EXPECT_EQ(Json::parse(r.out), (Json{{ids_["album"], "Harbour Lights"}}));

  // Just id, title and artist name are given. Date, album id, track number and track count all
  // have to be looked up.
  r = call("enrich_track", {{"track",
                             {{"id", ids_["track"]},
                              {"title", "Harbour Lights Track 1"},
                              {"artists", Json::array({{{"id", nullptr}, {"name", "Marlow Vance"}}})}}}});
  ASSERT_EQ(r.status, 0) << r.err;
  Json t = Json::parse(r.out);
  EXPECT_EQ(t["date"], "2021-09-17");
  EXPECT_EQ(t["trackNumber"], 1);
  EXPECT_EQ(t["tracksCount"], 12);
  EXPECT_EQ(t["albumId"], ids_["album"]);

  // A track number no int can hold reads as none, so the album's own fills it.
  r = call("enrich_track", {{"track",
                             {{"id", ids_["track"]},
                              {"title", "Harbour Lights Track 1"},
                              {"artists", Json::array({{{"id", nullptr}, {"name", "Marlow Vance"}}})},
                              {"albumId", ids_["album"]},
                              {"trackNumber", 1e300}}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(r.out)["trackNumber"], 1);

  r = call("album_tracks_page", {{"id", ids_["album"]}, {"offset", -1}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("offset"), std::string::npos);
}

TEST_F(KelvoraBinaryTest, EnrichTrackTakesAppleTracksToAppleMusic) {
  fakes::FakeAppleMusic apple;
  fakes::AppleAlbumDef album;
  album.id = "1441164426";
  album.title = "Abbey Road (Remastered)";
  album.artists = {"The Beatles"};
  album.releaseDate = "1969-09-26";
  for (auto [id, title] : {std::pair{"1441164430", "Come Together"}, std::pair{"1441164431", "Something"}}) {
    fakes::AppleSongDef song;
    song.id = id;
    song.title = title;
    song.artists = {"The Beatles"};
    album.songs.push_back(song);
  }
  album.shape.headerTrackCount = 2;
  apple.addAlbum(album);
  // call() reads extraHosts_ when it builds the command, so the entry has to be there before the
  // call.
  extraHosts_["music.apple.com"] = apple.base();

  CallResult r = call("enrich_track", {{"track",
                                        {{"id", "apple:us:1441164431"},
                                         {"title", "Something"},
                                         {"artists", Json::array({{{"id", nullptr}, {"name", "The Beatles"}}})},
                                         {"albumId", "apple:us:1441164426"}}}});
  ASSERT_EQ(r.status, 0) << r.err;
  Json t = Json::parse(r.out);
  // Something was added second, hence track number 2. The count of 2 agrees with the header count
  // set above.
  EXPECT_EQ(t["trackNumber"], 2);
  EXPECT_EQ(t["tracksCount"], 2);
  EXPECT_EQ(t["album"], "Abbey Road (Remastered)");
  EXPECT_EQ(apple.pageRequests("us", "album", "1441164426"), 1u);
  // The apple: prefix of the id must keep Spotify out altogether: no search by title, and no embed
  // page asked for under an Apple id.
  EXPECT_EQ(fake_.queries("searchDesktop"), 0u);
  EXPECT_EQ(fake_.embedRequests("track", "apple:us:1441164431"), 0u);
}

}  // namespace
}  // namespace kelvora::catalogue
