/*
 * Builds ID3v2.3 tags and compares them with bytes laid out by hand, without an outside reader.
 * The offsets follow from the layout: a 10-byte tag header, then the first frame with its id at
 * 10, size at 14, flags at 18 and body from 20. The frames are followed by 512 zero bytes of
 * padding, which the tag's size field includes.
 */
#include <gtest/gtest.h>

#include "audio/id3.h"
#include "audio_support.h"

namespace kelvora::audio {
namespace {

using testing::be32At;

// Takes ints so that characters and values such as 0xFF can be mixed without narrowing errors, and
// keeps zero bytes that a C string would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// Header size field: four 7-bit groups.
uint32_t syncsafe(std::string_view tag) {
  uint32_t v = 0;
  // The bytes 0, 0, 4, 0 give 4 * 128 = 512.
  for (int i = 6; i < 10; ++i) v = v << 7 | (static_cast<unsigned char>(tag[i]) & 0x7F);
  return v;
}

TEST(Id3, EmptyTagSetIsHeaderAndPadding) {
  std::string tag = buildId3Tag(TagSet{});
  ASSERT_EQ(tag.size(), 522u);
  EXPECT_EQ(tag.substr(0, 10), bytes({'I', 'D', '3', 3, 0, 0, 0, 0, 4, 0}));
  EXPECT_EQ(syncsafe(tag), 512u);
  EXPECT_EQ(tag.substr(10), std::string(512, '\0'));
}

TEST(Id3, TextFramesPickTheirEncoding) {
  struct Case {
    const char* title;
    std::string body;
  };
  // Encoding 0 is single-byte text, 1 is UTF-16 with a byte order mark. The accented letter exists
  // in Latin-1, yet UTF-16 is expected for it.
  const Case cases[] = {
      {"Hello", bytes({0, 'H', 'e', 'l', 'l', 'o'})},
      {"Caf\xC3\xA9", bytes({1, 0xFF, 0xFE, 'C', 0, 'a', 0, 'f', 0, 0xE9, 0})},
      // Outside the BMP: U+1F3B5 as the surrogate pair D83C DFB5.
      {"\xF0\x9F\x8E\xB5", bytes({1, 0xFF, 0xFE, 0x3C, 0xD8, 0xB5, 0xDF})},
  };
  for (const Case& c : cases) {
    TagSet t;
    t.title = c.title;
    std::string tag = buildId3Tag(t);
    EXPECT_EQ(tag.substr(10, 4), "TIT2") << c.title;
    // Frame sizes in version 2.3 are plain 32-bit numbers, unlike the 7-bit groups of the tag
    // size.
    EXPECT_EQ(be32At(tag, 14), c.body.size()) << c.title;
    EXPECT_EQ(tag.substr(18, 2), bytes({0, 0}));
    EXPECT_EQ(tag.substr(20, c.body.size()), c.body) << c.title;
    EXPECT_EQ(syncsafe(tag), 10 + c.body.size() + 512);
  }
}

TEST(Id3, LyricsFrameLayout) {
  TagSet t;
  t.lyrics = "la";
  std::string tag = buildId3Tag(t);
  EXPECT_EQ(tag.substr(10, 4), "USLT");
  // Encoding 1, language 3, empty description 4 (mark and terminator), text 6 (mark and two
  // characters).
  EXPECT_EQ(be32At(tag, 14), 14u);
  EXPECT_EQ(tag.substr(20, 14), bytes({1, 'e', 'n', 'g', 0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'l', 0, 'a', 0}));
}

TEST(Id3, PictureFrameLayout) {
  TagSet t;
  t.cover = Cover{"image/jpeg", std::string(1000, '\x5A')};
  std::string tag = buildId3Tag(t);
  EXPECT_EQ(tag.substr(10, 4), "APIC");
  EXPECT_EQ(be32At(tag, 14), 1014u);
  // Encoding, MIME type with its terminator, picture type 3 and an empty description. The explicit
  // length keeps the zeros inside the literal.
  EXPECT_EQ(tag.substr(20, 14), std::string("\0image/jpeg\0\x03\0", 14));
  EXPECT_EQ(tag.substr(34, 1000), std::string(1000, '\x5A'));
}

TEST(Id3, FramesInTheirOrderAndEmptyFieldsSkipped) {
  TagSet t;
  t.lyrics = "x";
  t.isrc = "USRC17607839";
  t.year = "2026";
  // An empty string counts as unset, so no disc frame may appear.
  t.disc = "";
  t.track = "3/12";
  t.albumArtist = "AA";
  t.album = "Al";
  t.artist = "Ar";
  t.title = "Ti";
  t.cover = Cover{"image/png", "\x89PNG"};
  std::string tag = buildId3Tag(t);
  std::vector<std::string> ids;
  size_t at = 10;
  // Walks from frame to frame by their sizes; a zero byte where an id should start marks the
  // padding.
  while (at + 10 <= tag.size() && tag[at] != '\0') {
    ids.push_back(tag.substr(at, 4));
    at += 10 + be32At(tag, at + 4);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"TIT2", "TPE1", "TALB", "TPE2", "TRCK", "TYER", "TSRC", "APIC", "USLT"}));
  EXPECT_EQ(tag.size() - at, 512u);
  EXPECT_EQ(syncsafe(tag), tag.size() - 10);
}

TEST(Id3, SizeFieldSplitsIntoSevenBitGroups) {
  // The padding alone is 512 bytes; a 300-byte frame makes the tag 812 bytes.
  TagSet t;
  t.title = std::string(300 - 10 - 1, 'a');  // frame 300 bytes, tag 812 = 0x32C
  std::string tag = buildId3Tag(t);
  EXPECT_EQ(syncsafe(tag), 812u);
  // 812 = 6 * 128 + 44, hence 06 2C.
  EXPECT_EQ(tag.substr(6, 4), bytes({0, 0, 0x06, 0x2C}));
  // A cover that makes the tag 3 MiB: every group is used.
  t.cover = Cover{"image/jpeg", std::string(3 << 20, 'c')};
  tag = buildId3Tag(t);
  const uint32_t size = static_cast<uint32_t>(tag.size() - 10);
  EXPECT_EQ(tag.substr(6, 4), bytes({static_cast<int>(size >> 21) & 0x7F, static_cast<int>(size >> 14) & 0x7F,
                                     static_cast<int>(size >> 7) & 0x7F, static_cast<int>(size) & 0x7F}));
}

TEST(Id3, OversizedCoverIsLeftOutInsteadOfTruncatingTheSize) {
  TagSet t;
  t.title = "Song";
  t.lyrics = "words";
  t.cover = Cover{"image/jpeg", std::string(5000, 'c')};
  const size_t limit = 2000;
  std::string tag = detail::buildId3Tag(t, limit);
  // The limit applies to the size field, which leaves out the 10 header bytes.
  EXPECT_LE(syncsafe(tag), limit);
  EXPECT_EQ(syncsafe(tag), tag.size() - 10);
  EXPECT_EQ(tag.find("APIC"), std::string::npos);
  EXPECT_NE(tag.find("TIT2"), std::string::npos);
  EXPECT_NE(tag.find("USLT"), std::string::npos);
}

TEST(Id3, InvalidUtf8IsReadWithReplacementCharacters) {
  TagSet t;
  t.title = "a\xFF";
  std::string tag = buildId3Tag(t);
  // FF cannot occur in UTF-8 and becomes U+FFFD, stored low byte first as FD FF.
  EXPECT_EQ(tag.substr(20, 7), bytes({1, 0xFF, 0xFE, 'a', 0, 0xFD, 0xFF}));
}

}  // namespace
}  // namespace kelvora::audio
