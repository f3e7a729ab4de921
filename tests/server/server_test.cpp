// `kelvora serve`'s transport against the real host commands in a temporary folder: the page
// is served, commands answer by the rules, and every refused request leaves the disk alone.
#include "server/server.h"

#include <brotli/decode.h>
#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/host_commands.h"
#include "host/cancel.h"
#include "support/temp_dir.h"
#include "foundation/percent.h"
#include "ui_assets/assets.h"

namespace kelvora::server {
namespace {

using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

// encodeURIComponent, as the page sends x-path.
std::string uriComponent(const std::string& s) { return foundation::percentEncode(s, "!*'()"); }

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::registerHostCommands(table_, events_, cancels_);
    table_.add("always_fails", [](const Json&, const CallContext&) -> CommandResult {
      throw CommandError("That didn\u2019t work.");
    });
    server_ = std::make_unique<Server>(table_, events_, ServerOptions{0, "secret-token", 8});
    port_ = server_->start();
  }

  httplib::Headers headers(const std::string& token = "secret-token") const {
    httplib::Headers h = {{"Host", host()}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const { return httplib::Client("127.0.0.1", port_); }

  httplib::Result writeText(const httplib::Headers& h, const std::string& path) {
    return client().Post("/invoke/write_text", h, Json{{"path", path}, {"text", "hello"}}.dump(), "application/json");
  }

  testing::TempDir dir_;
  host::Cancels cancels_;
  foundation::Events events_;
  foundation::CommandTable table_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServeTest, AddressCarriesTheTokenInTheFragment) {
  EXPECT_EQ(server_->address(), "http://" + host() + "/#token=secret-token");
  EXPECT_EQ(randomToken().size(), 64u);
  EXPECT_NE(randomToken(), randomToken());
}

TEST_F(ServeTest, RefusedRequestsRunNothing) {
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  auto withOrigin = headers();
  withOrigin.emplace("Origin", "http://evil.example");
  auto rebound = headers();
  rebound.erase("Host");
  rebound.emplace("Host", "evil.example:" + std::to_string(port_));
  auto localhostName = headers();
  localhostName.erase("Host");
  localhostName.emplace("Host", "localhost:" + std::to_string(port_));
  auto otherPort = withOrigin;
  otherPort.erase("Origin");
  otherPort.emplace("Origin", "http://127.0.0.1:1");
  const Case cases[] = {
      {"no token", headers(""), 401},
      {"a wrong token", headers("secret-tokem"), 401},
      {"a longer token", headers("secret-token2"), 401},
      {"a foreign Origin", withOrigin, 403},
      {"the page's host on another port", otherPort, 403},
      {"a rebinding Host", rebound, 403},
      {"another name of this machine", localhostName, 403},
  };
  for (const auto& c : cases) {
    std::string path = dir_ / (std::string(c.name) + ".txt");
    auto res = writeText(c.headers, path);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
  auto sameOrigin = headers();
  sameOrigin.emplace("Origin", "http://" + host());
  auto ok = writeText(sameOrigin, dir_ / "ok.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "null");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "ok.txt"));
}

TEST_F(ServeTest, UnknownCommandIs404AndAFailureIs422WithItsText) {
  auto unknown = client().Post("/invoke/format_disk", headers(), "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto failed = client().Post("/invoke/always_fails", headers(), "{}", "application/json");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 422);
  EXPECT_EQ(failed->body, "That didn\u2019t work.");
  EXPECT_EQ(failed->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
  auto notJson = client().Post("/invoke/exists", headers(), "{nope", "application/json");
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->status, 400);
}

TEST_F(ServeTest, RawBytesBothWays) {
  std::string bytes("\0\x01\xff binary\n", 11);
  std::string path = dir_ / "a b/ü 100%41+.bin";
  auto h = headers();
  h.emplace("x-path", uriComponent(path));
  auto wrote = client().Post("/invoke/write_file", h, bytes, "application/octet-stream");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->status, 200) << wrote->body;
  auto read = client().Post("/invoke/read_file", headers(), Json{{"path", path}}.dump(), "application/json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(read->body, bytes);
}

TEST_F(ServeTest, ServesThePageWithItsPolicy) {
  auto page = client().Get("/", headers(""));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), ui::kContentSecurityPolicy);
  EXPECT_NE(page->body.find("<script type=\"module\" src=\"app.js\">"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos) << "no inline scripts";
  // Brotli as stored for a client that takes it.
  auto h = headers("");
  h.emplace("Accept-Encoding", "br");
  httplib::Client raw("127.0.0.1", port_);
  raw.set_decompress(false);
  auto packed = raw.Get("/app.js", h);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->status, 200);
  EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br");
  EXPECT_EQ(packed->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);
  const ui::Asset* js = ui::findAsset("app.js");
  ASSERT_NE(js, nullptr);
  EXPECT_EQ(packed->body, js->brotli);
  EXPECT_EQ(ui::inflate(*js).size(), js->size);
  auto missing = client().Get("/nothing.js", headers(""));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  auto rebound = client().Get("/", httplib::Headers{{"Host", "evil.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body.find("app.js"), std::string::npos);
}

TEST_F(ServeTest, EventsReachEveryOpenStream) {
  auto refused = client().Get("/events?token=nope", headers(""));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  std::string received[2];
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port_);
      c.Get("/events?token=secret-token", headers(""), [&, i](const char* data, size_t n) {
        received[i].append(data, n);
        if (received[i].find("\n\n", received[i].find("event: queue")) == std::string::npos) return true;
        ++done;
        return false;
      });
    });
  }
  while (server_->openStreams() < 2) std::this_thread::yield();
  events_.emit("queue", Json{{"version", 7}, {"batches", {"b1"}}, {"items", Json::array()}, {"removed", false}});
  for (auto& r : readers) r.join();
  EXPECT_EQ(done, 2);
  for (const auto& r : received) {
    EXPECT_NE(r.find("event: queue\ndata: {\"version\":7,\"batches\":[\"b1\"],\"items\":[],\"removed\":false}\n\n"),
              std::string::npos)
        << r;
  }
}

// A page that never follows the engine's output lines leaves them off its stream.
TEST_F(ServeTest, AStreamSkipsTheEventsItNamesInSkip) {
  std::string received;
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.Get("/events?token=secret-token&skip=run-line,download", headers(""), [&](const char* data, size_t n) {
      received.append(data, n);
      return received.find("event: queue") == std::string::npos;
    });
  });
  while (server_->openStreams() < 1) std::this_thread::yield();
  events_.emit("run-line", Json{{"id", "run-1"}, {"line", "[download]  42.0%"}});
  events_.emit("download", Json{{"id", "dl-1"}});
  events_.emit("run-lines", Json{{"id", "run-2"}});
  events_.emit("queue", Json{{"version", 8}});
  reader.join();
  EXPECT_EQ(received.find("event: run-line\n"), std::string::npos) << received;
  EXPECT_EQ(received.find("event: download\n"), std::string::npos) << received;
  EXPECT_NE(received.find("event: run-lines\n"), std::string::npos) << "only whole names are skipped: " << received;
  EXPECT_NE(received.find("event: queue\n"), std::string::npos) << received;
}

TEST_F(ServeTest, StopEndsOpenStreams) {
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port_);
    c.Get("/events?token=secret-token", headers(""), [](const char*, size_t) { return true; });
  });
  while (server_->openStreams() < 1) std::this_thread::yield();
  server_->stop();
  reader.join();
  EXPECT_EQ(server_->openStreams(), 0u);
}

}  // namespace
}  // namespace kelvora::server
