/*
 * Runs LyricsService against a local fake of the lyrics service and checks both the answers and
 * the requests behind them. A lookup asks /api/get for an exact match and turns to /api/search
 * after a 404 or an instrumental answer; lyricsFor puts a side file before that and remembers the
 * outcome per key. The fixture points the service's host name at the fake, so a test adds records
 * or faults, makes its call, then reads the fake's request log. Separate tests cover the chain
 * that runs jobs one at a time, the JSON form and the query encoding.
 */
#include "lyrics/lyrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/lyrics_service.h"
#include "host/files.h"
#include "support/temp_dir.h"

namespace kelvora::lyrics {
namespace {

using fakes::Fault;
using fakes::LyricsRecord;
using fakes::LyricsServiceFake;

// The default of 180000 ms matches record(180, ...), which counts in seconds. Of the two artists
// only the first is sent, and the & in the album exercises the escaping.
catalogue::Track song(std::optional<int64_t> durationMs = 180000) {
  catalogue::Track t;
  t.id = "spotify:track:1";
  t.title = "Song Title";
  t.artists = {{std::nullopt, "The Band"}, {std::nullopt, "Guest"}};
  t.album = "Album & Co";
  t.durationMs = durationMs;
  return t;
}

// Title, artist and album match song(), so records differ only in length and words. Synced comes
// before plain here, but LyricsRecord holds plain first, hence the swapped order below.
LyricsRecord record(double duration, std::optional<std::string> synced, std::optional<std::string> plain,
                    bool instrumental = false) {
  return LyricsRecord{"Song Title", "The Band", "Album & Co", duration, instrumental, std::move(plain), std::move(synced)};
}

// Words in each lyrics member of an answer too large to keep (two of them: over 2 MB).
constexpr size_t kLyricsMaxTestBytes = (foundation::kLyricsAnswerMaxBytes / 2) + 1;

// Members are built in the order declared and destroyed in reverse: map_ needs fake_, and service_
// needs http_. Reordering them would use a member before it exists.
class Lyrics : public ::testing::Test {
 protected:
  // The function given to http_ takes a delay and returns at once, so a wait passed to it costs
  // the tests no time.
  Lyrics() : map_(fake_.hostMap()), http_([](std::chrono::milliseconds, const host::CancelToken&) {}), service_(http_) {}
  LyricsServiceFake fake_;
  fakes::HostMapGuard map_;
  foundation::Http http_;
  LyricsService service_;
};

TEST_F(Lyrics, ExactQueryWithEveryKeyAndTheUserAgent) {
  fake_.add(record(180, "[00:01.00]la", "la"));
  auto found = service_.lookupLyrics(song(180400));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (LyricsText{"[00:01.00]la", "la"}));
  auto reqs = fake_.server().requests();
  // A single request shows that an exact hit does not lead to a search.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/api/get?artist_name=The+Band&track_name=Song+Title&album_name=Album+%26+Co&duration=180");
  EXPECT_EQ(reqs[0].header("user-agent"), "Kelvora Desktop (https://kelvora.app)");
}

// The length is sent in whole seconds, halves rounded up (not to the even neighbour).
TEST_F(Lyrics, DurationRoundsHalfUp) {
  struct Case {
    int64_t ms;
    const char* seconds;
  };
  // 2500, 180500 and 500 tell the two roundings apart: half-to-even would give 2, 180 and 0. 3500
  // and 181500 come out as 4 and 182 either way.
  for (Case c : {Case{2500, "3"}, Case{3500, "4"}, Case{2499, "2"}, Case{180500, "181"}, Case{181500, "182"},
                 Case{500, "1"}}) {
    service_.lookupLyrics(song(c.ms));
    auto reqs = fake_.server().requestsTo(LyricsServiceFake::kGet);
    ASSERT_FALSE(reqs.empty());
    const std::string& target = reqs.back().target;
    // "&duration=" is 10 characters long, and the whole rest must equal the seconds, so duration
    // has to be the last key.
    EXPECT_EQ(target.substr(target.rfind("&duration=") + 10), c.seconds) << c.ms;
  }
}

TEST_F(Lyrics, NoArtistOrNoTitleAsksNothing) {
  catalogue::Track noArtist = song();
  noArtist.artists.clear();
  catalogue::Track noTitle = song();
  noTitle.title.clear();
  EXPECT_FALSE(service_.lookupLyrics(noArtist));
  EXPECT_FALSE(service_.lookupLyrics(noTitle));
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(Lyrics, SearchKeepsEntriesWithinTwoSecondsSyncedFirst) {
  // The 404 forces the search, although the fake holds a record that fits the exact query.
  fake_.server().injectFaults(LyricsServiceFake::kGet, {Fault::withStatus(404)});
  fake_.add(record(180, std::nullopt, "plain only"));
  fake_.add(record(181, "[00:01.00]181", "p181"));
  fake_.add(record(200, "[00:01.00]200", "p200"));
  auto found = service_.lookupLyrics(song(180000));
  ASSERT_TRUE(found);
  // The 180 s record is the closest but has no synced text; 181 s is within the limit and has it,
  // while 200 s is too far off.
  EXPECT_EQ(found->synced, "[00:01.00]181");
  auto search = fake_.server().requestsTo(LyricsServiceFake::kSearch);
  ASSERT_EQ(search.size(), 1u);
  // Neither album nor duration is sent, so the length can only be compared once the list has
  // arrived.
  EXPECT_EQ(search[0].target, "/api/search?artist_name=The+Band&track_name=Song+Title");
}

TEST_F(Lyrics, SearchWithoutDurationKeepsAnyDurationAndNoDurationKey) {
  fake_.server().injectFaults(LyricsServiceFake::kGet, {Fault::withStatus(404)});
  fake_.add(record(999, std::nullopt, "far away"));
  // A length of 0 counts as unknown: it is not sent, and it rules out no entry, not even one of
  // 999 s.
  auto found = service_.lookupLyrics(song(0));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->plain, "far away");
  EXPECT_EQ(fake_.server().requestsTo(LyricsServiceFake::kGet)[0].target.find("duration"), std::string::npos);
}

TEST_F(Lyrics, InstrumentalExactAnswerLeadsToSearch) {
  fake_.exactAnswer(record(180, std::nullopt, std::nullopt, true));
  // The instrumental flag outweighs the words: this entry has the right length and synced text and
  // is still passed over.
  fake_.add(record(180, "[00:01.00]x", "x", true));
  fake_.add(record(180, std::nullopt, "", true));
  EXPECT_FALSE(service_.lookupLyrics(song()));
  EXPECT_EQ(fake_.server().count(LyricsServiceFake::kSearch), 1u);

  fake_.add(record(179, "", "words"));  // empty synced text counts as none
  auto found = service_.lookupLyrics(song());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (LyricsText{std::nullopt, "words"}));
}

TEST_F(Lyrics, FailuresGiveNone) {
  fake_.add(record(180, "[00:01.00]x", "x"));
  // No answer after the retries: no search either.
  fakes::HostMapGuard dead(std::map<std::string, std::string>{{"lrclib.net", "http://127.0.0.1:1"}});
  EXPECT_FALSE(service_.lookupLyrics(song()));
  // The record above would have matched, so zero requests show that the inner map took the host
  // name away from the fake.
  EXPECT_EQ(fake_.server().requests().size(), 0u);
}

TEST_F(Lyrics, MalformedBodiesGiveNone) {
  // A broken body under status 200 ends the lookup, where a 404 would go on to the search.
  fake_.server().injectFaults(LyricsServiceFake::kGet, {Fault::withStatus(200, "<html>")});
  EXPECT_FALSE(service_.lookupLyrics(song()));
  EXPECT_EQ(fake_.server().count(LyricsServiceFake::kSearch), 0u);

  fake_.server().injectFaults(LyricsServiceFake::kGet, {Fault::withStatus(404)});
  fake_.server().injectFaults(LyricsServiceFake::kSearch, {Fault::withStatus(200, R"({"not":"a list"})")});
  EXPECT_FALSE(service_.lookupLyrics(song()));

  fake_.server().injectFaults(LyricsServiceFake::kGet, {Fault::withStatus(404)});
  fake_.server().injectFaults(LyricsServiceFake::kSearch, {Fault::withStatus(500)});
  EXPECT_FALSE(service_.lookupLyrics(song()));
}

// A lyrics answer larger than any song's words (2 MB) gives none, not a side file of that size.
TEST_F(Lyrics, AnAnswerOverTheCeilingGivesNone) {
  // The words go into both members: each is only about half the ceiling, but together they exceed
  // it.
  const std::string words(kLyricsMaxTestBytes, 'w');
  fake_.add(record(180, "[00:01.00]" + words, words));
  EXPECT_FALSE(service_.lookupLyrics(song()));
  EXPECT_EQ(fake_.server().count(LyricsServiceFake::kGet), 1u) << "not asked again";
}

TEST_F(Lyrics, CancelledLookupGivesNoneWithoutRequest) {
  fake_.add(record(180, "[00:01.00]x", "x"));
  host::CancelToken token;
  token.cancel();
  // A cancelled lookup answers none to its caller, whereas RequestChain::run throws
  // CancelledError.
  EXPECT_FALSE(service_.lookupLyrics(song(), token));
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(Lyrics, RequestsGoOneAtATimeInOrder) {
  // A service that notes how many requests it holds at once.
  fakes::FakeServer counting;
  std::atomic<int> inFlight{0};
  std::atomic<int> most{0};
  counting.get("/api/get", [&](const httplib::Request& req, httplib::Response& res) {
    int now = ++inFlight;
    int seen = most.load();
    // Raises the maximum to now. A failed exchange reloads seen, so the loop ends as soon as
    // another thread has stored a value at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Holding the request open gives an overlapping one time to arrive and be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The count drops before the answer leaves, so a request sent right after that answer cannot
    // be counted as overlapping.
    --inFlight;
    // Track "T2" gets "p2", which ties each answer to the thread that asked for it.
    res.set_content(Json{{"instrumental", false}, {"plainLyrics", "p" + req.get_param_value("track_name").substr(1)},
                         {"syncedLyrics", nullptr}}.dump(),
                    "application/json");
  });
  fakes::HostMapGuard toCounting(std::map<std::string, std::string>{{"lrclib.net", counting.base()}});
  std::vector<std::optional<LyricsText>> results(4);
  {
    // The threads join when this block ends, so the results are complete before they are read;
    // each thread writes only its own slot.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        catalogue::Track t;
        t.id = std::to_string(i);
        t.title = "T" + std::to_string(i);
        t.artists = {{std::nullopt, "A"}};
        t.durationMs = 100000;
        results[i] = service_.lookupLyrics(t);
      });
    }
  }
  EXPECT_EQ(most.load(), 1);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i]) << i;
    EXPECT_EQ(results[i]->plain, "p" + std::to_string(i));
  }
}

TEST(RequestChainTest, FifoAndCancelWhileWaiting) {
  RequestChain chain;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> order;
  std::atomic<bool> firstRunning{false};
  std::jthread first([&] {
    chain.run(host::CancelToken::none(), [&] {
      // Set from inside the job, so once the loop below sees it, the first job surely holds the
      // chain.
      firstRunning = true;
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      order.push_back(1);
      return 0;
    });
  });
  while (!firstRunning) std::this_thread::yield();
  // A waiting job whose signal fires leaves at once, while the first still runs.
  host::CancelToken token;
  std::jthread cancelled([&] {
    EXPECT_THROW(chain.run(token, [&] {
      order.push_back(99);
      return 0;
    }), host::CancelledError);
  });
  // The signal may fire before or after the other thread enters run; both must end in
  // CancelledError.
  token.cancel();
  // release is still false here, so a waiting job that ignored its signal would hang this join.
  cancelled.join();
  {
    // Changing release under the mutex keeps the first job from missing the wake-up between its
    // check and its sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  first.join();
  // A failing job does not stop the chain.
  EXPECT_THROW(chain.run(host::CancelToken::none(), []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(chain.run(host::CancelToken::none(), [] { return 7; }), 7);
  // No 99: the cancelled job left the queue without ever running.
  EXPECT_EQ(order, std::vector<int>{1});
}

// lyricsFor takes its reader as an argument, which lets a test pass one that throws instead of
// this one.
TextReader diskReader() {
  return [](const std::string& p) { return host::readText(p); };
}

TEST_F(Lyrics, LyricsForPrefersTheSideFile) {
  testing::TempDir tmp;
  fake_.add(record(180, "[00:09.00]service", "service"));
  tmp.write("01 A - T.lrc", "[ti:T]\n[00:02.00]two\n[00:01.00]one\n");
  // The path names the audio file; the side file is found by the same name with .lrc in place of
  // its extension.
  auto view = service_.lyricsFor("k1", song(), tmp / "01 A - T.m4a", diskReader());
  ASSERT_TRUE(view.lines);
  ASSERT_EQ(view.lines->size(), 2u);
  EXPECT_EQ((*view.lines)[0].text, "one");
  EXPECT_FALSE(view.plain);
  // A side file without time tags: no lines, and the service is not asked.
  tmp.write("02 A - U.lrc", "[ti:U]\njust words\n");
  auto empty = service_.lyricsFor("k2", song(), tmp / "02 A - U.flac", diskReader());
  // An empty list is not the same as nullopt: it says that a side file was there but held no timed
  // lines.
  EXPECT_EQ(empty, (LyricsView{std::vector<LyricLine>{}, std::nullopt}));
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(Lyrics, LyricsForAsksTheServiceWhenTheSideFileIsMissingOrUnreadable) {
  fake_.add(record(180, "[00:09.00]service", "service"));
  testing::TempDir tmp;
  auto view = service_.lyricsFor("k1", song(), tmp / "missing.m4a", diskReader());
  EXPECT_EQ(view, (LyricsView{std::vector<LyricLine>{{9.0, "service"}}, "service"}));
  // A reader that throws must count as a missing side file, not fail the call.
  auto throwing = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("EACCES"); };
  // A new key is needed, since k1 would be answered from the remembered outcome.
  auto again = service_.lyricsFor("k2", song(), tmp / "locked.m4a", throwing);
  EXPECT_EQ(again, view);
  EXPECT_EQ(service_.lyricsFor("k3", std::nullopt, std::nullopt, diskReader()), LyricsView{});
}

TEST_F(Lyrics, LyricsForCachesEveryOutcome) {
  auto nothing = service_.lyricsFor("k", song(), std::nullopt, diskReader());
  EXPECT_EQ(nothing, LyricsView{});
  const size_t asked = fake_.server().requests().size();
  EXPECT_EQ(asked, 2u);  // exact query and search
  // This record would match if the service were asked again, so the empty view below can only be
  // the remembered one.
  fake_.add(record(180, "[00:01.00]late", "late"));
  EXPECT_EQ(service_.lyricsFor("k", song(), std::nullopt, diskReader()), LyricsView{});
  EXPECT_EQ(fake_.server().requests().size(), asked);
}

TEST_F(Lyrics, ConcurrentLyricsForShareOneLookup) {
  fake_.add(record(180, "[00:01.00]x", "x"));
  // The delay keeps the first lookup open while the other threads call in with the same key.
  fake_.server().injectFaults(LyricsServiceFake::kGet, {Fault::delayed(std::chrono::milliseconds(100))});
  std::vector<LyricsView> views(3);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 3; ++i)
      threads.emplace_back([&, i] { views[i] = service_.lyricsFor("same", song(), std::nullopt, diskReader()); });
  }
  EXPECT_EQ(fake_.server().count(LyricsServiceFake::kGet), 1u);
  for (const auto& v : views) EXPECT_EQ(v, views[0]);
  // Without this check, three equally empty views would pass as well.
  EXPECT_EQ(views[0].plain, "x");
}

TEST(LyricsJson, ViewAndText) {
  // Absent values are written as null, not left out.
  EXPECT_EQ(Json(LyricsView{}).dump(), R"({"lines":null,"plain":null})");
  EXPECT_EQ(Json(LyricsView{std::vector<LyricLine>{{1.5, "a"}}, "p"}).dump(),
            R"({"lines":[{"time":1.5,"text":"a"}],"plain":"p"})");
  EXPECT_EQ(Json(LyricsText{"s", std::nullopt}).dump(), R"({"synced":"s","plain":null})");
}

TEST(FormQuery, HtmlFormEncoding) {
  EXPECT_EQ(formQuery({{"a b", "c&d=e/f"}, {"x", "\u00e9*-._~"}}), "a+b=c%26d%3De%2Ff&x=%C3%A9*-._%7E");
}

}  // namespace
}  // namespace kelvora::lyrics
