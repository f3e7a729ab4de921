// The self test end to end: the real binary, instruction files, and the files it writes read
// back in the reference tools.
#include <gtest/gtest.h>

#include "audio_support.h"

namespace kelvora::audio {
namespace {

using namespace testing;

// The directory is a macro that has to be set when the tests are compiled, so they run the binary
// of that build and not one found on the search path.
const std::string kBinary = std::string(KELVORA_BINARY_DIR) + "/kelvora";

RunResult selfTest(const std::string& instructions) { return run(quote(kBinary) + " selftest " + quote(instructions), true); }

TEST(SelfTest, EncodesIntoEveryFormat) {
  TempDir dir;
  const std::string webm = dir.file("source.webm");
  const std::string m4a = dir.file("source.m4a");
  makeAudio(webm, "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*550*t):s=48000:d=2.5", "-c:a libopus");
  makeAudio(m4a, "sine=frequency=440:sample_rate=44100:duration=2.5", "-ac 2 -c:a aac");
  struct Case {
    std::string source;
    std::string dest;
    std::string ext;
    std::string mutagenType;
  };
  // The sources differ in container on purpose: `ext` is what the report must name, which in the
  // last case is not the ending of `dest`.
  const Case cases[] = {
      {webm, "out.mp3", "mp3", "MP3"},
      {webm, "out.flac", "flac", "FLAC"},
      {webm, "out.wav", "wav", "WAVE"},
      {m4a, "out.m4a", "m4a", "MP4"},
      {webm, "webm-as.m4a", "mp3", "MP3"},  // not an MP4 source: MP3 bytes under the given name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    const std::string dest = dir.file(c.dest);
    const std::string report = dir.file("report.json");
    // The instructions carry no tags. The title, artist, track and year checked further down are
    // therefore supplied by the self test itself.
    Json instructions = {{"encode", {{"source", c.source}, {"dest", dest}}}, {"out", report}};
    writeBytes(dir.file("in.json"), instructions.dump());
    RunResult r = selfTest(dir.file("in.json"));
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string text = readBytes(report);
    Json j = Json::parse(text);
    EXPECT_EQ(text.substr(0, 4), "{\n  ");  // two-space indentation
    EXPECT_EQ(j["encode"]["ok"], true) << text;
    EXPECT_EQ(j["encode"]["ext"], c.ext);
    // The reported size must match the file on disk, so a count taken before the last bytes were
    // written would show up here.
    EXPECT_EQ(j["encode"]["bytes"], readBytes(dest).size());
    EXPECT_TRUE(j["encode"]["ms"].is_number_integer());

    Json probe = ffprobe(dest);
    ASSERT_TRUE(probe.is_object());
    EXPECT_EQ(probe["streams"][0]["channels"], 2);
    // The tolerance leaves room for codec padding: one MP3 frame of 1152 samples lasts about 26 ms
    // at 44100 Hz.
    EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.5, 0.06);
    // Looks for the lower-case key first and then for "TITLE", because the spelling ffprobe shows
    // depends on the format.
    EXPECT_EQ(probe["format"]["tags"].value("title", probe["format"]["tags"].value("TITLE", "")), "Self test");
    Json m = mutagenTags(dest);
    EXPECT_EQ(m["type"], c.mutagenType);
    // Branches on the reported format and not on the file name, so "webm-as.m4a" is checked for
    // ID3 frames. WAV takes the last branch too, as it is expected to carry the same frames.
    if (c.ext == "flac") {
      EXPECT_EQ(run("flac -s -t " + quote(dest)).status, 0);
      EXPECT_EQ(m["tags"]["tracknumber"], Json({"3"}));
      EXPECT_EQ(m["tags"]["tracktotal"], Json({"12"}));
      EXPECT_EQ(m["tags"]["artist"], Json({"Kelvora"}));
    } else if (c.ext == "m4a") {
      EXPECT_EQ(m["tags"]["trkn"][0], "(3, 12)");
      EXPECT_EQ(m["tags"]["\xC2\xA9" "ART"][0], "Kelvora");
    } else {
      EXPECT_EQ(m["tags"]["TRCK"][0], "3/12");
      EXPECT_EQ(m["tags"]["TPE1"][0], "Kelvora");
      EXPECT_EQ(m["tags"]["TDRC"][0], "2026");  // mutagen reads TYER as the v2.4 date
    }
    RunResult decode = run("ffmpeg -nostdin -v error -i " + quote(dest) + " -map 0:a -f null -", true);
    EXPECT_EQ(decode.out, "");
  }
}

TEST(SelfTest, DecodeReportsEveryPathInOrder) {
  TempDir dir;
  const std::string six = dir.file("six.ogg");
  const std::string mono = dir.file("mono.mp3");
  // Six channels at 48000 Hz: the report must keep the channel count but give the rate after
  // conversion, 44100.
  makeAudio(six, "aevalsrc=exprs=0.1|0.2|0.3|0.1|0.1|0.1:s=48000:d=1.25:c=5.1", "-c:a libvorbis");
  makeAudio(mono, "sine=frequency=440:sample_rate=22050:duration=0.6", "-c:a libmp3lame");
  const std::string missing = dir.file("missing.webm");
  const std::string report = dir.file("report.json");
  Json instructions = {{"decode", {six, missing, mono}}, {"out", report}};
  writeBytes(dir.file("in.json"), instructions.dump());
  RunResult r = selfTest(dir.file("in.json"));
  // One of the three paths does not exist, yet the status stays 0: a file that fails is an entry
  // in the report, not a failure of the run.
  ASSERT_EQ(r.status, 0) << r.out;
  Json j = Json::parse(readBytes(report));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The paths are given in an order that is not alphabetical, so a report with sorted keys would
  // fail. This also needs a Json type that keeps the order of insertion when it parses.
  EXPECT_EQ(keys, (std::vector<std::string>{"userAgent", six, missing, mono}));
  // rfind with position 0 can match just at the start, which makes this a prefix test.
  EXPECT_EQ(j["userAgent"].get<std::string>().rfind("Kelvora/", 0), 0u);
  EXPECT_EQ(j[six]["ok"], true);
  EXPECT_EQ(j[six]["channels"], 6);
  EXPECT_EQ(j[six]["rate"], 44100);
  EXPECT_NEAR(j[six]["seconds"].get<double>(), 1.3, 1e-9);  // 1.25 s rounds to one decimal
  // Compares the whole object, so a failed entry must not carry channels, rate or seconds.
  EXPECT_EQ(j[missing], Json({{"ok", false}, {"error", "No such file or directory"}}));
  EXPECT_EQ(j[mono]["channels"], 1);
  // The report has steps of 0.1 s and MP3 adds padding, so 0.5 and 0.7 pass as well; the 0.01 on
  // top absorbs floating-point error.
  EXPECT_NEAR(j[mono]["seconds"].get<double>(), 0.6, 0.11);
}

// KELVORA_SELFTEST runs it in the window instead (tests/desktop).
TEST(SelfTest, RefusesBadInstructions) {
  TempDir dir;
  const std::string report = dir.file("report.json");
  // Neither "encode" nor "decode" is given, which is a valid request with nothing to do, so the
  // run succeeds.
  writeBytes(dir.file("in.json"), Json({{"out", report}}).dump());
  ASSERT_EQ(selfTest(dir.file("in.json")).status, 0);
  EXPECT_EQ(Json::parse(readBytes(report)).size(), 1u);  // userAgent only

  writeBytes(dir.file("bad.json"), "{not json");
  RunResult bad = selfTest(dir.file("bad.json"));
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("did not run"), std::string::npos);
  // Valid JSON, but a list instead of an object, so it has to be refused after parsing has
  // succeeded.
  writeBytes(dir.file("list.json"), "[1,2]");
  EXPECT_EQ(selfTest(dir.file("list.json")).status, 1);
  // A missing instruction file counts as an empty one.
  EXPECT_EQ(selfTest(dir.file("none.json")).status, 0);
  // A report that cannot be written: the self test did not run.
  writeBytes(dir.file("blocked"), "file, not folder");
  // Using a plain file as the parent folder makes the write fail whoever runs the tests, while a
  // write-protected folder would not stop root.
  writeBytes(dir.file("unwritable.json"), Json({{"out", dir.file("blocked") + "/r.json"}}).dump());
  EXPECT_EQ(selfTest(dir.file("unwritable.json")).status, 1);
}

}  // namespace
}  // namespace kelvora::audio
