// The page's covers through the host: fetched through the host map, kept in a cache folder that
// stays under its ceiling (the least recently used go), and hostile answers (too large, not an
// image, an error, another kind of address) give no cover and leave nothing behind.
#include "app/covers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/fake_server.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

namespace fs = std::filesystem;

// An image of `size` bytes: a PNG signature, then filler.
std::string png(std::size_t size, char fill = 'p') {
  std::string bytes = "\x89PNG\r\n\x1A\n";
  bytes.resize(size, fill);
  return bytes;
}

std::size_t filesIn(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.is_regular_file();
  return n;
}

class Covers : public ::testing::Test {
 protected:
  Covers() : hosts_({{"covers.example", server_.base()}}) {}

  CoverCache cache(std::size_t maxBytes = 1 << 20, std::size_t maxImageBytes = 64 << 10) {
    return CoverCache({dir_ / "covers", maxBytes, maxImageBytes, std::chrono::seconds(10)});
  }

  fakes::FakeServer server_;
  fakes::HostMapGuard hosts_;
  testing::TempDir dir_;
};

TEST_F(Covers, AnImageComesThroughTheHostMapAndIsKept) {
  server_.serveBytes("/a.jpg", "\xFF\xD8\xFF\xE0 a jpeg", "image/jpeg");
  auto covers = cache();
  auto first = covers.get("https://covers.example/a.jpg");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->mime, "image/jpeg");
  EXPECT_EQ(first->bytes, "\xFF\xD8\xFF\xE0 a jpeg");
  auto again = covers.get("https://covers.example/a.jpg");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->bytes, first->bytes);
  EXPECT_EQ(server_.count("/a.jpg"), 1u) << "the second look was answered from the cache";
  // A new cache over the same folder finds it too.
  EXPECT_TRUE(cache().get("https://covers.example/a.jpg"));
  EXPECT_EQ(server_.count("/a.jpg"), 1u);
}

TEST_F(Covers, HostileAnswersGiveNoCoverAndLeaveNothing) {
  server_.serveBytes("/big.png", png((64 << 10) + 1), "image/png");
  server_.serveBytes("/big-unannounced.png", png(1 << 20), "image/png", /*announceLength=*/false);
  server_.serveText("/page.png", "<html>not an image</html>", "image/png");
  server_.serveBytes("/gone.png", png(100), "image/png");
  server_.alwaysFault("/gone.png", fakes::Fault::withStatus(404));
  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"larger than the ceiling", "https://covers.example/big.png"},
      {"larger than the ceiling, without a length", "https://covers.example/big-unannounced.png"},
      {"not an image whatever its type says", "https://covers.example/page.png"},
      {"an error status", "https://covers.example/gone.png"},
      {"a file address", "file:///etc/passwd"},
      {"a data address", "data:image/png;base64,iVBORw0KGgo="},
      {"no address", ""},
  };
  auto covers = cache();
  for (const auto& c : cases) EXPECT_FALSE(covers.get(c.url)) << c.what;
  EXPECT_EQ(filesIn(dir_ / "covers"), 0u);
  EXPECT_EQ(covers.size(), 0u);
}

TEST_F(Covers, TheFolderStaysUnderItsCeilingAndTheLeastRecentlyUsedGo) {
  for (char c : {'a', 'b', 'c', 'd'}) server_.serveBytes(std::string("/") + c + ".png", png(10000, c), "image/png");
  auto covers = cache(25000);
  auto url = [](char c) { return std::string("https://covers.example/") + c + ".png"; };
  ASSERT_TRUE(covers.get(url('a')));
  ASSERT_TRUE(covers.get(url('b')));
  ASSERT_TRUE(covers.get(url('a')));  // a is now the more recent of the two
  ASSERT_TRUE(covers.get(url('c')));  // over the ceiling: b goes
  EXPECT_LE(covers.size(), 25000u);
  EXPECT_EQ(filesIn(dir_ / "covers"), 2u);
  ASSERT_TRUE(covers.get(url('a')));
  ASSERT_TRUE(covers.get(url('c')));
  EXPECT_EQ(server_.count("/a.png"), 1u);
  EXPECT_EQ(server_.count("/c.png"), 1u);
  ASSERT_TRUE(covers.get(url('b')));
  EXPECT_EQ(server_.count("/b.png"), 2u) << "b was fetched again";
  ASSERT_TRUE(covers.get(url('d')));
  EXPECT_LE(covers.size(), 25000u);
  EXPECT_EQ(filesIn(dir_ / "covers"), 2u);
}

TEST(ImageType, BySignatureOnly) {
  EXPECT_EQ(imageType("\xFF\xD8\xFF\xDB"), "image/jpeg");
  EXPECT_EQ(imageType(png(20)), "image/png");
  EXPECT_EQ(imageType("GIF89a..."), "image/gif");
  EXPECT_EQ(imageType(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "image/webp");
  EXPECT_FALSE(imageType("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
  EXPECT_FALSE(imageType("RIFF\0\0\0\0WAVE"));
  EXPECT_FALSE(imageType(""));
}

}  // namespace
}  // namespace kelvora::app
