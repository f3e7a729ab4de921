/*
 * Checks the text formats between page and window without opening a window: Base64 for raw bytes,
 * the JSON of a call and of its reply, the script that delivers events, request paths, and the
 * record placed in the document. A call comes in as text and is split into name, arguments and
 * context; results and errors go back as JSON whose ok field tells them apart. The tests share no
 * state, so their order does not matter.
 */
#include "desktop/bridge_codec.h"

#include <gtest/gtest.h>

#include "desktop/page.h"

namespace kelvora::desktop {
namespace {

using foundation::CommandError;

TEST(Base64, RoundTripsEveryLength) {
  std::string bytes;
  // Since 37 is odd, the first 256 bytes take every value once, zero and those above 127 included;
  // at i = 7 the product 259 wraps to 3.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 37);
  // Covers each remainder by three, which decides the padding: 3 and 300 need none, 4 leaves one
  // byte over, 5 and 299 leave two.
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 299u, 300u}) {
    std::string part = bytes.substr(0, n);
    EXPECT_EQ(base64Decode(base64Encode(part)), part) << n;
  }
}

// The last case needs an explicit length, as its zero byte would end a C string. Its 24 bits split
// into 63, 63, 56 and 0, which gives //4A in the standard alphabet.
TEST(Base64, KnownTexts) {
  struct Case {
    std::string plain, coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.coded);
    EXPECT_EQ(base64Decode(c.coded), c.plain);
  }
}

TEST(Base64, RefusesOtherText) {
  // Each entry breaks a rule: a length that is no multiple of four, a foreign character, padding
  // before the end, or a lone digit, whose 6 bits cannot fill a byte.
  for (const char* bad : {"Zg=", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Z===", "Zm 9v"})
    EXPECT_THROW(base64Decode(bad), CommandError) << bad;
}

TEST(BridgeCall, ReadsNameArgumentsHeadersAndBody) {
  auto call = decodeCall(R"({"name":"write_file","args":{},"headers":{"X-Path":"%2Ftmp%2Fa"},"body64":"AAEC"})");
  EXPECT_EQ(call.name, "write_file");
  EXPECT_EQ(call.args, Json::object());
  EXPECT_EQ(call.context.headers.at("x-path"), "%2Ftmp%2Fa");  // names in lower case
  ASSERT_TRUE(call.context.rawBody);
  EXPECT_EQ(*call.context.rawBody, std::string("\x00\x01\x02", 3));

  auto plain = decodeCall(R"({"name":"dirs"})");
  EXPECT_EQ(plain.args, Json::object());
  EXPECT_FALSE(plain.context.rawBody);
}

TEST(BridgeCall, RefusesWhatIsNotACall) {
  struct Case {
    const char* message;
    const char* error;
  } cases[] = {
      {"not json", "The message names no command."},
      {R"(["dirs"])", "The message names no command."},
      {R"({"args":{}})", "The message names no command."},
      {R"({"name":7})", "The message names no command."},
      {R"({"name":"dirs","args":[1]})", "dirs: the arguments must be an object"},
      {R"({"name":"write_file","body64":"%%%%"})", "body64 is not Base64."},
  };
  for (const auto& c : cases) {
    try {
      decodeCall(c.message);
      ADD_FAILURE() << c.message;
    } catch (const CommandError& e) {
      EXPECT_STREQ(e.what(), c.error) << c.message;
    }
  }
}

TEST(BridgeReply, ValueBytesAndError) {
  EXPECT_EQ(Json::parse(encodeResult(Json{{"a", 1}})), (Json{{"ok", true}, {"value", {{"a", 1}}}}));
  EXPECT_EQ(Json::parse(encodeResult(Json(nullptr))), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(Json::parse(encodeResult(foundation::Bytes{std::string("\x89PNG", 4)})),
            (Json{{"ok", true}, {"bytes64", "iVBORw=="}}));
  EXPECT_EQ(Json::parse(encodeError("No such file or directory (os error 2)")),
            (Json{{"ok", false}, {"error", "No such file or directory (os error 2)"}}));
  // Text that is not UTF-8 still makes a reply the page can read.
  EXPECT_NO_THROW(Json::parse(encodeError("bad \xff byte")));
}

TEST(BridgeEvents, OneGuardedCallPerEventInOrder) {
  std::string script = eventScript({{"queue", Json{{"batches", {"b1"}}}}, {"notice", Json("It’s \"done\"</script>")}});
  EXPECT_NE(script.find("typeof f!=='function'"), std::string::npos);
  auto first = script.find(R"(f("queue",{"batches":["b1"]}))");
  auto second = script.find(R"(f("notice","It’s \"done\"</script>"))");
  ASSERT_NE(first, std::string::npos) << script;
  ASSERT_NE(second, std::string::npos) << script;
  EXPECT_LT(first, second);
  // Starting one past the second call keeps it from matching itself, so a hit would be a third
  // call.
  EXPECT_EQ(script.find("f(", second + 1), std::string::npos);
}

// An empty path means the index, a query is cut off, and a dot or double-dot segment refuses the
// path even where it would stay inside, as in /a/./b.
TEST(PagePath, MapsRequestPaths) {
  struct Case {
    const char* request;
    std::optional<std::string> path;
  } cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/app.js", "app.js"},
      {"/fonts/inter.woff2", "fonts/inter.woff2"},
      {"/app.css?v=3", "app.css"},
      {"/../etc/passwd", std::nullopt},
      {"/a/./b", std::nullopt},
      {"/a/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pagePath(c.request), c.path) << c.request;
}

// The settings travel in the document; a value that holds markup stays data inside its block.
TEST(StartRecord, GoesInADataBlockThatNoValueCanEnd) {
  const std::string html = "<html><head><title>Kelvora</title></head><body></body></html>";
  Json record = {{"settings", {{"downloadDir", "/music/</script><script>alert(1)</script><!--&x"}, {"theme", "dark"}}}};
  std::string out = withStartRecord(html, record);

  const std::string open = "<script type=\"application/json\" id=\"kelvora-start\">";
  auto start = out.find(open);
  ASSERT_NE(start, std::string::npos) << out;
  // Takes the first closing script tag after the opening one. If the one inside downloadDir were
  // left raw, the search would stop within the JSON and the next comparison would fail.
  auto end = out.find("</script>", start);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(out.substr(end), "</script>\n</head><body></body></html>");
  std::string block = out.substr(start + open.size(), end - start - open.size());
  EXPECT_EQ(block.find_first_of("<>&"), std::string::npos) << block;
  EXPECT_EQ(Json::parse(block), record);
  EXPECT_EQ(out.substr(0, start), "<html><head><title>Kelvora</title>");

  // Text that is not valid UTF-8 does not stop the document; without a head it goes unchanged.
  EXPECT_NO_THROW(withStartRecord(html, Json{{"settings", {{"downloadDir", "/m\xff"}}}}));
  EXPECT_EQ(withStartRecord("<p>no head</p>", record), "<p>no head</p>");
}

}  // namespace
}  // namespace kelvora::desktop
