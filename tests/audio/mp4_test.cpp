/*
 * Checks how the metadata of an MP4 file held in a string is rewritten: small files are assembled
 * byte by byte, rewritten, and read back at fixed positions. The builders nest, with box()
 * wrapping what the table and track helpers return, and moovOf() and find() locate boxes in the
 * output. The main concern is the link between the size of the movie box and the absolute file
 * offsets stored in the file: when media lies behind that box, its change in size must be added to
 * them. Damaged input has to end in an Mp4Error with a given message, and files made by ffmpeg are
 * read back with external tools.
 */
#include <gtest/gtest.h>

#include "audio/mp4.h"
#include "audio_support.h"

namespace kelvora::audio {
namespace {

using namespace testing;

// Big-endian, the byte order of MP4 fields: the shifts are 24, 16, 8 and 0, so 12 becomes 00 00 00
// 0C.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
// The high half comes first, so a value below 2^32 lies in the last four bytes. The tests rely on
// that when they read a 64-bit field with be32At at its start plus 4.
std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
// The size counts the 8-byte header too, so an empty payload gives 8. `type` must be four bytes
// long, or the payload no longer starts at 8.
std::string box(const std::string& type, const std::string& payload) { return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload; }
// Version and flags, the entry count, then the entries: with the header in front, entry i is at 16
// + 4 * i from the start of the box.
std::string stco(const std::vector<uint32_t>& offsets) {
  std::string p = be32(0) + be32(static_cast<uint32_t>(offsets.size()));
  for (uint32_t o : offsets) p += be32(o);
  return box("stco", p);
}
// Entry i starts at 16 + 8 * i here, with its low half four bytes later.
std::string co64(const std::vector<uint64_t>& offsets) {
  std::string p = be32(0) + be32(static_cast<uint32_t>(offsets.size()));
  for (uint64_t o : offsets) p += be64(o);
  return box("co64", p);
}
// The table ends up inside trak, mdia, minf and stbl, so the rewriter has to descend through four
// containers below moov to reach it. The tkhd and stsd payloads are filler.
std::string track(const std::string& table) {
  return box("trak", box("tkhd", std::string(20, 't')) + box("mdia", box("minf", box("stbl", box("stsd", "xx") + table))));
}
// The explicit length keeps the zero bytes, where a plain C string would end. With its header the
// box is 24 bytes, so whatever follows it starts at offset 24.
const std::string kFtyp = box("ftyp", std::string("M4A \0\0\0\0M4A mp42", 16));

/// Offsets of the first box of `type` found by a plain search (test files are small and unique).
size_t find(const std::string& file, const std::string& type, size_t from = 0) {
  // The type comes after the 4-byte size, hence the step back of 4 to the start of the box.
  size_t at = file.find(type, from);
  EXPECT_NE(at, std::string::npos) << type;
  return at - 4;
}

struct Moov {
  size_t start;
  size_t size;
};
// Steps over whole top-level boxes by their size, so the bytes "moov" inside another box's payload
// are not mistaken for the movie box. It reads the 32-bit size and therefore expects plain 8-byte
// headers.
Moov moovOf(const std::string& file) {
  size_t at = 0;
  while (at + 8 <= file.size()) {
    uint32_t size = be32At(file, at);
    if (file.substr(at + 4, 4) == "moov") return {at, size};
    at += size;
  }
  ADD_FAILURE() << "no moov";
  return {0, 0};
}

TagSet mp4Tags() {
  TagSet t;
  t.title = "Self test";
  t.artist = "Kelvora";
  t.track = "3/12";
  return t;
}

TEST(Mp4, MovieBeforeMediaMovesEveryOffsetByTheGrowth) {
  std::string mdat = box("mdat", std::string(64, 'a'));
  // Offsets are filled in once the layout is known: moov comes right after ftyp.
  auto build = [&](uint32_t mdatAt) {
    std::string moov = box("moov", box("mvhd", std::string(12, 'm')) + track(stco({mdatAt + 8, mdatAt + 40, 0})) +
                                        track(co64({mdatAt + 8, 4})));
    return moov;
  };
  // A first build with dummy offsets measures the box. The fields have a fixed width, so the
  // second build has the same size: 24 + 228 puts mdat at 252 and the two media offsets at 260 and
  // 292.
  std::string moov = build(0);
  const uint32_t mdatAt = static_cast<uint32_t>(kFtyp.size() + moov.size());
  moov = build(mdatAt);
  std::string file = kFtyp + moov + mdat;

  std::string out = rewriteMp4Metadata(file, mp4Tags());
  Moov m = moovOf(out);
  // The growth is taken from the output instead of a fixed number, so the test survives a change
  // in how large the new user data is. The assertion after it makes sure that offsets really had
  // to move.
  const int64_t delta = static_cast<int64_t>(m.size) - static_cast<int64_t>(moov.size());
  ASSERT_GT(delta, 0);
  const size_t st = find(out, "stco");
  EXPECT_EQ(be32At(out, st + 16), mdatAt + 8 + delta);
  EXPECT_EQ(be32At(out, st + 20), mdatAt + 40 + delta);
  EXPECT_EQ(be32At(out, st + 24), 0u);  // before the movie box: unchanged
  const size_t c = find(out, "co64");
  EXPECT_EQ(be32At(out, c + 20), mdatAt + 8 + delta);
  EXPECT_EQ(be32At(out, c + 28), 4u);
  // The media is where the moved offsets say.
  EXPECT_EQ(out.substr(out.size() - mdat.size()), mdat);
  // Ties the table to the bytes: the payload of the trailing mdat must start exactly where the
  // first moved offset points.
  EXPECT_EQ(out.size() - mdat.size() + 8, static_cast<size_t>(mdatAt + 8 + delta));
}

TEST(Mp4, MovieAfterMediaLeavesOffsetsAlone) {
  std::string mdat = box("mdat", std::string(64, 'a'));
  // The media payload starts at 24 + 8 = 32, ahead of the movie box, so the size of moov has no
  // influence on where it lies.
  const uint32_t dataAt = static_cast<uint32_t>(kFtyp.size() + 8);
  std::string moov = box("moov", track(stco({dataAt, dataAt + 32})) + box("udta", box("\xA9too", "Lavf")));
  std::string file = kFtyp + mdat + moov;
  std::string out = rewriteMp4Metadata(file, mp4Tags());
  EXPECT_EQ(out.substr(0, kFtyp.size() + mdat.size()), kFtyp + mdat);
  const size_t st = find(out, "stco");
  EXPECT_EQ(be32At(out, st + 16), dataAt);
  EXPECT_EQ(be32At(out, st + 20), dataAt + 32);
  EXPECT_EQ(out.find("Lavf"), std::string::npos);
}

TEST(Mp4, OldUserDataGoesAndTheNewOneIsTheLastChild) {
  // The old udta is 516 bytes and sits between mvhd and trak. That makes the movie shrink and
  // shows that the new udta is appended, not written into the old place.
  std::string moov = box("moov", box("mvhd", "m") + box("udta", box("\xA9too", std::string(500, 'L'))) + track(stco({})));
  std::string file = kFtyp + moov + box("mdat", "d");
  std::string out = rewriteMp4Metadata(file, mp4Tags());
  Moov m = moovOf(out);
  EXPECT_LT(m.size, moov.size());  // it shrank
  // Children: mvhd, trak, udta.
  std::vector<std::string> kids;
  // Walks the direct children, starting behind the 8-byte moov header and stepping by the size of
  // each child.
  for (size_t at = m.start + 8; at < m.start + m.size; at += be32At(out, at)) kids.push_back(out.substr(at + 4, 4));
  EXPECT_EQ(kids, (std::vector<std::string>{"mvhd", "trak", "udta"}));
  EXPECT_EQ(out.find(std::string(500, 'L')), std::string::npos);
  EXPECT_EQ(out.substr(m.start + m.size), box("mdat", "d"));
}

TEST(Mp4, ShrinkingMovieMovesOffsetsBack) {
  std::string mdat = box("mdat", std::string(16, 'a'));
  // The 408-byte udta outweighs its replacement, so the correction is negative and has to be
  // applied with a sign.
  auto build = [&](uint32_t at) { return box("moov", track(stco({at + 8})) + box("udta", std::string(400, 'u'))); };
  std::string moov = build(0);
  const auto at = static_cast<uint32_t>(kFtyp.size() + moov.size());
  moov = build(at);
  std::string out = rewriteMp4Metadata(kFtyp + moov + mdat, TagSet{});
  Moov m = moovOf(out);
  // The expected value comes from the layout of the output, where mdat directly follows moov and
  // its payload begins 8 bytes later.
  EXPECT_EQ(be32At(out, find(out, "stco") + 16), m.start + m.size + 8);
}

TEST(Mp4, FragmentedFileMovesBaseOffsetsAndFragmentIndex) {
  std::string moov = box("moov", box("mvhd", "m") + box("mvex", box("trex", std::string(24, '\0'))));
  const uint64_t moofAt = kFtyp.size() + moov.size();
  // tfhd with base-data-offset-present, and one without it.
  std::string tfhd1 = box("tfhd", be32(0x000001) + be32(1) + be64(moofAt));
  // Without that flag there is no offset to move, and the box has to come out byte for byte as it
  // went in.
  std::string tfhd2 = box("tfhd", be32(0x020000) + be32(2));
  std::string moof = box("moof", box("mfhd", be32(0) + be32(1)) + box("traf", tfhd1 + box("trun", be32(0) + be32(0))) +
                                     box("traf", tfhd2));
  std::string mdat = box("mdat", std::string(32, 'a'));
  // tfra version 1 (64-bit) with 1-byte numbers, and version 0 with 2/3/4-byte numbers.
  std::string tfra1 = box("tfra", std::string("\x01\0\0\0", 4) + be32(1) + be32(0) + be32(1) + be64(7) + be64(moofAt) + "\x01\x01\x01");
  // 0x1B is 01 10 11 in binary, and each pair of bits stores a length minus one: 2, 3 and 4 bytes.
  // An entry is thus 4 + 4 + 9 = 17 bytes, and a wrong stride would miss the second one. Its
  // offset of 3 lies before moov and must stay.
  std::string tfra0 = box("tfra", be32(0) + be32(2) + be32(0x1B) + be32(2) + be32(1) + be32(static_cast<uint32_t>(moofAt)) +
                                      std::string(2 + 3 + 4, '\1') + be32(2) + be32(3) + std::string(9, '\2'));
  std::string mfra = box("mfra", tfra1 + tfra0 + box("mfro", be32(0) + be32(16)));
  std::string file = kFtyp + moov + moof + mdat + mfra;

  std::string out = rewriteMp4Metadata(file, mp4Tags());
  const int64_t delta = static_cast<int64_t>(moovOf(out).size) - static_cast<int64_t>(moov.size());
  const uint64_t moved = moofAt + static_cast<uint64_t>(delta);
  EXPECT_EQ(out.substr(moved + 4, 4), "moof");
  size_t t1 = find(out, "tfhd");
  EXPECT_EQ(be32At(out, t1 + 20), moved);
  // Searching from 8 bytes past the first tfhd skips its type, so the second one is found.
  size_t t2 = find(out, "tfhd", t1 + 8);
  EXPECT_EQ(out.substr(t2, tfhd2.size()), tfhd2);
  size_t r1 = find(out, "tfra");
  EXPECT_EQ(be32At(out, r1 + 36), moved);  // header 8, 16 bytes, time 8, offset high 4
  size_t r0 = find(out, "tfra", r1 + 8);
  EXPECT_EQ(be32At(out, r0 + 28), moved);
  EXPECT_EQ(be32At(out, r0 + 28 + 4 + 9 + 4), 3u);  // second entry's offset is before moov
}

TEST(Mp4, SixtyFourBitMovieHeaderBecomesEightBytes) {
  std::string kids = box("mvhd", "m") + track(stco({}));
  // A size field of 1 means that the real size follows the type as 64 bits, which makes the header
  // 16 bytes long.
  std::string moov = be32(1) + "moov" + be64(16 + kids.size()) + kids;
  std::string file = kFtyp + moov + box("mdat", "");
  std::string out = rewriteMp4Metadata(file, TagSet{});
  Moov m = moovOf(out);
  // The children must start 8 bytes into the new box, and the remainder behind them must be
  // exactly one udta.
  EXPECT_EQ(out.substr(m.start + 8, kids.size()), kids);
  EXPECT_EQ(out.substr(m.start + 8 + kids.size(), 8), be32(m.size - 8 - static_cast<uint32_t>(kids.size())) + "udta");
}

TEST(Mp4, MetadataItems) {
  struct Case {
    const char* name;
    TagSet tags;
    std::string ilst;
  };
  // A value is wrapped in a data box with a type number and four zero bytes in front: 0 for binary
  // numbers, 1 for text, 13 and 14 for pictures.
  auto data = [](uint32_t type, const std::string& p) { return box("data", be32(type) + be32(0) + p); };
  TagSet t1;
  t1.track = "3/12";
  TagSet t2;
  t2.track = "7";
  t2.disc = "2";
  TagSet t3;
  t3.isrc = "USRC17607839";
  TagSet t4;
  t4.title = "T";
  t4.artist = "A";
  t4.album = "B";
  t4.albumArtist = "C";
  t4.year = "2026";
  t4.lyrics = "L";
  t4.track = "0/5";  // no track number: no trkn
  t4.disc = "0";
  t4.cover = Cover{"image/png", "PNG"};
  TagSet t5;
  t5.cover = Cover{"image/webp", "RIFF"};
  // An unreadable total does not cost the track number: 4 is kept and the total is written as 0.
  t5.track = "4/x";
  // Number pairs are 16-bit fields after two zero bytes, so "3/12" gives 00 00 00 03 00 0C 00 00;
  // disk lacks the last two. Literals such as "\xA9" "ART" are split because A is a hex digit and
  // would be read as part of the escape.
  const Case cases[] = {
      {"track and total", t1, box("trkn", data(0, std::string("\0\0\0\x03\0\x0C\0\0", 8)))},
      {"track alone and disc", t2,
       box("trkn", data(0, std::string("\0\0\0\x07\0\0\0\0", 8))) + box("disk", data(0, std::string("\0\0\0\x02\0\0", 6)))},
      {"isrc only", t3,
       box("----", box("mean", std::string(4, '\0') + "com.apple.iTunes") + box("name", std::string(4, '\0') + "ISRC") +
                       data(1, "USRC17607839"))},
      {"texts and png", t4,
       box("\xA9nam", data(1, "T")) + box("\xA9" "ART", data(1, "A")) + box("\xA9" "alb", data(1, "B")) +
           box("aART", data(1, "C")) + box("\xA9" "day", data(1, "2026")) + box("\xA9lyr", data(1, "L")) +
           box("covr", data(14, "PNG"))},
      {"webp and unreadable total", t5,
       box("trkn", data(0, std::string("\0\0\0\x04\0\0\0\0", 8))) + box("covr", data(13, "RIFF"))},
  };
  const std::string hdlr = box("hdlr", std::string(8, '\0') + "mdirappl" + std::string(9, '\0'));
  // Guards the expected bytes themselves: 8 of header, 8 zeros, 8 letters and 9 zeros.
  ASSERT_EQ(hdlr.size(), 33u);
  for (const Case& c : cases) {
    EXPECT_EQ(buildUserData(c.tags), box("udta", box("meta", std::string(4, '\0') + hdlr + box("ilst", c.ilst)))) << c.name;
  }
}

TEST(Mp4, DamagedFilesFailWithTheirMessage) {
  std::string good = box("moov", track(stco({1, 2})));
  struct Case {
    const char* name;
    std::string file;
    const char* message;
  };
  std::string deep = stco({});
  // A hundred nested boxes, each with a valid size, so that depth alone is the reason for refusal.
  for (int i = 0; i < 100; ++i) deep = box("trak", deep);
  std::string tooMany = box("stco", be32(0) + be32(3) + be32(1) + be32(2));
  std::string shortTfhd = box("tfhd", be32(1) + be32(1) + be32(0));
  // Claims five entries but holds one of 4 + 4 + 3 bytes.
  std::string tfraTooMany = box("tfra", be32(0) + be32(1) + be32(0) + be32(5) + be32(1) + be32(2) + "abc");
  const Case cases[] = {
      {"claims 100 with 60 left", kFtyp + be32(100) + "free" + std::string(52, 'x'), kMp4Damaged},
      {"size below header", kFtyp + be32(4) + "moov" + std::string(8, 'x'), kMp4Damaged},
      {"64-bit size below header", kFtyp + be32(1) + "moov" + be64(8) + std::string(8, 'x'), kMp4Damaged},
      {"64-bit header cut short", kFtyp + be32(1) + "moov" + be32(0), kMp4Damaged},
      {"child past its parent", kFtyp + box("moov", be32(50) + "trak" + std::string(8, 'x')), kMp4Damaged},
      {"no movie", kFtyp + box("mdat", "abc"), kMp4NoMovie},
      {"movie only nested", kFtyp + box("free", good), kMp4NoMovie},
      {"stco claims more than it holds", kFtyp + box("moov", track(tooMany)) + box("mdat", ""), kMp4Damaged},
      {"tfhd too short", kFtyp + box("moov", "") + box("moof", box("traf", shortTfhd)), kMp4Damaged},
      {"tfra claims more than it holds", kFtyp + box("moov", "") + box("mfra", tfraTooMany), kMp4Damaged},
      {"nested too deep", kFtyp + box("moov", deep), kMp4Damaged},
  };
  for (const Case& c : cases) {
    try {
      rewriteMp4Metadata(c.file, mp4Tags());
      ADD_FAILURE() << c.name << ": no error";
    } catch (const Mp4Error& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST(Mp4, OffsetsThatWouldOverflowTheirFieldAreRefused) {
  // The offset is 15 below the largest 32-bit value, and the new udta adds more than that.
  std::string moov = box("moov", track(stco({0xFFFFFFF0u})));
  try {
    rewriteMp4Metadata(kFtyp + moov, mp4Tags());
    ADD_FAILURE() << "no error";
  } catch (const Mp4Error& e) {
    EXPECT_STREQ(e.what(), kMp4TooLarge);
  }
  // The same offset in a 64-bit table moves.
  std::string wide = box("moov", track(co64({0xFFFFFFF0u})));
  std::string out = rewriteMp4Metadata(kFtyp + wide, mp4Tags());
  const int64_t delta = static_cast<int64_t>(moovOf(out).size) - static_cast<int64_t>(wide.size());
  size_t c = find(out, "co64");
  // The sum passes 2^32, so both halves are read, and the cast makes the addition 64 bits wide.
  EXPECT_EQ((uint64_t{be32At(out, c + 16)} << 32) | be32At(out, c + 20), 0xFFFFFFF0u + static_cast<uint64_t>(delta));
}

TEST(Mp4, Detection) {
  EXPECT_TRUE(isMp4File(kFtyp));
  // The size field does match the 12 bytes here, so the length of the input is what decides.
  EXPECT_FALSE(isMp4File(std::string("\0\0\0\x0C" "ftypM4A ", 12)));  // 12 bytes are not enough
  EXPECT_FALSE(isMp4File("\x1A\x45\xDF\xA3 webm header"));
}

// Real files from ffmpeg: the audio stream is unchanged, every decoder still reads it, and the
// tags are there for ffprobe and mutagen.
TEST(Mp4, RealFilesKeepTheirAudio) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string args;
  };
  const Case cases[] = {
      {"moov last", "-c:a aac -b:a 96k"},
      {"moov first", "-c:a aac -b:a 96k -movflags +faststart"},
      {"fragmented", "-c:a aac -b:a 96k -movflags +frag_keyframe+empty_moov -frag_duration 200000"},
      {"mono 48k", "-c:a aac -ac 1 -ar 48000"},
  };
  TagSet t;
  t.title = "Caf\xC3\xA9 Song";
  t.artist = "Kelvora";
  t.album = "Formats";
  t.albumArtist = "Various";
  t.track = "3/12";
  t.disc = "2";
  t.year = "2026";
  t.isrc = "USRC17607839";
  t.lyrics = "la la";
  const std::string jpeg = dir.file("cover.jpg");
  makeAudio(jpeg, "color=c=red:s=16x16", "-frames:v 1");
  t.cover = Cover{"image/jpeg", readBytes(jpeg)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir.file("src.m4a");
    const std::string dst = dir.file("dst.m4a");
    // The case's options come last because ffmpeg lets a later option win: "-ac 1" replaces "-ac
    // 2" for the mono case.
    makeAudio(src, "sine=frequency=440:sample_rate=44100:duration=2.3", "-ac 2 " + c.args);
    std::string bytes = readBytes(src);
    ASSERT_TRUE(isMp4File(bytes));
    writeBytes(dst, rewriteMp4Metadata(bytes, t));

    auto md5 = [](const std::string& p) { return run("ffmpeg -nostdin -v error -i " + quote(p) + " -map 0:a -c copy -f md5 -").out; };
    // If ffmpeg failed on both files, two empty strings would compare equal below, so the source
    // must give a checksum first.
    EXPECT_FALSE(md5(src).empty());
    EXPECT_EQ(md5(dst), md5(src));
    RunResult decode = run("ffmpeg -nostdin -v error -i " + quote(dst) + " -f null -", true);
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.out, "");
    // Compares decoded samples as well as copied packets, since timing data in the container can
    // change what a decoder puts out while the packets stay the same.
    auto pcm = [](const std::string& p) { return run("ffmpeg -nostdin -v error -i " + quote(p) + " -f s16le -").out; };
    EXPECT_EQ(pcm(dst), pcm(src));

    Json probe = ffprobe(dst);
    ASSERT_TRUE(probe.is_object());
    EXPECT_EQ(probe["format"]["tags"]["title"], "Caf\xC3\xA9 Song");
    EXPECT_EQ(probe["format"]["tags"]["artist"], "Kelvora");
    EXPECT_EQ(probe["format"]["tags"]["album_artist"], "Various");
    EXPECT_EQ(probe["format"]["tags"]["track"], "3/12");
    EXPECT_EQ(probe["format"]["tags"]["date"], "2026");

    Json m = mutagenTags(dst);
    EXPECT_EQ(m["type"], "MP4");
    EXPECT_EQ(m["tags"]["\xC2\xA9nam"][0], "Caf\xC3\xA9 Song");
    EXPECT_EQ(m["tags"]["\xC2\xA9lyr"][0], "la la");
    EXPECT_EQ(m["tags"]["trkn"][0], "(3, 12)");
    // A disc without a total reads back with 0 in its place.
    EXPECT_EQ(m["tags"]["disk"][0], "(2, 0)");
    EXPECT_EQ(m["tags"]["----:com.apple.iTunes:ISRC"][0], "USRC17607839");
    ASSERT_EQ(m["pictures"].size(), 1u);
    EXPECT_EQ(m["pictures"][0]["mime"], "13");
    EXPECT_EQ(m["pictures"][0]["size"], t.cover->bytes.size());
    EXPECT_FALSE(m["tags"].contains("\xC2\xA9too"));  // the encoder's own tag went with the old udta
  }
}

}  // namespace
}  // namespace kelvora::audio
