// `kelvora serve`'s transport against the real host commands in a temporary folder: the page is
// served, commands answer by the rules, every refused request leaves the disk alone, and hostile
// requests (ranges, huge or slow heads and bodies, crowds of connections and streams) cost the
// server no more than its limits.
#include "server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/host_commands.h"
#include "host/cancel.h"
#include "support/temp_dir.h"
#include "ui_assets/assets.h"

namespace kelvora::server {
namespace {

using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;
using namespace std::chrono_literals;

// A connection that sends exactly the bytes it is given; every read gives up after 10 s, so a
// server that never answers fails the test instead of hanging it.
class Raw {
 public:
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  /// Everything until the server closes (or 10 s pass without a byte).
  std::string readToEnd() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        ended_ = n == 0;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  /// Reads until `text` has come (or the connection ends).
  std::string readUntil(std::string_view text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  /// True when the server has ended the connection already (no waiting).
  bool endedNow() {
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }
  /// True when the server ended the connection (end of stream), within 10 s.
  bool endedByServer() {
    readToEnd();
    return ended_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
};

int statusOf(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

// A clock that moves only when the test says so.
struct TestClock {
  std::atomic<std::int64_t> ms{0};
  std::function<std::chrono::steady_clock::time_point()> fn() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    foundation::registerHostCommands(table_, events_, cancels_);
    table_.add("always_fails",
               [](const Json&, const CallContext&) -> CommandResult { throw CommandError("That didn\u2019t work."); });
  }

  // A server carrying `commands` (the test's own list; the page's when empty).
  void serve(ServerOptions options = {},
             std::vector<std::string> commands = {"write_text", "read_file", "exists", "always_fails"}) {
    if (options.token.empty()) options.token = "secret-token";
    if (!commands.empty() && !options.commands)
      options.commands = [commands](std::string_view name) {
        return std::find(commands.begin(), commands.end(), name) != commands.end();
      };
    server_ = std::make_unique<Server>(table_, events_, std::move(options));
    port_ = server_->start();
  }

  httplib::Headers headers(const std::string& token = "secret-token") const {
    httplib::Headers h = {{"Host", host()}};
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    return h;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }
  // A request head for a raw connection.
  std::string head(const std::string& requestLine, const std::string& fields = "") const {
    return requestLine + " HTTP/1.1\r\nHost: " + host() + "\r\n" + fields + "\r\n";
  }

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
  serve();
  EXPECT_EQ(server_->address(), "http://" + host() + "/#token=secret-token");
  EXPECT_EQ(randomToken().size(), 64u);
  EXPECT_NE(randomToken(), randomToken());
}

TEST_F(ServeTest, RefusedRequestsRunNothing) {
  serve();
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  };
  auto with = [&](const char* field, const std::string& value, httplib::Headers h) {
    h.erase(field);
    h.emplace(field, value);
    return h;
  };
  const std::string port = std::to_string(port_);
  const Case cases[] = {
      {"no token", headers(""), 401},
      {"a wrong token", headers("secret-tokem"), 401},
      {"a longer token", headers("secret-token2"), 401},
      {"a foreign Origin", with("Origin", "http://evil.example", headers()), 403},
      {"the page's host on another port", with("Origin", "http://127.0.0.1:1", headers()), 403},
      // The page's origin followed by more: a check that matches a prefix lets these through.
      {"a longer host behind the page's origin",
       with("Origin", "http://127.0.0.1:" + port + ".evil.example", headers()), 403},
      {"a longer port", with("Origin", "http://127.0.0.1:" + port + "0", headers()), 403},
      {"a path after the origin", with("Origin", "http://127.0.0.1:" + port + "/", headers()), 403},
      {"an opaque Origin", with("Origin", "null", headers()), 403},
      {"a rebinding Host", with("Host", "evil.example:" + port, headers()), 403},
      {"another name of this machine", with("Host", "localhost:" + port, headers()), 403},
      {"a longer Host", with("Host", "127.0.0.1:" + port + ".evil.example", headers()), 403},
  };
  for (const auto& c : cases) {
    std::string path = dir_ / (std::string(c.name) + ".txt");
    auto res = writeText(c.headers, path);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
  }
  auto ok = writeText(with("Origin", "http://" + host(), headers()), dir_ / "ok.txt");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "null");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "ok.txt"));
}

TEST_F(ServeTest, UnknownCommandIs404AndAFailureIs422WithItsText) {
  serve();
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

// Raw bytes come back from a command that answers bytes; raw request bodies are not taken.
TEST_F(ServeTest, BytesAnswersAndNoRawBodies) {
  serve();
  std::string bytes("\0\x01\xff binary\n", 11);
  std::string path = dir_.write("a b/ü 100%41+.bin", bytes);
  auto read = client().Post("/invoke/read_file", headers(), Json{{"path", path}}.dump(), "application/json");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200);
  EXPECT_EQ(read->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_EQ(read->body, bytes);
  auto h = headers();
  h.emplace("x-path", path + ".2");
  auto wrote = client().Post("/invoke/write_file", h, bytes, "application/octet-stream");
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->status, 404);
  EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}

// With no list given, the server carries the page's commands only: the file and tool commands
// answer 404 to the token's holder and run nothing.
TEST_F(ServeTest, TheTokenReachesOnlyThePageCommands) {
  serve({}, {});
  std::string target = dir_ / "planted";
  const std::pair<const char*, Json> refused[] = {
      {"write_text", {{"path", target}, {"text", "x"}}},
      {"read_text", {{"path", target}}},
      {"read_file", {{"path", target}}},
      {"make_executable", {{"path", target}}},
      {"run_tool", {{"id", "r1"}, {"program", "/bin/touch"}, {"args", {target}}}},
      {"move_file", {{"from", target}, {"to", target + ".2"}}},
      {"env_var", {{"name", "HOME"}}},
  };
  for (const auto& [name, args] : refused) {
    auto res = client().Post(std::string("/invoke/") + name, headers(), args.dump(), "application/json");
    ASSERT_TRUE(res) << name;
    EXPECT_EQ(res->status, 404) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(target));
  auto allowed = client().Post("/invoke/exists", headers(), Json{{"path", dir_.path()}}.dump(), "application/json");
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(allowed->body, "true");
}

TEST_F(ServeTest, ServesThePageWithItsPolicy) {
  serve();
  auto page = client().Get("/", headers(""));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), ui::kContentSecurityPolicy);
  EXPECT_NE(std::string(ui::kContentSecurityPolicy).find("frame-ancestors 'none'"), std::string::npos);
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

// Whatever Range a request names, a page file comes whole with 200: its own bytes and nothing
// else, Brotli-compressed as stored or inflated.
TEST_F(ServeTest, PageFilesComeWholeWhateverTheRange) {
  serve();
  const char* ranges[] = {
      "bytes=0-0",
      "bytes=0-0,100000-200000",  // the second range past the end
      "bytes=100000-200000",
      "bytes=5-2",            // reversed
      "bytes=0-10,5-20,3-4",  // overlapping
      "bytes=-5",             // the last five
      "bytes=-999999999",
      "bytes=3-",
      "bytes=18446744073709551615-",
      "bytes=0-18446744073709551615",
      "bytes=1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1,1-1",
      "bytes=abc",
      "items=0-3",
  };
  httplib::Client raw("127.0.0.1", port_);
  raw.set_decompress(false);
  raw.set_read_timeout(10, 0);
  for (std::size_t i = 0; i < ui::assetCount(); ++i) {
    const ui::Asset& asset = ui::assetAt(i);
    const std::string plain = ui::inflate(asset);
    for (bool br : {false, true}) {
      for (const char* range : ranges) {
        auto h = headers("");
        h.emplace("Range", range);
        h.emplace("Accept-Encoding", br ? "gzip, deflate, br" : "gzip, deflate");
        auto res = raw.Get("/" + std::string(asset.path), h);
        std::string what = std::string(asset.path) + (br ? " br " : " ") + range;
        ASSERT_TRUE(res) << what;
        EXPECT_EQ(res->status, 200) << what;
        EXPECT_EQ(res->get_header_value("Content-Encoding"), br ? "br" : "") << what;
        EXPECT_TRUE(res->body == (br ? std::string(asset.brotli) : plain))
            << what << ": " << res->body.size() << " bytes";
      }
    }
  }
}

// Memory before any check: a request is judged on its head, so the bytes a refused request
// sends after it are never kept, and a head has a ceiling.
TEST_F(ServeTest, RefusalsComeFromTheHeadAndKeepNoBody) {
  ServerOptions options;
  options.limits.maxHeadBytes = 1024;
  options.limits.maxBodyBytes = 4096;
  options.limits.lingerTime = 5s;
  serve(options);
  const std::string body(1 << 20, 'x');
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"no token", head("POST /invoke/write_text", "Content-Length: 67108864\r\n"), 401},
      {"a foreign page", head("POST /invoke/write_text", "Origin: http://evil.example\r\nContent-Length: 67108864\r\n"),
       403},
      {"a body over the ceiling",
       head("POST /invoke/write_text", "Authorization: Bearer secret-token\r\nContent-Length: 67108864\r\n"), 413},
      {"a request line without its end", "POST /invoke/write_text?" + std::string(4096, 'a'), 414},
      {"fields without their end", "GET / HTTP/1.1\r\nHost: " + host() + "\r\nX-Long: " + std::string(4096, 'a'), 431},
  };
  for (const auto& c : cases) {
    Raw conn(port_);
    ASSERT_TRUE(conn.connected()) << c.name;
    // The rest of the body goes on while the answer is read; the server drops it.
    std::thread sender([&] {
      if (conn.send(c.head)) conn.send(body);
    });
    std::string answer = conn.readToEnd();
    sender.join();
    EXPECT_EQ(statusOf(answer), c.status) << c.name << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
  }
  EXPECT_LE(server_->peakRequestBytes(), 1024u) << "bytes of refused requests were kept";
  // Within the limits the command runs.
  std::string path = dir_ / "small.txt";
  auto ok = writeText(headers(), path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(std::filesystem::exists(path));
}

// A request head has a deadline: a connection that sends part of one and then nothing is
// closed once the deadline has passed (on the server's clock, moved by the test).
TEST_F(ServeTest, AHeadThatDoesNotComeInTimeEndsTheConnection) {
  TestClock clock;
  ServerOptions options;
  options.clock = clock.fn();
  options.limits.headTime = 10s;
  serve(options);
  Raw slow(port_), idle(port_);
  ASSERT_TRUE(slow.send("POST /invoke/exists HTTP/1.1\r\nHost: " + host() + "\r\n"));
  while (server_->openConnections() < 2) std::this_thread::sleep_for(5ms);
  clock.ms += 9999;
  std::this_thread::sleep_for(300ms);  // rounds of the loop on the moved clock
  EXPECT_EQ(server_->openConnections(), 2u) << "closed before the deadline";
  clock.ms += 2;
  EXPECT_TRUE(slow.endedByServer());
  EXPECT_TRUE(idle.endedByServer());
}

// Slow and idle connections and open event streams hold no thread: with two command threads,
// a connection ceiling of 16 and four streams, 24 connections that never finish their heads
// and 20 event streams leave a good client answered.
TEST_F(ServeTest, SlowConnectionsAndStreamsLeaveAGoodClientAnswered) {
  ServerOptions options;
  options.limits.maxConnections = 16;
  options.limits.maxStreams = 4;
  options.limits.workers = 2;
  serve(options);
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 24; ++i) {
    slow.push_back(std::make_unique<Raw>(port_));
    slow.back()->send("POST /invoke/exists HTTP/1.1\r\nHost: " + host() + "\r\nX-Slow: 1\r\n");
  }
  std::vector<std::unique_ptr<Raw>> streams;
  int refusedStreams = 0;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<Raw>(port_));
    streams.back()->send(head("GET /events?token=secret-token"));
    std::string first = streams.back()->readUntil("\n\n");
    if (statusOf(first) == 503) ++refusedStreams;
  }
  EXPECT_EQ(server_->openStreams(), 4u);
  EXPECT_EQ(refusedStreams, 16);
  EXPECT_LE(server_->openConnections(), 16u);
  for (int round = 0; round < 3; ++round) {
    auto res = client().Post("/invoke/exists", headers(), Json{{"path", dir_.path()}}.dump(), "application/json");
    ASSERT_TRUE(res) << "a good client went unanswered";
    EXPECT_EQ(res->status, 200);
  }
  // The streams still hear events.
  events_.emit("queue", Json{{"version", 1}});
  EXPECT_NE(streams.front()->readUntil("\"version\":1}").find("event: queue\ndata: {\"version\":1}"),
            std::string::npos);
}

// When connections are at their ceiling, new ones that have sent nothing give way to each other:
// a client that was answered keeps its idle connection and is answered again on it.
TEST_F(ServeTest, AnAnsweredClientKeepsItsConnectionThroughAFlood) {
  ServerOptions options;
  options.limits.maxConnections = 8;
  serve(options);
  const std::string body = Json{{"path", dir_.path()}}.dump();
  const std::string request =
      head("POST /invoke/exists",
           "Authorization: Bearer secret-token\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") +
      body;
  Raw good(port_);
  ASSERT_TRUE(good.send(request));
  ASSERT_EQ(statusOf(good.readUntil("\r\n\r\ntrue")), 200);
  std::vector<std::unique_ptr<Raw>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<Raw>(port_));
  // Every new one was taken in, and all but seven of them made room for the next.
  auto ended = [&] {
    int n = 0;
    for (auto& f : flood) n += f->endedNow();
    return n;
  };
  for (int i = 0; i < 2000 && ended() < 33; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(ended(), 33);
  ASSERT_TRUE(good.send(request));
  EXPECT_EQ(statusOf(good.readUntil("\r\n\r\ntrue")), 200) << "the answered client lost its connection";
}

// A second server on a port in use is refused, whatever the first set on its socket.
TEST_F(ServeTest, APortInUseIsRefused) {
  serve();
  ServerOptions second;
  second.port = port_;
  Server other(table_, events_, second);
  try {
    other.start();
    ADD_FAILURE() << "two servers listen on " << port_;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "Couldn\u2019t listen on 127.0.0.1:" + std::to_string(port_) + ".");
  }
  auto res = writeText(headers(), dir_ / "first.txt");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << "the first server answers every request";
}

// Command answers are sent as they are: a 10 000-item answer to a client that takes br, gzip
// and deflate comes uncompressed (compressing it on the fly took minutes).
TEST_F(ServeTest, CommandAnswersAreNotCompressedOnTheFly) {
  table_.add("big_answer", [](const Json&, const CallContext&) {
    Json items = Json::array();
    for (int i = 0; i < 10000; ++i)
      items.push_back({{"key", "batch-1:track-" + std::to_string(i)},
                       {"state", i % 3 ? "queued" : "done"},
                       {"track",
                        {{"id", "id" + std::to_string(i)},
                         {"title", "A song with a name of usual length " + std::to_string(i)},
                         {"artists", {{{"id", "a1"}, {"name", "Northern Lights"}}}},
                         {"album", "Quiet Harbour"},
                         {"cover", "https://i.example/image/ab67616d0000b273" + std::to_string(i)},
                         {"durationMs", 201000 + i}}},
                       {"progress", 0.5},
                       {"error", nullptr}});
    return CommandResult(items);
  });
  serve({}, {"big_answer"});
  auto h = headers();
  h.emplace("Accept-Encoding", "gzip, deflate, br");
  httplib::Client raw("127.0.0.1", port_);
  raw.set_decompress(false);
  raw.set_read_timeout(60, 0);
  auto started = std::chrono::steady_clock::now();
  auto res = raw.Post("/invoke/big_answer", h, "{}", "application/json");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Encoding"), "");
  EXPECT_EQ(Json::parse(res->body).size(), 10000u);
  // A loose bound, far above the figure in bench/README.md, far below the minutes it took.
  EXPECT_LT(took, 20s);
}

TEST_F(ServeTest, AOneTimeCodeGivesTheTokenOnceAndOnlyInTime) {
  TestClock clock;
  ServerOptions options;
  options.clock = clock.fn();
  serve(options);
  auto codeOf = [](const std::string& address) { return address.substr(address.find("#code=") + 6); };
  std::string address = server_->oneTimeAddress(30s);
  EXPECT_EQ(address.rfind("http://" + host() + "/#code=", 0), 0u) << address;
  EXPECT_EQ(address.find("secret-token"), std::string::npos);
  auto exchange = [&](const std::string& code, httplib::Headers h) {
    return client().Post("/session", h, Json{{"code", code}}.dump(), "application/json");
  };
  auto foreign = headers("");
  foreign.emplace("Origin", "http://evil.example");
  auto refused = exchange(codeOf(address), foreign);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << "another page cannot use it";
  auto first = exchange(codeOf(address), headers(""));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(Json::parse(first->body), (Json{{"token", "secret-token"}}));
  auto again = exchange(codeOf(address), headers(""));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403) << "a code works once";
  auto late = server_->oneTimeAddress(30s);
  clock.ms += 30001;
  auto tooLate = exchange(codeOf(late), headers(""));
  ASSERT_TRUE(tooLate);
  EXPECT_EQ(tooLate->status, 403);
  auto guessed = exchange("0123", headers(""));
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 403);
}

// Covers come through the page's own origin (the host fetches and caches them); another site's
// page cannot use the route as its fetcher.
TEST_F(ServeTest, CoversComeThroughThePagesOrigin) {
  const std::string png = "\x89PNG\r\n\x1A\n and the rest";
  std::atomic<int> asked{0};
  ServerOptions options;
  options.cover = [&](const std::string& url) -> std::optional<app::CoverImage> {
    ++asked;
    if (url == "https://i.example/a b.png") return app::CoverImage{png, "image/png"};
    return std::nullopt;
  };
  serve(options);
  auto get = [&](const std::string& target, const char* site) {
    auto h = headers("");
    if (site) h.emplace("Sec-Fetch-Site", site);
    return client().Get(target, h);
  };
  const std::string a = "/cover?url=https%3A%2F%2Fi.example%2Fa%20b.png";
  auto ok = get(a, "same-origin");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(ok->body, png);
  auto typed = get(a, "none");
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->status, 200) << "an address typed by the person";
  auto none = get("/cover?url=https%3A%2F%2Fi.example%2Fgone.png", nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  for (const char* site : {"cross-site", "same-site"}) {
    auto foreign = get(a, site);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403) << site;
  }
  EXPECT_EQ(asked, 3) << "a refused request asks for nothing";
}

TEST_F(ServeTest, EventsReachEveryOpenStream) {
  serve();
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
  serve();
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
  serve();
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
