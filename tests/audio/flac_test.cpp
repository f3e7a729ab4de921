/*
 * Encodes generated signals to FLAC in memory and checks the result twice: outside, with the flac
 * tool, ffprobe and mutagen, and inside, by reading single header bytes. verifyAndDecode comes
 * first in the audio tests, because it writes the file that analyse and ffprobe then read from the
 * same temporary directory. The file on disk holds exactly the encoded string, so the frame
 * offsets analyse reports can index that string directly. The tests of detail functions need no
 * file and compare against worked values.
 */
#include <gtest/gtest.h>

#include <map>

#include "audio/flac.h"
#include "audio_support.h"

namespace kelvora::audio {
namespace {

using namespace testing;

struct FrameInfo {
  size_t offset = 0;
  uint32_t blocksize = 0;
  std::string assignment;
  std::vector<std::map<std::string, std::string>> subframes;
};

/// The frames as the reference decoder's analysis mode reports them.
std::vector<FrameInfo> analyse(const std::string& path) {
  // The analysis lands beside the input. Tests that loop reuse one file name, so -f is needed:
  // without it flac refuses to overwrite the previous round's .ana file.
  const std::string out = path + ".ana";
  RunResult r = run("flac -s -f -a -o " + quote(out) + " " + quote(path), true);
  // EXPECT rather than ASSERT, as gtest's fatal assertions only work in functions returning void.
  // A failed run therefore carries on and usually shows up again as a wrong frame count.
  EXPECT_EQ(r.status, 0) << r.out;
  std::vector<FrameInfo> frames;
  std::istringstream in(readBytes(out));
  std::string line;
  // Splits a line at white space and each word at its first '='; words without one are dropped.
  auto fields = [](const std::string& l) {
    std::map<std::string, std::string> f;
    std::istringstream s(l);
    std::string kv;
    while (s >> kv) {
      auto eq = kv.find('=');
      if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return f;
  };
  while (std::getline(in, line)) {
    // Frame lines start in the first column and subframe lines after exactly one tab, so more
    // deeply indented detail lines match neither test and are skipped. A subframe belongs to the
    // latest frame, hence the check that there is one before back() is used.
    if (line.rfind("frame=", 0) == 0) {
      auto f = fields(line);
      // A field missing from the line reads as an empty string, on which std::stoul throws, so a
      // changed report format fails the test instead of passing as offset 0.
      frames.push_back({std::stoul(f["offset"]), static_cast<uint32_t>(std::stoul(f["blocksize"])), f["channel_assignment"], {}});
    } else if (line.rfind("\tsubframe=", 0) == 0 && !frames.empty()) {
      frames.back().subframes.push_back(fields(line));
    }
  }
  return frames;
}

/// Writes the file, checks it with `flac -t` and answers its decoded 16-bit samples.
std::string verifyAndDecode(const TempDir& dir, const std::string& flacBytes, const std::string& name = "x.flac") {
  const std::string path = dir.file(name);
  writeBytes(path, flacBytes);
  RunResult test = run("flac -s -t " + quote(path), true);
  EXPECT_EQ(test.status, 0) << "flac -t: " << test.out;
  // Raw output has no header, and byte order and sign are fixed, so the result can be compared
  // byte for byte with quantisedPcm.
  RunResult raw = run("flac -s -d -c --force-raw-format --endian=little --sign=signed " + quote(path));
  EXPECT_EQ(raw.status, 0);
  return raw.out;
}

TEST(Flac, DecodesBitForBitInTheReferenceDecoder) {
  struct Case {
    const char* name;
    Channels pcm;
    uint32_t rate;
  };
  Channels loud = sine(5000, 2, 1000, 1.7);  // beyond +-1: clamped
  Channels same = sine(9000, 1, 330, 0.6);
  same.push_back(same[0]);
  // The right channel is the left one inverted at nine tenths: the first pair is -0.5 and 0.45.
  // The two nearly cancel when added, while their difference is almost twice the left.
  Channels ramp(2, std::vector<float>(6000));
  for (size_t i = 0; i < 6000; ++i) {
    ramp[0][i] = static_cast<float>(i) / 6000.0f - 0.5f;
    ramp[1][i] = -ramp[0][i] * 0.9f;
  }
  // Lengths sit around the 4096-sample block: 4097 leaves one sample for the last frame, 4096 * 2
  // + 3 leaves three, and 4096 * 3 - 1 falls one short of full. The one and five sample cases are
  // a single very short frame.
  Case cases[] = {
      {"stereo sine", sine(10000, 2), 44100},
      {"mono sine", sine(4097, 1, 1234), 44100},
      {"white noise", noise(8192, 2), 44100},
      {"silence", Channels(2, std::vector<float>(4096 * 2 + 3)), 44100},
      {"one sample", Channels{{0.25f}, {-0.25f}}, 44100},
      {"five samples", Channels{{0.1f, 0.2f, 0.3f, 0.2f, 0.1f}}, 44100},
      {"clamped", loud, 44100},
      {"identical channels", same, 44100},
      {"ramps", ramp, 48000},
      {"six channels", sine(5000, 6), 44100},
      {"odd rate", sine(3000, 2), 37800},
      {"quiet noise", noise(4096 * 3 - 1, 2, 0.001f), 22050},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = encodeFlac(c.pcm, c.rate, TagSet{});
    EXPECT_EQ(verifyAndDecode(dir, file), quantisedPcm(c.pcm));
    // Probes the file verifyAndDecode has just written in this round; the next round overwrites
    // it. ffprobe gives the sample rate as a string but the channel count as a number, hence the
    // different comparisons.
    Json probe = ffprobe(dir.file("x.flac"));
    EXPECT_EQ(probe["streams"][0]["sample_rate"], std::to_string(c.rate));
    EXPECT_EQ(probe["streams"][0]["channels"], c.pcm.size());
  }
}

TEST(Flac, ZeroSamplesGiveHeaderAndMetadataOnly) {
  // Two channels of no samples are a valid empty stream, unlike Channels{} with no channels at
  // all, which is refused.
  std::string file = encodeFlac(Channels(2), 44100, TagSet{});
  EXPECT_EQ(file.substr(0, 4), "fLaC");
  // STREAMINFO (4 + 34), VORBIS_COMMENT last: 4 + 4 + 7 + 4.
  ASSERT_EQ(file.size(), 4u + 38 + 19);
  // A metadata block header starts with a byte holding the last-block flag (0x80) and the type.
  // Here type 0 is not last; at 42 = 4 + 4 + 34 comes type 4 with the flag set, 0x84.
  EXPECT_EQ(static_cast<unsigned char>(file[4]), 0x00);
  EXPECT_EQ(static_cast<unsigned char>(file[42]), 0x84);
  TempDir dir;
  EXPECT_EQ(verifyAndDecode(dir, file), "");
}

TEST(Flac, FramesOfTenThousandSamples) {
  TempDir dir;
  // Loud and quiet stretches of 113 samples: the last frame (1808 = 16 x 113) is best coded
  // with one Rice parameter per stretch, at its highest partition order, 4.
  Channels pcm = noise(10000, 1, 0.3f);
  // Every second stretch is made quiet, the first being samples 8305 to 8417. Partition order 4
  // cuts the frame into 16 parts of 113, matching the stretches; 113 is odd, so no finer halving
  // is possible.
  for (size_t i = 8192; i < 10000; ++i) {
    if (((i - 8192) / 113) % 2) pcm[0][i] *= 0.002f;
  }
  std::string file = encodeFlac(pcm, 44100, TagSet{});
  EXPECT_EQ(verifyAndDecode(dir, file), quantisedPcm(pcm));
  auto frames = analyse(dir.file("x.flac"));
  // 10000 = 2 * 4096 + 1808. This must be an ASSERT, since the lines below index the three frames.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].blocksize, 4096u);
  EXPECT_EQ(frames[1].blocksize, 4096u);
  EXPECT_EQ(frames[2].blocksize, 1808u);
  // Header: sync (2 bytes), block size code | rate code, assignment | size code, frame number.
  EXPECT_EQ(static_cast<unsigned char>(file[frames[0].offset + 2]), 0xC9);  // 12, 9 (44.1 kHz)
  // Code 7 says that the block size less one follows as 16 bits later in the header.
  EXPECT_EQ(static_cast<unsigned char>(file[frames[2].offset + 2]), 0x79);  // 7, 9
  EXPECT_EQ(static_cast<unsigned char>(file[frames[2].offset + 3]), 0x08);  // mono, 16 bits
  EXPECT_EQ(static_cast<unsigned char>(file[frames[2].offset + 4]), 2);     // frame number
  // Reads header bytes 3 to 6 and keeps the last two. They hold the block size only because frame
  // number 2 fits in the single byte before them.
  EXPECT_EQ(be32At(file, frames[2].offset + 3) & 0xFFFF, 1807u);            // block size - 1
  ASSERT_EQ(frames[2].subframes.size(), 1u);
  EXPECT_EQ(frames[2].subframes[0]["type"], "FIXED");
  EXPECT_EQ(frames[2].subframes[0]["partition_order"], "4");
}

TEST(Flac, WholeBlocksAllUseTheBlockSizeCode) {
  TempDir dir;
  Channels pcm = sine(4096 * 3, 2);
  std::string file = encodeFlac(pcm, 48000, TagSet{});
  EXPECT_EQ(verifyAndDecode(dir, file), quantisedPcm(pcm));
  auto frames = analyse(dir.file("x.flac"));
  ASSERT_EQ(frames.size(), 3u);
  // The last frame is full too, so it must use the same code as the others rather than the
  // explicit 16-bit size.
  for (const auto& f : frames) EXPECT_EQ(static_cast<unsigned char>(file[f.offset + 2]), 0xCA);  // 12, 10 (48 kHz)
}

TEST(Flac, StereoDecorrelationChoices) {
  TempDir dir;
  struct Case {
    const char* name;
    Channels pcm;
    std::string assignment;
    std::vector<std::string> types;
  };
  Channels same = sine(4096, 1, 440, 0.5);
  same.push_back(same[0]);
  // An empty assignment means that any is accepted, as for the noise. With identical channels the
  // side signal is all zero, so left/side costs one coded channel and one constant.
  Case cases[] = {
      {"silence", Channels(2, std::vector<float>(4096)), "INDEPENDENT", {"CONSTANT", "CONSTANT"}},
      {"identical", same, "LEFT_SIDE", {"FIXED", "CONSTANT"}},
      {"white noise", noise(4096, 2), "", {"VERBATIM", "VERBATIM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = encodeFlac(c.pcm, 44100, TagSet{});
    EXPECT_EQ(verifyAndDecode(dir, file), quantisedPcm(c.pcm));
    auto frames = analyse(dir.file("x.flac"));
    ASSERT_EQ(frames.size(), 1u);
    if (!c.assignment.empty()) {
      EXPECT_EQ(frames[0].assignment, c.assignment);
    }
    ASSERT_EQ(frames[0].subframes.size(), 2u);
    for (size_t s = 0; s < 2; ++s) EXPECT_EQ(frames[0].subframes[s]["type"], c.types[s]) << s;
    // Whether the second subframe is a silent right channel or the difference of two equal ones,
    // its constant has to be 0.
    if (c.types[1] == "CONSTANT") {
      EXPECT_EQ(frames[0].subframes[1]["value"], "0");
    }
  }
}

TEST(Flac, FrameNumbersAbove127TakeSeveralBytes) {
  using detail::frameNumberBytes;
  // Built by count because the literal "\0" would convert to an empty string.
  EXPECT_EQ(frameNumberBytes(0), std::string(1, '\0'));
  EXPECT_EQ(frameNumberBytes(127), "\x7F");
  // Frame numbers are coded in the manner of UTF-8, with six bits in each following byte: 200 = 3
  // * 64 + 8 gives C3 88. The pairs 127/128 and 2047/2048 straddle the points where one more byte
  // is needed.
  EXPECT_EQ(frameNumberBytes(128), "\xC2\x80");
  EXPECT_EQ(frameNumberBytes(200), "\xC3\x88");
  EXPECT_EQ(frameNumberBytes(2047), "\xDF\xBF");
  EXPECT_EQ(frameNumberBytes(2048), "\xE0\xA0\x80");
  EXPECT_EQ(frameNumberBytes(65536), "\xF0\x90\x80\x80");
  // A stream of 130 frames reads back whole.
  TempDir dir;
  // 129 full blocks and a last frame of 17 samples. That frame has number 129 = 2 * 64 + 1, hence
  // C2 81 below.
  Channels pcm = sine(4096 * 129 + 17, 1, 220, 0.3);
  std::string file = encodeFlac(pcm, 44100, TagSet{});
  EXPECT_EQ(verifyAndDecode(dir, file), quantisedPcm(pcm));
  auto frames = analyse(dir.file("x.flac"));
  ASSERT_EQ(frames.size(), 130u);
  EXPECT_EQ(file.substr(frames[129].offset + 4, 2), "\xC2\x81");
}

// The expected cost is count * (k + 1) + sum / 2^k, with the fraction dropped: 1000 over 100
// values at k = 3 gives 400 + 125 = 525. An empty set must yield 0 for both results, without
// dividing by the count.
TEST(Flac, RiceParameterEstimate) {
  struct Case {
    double sum;
    int64_t count;
    uint32_t k;
    double cost;
  };
  const Case cases[] = {
      {1000, 100, 3, 525},  // start 3; cost(2) 550, cost(3) 525, cost(4) 562
      {0, 0, 0, 0},
      {50, 100, 0, 150},
      {0, 10, 0, 10},
      {1e12, 1, 14, 15 + 61035156},  // start value capped at 14
      {300, 100, 1, 350},            // start 1: cost(0) 400, cost(1) 350, cost(2) 375
  };
  for (const Case& c : cases) {
    auto choice = detail::riceParameter(c.sum, c.count);
    EXPECT_EQ(choice.parameter, c.k) << c.sum << "/" << c.count;
    EXPECT_EQ(choice.cost, c.cost) << c.sum << "/" << c.count;
  }
}

TEST(Flac, Checksums) {
  // The customary check string for CRCs, whose results for these two polynomials are published.
  const std::string check = "123456789";
  auto data = reinterpret_cast<const uint8_t*>(check.data());
  EXPECT_EQ(detail::crc8(data, check.size()), 0xF4);
  EXPECT_EQ(detail::crc16(data, check.size()), 0xFEE8);
  // Every length and alignment against the bit-by-bit definition (poly 0x8005, MSB first).
  std::string bytes;
  // The cast keeps the low byte, so values wrap: i = 7 gives 270, stored as 14.
  for (int i = 0; i < 64; ++i) bytes += static_cast<char>(i * 37 + 11);
  for (size_t from = 0; from < 8; ++from) {
    for (size_t len = 0; from + len <= bytes.size(); ++len) {
      uint16_t want = 0;
      for (size_t i = from; i < from + len; ++i) {
        want ^= static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) << 8);
        for (int b = 0; b < 8; ++b) want = static_cast<uint16_t>(want & 0x8000 ? (want << 1) ^ 0x8005 : want << 1);
      }
      // ASSERT stops at the first mismatch, as one error would otherwise repeat over hundreds of
      // ranges. Length 0 is included and must give 0.
      ASSERT_EQ(detail::crc16(reinterpret_cast<const uint8_t*>(bytes.data()) + from, len), want) << from << "+" << len;
    }
  }
}

TEST(Flac, CommentsAndPictureReadBack) {
  TempDir dir;
  struct Case {
    const char* track;
    std::vector<std::string> number;
    std::vector<std::string> total;
  };
  // A track with a slash is split into number and total; one without must leave the total tag out
  // altogether, not write it empty.
  const Case cases[] = {{"3/12", {"3"}, {"12"}}, {"7", {"7"}, {}}};
  for (const Case& c : cases) {
    TagSet t;
    t.title = "Self test";
    t.artist = "Kelvora, Guest";
    t.album = "Formats";
    t.albumArtist = "Kelvora";
    t.track = c.track;
    t.disc = "2";
    t.year = "2026";
    t.isrc = "USRC17607839";
    t.lyrics = "line one\nline two \xC3\xA9";
    // Three bytes of JPEG signature and 2000 of filler, which makes the size of 2003 expected
    // below.
    t.cover = Cover{"image/jpeg", std::string("\xFF\xD8\xFF", 3) + std::string(2000, 'j')};
    std::string file = encodeFlac(sine(3000, 2), 44100, t);
    // The picture block follows, so the last-block flag must be clear.
    EXPECT_EQ(static_cast<unsigned char>(file[42]), 0x04);  // comments, not last
    const std::string path = dir.file("tags.flac");
    // The decoded samples are ignored here: the call checks the file with flac -t and writes it
    // for mutagen and ffprobe to read.
    verifyAndDecode(dir, file, "tags.flac");
    Json m = mutagenTags(path);
    EXPECT_EQ(m["type"], "FLAC");
    auto tags = m["tags"];
    EXPECT_EQ(tags["title"], Json({"Self test"}));
    EXPECT_EQ(tags["artist"], Json({"Kelvora, Guest"}));
    EXPECT_EQ(tags["album"], Json({"Formats"}));
    EXPECT_EQ(tags["albumartist"], Json({"Kelvora"}));
    EXPECT_EQ(tags["tracknumber"], Json(c.number));
    if (c.total.empty()) {
      EXPECT_FALSE(tags.contains("tracktotal"));
    } else {
      EXPECT_EQ(tags["tracktotal"], Json(c.total));
    }
    EXPECT_EQ(tags["discnumber"], Json({"2"}));
    EXPECT_EQ(tags["date"], Json({"2026"}));
    EXPECT_EQ(tags["isrc"], Json({"USRC17607839"}));
    EXPECT_EQ(tags["lyrics"], Json({"line one\nline two \xC3\xA9"}));
    ASSERT_EQ(m["pictures"].size(), 1u);
    EXPECT_EQ(m["pictures"][0]["mime"], "image/jpeg");
    EXPECT_EQ(m["pictures"][0]["size"], 2003);
    EXPECT_NEAR(m["length"].get<double>(), 3000.0 / 44100, 1e-6);
    Json probe = ffprobe(path);
    EXPECT_EQ(probe["format"]["tags"]["ARTIST"], "Kelvora, Guest");
  }
}

TEST(Flac, OversizedBlocksAreLeftOutNotTruncated) {
  TempDir dir;
  TagSet t;
  t.title = "Kept";
  t.lyrics = std::string(3000, 'l');
  t.cover = Cover{"image/png", std::string(5000, 'p')};
  // Lyrics of 3000 bytes and a picture of 5000 each exceed this limit on their own, while the
  // title fits easily. The small limit avoids building a block of 16 MiB, the most a 24-bit length
  // can describe.
  const uint32_t limit = 2048;
  std::string file = detail::encodeFlac(sine(100, 1), 44100, t, limit);
  // Only STREAMINFO and the comments: the picture is gone and the comments block is last.
  const uint32_t commentLength = be32At(file, 42) & 0xFFFFFF;
  EXPECT_EQ(static_cast<unsigned char>(file[42]), 0x84);
  EXPECT_LE(commentLength, limit);
  verifyAndDecode(dir, file, "big.flac");
  Json m = mutagenTags(dir.file("big.flac"));
  EXPECT_EQ(m["tags"]["title"], Json({"Kept"}));
  EXPECT_FALSE(m["tags"].contains("lyrics"));
  EXPECT_TRUE(m["pictures"].empty());
}

TEST(Flac, RefusesWhatFlacCannotHold) {
  // In turn: no channels, nine where the format allows eight, channels of unequal length, and a
  // sample rate of zero.
  EXPECT_THROW(encodeFlac(Channels{}, 44100, TagSet{}), AudioError);
  EXPECT_THROW(encodeFlac(Channels(9, std::vector<float>(4)), 44100, TagSet{}), AudioError);
  EXPECT_THROW(encodeFlac(Channels{{0.f}, {0.f, 0.f}}, 44100, TagSet{}), AudioError);
  EXPECT_THROW(encodeFlac(Channels{{0.f}}, 0, TagSet{}), AudioError);
}

}  // namespace
}  // namespace kelvora::audio
