#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "foundation/http.h"

namespace kelvora::foundation {
namespace {

using fakes::Fault;
using fakes::FakeServer;
using ms = std::chrono::milliseconds;

// A client whose back-off waits are recorded instead of slept.
struct Recorder {
  std::vector<ms> waits;
  std::function<void()> onWait;
  Http http{[this](ms d, const CancelToken&) {
    waits.push_back(d);
    if (onWait) onWait();
  }};
};

TEST(Http, RetriesTransientStatusesWithExponentialWaits) {
  FakeServer server;
  server.serveText("/x", "done");
  server.injectFaults("/x", {Fault::withStatus(503), Fault::withStatus(503)});
  Recorder r;
  Response res = r.http.request(server.base() + "/x");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "done");
  EXPECT_EQ(r.waits, (std::vector<ms>{ms(400), ms(800)}));
}

TEST(Http, RetryAfterIsHonouredUpToTenSeconds) {
  struct Case {
    std::string retryAfter;
    ms wait;
  } cases[] = {{"120", ms(10000)}, {"3", ms(3000)}, {"0.5", ms(500)}, {"0", ms(400)},
               {"Wed, 21 Oct 2015 07:28:00 GMT", ms(400)}, {"", ms(400)}};
  for (const auto& c : cases) {
    FakeServer server;
    server.serveText("/x", "ok");
    server.injectFaults("/x", {Fault::retryAfter(429, c.retryAfter)});
    Recorder r;
    EXPECT_EQ(r.http.request(server.base() + "/x").status, 200);
    EXPECT_EQ(r.waits, std::vector<ms>{c.wait}) << "Retry-After: " << c.retryAfter;
  }
}

TEST(Http, ExhaustedRetriesReturnTheLastResponseOrRaiseForBodies) {
  FakeServer server;
  server.alwaysFault("/x", Fault::withStatus(500, "broken"));
  Recorder r;
  Response res = r.http.request(server.base() + "/x");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(server.count("/x"), 3u);
  try {
    r.http.getJson(server.base() + "/x");
    FAIL() << "expected HttpError";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 500);
    EXPECT_STREQ(e.what(), "HTTP 500 for 127.0.0.1");
  }
}

TEST(Http, OtherStatusesAreNotRetried) {
  FakeServer server;
  Recorder r;
  EXPECT_EQ(r.http.request(server.base() + "/missing").status, 404);
  EXPECT_EQ(server.count("/missing"), 1u);
  EXPECT_THROW(r.http.getText(server.base() + "/missing"), HttpError);
  EXPECT_TRUE(r.waits.empty());
}

TEST(Http, NetworkFailuresAreRetriedThenRaised) {
  FakeServer server;
  std::string url = server.base() + "/x";
  server.stop();
  Recorder r;
  EXPECT_THROW(r.http.request(url), NetworkError);
  EXPECT_EQ(r.waits, (std::vector<ms>{ms(400), ms(800)}));
  Recorder once;
  RequestOptions o;
  o.retries = 0;
  EXPECT_THROW(once.http.request(url, o), NetworkError);
  EXPECT_TRUE(once.waits.empty());
}

TEST(Http, OneTimeOutBoundsHeadAndBodyTogether) {
  FakeServer server;
  server.serveBytes("/slow", fakes::randomBytes(200000));
  server.injectFaults("/slow", {Fault::stall(ms(2000))});
  Recorder r;
  RequestOptions o;
  o.timeoutMs = 300;
  o.retries = 0;
  try {
    r.http.request(server.base() + "/slow", o);
    FAIL() << "expected a time-out";
  } catch (const NetworkError& e) {
    EXPECT_TRUE(e.timedOut);
    EXPECT_STREQ(e.what(), "The request timed out.");
  }
}

TEST(Http, CancelDuringBackOffEndsTheRequest) {
  FakeServer server;
  server.alwaysFault("/x", Fault::withStatus(503));
  Recorder r;
  RequestOptions o;
  r.onWait = [&] { o.signal.cancel(); };
  EXPECT_THROW(r.http.request(server.base() + "/x", o), CancelledError);
  EXPECT_EQ(server.count("/x"), 1u);
}

TEST(Http, CancelInFlightEndsAtOnce) {
  FakeServer server;
  server.serveBytes("/slow", fakes::randomBytes(200000));
  server.injectFaults("/slow", {Fault::stall(ms(5000))});
  RequestOptions o;
  std::thread t([&] {
    std::this_thread::sleep_for(ms(100));
    o.signal.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Http().request(server.base() + "/slow", o), CancelledError);
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(Http, SendsBrowserHeadersThatCallersCanReplace) {
  FakeServer server;
  server.serveText("/h", "ok");
  Recorder r;
  r.http.request(server.base() + "/h");
  RequestOptions o;
  o.headers = {{"user-agent", "Kelvora test"}, {"Origin", ""}, {"X-Extra", "1"}};
  r.http.request(server.base() + "/h", o);
  auto reqs = server.requestsTo("/h");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("user-agent"), std::string(BROWSER_UA));
  EXPECT_EQ(reqs[0].header("accept-language"), "en");
  EXPECT_FALSE(reqs[0].header("origin"));
  EXPECT_EQ(reqs[1].header("user-agent"), "Kelvora test");
  EXPECT_FALSE(reqs[1].header("origin"));
  EXPECT_EQ(reqs[1].header("x-extra"), "1");
}

TEST(Http, PostsBodies) {
  FakeServer server;
  server.post("/api", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("{\"echo\":" + req.body + "}", "application/json");
  });
  RequestOptions o;
  o.method = "POST";
  o.body = "{\"q\":1}";
  EXPECT_EQ(Recorder().http.getJson(server.base() + "/api", o)["echo"]["q"], 1);
  ASSERT_EQ(server.requestsTo("/api").size(), 1u);
  EXPECT_EQ(server.requestsTo("/api")[0].body, "{\"q\":1}");
}

TEST(Http, RedirectsFollowTheHostMapAndReportTheRealAddress) {
  FakeServer shortLinks, player;
  shortLinks.redirect("/abc", "https://open.spotify.com/album/xyz?si=1");
  player.serveText("/album/xyz", "album page");
  fakes::HostMapGuard map({{"spotify.link", shortLinks.base()}, {"open.spotify.com", player.base()}});
  Response res = Recorder().http.request("https://spotify.link/abc");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "album page");
  EXPECT_EQ(res.url, "https://open.spotify.com/album/xyz?si=1");

  // A relative Location resolves against the real address.
  player.redirect("/old", "/album/xyz");
  EXPECT_EQ(Recorder().http.request("https://open.spotify.com/old").url, "https://open.spotify.com/album/xyz");
}

// An answer longer than its use allows ends the request as soon as that is known, from its
// Content-Length or from the bytes as they come (chunked), and is not asked for again.
TEST(Http, AnAnswerLongerThanItsCeilingFailsAtOnceWithoutARetry) {
  FakeServer server;
  server.serveText("/fits", std::string(4096, 'a'));
  server.serveText("/announced", std::string(4097, 'b'));
  server.get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset >= 100000) {
        sink.done();
        return true;
      }
      std::string piece(1000, 'c');
      return sink.write(piece.data(), piece.size());
    });
  });
  Recorder r;
  RequestOptions o;
  o.maxBytes = 4096;
  EXPECT_EQ(r.http.getText(server.base() + "/fits", o).size(), 4096u);
  for (const std::string path : {"/announced", "/chunked"}) {
    try {
      r.http.getText(server.base() + path, o);
      ADD_FAILURE() << path << " was read";
    } catch (const TooLargeError& e) {
      EXPECT_STREQ(e.what(), "The answer from 127.0.0.1 is larger than 4 KB.") << path;
      EXPECT_EQ(e.limit, 4096u);
    }
    EXPECT_EQ(server.count(path), 1u) << path;
  }
  EXPECT_TRUE(r.waits.empty());
  EXPECT_EQ(sizeText(kLyricsAnswerMaxBytes), "2 MB");
  EXPECT_EQ(sizeText(1000), "1000 bytes");
}

TEST(Http, InvalidJsonRaisesTheParsersError) {
  FakeServer server;
  server.serveText("/j", "{not json", "application/json");
  EXPECT_THROW(Recorder().http.getJson(server.base() + "/j"), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace kelvora::foundation
