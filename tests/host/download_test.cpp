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

struct Progress {
  uint64_t received;
  std::optional<uint64_t> total;
};

// Runs a download with instant pauses and every progress event recorded.
struct Harness {
  Cancels cancels;
  std::vector<Progress> events;
  std::vector<std::chrono::milliseconds> pauses;
  DownloadHooks hooks() {
    DownloadHooks h;
    h.onProgress = [this](uint64_t r, std::optional<uint64_t> t) { events.push_back({r, t}); };
    h.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    h.progressInterval = std::chrono::milliseconds(0);
    h.connectTimeout = std::chrono::milliseconds(2000);
    h.readTimeout = std::chrono::seconds(2);
    return h;
  }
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
  server.injectFaults("/file.bin", {Fault::drop()});
  TempDir dir;
  Harness h;
  DownloadRequest req{"dl-1", server.base() + "/file.bin", dir / "sub/file.bin", sha256Hex(body) + "\n", {}};
  EXPECT_EQ(download(h.cancels, req, h.hooks()), body.size());
  EXPECT_EQ(readFile(req.dest), body);
  auto requests = server.requestsTo("/file.bin");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("range"));
  ASSERT_TRUE(requests[1].header("range"));
  EXPECT_EQ(*requests[1].header("range"), "bytes=" + std::to_string(body.size() / 2) + "-");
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
  server.injectFaults("/f", {Fault::drop(), ignore});
  TempDir dir;
  Harness h;
  DownloadRequest req{"dl-2", server.base() + "/f", dir / "f", sha256Hex(body), {}};
  EXPECT_EQ(download(h.cancels, req, h.hooks()), body.size());
  EXPECT_EQ(readFile(req.dest), body);
  // After the restart the count fell back below what the first attempt had reached.
  bool fellBack = false;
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
  EXPECT_EQ(h.failure({"dl-4", url, dest, std::string(64, 'a'), {}}), "checksum mismatch for " + url);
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
  EXPECT_EQ(download(h.cancels, {"dl-5", server.base() + "/x", dir / "x", "  " + upper + "\n", {}}, h.hooks()), 3u);
}

TEST(Download, StatusFailuresAreNotRetried) {
  FakeServer server;
  TempDir dir;
  Harness h;
  std::string url = server.base() + "/missing";
  EXPECT_EQ(h.failure({"dl-6", url, dir / "m", std::nullopt, {}}), "HTTP 404 for " + url);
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
  server.stop();
  std::string err = h.failure({"dl-7", url, dir / "x", std::nullopt, {}});
  EXPECT_FALSE(err.empty());
  using ms = std::chrono::milliseconds;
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
  for (size_t i = 0; i + 1 < h.events.size(); ++i) EXPECT_FALSE(h.events[i].total);
  EXPECT_EQ(h.events.back().total, 300000u);
}

TEST(Download, ExtraHeadersAreSent) {
  FakeServer server;
  server.serveBytes("/h", "x");
  TempDir dir;
  Harness h;
  download(h.cancels, {"dl-10", server.base() + "/h", dir / "h", std::nullopt, {{"X-Token", "abc"}}}, h.hooks());
  EXPECT_EQ(server.requestsTo("/h").at(0).header("x-token"), "abc");
}

TEST(Download, ARealHostIsReachedThroughTheHostMap) {
  FakeServer server;
  server.serveBytes("/releases/asset", "engine");
  fakes::HostMapGuard map({{"github.com", server.base()}});
  TempDir dir;
  Harness h;
  EXPECT_EQ(download(h.cancels, {"dl-11", "https://github.com/releases/asset", dir / "a", std::nullopt, {}}, h.hooks()),
            6u);
}

}  // namespace
}  // namespace kelvora::host
