/*
 * Checks the WAV writer from three sides: the exact bytes and chunk order it puts out, the
 * arithmetic behind them, and what ffprobe, ffmpeg and mutagen read back from a written file. The
 * byte-level tests call encodeWav and split the result with chunks(), which also proves that sizes
 * and pad bytes add up to the end of the string. encodeWav takes the ID3 tag as ready bytes beside
 * the TagSet, so the INFO list and the ID3 chunk can be checked apart.
 */
#include <gtest/gtest.h>

#include "audio/id3.h"
#include "audio/wav.h"
#include "audio_support.h"

namespace kelvora::audio {
namespace {

using namespace testing;

// dataAt is the payload's offset in the whole file, past the 8 bytes of id and size; size is the
// stored value, which leaves out a pad byte.
struct Chunk {
  std::string id;
  size_t dataAt;
  uint32_t size;
};

// Walks the chunks after "WAVE"; checks pad bytes as it goes.
std::vector<Chunk> chunks(const std::string& wav) {
  std::vector<Chunk> out;
  size_t at = 12;
  while (at + 8 <= wav.size()) {
    Chunk c{wav.substr(at, 4), at + 8, le32At(wav, at + 4)};
    out.push_back(c);
    at += 8 + c.size;
    if (c.size % 2) {
      EXPECT_EQ(wav[at], '\0') << "pad byte after " << c.id;
      at += 1;
    }
  }
  // Reading a const string at its own length gives a zero, so a missing last pad byte passes the
  // check in the loop; at then ends one past the size and fails here.
  EXPECT_EQ(at, wav.size());
  return out;
}

TEST(Wav, LayoutWithoutTags) {
  Channels ch = {{0.0f, 1.0f, -1.0f, 2.0f, -2.0f}};
  std::string id3 = buildId3Tag(TagSet{});
  std::string wav = encodeWav(ch, 44100, TagSet{}, id3);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32At(wav, 4), wav.size() - 8);
  EXPECT_EQ(wav.substr(8, 4), "WAVE");
  auto list = chunks(wav);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].id, "fmt ");
  EXPECT_EQ(list[0].size, 16u);
  EXPECT_EQ(le16At(wav, list[0].dataAt), 1u);
  EXPECT_EQ(le16At(wav, list[0].dataAt + 2), 1u);
  EXPECT_EQ(le32At(wav, list[0].dataAt + 4), 44100u);
  // Bytes per second: 44100 frames of one 2-byte sample.
  EXPECT_EQ(le32At(wav, list[0].dataAt + 8), 88200u);
  EXPECT_EQ(le16At(wav, list[0].dataAt + 12), 2u);
  EXPECT_EQ(le16At(wav, list[0].dataAt + 14), 16u);
  EXPECT_EQ(list[1].id, "LIST");
  EXPECT_EQ(list[1].size, 4u);
  EXPECT_EQ(wav.substr(list[1].dataAt, 4), "INFO");
  EXPECT_EQ(list[2].id, "data");
  EXPECT_EQ(list[2].size, 10u);
  EXPECT_EQ(wav.substr(list[2].dataAt, 10), quantisedPcm(ch));
  EXPECT_EQ(list[3].id, "id3 ");
  EXPECT_EQ(list[3].size, 522u);
  EXPECT_EQ(wav.substr(list[3].dataAt), id3);
}

TEST(Wav, QuantisationRoundsHalvesUpAndClamps) {
  struct Case {
    float in;
    int16_t out;
  };
  // The scale is 32767 both ways, so -1.0 gives -32767 and it takes an input beyond that to reach
  // -32768. 0.25 is 8191.75 before rounding and becomes 8192.
  const Case cases[] = {{0.0f, 0}, {1.0f, 32767}, {-1.0f, -32767}, {1.5f, 32767}, {-3.0f, -32768},
                        {0.7f / 32767.0f, 1}, {-0.3f / 32767.0f, 0}, {-0.7f / 32767.0f, -1}, {0.25f, 8192}, {-0.25f, -8192}};
  for (const Case& c : cases) EXPECT_EQ(quantizeSample(c.in), c.out) << c.in;
}

TEST(Wav, InfoListAndOddChunks) {
  TagSet t;
  t.title = "Song";  // 5 bytes with its zero: odd
  t.artist = "Band X";
  t.album = "LP";
  t.year = "2026";
  t.track = "3/12";
  t.isrc = "ABC";  // only in the ID3 tag
  std::string id3 = buildId3Tag(t) + "x";  // an odd-length tag
  std::string wav = encodeWav(sine(3, 2), 44100, t, id3);
  auto list = chunks(wav);
  ASSERT_EQ(list.size(), 4u);
  std::string info = wav.substr(list[1].dataAt, list[1].size);
  // An entry is 8 bytes of header, the text with its zero, and a pad if that is odd: INAM takes 8
  // + 5 + 1 = 14, though its size field says 5. Of "3/12" just the "3" is written. The explicit
  // length keeps the zeros, and the digits stand in separate literals because after \0 they would
  // join the octal escape.
  EXPECT_EQ(info, std::string("INFO"
                              "INAM\x05\0\0\0Song\0\0"
                              "IART\x07\0\0\0Band X\0\0"
                              "IPRD\x03\0\0\0LP\0\0"
                              "ICRD\x05\0\0\0" "2026\0\0"
                              "ITRK\x02\0\0\0" "3\0",
                              4 + 14 + 16 + 12 + 14 + 10));
  EXPECT_EQ(list[3].size, id3.size());
  EXPECT_EQ(le32At(wav, 4), wav.size() - 8);  // the pad byte after `id3 ` is counted in RIFF
  EXPECT_EQ(wav.size() % 2, 0u);
}

TEST(Wav, SizesBeyondFourGigabytesAreRefused) {
  // The terms are "WAVE", then fmt, LIST, data and id3 with their 8-byte headers: 5 mono samples
  // are 10 bytes and count as 18.
  EXPECT_EQ(detail::wavRiffSize(5, 1, 4, 522), 4u + 24 + 12 + 18 + 530);
  EXPECT_LE(detail::wavRiffSize(1000, 2, 4, 0), 0xFFFFFFFFull);
  EXPECT_GT(detail::wavRiffSize(1ull << 30, 2, 4, 522), 0xFFFFFFFFull);
  // Exactly at the limit: 4 GiB - 1 of RIFF content.
  const uint64_t fixed = detail::wavRiffSize(0, 2, 4, 0);
  // The division rounds down, so this is the largest count that fits at 4 bytes a frame, and one
  // frame more must cross the limit.
  const uint64_t frames = (0xFFFFFFFFull - fixed) / 4;
  EXPECT_LE(detail::wavRiffSize(frames, 2, 4, 0), 0xFFFFFFFFull);
  EXPECT_GT(detail::wavRiffSize(frames + 1, 2, 4, 0), 0xFFFFFFFFull);
}

TEST(Wav, UnequalChannelsAreRefused) {
  Channels ch = {{0.0f, 0.1f}, {0.0f}};
  EXPECT_THROW(encodeWav(ch, 44100, TagSet{}, ""), AudioError);
}

TEST(Wav, ReadsBackInRealTools) {
  TempDir dir;
  TagSet t;
  t.title = "Caf\xC3\xA9 Song";
  t.artist = "Kelvora";
  t.album = "Formats";
  t.track = "3/12";
  t.year = "2026";
  t.albumArtist = "Various";
  t.cover = Cover{"image/png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p')};
  Channels ch = sine(44100 / 2 + 1, 1);
  const std::string path = dir.file("out.wav");
  writeBytes(path, encodeWav(ch, 44100, t, buildId3Tag(t)));

  Json probe = ffprobe(path);
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(probe["streams"][0]["channels"], 1);
  EXPECT_EQ(probe["streams"][0]["sample_rate"], "44100");
  EXPECT_EQ(probe["streams"][0]["codec_name"], "pcm_s16le");
  EXPECT_EQ(probe["format"]["tags"]["title"], "Caf\xC3\xA9 Song");
  EXPECT_EQ(probe["format"]["tags"]["artist"], "Kelvora");
  // The INFO list carries the bare track number; the ID3 tag read further down keeps "3/12".
  EXPECT_EQ(probe["format"]["tags"]["track"], "3");

  // The samples come back as we quantised them.
  RunResult pcm = run("ffmpeg -nostdin -v error -i " + quote(path) + " -f s16le -");
  ASSERT_EQ(pcm.status, 0);
  EXPECT_EQ(pcm.out, quantisedPcm(ch));

  // mutagen reads the `id3 ` chunk.
  Json m = mutagenTags(path);
  EXPECT_EQ(m["type"], "WAVE");
  EXPECT_EQ(m["tags"]["TIT2"][0], "Caf\xC3\xA9 Song");
  EXPECT_EQ(m["tags"]["TPE2"][0], "Various");
  EXPECT_EQ(m["tags"]["TRCK"][0], "3/12");
  ASSERT_EQ(m["pictures"].size(), 1u);
  EXPECT_EQ(m["pictures"][0]["mime"], "image/png");
  EXPECT_EQ(m["pictures"][0]["size"], 308);
}

}  // namespace
}  // namespace kelvora::audio
