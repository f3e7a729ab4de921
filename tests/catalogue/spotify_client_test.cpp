/*
 * Tests the client that talks to Spotify in two ways: it reads embed pages, and it sends named
 * queries with a bearer token and a stored hash. The two are linked, since the token for queries
 * is taken from embed pages and cached until shortly before it expires. A query refused with 401
 * leads to a fresh token, and one with a retired hash to a new hash read from the web player's
 * script. Failures surface as SpotifyError, whose code and message the tests compare. Time comes
 * from now_, which a test can set.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "catalogue/spotify_client.h"
#include "fakes/spotify_fake.h"

namespace kelvora::catalogue {
namespace {

using fakes::FakeSpotify;

constexpr int64_t kNow = 1'700'000'000'000;
using Fail = std::pair<std::string, std::string>;

class SpotifyClientTest : public ::testing::Test {
 protected:
  SpotifyClientTest() : guard_(fake_.hostMap()), client_(http_, [this] { return now_.load(); }) {
    // One hour past the starting time, so the token stays good in tests that do not move the
    // clock.
    fake_.setTokenExpiry(kNow + 3600'000);
    album_ = FakeSpotify::makeAlbum("Harbour Lights", {FakeSpotify::makeId("artist:a"), "Marlow Vance"}, 3);
    fake_.addAlbum(album_);
  }

  // The message and code of the SpotifyError that `fn` raises.
  template <typename Fn>
  Fail failure(Fn fn) {
    try {
      fn();
    } catch (const SpotifyError& e) {
      return {e.code, e.what()};
    }
    // Reached when fn returns normally. An exception of another type is not caught here and fails
    // the test by itself.
    ADD_FAILURE() << "no SpotifyError";
    return {};
  }

  // The last argument names the member of data that runQuery hands back, which is why callers read
  // tracksV2 straight from the result.
  Json albumQuery() {
    return client_.runQuery("queryAlbumTracks", Json{{"uri", "spotify:album:" + album_.id}, {"offset", 0}, {"limit", 100}},
                            "albumUnion");
  }

  FakeSpotify fake_;
  fakes::HostMapGuard guard_;
  foundation::Http http_{[](std::chrono::milliseconds, const host::CancelToken&) {}};
  // The client's clock reads this on each call, so assigning to it moves time. It is atomic
  // because the concurrent test has the client called from several threads.
  std::atomic<int64_t> now_{kNow};
  SpotifyClient client_;
  fakes::SpotifyAlbumDef album_;
};

TEST_F(SpotifyClientTest, EmbedPageGivesTheDocumentAndFillsTheTokenCache) {
  Json doc = client_.fetchEmbedPage("album", album_.id);
  EXPECT_EQ(doc["props"]["pageProps"]["state"]["data"]["entity"]["title"], "Harbour Lights");
  // Filling the cache is a side effect of reading the page: no token was asked for here.
  ASSERT_TRUE(client_.cachedToken());
  EXPECT_EQ(client_.cachedToken()->value, fake_.currentToken());
  EXPECT_EQ(client_.cachedToken()->expiresAt, kNow + 3600'000);

  auto req = fake_.server().requestsTo(FakeSpotify::embedPath("album", album_.id)).at(0);
  EXPECT_EQ(req.header("accept"), "text/html");
  EXPECT_NE(req.header("user-agent")->find("Mozilla/5.0"), std::string::npos);
}

TEST_F(SpotifyClientTest, EntityIsTheEmbedPagesDataEntity) {
  Json entity = client_.fetchEntity("album", album_.id);
  EXPECT_EQ(entity["uri"], "spotify:album:" + album_.id);
  EXPECT_EQ(entity["trackList"].size(), 3u);
}

TEST_F(SpotifyClientTest, EmbedFailuresCarryTheUsersMessage) {
  const std::string missing = FakeSpotify::makeId("missing");
  EXPECT_EQ(failure([&] { client_.fetchEntity("album", missing); }),
            Fail("not_found", "No such album on Spotify."));
  // The fake now reports a missing item in a different way, and the message has to keep the same
  // form.
  fake_.setMissingAsDataStatus(true);
  EXPECT_EQ(failure([&] { client_.fetchEntity("playlist", missing); }),
            Fail("not_found", "No such playlist on Spotify."));

  struct Case {
    std::string html;
    std::string code;
    std::string message;
  };
  // The split is between a page that cannot be read and one that reads but holds no usable entity.
  // A missing script, cut-off JSON and broken JSON give changed. An array, an entity with nothing
  // but a name and an entity that is plain text give not_found.
  const std::vector<Case> cases = {
      {"<html><body>no data here</body></html>", "changed", "Spotify's page changed shape."},
      // The attributes in another order are not the data script.
      {R"(<script type="application/json" id="__NEXT_DATA__">{}</script>)", "changed", "Spotify's page changed shape."},
      {R"(<script id="__NEXT_DATA__" type="application/json">{"props":)", "changed", "Spotify's page changed shape."},
      {R"(<script id="__NEXT_DATA__" type="application/json">{"props": nope}</script>)", "changed",
       "Spotify's page changed shape."},
      {R"(<script id="__NEXT_DATA__" type="application/json">[1,2]</script>)", "not_found", "No such track on Spotify."},
      {R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"state":{"data":{"entity":{"name":"x"}}}}}}</script>)",
       "not_found", "No such track on Spotify."},
      {R"(<script id="__NEXT_DATA__" type="application/json">{"props":{"pageProps":{"state":{"data":{"entity":"spotify:track:x"}}}}}</script>)",
       "not_found", "No such track on Spotify."},
  };
  const std::string id = FakeSpotify::makeId("odd");
  for (const auto& c : cases) {
    // The page behind the same id is replaced in each round, so the client has to read it anew
    // each time.
    fake_.setEmbedHtml("track", id, c.html);
    auto [code, message] = failure([&] { client_.fetchEntity("track", id); });
    EXPECT_EQ(code, c.code) << c.html;
    EXPECT_EQ(message, c.message) << c.html;
  }

  // The fault is a lasting one, so that repeated attempts cannot get past it.
  fake_.server().alwaysFault(FakeSpotify::embedPath("album", album_.id), fakes::Fault::withStatus(503));
  EXPECT_EQ(failure([&] { client_.fetchEntity("album", album_.id); }),
            Fail("unavailable", "Spotify is not answering right now."));
}

TEST_F(SpotifyClientTest, DataScriptMaySpanLinesAndEscapeMarkup) {
  const std::string id = FakeSpotify::makeId("multiline");
  fake_.setEmbedHtml("track", id,
                     "<p>x</p><script id=\"__NEXT_DATA__\" type=\"application/json\">{\"props\":\n{\"pageProps\":"
                     "{\"state\":{\"data\":{\"entity\":{\"uri\":\"spotify:track:1\",\"title\":\"a\\u003c/b\"}}}}}}\n"
                     "</script><script id=\"__NEXT_DATA__\" type=\"application/json\">{}</script>");
  EXPECT_EQ(client_.fetchEntity("track", id)["title"], "a</b");
}

TEST_F(SpotifyClientTest, TokenIsReusedUntilSixtySecondsBeforeExpiry) {
  const std::string tokenPage = FakeSpotify::embedPath("track", std::string(kTokenTrackId));
  fake_.setTokenExpiry(kNow + 120'000);
  EXPECT_EQ(client_.getAccessToken(), fake_.currentToken());
  // With an empty cache the client reads the page of one fixed track. The count of that page
  // therefore tells how often a token had to be fetched.
  EXPECT_EQ(fake_.server().count(tokenPage), 1u);

  now_ = kNow + 59'999;  // 60.001 s left: still good
  client_.getAccessToken();
  EXPECT_EQ(fake_.server().count(tokenPage), 1u);

  now_ = kNow + 61'000;  // 59 s left: a fresh embed page is read first
  // The fake changes its token before the client asks, so getting this value proves that the page
  // was read again.
  std::string fresh = fake_.rotateToken();
  EXPECT_EQ(client_.getAccessToken(), fresh);
  EXPECT_EQ(fake_.server().count(tokenPage), 2u);
}

// An expiry that is no whole number of milliseconds a clock can hold counts as no expiry: the
// page's token is not kept.
TEST_F(SpotifyClientTest, TokenExpiryOutOfRangeIsNoExpiry) {
  struct Case {
    Json expiry;
    std::optional<int64_t> kept;
  };
  // 9.3e18 lies just above the largest int64 value, about 9.22e18. Text is refused even though its
  // digits would fit. 1.7800000000005e12 has half a millisecond at its end and comes out as
  // 1780000000000.
  const std::vector<Case> cases = {
      {Json(1e300), std::nullopt},
      {Json(-1e300), std::nullopt},
      {Json(9.3e18), std::nullopt},
      {Json(std::numeric_limits<uint64_t>::max()), std::nullopt},
      {Json("1780000000000"), std::nullopt},
      {Json(1.7800000000005e12), 1'780'000'000'000},
      {Json(kNow + 1000), kNow + 1000},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new client for each row, so that a token kept from an earlier row cannot pass for this
    // one.
    SpotifyClient client(http_, [this] { return now_.load(); });
    const std::string id = FakeSpotify::makeId("expiry" + std::to_string(n++));
    // The session with the token sits beside the data in the same document. The entity has a uri
    // and a title so that fetchEntity succeeds and the outcome depends on the expiry alone.
    Json doc = {{"props",
                 {{"pageProps",
                   {{"state",
                     {{"settings", {{"session", {{"accessToken", "tok"}, {"accessTokenExpirationTimestampMs", c.expiry}}}}},
                      {"data", {{"entity", {{"uri", "spotify:track:" + id}, {"title", "x"}}}}}}}}}}}};
    fake_.setEmbedHtml("track", id, FakeSpotify::embedHtml(doc));
    client.fetchEntity("track", id);
    auto token = client.cachedToken();
    EXPECT_EQ(token.has_value(), c.kept.has_value()) << c.expiry.dump();
    if (token && c.kept) {
      EXPECT_EQ(token->expiresAt, *c.kept) << c.expiry.dump();
    }
  }
}

TEST_F(SpotifyClientTest, AnyEmbedPageRefreshesTheToken) {
  client_.getAccessToken();
  // The cached token has not expired when the album page is read, yet the newer one on that page
  // takes its place.
  std::string next = fake_.rotateToken();
  client_.fetchEmbedPage("album", album_.id);
  EXPECT_EQ(client_.getAccessToken(), next);
}

TEST_F(SpotifyClientTest, PagesWithoutTokenEndInChanged) {
  fake_.setPagesCarryToken(false);
  EXPECT_EQ(failure([&] { client_.getAccessToken(); }),
            Fail("changed", "Spotify's page no longer carries a token."));
}

TEST_F(SpotifyClientTest, TokenTrackPageFailurePassesThrough) {
  fake_.server().alwaysFault(FakeSpotify::embedPath("track", std::string(kTokenTrackId)), fakes::Fault::withStatus(404));
  // The caller asked for an album, but the first step is the token track's page, and so the
  // message speaks of a track.
  EXPECT_EQ(failure([&] { albumQuery(); }),
            Fail("not_found", "No such track on Spotify."));
}

TEST_F(SpotifyClientTest, QueryIsSentAsPersistedQueryWithBearerToken) {
  Json result = albumQuery();
  EXPECT_EQ(result["tracksV2"]["totalCount"], 3);
  auto req = fake_.server().requestsTo(FakeSpotify::kQueryPath).at(0);
  // rfind with position 0 asks whether the target starts with this text. The variables travel as
  // percent-encoded JSON, where %7B is an opening brace and %22 a quotation mark.
  EXPECT_EQ(req.target.rfind("/pathfinder/v1/query?operationName=queryAlbumTracks&variables=%7B%22uri%22%3A%22spotify%3Aalbum%3A", 0), 0u)
      << req.target;
  EXPECT_NE(req.target.find("&extensions=%7B%22persistedQuery%22%3A%7B%22version%22%3A1%2C%22sha256Hash%22%3A%22b9bfabef"),
            std::string::npos)
      << req.target;
  EXPECT_EQ(req.header("authorization"), "Bearer " + fake_.currentToken());
  EXPECT_EQ(req.header("app-platform"), "WebPlayer");
  EXPECT_EQ(fake_.queryVariables("queryAlbumTracks").at(0),
            (Json{{"uri", "spotify:album:" + album_.id}, {"offset", 0}, {"limit", 100}}));
}

TEST_F(SpotifyClientTest, A401CostsOneFreshTokenAndOneMoreAttempt) {
  std::string first = client_.getAccessToken();
  fake_.revokeToken(first);
  std::string second = fake_.rotateToken();
  EXPECT_EQ(albumQuery()["tracksV2"]["totalCount"], 3);
  EXPECT_EQ(client_.cachedToken()->value, second);
  // One query was refused with the first token and one succeeded with the second.
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 2u);

  // The page hands out the rejected token again.
  fake_.revokeToken(second);
  // Sending the refused token again could not help, so a page that repeats it counts as a page
  // without a token. The message must not show the token either.
  auto [code, message] = failure([&] { albumQuery(); });
  EXPECT_EQ(message, "Spotify's page no longer carries a token.");
  EXPECT_EQ(message.find(second), std::string::npos);

  // A fresh token that is refused as well.
  fake_.rotateToken();
  // Now the service refuses fresh tokens too. The call has to end with the status instead of
  // fetching token after token.
  fake_.failOperation("queryAlbumTracks", 401);
  EXPECT_EQ(failure([&] { albumQuery(); }),
            Fail("unavailable", "Spotify answered HTTP 401."));
}

TEST_F(SpotifyClientTest, StatusFailuresAfterRetriesReadAsHttpStatus) {
  fake_.failOperation("queryAlbumTracks", 500);
  EXPECT_EQ(failure([&] { albumQuery(); }),
            Fail("unavailable", "Spotify answered HTTP 500."));
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 3u);  // the request layer's two retries
  // The 1 limits the failure to a single answer, so a retry gets through and the caller notices
  // nothing.
  fake_.failOperation("queryAlbumTracks", 500, 1);
  EXPECT_EQ(albumQuery()["tracksV2"]["totalCount"], 3);
}

TEST_F(SpotifyClientTest, RetiredHashIsRelearnedFromTheWebPlayerScript) {
  const std::string newHash(64, 'a');
  fake_.retireHash("queryAlbumTracks", newHash);
  EXPECT_EQ(albumQuery()["tracksV2"]["totalCount"], 3);
  EXPECT_EQ(client_.currentHash("queryAlbumTracks"), newHash);
  EXPECT_EQ(fake_.server().count("/"), 1u);
  // Later queries use the learned hash at once.
  albumQuery();
  EXPECT_EQ(fake_.server().count("/"), 1u);
  // The refused query, its repeat with the new hash, and the later one that was right at once make
  // 3.
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 3u);
}

TEST_F(SpotifyClientTest, RelearningOncePerCallThenChanged) {
  const std::string expected = "Spotify changed its queryAlbumTracks API.";
  // The script names a hash that the service refuses as well.
  fake_.retireHash("queryAlbumTracks", std::string(64, 'b'));
  fake_.retireHash("queryAlbumTracks", std::string(64, 'c'), /*scriptKnows=*/false);
  EXPECT_EQ(failure([&] { albumQuery(); }), Fail("changed", expected));
  // One query went out with the old hash and one with the b hash from the script. The c hash that
  // would work is unknown to the script.
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 2u);

  // The script carries the same hash as the one in use.
  EXPECT_EQ(failure([&] { albumQuery(); }), Fail("changed", expected));
  // One more and not two: the script offers the hash that was just refused, so the query is not
  // repeated.
  EXPECT_EQ(fake_.queries("queryAlbumTracks"), 3u);

  // The script does not carry the operation.
  fake_.dropFromScript("queryAlbumTracks");
  EXPECT_EQ(failure([&] { albumQuery(); }), Fail("changed", expected));
  // Called directly, relearning reports failure by returning false and does not throw.
  EXPECT_FALSE(client_.relearnQueryHash("queryAlbumTracks"));

  // The home page cannot be had.
  fake_.server().alwaysFault("/", fakes::Fault::withStatus(404));
  EXPECT_FALSE(client_.relearnQueryHash("searchDesktop"));
}

TEST_F(SpotifyClientTest, AnswersOfAnotherShapeReadAsChangedShape) {
  const std::string expected = "Spotify's queryAlbumTracks answer changed shape.";
  // The bodies cover a missing, null or wrongly typed member, text that is not JSON, an unrelated
  // error list and an empty body. The message differs from the one for a retired hash.
  for (std::string body : {R"({"data":{}})", R"({"data":{"albumUnion":null}})", R"({"data":{"albumUnion":[1]}})",
                           R"({"data":"x"})", "[]", "not json at all", R"({"errors":[{"message":"other"}]})", ""}) {
    fake_.setRawAnswer("queryAlbumTracks", body);
    EXPECT_EQ(failure([&] { albumQuery(); }), Fail("changed", expected)) << body;
  }
}

TEST_F(SpotifyClientTest, ConcurrentQueriesShareTheClient) {
  fake_.setTokenExpiry(kNow + 30'000);  // every ask needs a fresh page until the next rotation
  std::atomic<int> ok{0};
  {
    // A jthread joins when it is destroyed, so the closing brace waits for all eight and ok is
    // final when it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&, i] {
        // The hash is retired while other threads may be in the middle of a query, so several of
        // them can meet the refusal and relearn together.
        if (i == 3) fake_.retireHash("queryAlbumTracks", std::string(64, 'd'));
        for (int k = 0; k < 3; ++k) {
          try {
            if (albumQuery()["tracksV2"]["totalCount"] == 3) ++ok;
          } catch (const std::exception& e) {
            // An exception that leaves a thread's function ends the whole process, so it is caught
            // here and recorded as a failure.
            ADD_FAILURE() << e.what();
          }
        }
      });
  }
  // Eight threads with three queries each make 24, and each of them has to succeed in spite of
  // stale tokens and the retired hash.
  EXPECT_EQ(ok, 24);
  EXPECT_EQ(client_.currentHash("queryAlbumTracks"), std::string(64, 'd'));
}

}  // namespace
}  // namespace kelvora::catalogue
