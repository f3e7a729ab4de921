/*
 * Drives download() against local fake HTTP servers and checks the bytes on disk, the requests
 * that arrived, the progress events and the pauses between attempts. A typical test serves a body,
 * queues faults that are used up one per request, and calls download() with a job id, URL,
 * destination, optional digest and extra headers. The Harness supplies hooks that record instead
 * of waiting, and since they write into its own vectors it must outlive the call. Failures arrive
 * as HostError, so the tests compare whole messages. Some tests swap single hooks to cancel a job
 * or to measure real time.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "host/download.h"
#include "host/errors.h"
#include "host/files.h"
#include "support/temp_dir.h"

namespace kelvora::host {
namespace {

using fakes::Fault;
using fakes::FakeServer;
using testing::TempDir;

// One recorded progress call. An absent total means the length is not known yet, which is
// different from a total of 0 for an empty body.
struct Progress {
  uint64_t received;
  std::optional<uint64_t> total;
};

// Runs a download with instant pauses and every progress event recorded.
struct Harness {
  // Jobs are cancelled here by their id. A finished download must leave no entry behind, which
  // tests check through size().
  Cancels cancels;
  std::vector<Progress> events;
  std::vector<std::chrono::milliseconds> pauses;
  // The callbacks capture this, so the returned hooks are valid only while the harness stays alive
  // and in place. Tests may overwrite single members of the returned copy before passing it on.
  DownloadHooks hooks() {
    DownloadHooks h;
    h.onProgress = [this](uint64_t r, std::optional<uint64_t> t) { events.push_back({r, t}); };
    // Only the requested length is noted. Six failing attempts would otherwise really wait 2 + 4 +
    // 6 + 8 + 10 = 30 seconds.
    h.pause = [this](std::chrono::milliseconds d, const CancelToken&) { pauses.push_back(d); };
    // A zero interval turns throttling off, so tests can look at intermediate counts without
    // depending on timing.
    h.progressInterval = std::chrono::milliseconds(0);
    h.connectTimeout = std::chrono::milliseconds(2000);
    h.readTimeout = std::chrono::seconds(2);
    return h;
  }
  // Turns the expected HostError into its text. An empty result means that none was thrown, so
  // callers compare with a non-empty message. Other exception types pass through and fail the
  // test.
  std::string failure(const DownloadRequest& req) {
    try {
      download(cancels, req, hooks());
    } catch (const HostError& e) {
      return e.what();
    }
    return "";
  }
};

TEST(Download, ResumesWithARangeAfterADroppedConnection) {
  FakeServer server;
  std::string body = fakes::randomBytes(600000);
  server.serveBytes("/file.bin", body);
  // The drop cuts the connection after half the body, here 300000 of 600000 bytes. It is used up
  // by the first request, so the second one is served normally.
  server.injectFaults("/file.bin", {Fault::drop()});
  TempDir dir;
  Harness h;
  // The digest ends in a newline to show that surrounding whitespace is ignored, and the
  // destination lies in a folder that does not exist yet.
  DownloadRequest req{"dl-1", server.base() + "/file.bin", dir / "sub/file.bin", sha256Hex(body) + "\n", {}};
  EXPECT_EQ(download(h.cancels, req, h.hooks()), body.size());
  EXPECT_EQ(readFile(req.dest), body);
  auto requests = server.requestsTo("/file.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("range"));
  ASSERT_TRUE(requests[1].header("range"));
  // The resume offset equals the number of bytes already kept: 600000 / 2 gives "bytes=300000-".
  // An offset off by one would duplicate or lose a byte and break the digest.
  EXPECT_EQ(*requests[1].header("range"), "bytes=" + std::to_string(body.size() / 2) + "-");
  // One failure means one pause, and the first pause is 2 seconds.
  EXPECT_EQ(h.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2000)});
  EXPECT_EQ(h.events.back().received, body.size());
  EXPECT_EQ(h.events.back().total, body.size());
  EXPECT_FALSE(exists(req.dest + ".part"));
  EXPECT_EQ(h.cancels.size(), 0u);
}

TEST(Download, StartsOverWhenTheServerIgnoresTheRange) {
  FakeServer server;
  std::string body = fakes::randomBytes(400000, 7);
  server.serveBytes("/f", body);
  Fault ignore;
  ignore.ignoreRange = true;
  // The second request asks for the rest but is answered with the whole body. Appending that to
  // the 200000 bytes already kept would give a file of 600000 bytes, so the partial data has to be
  // thrown away first.
  server.injectFaults("/f", {Fault::drop(), ignore});
  TempDir dir;
  Harness h;
  DownloadRequest req{"dl-2", server.base() + "/f", dir / "f", sha256Hex(body), {}};
  EXPECT_EQ(download(h.cancels, req, h.hooks()), body.size());
  EXPECT_EQ(readFile(req.dest), body);
  // After the restart the count fell back below what the first attempt had reached.
  bool fellBack = false;
  // Starts at 1 because each event is compared with the one before it.
  for (size_t i = 1; i < h.events.size(); ++i)
    if (h.events[i].received < h.events[i - 1].received) fellBack = true;
  EXPECT_TRUE(fellBack);
}

TEST(Download, EmptyBodyCompletesWithZero) {
  FakeServer server;
  server.serveBytes("/empty", "");
  TempDir dir;
  Harness h;
  EXPECT_EQ(download(h.cancels, {"dl-3", server.base() + "/empty", dir / "e", std::nullopt, {}}, h.hooks()), 0u);
  // Even with no body bytes there must be a final event, so that a listener learns the job is
  // complete. It also makes back() valid below.
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.back().received, 0u);
  EXPECT_EQ(h.events.back().total, 0u);
  EXPECT_TRUE(exists(dir / "e"));
}

TEST(Download, ChecksumMismatchLeavesTheExistingFileAlone) {
  FakeServer server;
  server.serveBytes("/x", "new content");
  TempDir dir;
  std::string dest = dir.write("x", "old content");
  Harness h;
  std::string url = server.base() + "/x";
  // Sixty-four letters form a digest of the right length that does not match the content, so the
  // failure comes from the comparison and not from the format.
  EXPECT_EQ(h.failure({"dl-4", url, dest, std::string(64, 'a'), {}}), "checksum mismatch for " + url);
  // The old file may be replaced only after the digest has matched, so a failed download must
  // leave it as it was.
  EXPECT_EQ(readFile(dest), "old content");
  EXPECT_FALSE(exists(dest + ".part"));
}

TEST(Download, UpperCaseDigestMatches) {
  FakeServer server;
  server.serveBytes("/x", "abc");
  TempDir dir;
  Harness h;
  std::string upper = sha256Hex("abc");
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // Hex digits are compared without regard to case, and both leading spaces and the trailing
  // newline are dropped first.
  EXPECT_EQ(download(h.cancels, {"dl-5", server.base() + "/x", dir / "x", "  " + upper + "\n", {}}, h.hooks()), 3u);
}

TEST(Download, StatusFailuresAreNotRetried) {
  FakeServer server;
  TempDir dir;
  Harness h;
  std::string url = server.base() + "/missing";
  EXPECT_EQ(h.failure({"dl-6", url, dir / "m", std::nullopt, {}}), "HTTP 404 for " + url);
  // An HTTP status is an answer from the server, not a broken transfer, so one request is made and
  // no pause follows.
  EXPECT_EQ(server.count("/missing"), 1u);
  EXPECT_TRUE(h.pauses.empty());
  EXPECT_FALSE(exists(dir / "m.part"));
}

TEST(Download, TransportFailuresGetSixAttemptsWithGrowingPauses) {
  TempDir dir;
  Harness h;
  // A port nobody listens on: every attempt fails before a response.
  FakeServer server;
  std::string url = server.base() + "/x";
  // The URL is taken before the stop, so it names a port that was just in use and now refuses
  // connections.
  server.stop();
  std::string err = h.failure({"dl-7", url, dir / "x", std::nullopt, {}});
  EXPECT_FALSE(err.empty());
  using ms = std::chrono::milliseconds;
  // The pause before retry n is n times 2 seconds. Six attempts have five gaps, and no pause
  // follows the last failure.
  EXPECT_EQ(h.pauses, (std::vector<ms>{ms(2000), ms(4000), ms(6000), ms(8000), ms(10000)}));
  EXPECT_FALSE(exists(dir / "x.part"));
}

TEST(Download, CancelStopsAtTheNextChunk) {
  FakeServer server;
  server.serveBytes("/big", fakes::randomBytes(2000000));
  server.injectFaults("/big", {Fault::stall(std::chrono::milliseconds(3000))});
  TempDir dir;
  Harness h;
  DownloadHooks hooks = h.hooks();
  // Replaces the recording callback, so h.events stays empty in this test. The cancel is issued
  // from inside the callback, as soon as an event reports some bytes.
  hooks.onProgress = [&](uint64_t received, std::optional<uint64_t>) {
    if (received > 0) h.cancels.cancel("dl-8");
  };
  std::string dest = dir / "big";
  try {
    download(h.cancels, {"dl-8", server.base() + "/big", dest, std::nullopt, {}}, hooks);
    FAIL() << "expected a cancel";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "cancelled");
  }
  // Neither the destination nor the partial file may remain after a cancel, so a later run starts
  // from nothing.
  EXPECT_FALSE(exists(dest));
  EXPECT_FALSE(exists(dest + ".part"));
}

TEST(Download, TotalStaysUnknownWithoutALength) {
  FakeServer server;
  server.serveBytes("/chunked", fakes::randomBytes(300000), "application/octet-stream", /*announceLength=*/false);
  TempDir dir;
  Harness h;
  EXPECT_EQ(download(h.cancels, {"dl-9", server.base() + "/chunked", dir / "c", std::nullopt, {}}, h.hooks()), 300000u);
  ASSERT_GE(h.events.size(), 2u);
  // The last event is left out of the loop because it alone carries a total: once the body has
  // ended, the received count is the length.
  for (size_t i = 0; i + 1 < h.events.size(); ++i) EXPECT_FALSE(h.events[i].total);
  EXPECT_EQ(h.events.back().total, 300000u);
}

TEST(Download, ExtraHeadersAreSent) {
  FakeServer server;
  server.serveBytes("/h", "x");
  TempDir dir;
  Harness h;
  download(h.cancels, {"dl-10", server.base() + "/h", dir / "h", std::nullopt, {{"X-Token", "abc"}}}, h.hooks());
  // Header names are looked up in lower case here although the request was built with "X-Token".
  EXPECT_EQ(server.requestsTo("/h").at(0).header("x-token"), "abc");
}

TEST(Download, ARealHostIsReachedThroughTheHostMap) {
  FakeServer server;
  server.serveBytes("/releases/asset", "engine");
  // Must be in place before the download starts. It sends the request for the public host to the
  // local server, so the test needs no network.
  fakes::HostMapGuard map({{"github.com", server.base()}});
  TempDir dir;
  Harness h;
  EXPECT_EQ(download(h.cancels, {"dl-11", "https://github.com/releases/asset", dir / "a", std::nullopt, {}}, h.hooks()),
            6u);
}

TEST(Download, TheLastAttemptsErrorIsTheAnswer) {
  // Each attempt is cut off half-way through what is left, so each fails with its own text.
  FakeServer server;
  server.serveBytes("/f", fakes::randomBytes(640000));
  // One drop for each of the six attempts. The bytes still missing halve each time: 640000,
  // 320000, 160000, 80000, 40000, 20000 and finally 10000, which is the number in the expected
  // message.
  server.injectFaults("/f", std::vector<Fault>(6, Fault::drop()));
  TempDir dir;
  Harness h;
  EXPECT_EQ(h.failure({"dl-12", server.base() + "/f", dir / "f", std::nullopt, {}}),
            "transfer closed with 10000 bytes remaining to read");
  EXPECT_EQ(server.count("/f"), 6u);
  EXPECT_FALSE(exists(dir / "f.part"));
}

// Header checks happen within each attempt, so a bad header goes through the full retry cycle, yet
// no request may leave. Line breaks matter most here: sent as they stand, they would end the
// header and begin another one.
TEST(Download, InvalidHeadersFailEveryAttemptAndNeverGoOut) {
  FakeServer server;
  server.serveBytes("/h", "x");
  TempDir dir;
  struct Case {
    std::string name, value, error;
  } cases[] = {
      {"X Bad", "v", R"(invalid HTTP header name "X Bad")"},
      {"X-Bad:", "v", R"(invalid HTTP header name "X-Bad:")"},
      {"", "v", R"(invalid HTTP header name "")"},
      {"X-Nl\r\nEvil", "v", R"(invalid HTTP header name "X-Nl\r\nEvil")"},
      {"X-Token", "abc\r\nInjected: 1", "invalid HTTP header value for X-Token"},
      {"X-Token", "abc\nInjected: 1", "invalid HTTP header value for X-Token"},
      {"X-Token", std::string("abc\0def", 7), "invalid HTTP header value for X-Token"},
  };
  for (const auto& c : cases) {
    // A new harness for each case keeps the pause count from adding up across cases.
    Harness h;
    // The valid header comes first to show that one bad entry stops the whole request, not just
    // that entry.
    EXPECT_EQ(h.failure({"dl-13", server.base() + "/h", dir / "h", std::nullopt, {{"X-Fine", "1"}, {c.name, c.value}}}),
              c.error);
    EXPECT_EQ(h.pauses.size(), 5u) << c.error;  // six attempts
    EXPECT_FALSE(exists(dir / "h.part"));
  }
  EXPECT_EQ(server.count("/h"), 0u);
  Harness h;  // token characters other than letters are fine
  // A tab is allowed inside a value, unlike the CR, LF and NUL of the cases above.
  EXPECT_EQ(download(h.cancels, {"dl-14", server.base() + "/h", dir / "h", std::nullopt, {{"X-A.b_c~1!", "tab\tok"}}},
                     h.hooks()),
            1u);
  EXPECT_EQ(server.requestsTo("/h").at(0).header("x-a.b_c~1!"), "tab\tok");
}

TEST(Download, RedirectsKeepCredentialsOnlyWithinTheOrigin) {
  // Two servers on the same machine differ by port, which is enough to make them different
  // origins.
  FakeServer origin, other;
  origin.serveBytes("/file", "same");
  other.serveBytes("/file", "other");
  origin.redirect("/same", "/file");
  origin.redirect("/away", other.base() + "/file");
  TempDir dir;
  Harness h;
  // The lower case "cookie" checks that credential headers are recognised whatever their case.
  Headers headers{{"Authorization", "Bearer secret"}, {"cookie", "s=1"}, {"X-Keep", "k"}};
  download(h.cancels, {"dl-15", origin.base() + "/same", dir / "a", std::nullopt, headers}, h.hooks());
  auto same = origin.requestsTo("/file").at(0);
  EXPECT_EQ(same.header("authorization"), "Bearer secret");
  EXPECT_EQ(same.header("cookie"), "s=1");
  download(h.cancels, {"dl-16", origin.base() + "/away", dir / "b", std::nullopt, headers}, h.hooks());
  EXPECT_EQ(readFile(dir / "b"), "other");
  auto away = other.requestsTo("/file").at(0);
  // After the redirect to the other server both credentials are gone, while the ordinary header
  // still travels along.
  EXPECT_EQ(away.header("authorization"), std::nullopt);
  EXPECT_EQ(away.header("cookie"), std::nullopt);
  EXPECT_EQ(away.header("x-keep"), "k");
  // The first hop still goes to the original server and so keeps its credentials. Only the
  // follow-up request loses them.
  EXPECT_EQ(origin.requestsTo("/away").at(0).header("authorization"), "Bearer secret");
}

TEST(Download, CancelReachesABodyThatHasStalled) {
  const std::string body = fakes::randomBytes(400000);
  const size_t half = body.size() / 2;
  // Declared before the server, since locals are destroyed in reverse order and the request
  // handler refers to body, half, stalled and release.
  std::promise<void> stalled;
  std::atomic<bool> release{false};
  FakeServer server;
  // Half the body, then nothing until the test lets it go (or 10 s pass).
  server.get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&, signalled = false](size_t off, size_t, httplib::DataSink& sink) mutable {
                               // Writes at most 65536 bytes per call and never crosses the half.
                               // For 200000 bytes that makes four writes, the last one of 3392.
                               if (off < half) return sink.write(body.data() + off, std::min<size_t>(half - off, 65536));
                               // A promise can be fulfilled only once, so the flag guards against
                               // a second call for the second half.
                               if (!signalled) {
                                 signalled = true;
                                 stalled.set_value();
                               }
                               for (int i = 0; i < 1000 && !release; ++i)
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               return sink.write(body.data() + off, body.size() - off);
                             });
  });
  TempDir dir;
  Harness h;
  DownloadHooks hooks = h.hooks();
  // Far longer than the stall, so that a read timeout cannot end the transfer before the cancel
  // does.
  hooks.readTimeout = std::chrono::seconds(60);
  uint64_t mostReceived = 0;
  // Atomic because the canceller thread polls it while the progress callback sets it.
  std::atomic<bool> tookHalf{false};
  hooks.onProgress = [&](uint64_t received, std::optional<uint64_t>) {
    mostReceived = std::max(mostReceived, received);
    if (received >= half) tookHalf = true;
  };
  std::thread canceller([&] {
    stalled.get_future().wait();
    while (!tookHalf) std::this_thread::yield();
    // Let the chunk that completed the half be handled to its end, so the cancel lands while
    // the transfer waits for bytes, not between two chunks.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    h.cancels.cancel("dl-17");
  });
  std::string dest = dir / "slow";
  std::string error;
  try {
    download(h.cancels, {"dl-17", server.base() + "/slow", dest, std::nullopt, {}}, hooks);
  } catch (const HostError& e) {
    error = e.what();
  }
  // Frees the handler from its sleep loop, which would otherwise hold the server for up to 10
  // seconds.
  release = true;
  canceller.join();
  EXPECT_EQ(error, "cancelled");
  // It ended inside the stall: not one byte of the second half was taken in.
  EXPECT_LE(mostReceived, half);
  EXPECT_FALSE(exists(dest + ".part"));
  EXPECT_EQ(h.cancels.size(), 0u);
}

TEST(Download, ThePauseBeforeARetryListensToTheJobsCancel) {
  FakeServer server;
  std::string url = server.base() + "/x";
  server.stop();
  TempDir dir;
  Harness h;
  DownloadHooks hooks = h.hooks();
  int pauses = 0;
  hooks.pause = [&](std::chrono::milliseconds d, const CancelToken& token) {
    ++pauses;
    EXPECT_FALSE(token.cancelled());
    // A true result shows that the job is still registered during the pause, so it can be
    // cancelled between attempts too.
    EXPECT_TRUE(h.cancels.cancel("dl-18"));
    // The cancel reaches the token the pause waits on: this wait ends at once.
    EXPECT_TRUE(token.waitFor(d * 1000));
  };
  try {
    download(h.cancels, {"dl-18", url, dir / "x", std::nullopt, {}}, hooks);
    FAIL() << "expected a cancel";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "cancelled");
  }
  // A single pause shows that the cancel ended the job instead of leading to another attempt.
  EXPECT_EQ(pauses, 1);
}

TEST(Download, ProgressIsThrottledToOneEventPer200Milliseconds) {
  FakeServer server;
  const std::string body = fakes::randomBytes(3000000);
  server.serveBytes("/t", body);
  // The first half arrives at once, then the body rests a while before the rest comes.
  server.injectFaults("/t", {Fault::stall(std::chrono::milliseconds(450))});
  TempDir dir;
  Harness h;
  DownloadHooks hooks = h.hooks();
  hooks.progressInterval = DownloadHooks{}.progressInterval;  // the real 200 ms
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> at;
  std::vector<uint64_t> received;
  hooks.onProgress = [&](uint64_t r, std::optional<uint64_t>) {
    at.push_back(Clock::now());
    received.push_back(r);
  };
  auto start = Clock::now();
  ASSERT_EQ(download(h.cancels, {"dl-19", server.base() + "/t", dir / "t", std::nullopt, {}}, hooks), body.size());
  // Dozens of chunks arrived, yet events came at most one per 200 ms, plus the final one.
  ASSERT_GE(at.size(), 2u);  // at least one event after the rest, then the final one
  EXPECT_EQ(received.back(), body.size());
  // The first event is held back as well: the interval counts from the start of the job, not from
  // an earlier event.
  EXPECT_GT(at.front() - start, std::chrono::milliseconds(200));
  // The final event is exempt from the throttle and may follow closely, so the last gap is not
  // checked.
  for (size_t i = 1; i + 1 < at.size(); ++i) EXPECT_GT(at[i] - at[i - 1], std::chrono::milliseconds(200)) << i;
}

TEST(Download, ADestinationWithANulCharacterIsRefusedBeforeTheDiskIsTouched) {
  FakeServer server;
  server.serveBytes("/x", "x");
  TempDir dir;
  Harness h;
  // The explicit length keeps the bytes after the NUL, which a plain literal would lose.
  EXPECT_EQ(h.failure({"dl-20", server.base() + "/x", dir / std::string("keep\0/x", 8), std::nullopt, {}}),
            "dest holds a NUL character");
  // A C file call stops reading at the NUL and would have created "keep", a path nobody asked for.
  EXPECT_FALSE(exists(dir / "keep"));
  EXPECT_EQ(server.count("/x"), 0u);
}

}  // namespace
}  // namespace kelvora::host
