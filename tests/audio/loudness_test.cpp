#include "audio/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "audio/encoder.h"
#include "audio/flac.h"
#include "audio/id3.h"
#include "audio/mp4.h"
#include "audio_support.h"

namespace kelvora::audio {
namespace {

using namespace testing;

TagSet levelTags() {
  TagSet t;
  t.title = "Level";
  t.artist = "Kelvora";
  t.album = "Loudness";
  t.track = "1/2";
  t.cover = Cover{"image/png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'x')};
  return t;
}

/// Integrated loudness (LUFS) and true peak (linear) of a file as ffmpeg's own meter finds
/// them; a mono file is measured as dual mono, as ours is.
struct Measured {
  double lufs = NAN;
  double peak = NAN;
};
Measured ffmpegLoudness(const std::string& path, bool mono) {
  RunResult r = run("ffmpeg -nostdin -v error -i " + quote(path) + " -af ebur128=metadata=1:peak=true" +
                    (mono ? ":dualmono=true" : "") + ",ametadata=print:file=- -f null -");
  EXPECT_EQ(r.status, 0);
  // The values after the last frame are those of the whole file.
  Measured m;
  std::smatch match;
  static const std::regex line(R"(lavfi\.r128\.(I|true_peak)=(-?[0-9.]+))");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
    ((*it)[1] == "I" ? m.lufs : m.peak) = std::stod((*it)[2]);
  }
  return m;
}

/// "-3.21 dB" -> -3.21
double gainValue(const std::string& text) {
  EXPECT_TRUE(std::regex_match(text, std::regex(R"([+-][0-9]+\.[0-9]{2} dB)"))) << text;
  return std::stod(text);
}

TEST(LoudnessText, TwoDecimalsWithASignAndSixForThePeak) {
  struct Case {
    double value;
    const char* gain;
    const char* peak;
  };
  const Case cases[] = {
      {-3.2149, "-3.21 dB", "0.000000"}, {2.5, "+2.50 dB", "2.500000"},     {0.987654321, "+0.99 dB", "0.987654"},
      {150.0, "+99.99 dB", "9.999999"},  {-150.0, "-99.99 dB", "0.000000"}, {1.0, "+1.00 dB", "1.000000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gainText(c.value), c.gain);
    EXPECT_EQ(peakText(c.value), c.peak);
  }
  // The longest texts still fit the room the tags keep.
  EXPECT_EQ(gainText(-1e9).size(), kMaxGainText);
  EXPECT_EQ(peakText(1e9).size(), kMaxPeakText);
  EXPECT_EQ(id3TrackGainFrames({-1e9, 1e9}).size(), 83u);
  EXPECT_LE(id3TrackGainFrames({-1e9, 1e9}).size(), kId3Padding);
}

TEST(LoudnessMeter, SilenceAndTooShortTracksHaveNoGain) {
  LoudnessMeter silent(2, 44100);
  silent.add(Channels(2, std::vector<float>(44100 * 2, 0.0f)));
  EXPECT_FALSE(silent.trackGain());
  LoudnessMeter shortTrack(2, 44100);
  shortTrack.add(sine(44100 / 4, 2));  // 250 ms: not one 400 ms measuring block
  EXPECT_FALSE(shortTrack.trackGain());
  LoudnessMeter empty(1, 44100);
  EXPECT_FALSE(empty.trackGain());
  EXPECT_THROW(LoudnessMeter(3, 44100), AudioError);
  EXPECT_THROW(silent.add(Channels(1, std::vector<float>(10))), AudioError);
}

// The peak is the loudest channel's, whichever it is: here the right one, four times the left.
TEST(LoudnessMeter, ThePeakIsTheLoudestChannels) {
  for (size_t loud : {0u, 1u}) {
    Channels block = sine(44100 * 2, 2, 440.0, 0.2);
    for (auto& s : block[loud]) s *= 4.0f;  // 0.8 of full scale
    LoudnessMeter meter(2, 44100);
    meter.add(block);
    auto gain = meter.trackGain();
    ASSERT_TRUE(gain) << loud;
    EXPECT_NEAR(gain->peak, 0.8, 0.01) << "channel " << loud;
  }
}

// Generated signals at several levels, mono and stereo, encoded to MP3 and FLAC, and re-tagged
// as M4A from an AAC source, with the loudness tags: the gain is -18 LUFS minus ffmpeg's reading of the source within
// 0.1 dB, the peak is its true peak, mutagen and ffprobe read the tags, and `flac -t` passes.
TEST(ReplayGain, WrittenGainMatchesAnIndependentMeterForEveryFormat) {
  struct Source {
    const char* name;
    const char* graph;
    bool mono;
  };
  const Source sources[] = {
      {"loud-sine", "aevalsrc=exprs=0.9*sin(2*PI*997*t)|0.9*sin(2*PI*997*t):s=44100:d=2.5", false},
      {"quiet-sine", "aevalsrc=exprs=0.02*sin(2*PI*440*t)|0.01*sin(2*PI*660*t):s=44100:d=2.5", false},
      {"noise", "anoisesrc=color=pink:amplitude=0.3:sample_rate=44100:duration=2.5:seed=5,aformat=channel_layouts=stereo",
       false},
      {"mono", "aevalsrc=exprs=0.25*sin(2*PI*1000*t):s=44100:d=2", true},
  };
  TempDir dir;
  EncodePipeline pipeline;
  for (const Source& s : sources) {
    const std::string wav = dir.file(std::string(s.name) + ".wav");
    makeAudio(wav, s.graph, "-c:a pcm_f32le");
    // The M4A is re-tagged from an AAC-in-MP4 source: its gain is that of the AAC audio.
    const std::string aac = dir.file(std::string(s.name) + "-src.m4a");
    makeAudio(aac, s.graph, "-c:a aac -b:a 192k");
    for (const char* format : {"flac", "mp3", "m4a"}) {
      SCOPED_TRACE(std::string(s.name) + " " + format);
      const std::string kind = format;
      const std::string& src = kind == "m4a" ? aac : wav;
      const Measured expected = ffmpegLoudness(src, s.mono);
      ASSERT_TRUE(std::isfinite(expected.lufs));
      const std::string out = dir.file(std::string(s.name) + "." + format);
      EncodedFile f = pipeline.encodeTrackToFile(src, levelTags(), format, out, {.replayGain = true}).get();
      EXPECT_EQ(f.ext, format);
      Json m = mutagenTags(out);
      const bool flac = kind == "flac";
      const Json& tags = m["tags"];
      const char* gainKey = flac              ? "replaygain_track_gain"
                            : kind == "mp3" ? "TXXX:REPLAYGAIN_TRACK_GAIN"
                                            : "----:com.apple.iTunes:replaygain_track_gain";
      const char* peakKey = flac              ? "replaygain_track_peak"
                            : kind == "mp3" ? "TXXX:REPLAYGAIN_TRACK_PEAK"
                                            : "----:com.apple.iTunes:replaygain_track_peak";
      ASSERT_TRUE(tags.contains(gainKey) && tags.contains(peakKey)) << m.dump();
      EXPECT_NEAR(gainValue(tags[gainKey][0]), -18.0 - expected.lufs, 0.1);
      const std::string peak = tags[peakKey][0];
      EXPECT_TRUE(std::regex_match(peak, std::regex(R"([0-9]\.[0-9]{6})"))) << peak;
      EXPECT_NEAR(std::stod(peak), expected.peak, 0.01 * expected.peak + 0.001);
      // The other tags and the cover are all still there.
      EXPECT_EQ(tags[flac ? "title" : kind == "mp3" ? "TIT2" : "\xC2\xA9nam"][0], "Level");
      EXPECT_EQ(m["pictures"].size(), 1u);
      if (flac) {
        EXPECT_EQ(run("flac -s -t " + quote(out), true).status, 0);
      }
      // ffmpeg's reader sees the same values (the MP3 through the frame descriptions).
      Json probe = ffprobe(out);
      ASSERT_TRUE(probe.is_object());
      const Json& ft = probe["format"]["tags"];
      const std::string probed = ft.contains("REPLAYGAIN_TRACK_GAIN") ? ft["REPLAYGAIN_TRACK_GAIN"].get<std::string>()
                                                                      : ft.value("replaygain_track_gain", "");
      EXPECT_EQ(probed, tags[gainKey][0].get<std::string>());
    }
  }
}

struct FlacBlock {
  int type;
  bool last;
  std::string body;
};
/// The metadata blocks of a FLAC file and the bytes after them (the frames).
std::pair<std::vector<FlacBlock>, std::string> flacParts(const std::string& file) {
  std::vector<FlacBlock> blocks;
  size_t at = 4;
  bool last = false;
  while (!last && at + 4 <= file.size()) {
    const auto head = static_cast<unsigned char>(file[at]);
    const size_t length = be32At(file, at) & 0xFFFFFF;
    last = head & 0x80;
    blocks.push_back({head & 0x7F, last, file.substr(at + 4, length)});
    at += 4 + length;
  }
  return {blocks, file.substr(std::min(at, file.size()))};
}

// With the setting off the files are those of an encode without options; with it on, only the
// tags differ and the audio is the same bytes: for MP3 (and M4A from a non-MP4 source, which is
// MP3) 83 bytes at the start of the ID3 padding, for FLAC the comment block and a PADDING block
// after it, for M4A from an MP4 source its metadata list. WAV stays as it is.
TEST(ReplayGain, OffChangesNothingAndOnTouchesOnlyTheTags) {
  TempDir dir;
  const std::string webm = dir.file("src.webm");
  makeAudio(webm, "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=3", "-c:a libopus");
  const std::string mp4 = dir.file("src.m4a");
  makeAudio(mp4, "sine=frequency=440:sample_rate=44100:duration=2", "-ac 2 -c:a aac");
  const TagSet tags = levelTags();
  EncodePipeline pipeline;
  struct Case {
    const char* format;
    const std::string& src;
  };
  for (const Case& c :
       {Case{"mp3", webm}, Case{"m4a", webm}, Case{"flac", webm}, Case{"wav", webm}, Case{"m4a", mp4}}) {
    SCOPED_TRACE(std::string(c.format) + " from " + c.src);
    const EncodeResult plain = pipeline.encodeTrack(c.src, tags, c.format).get();
    EXPECT_TRUE(pipeline.encodeTrack(c.src, tags, c.format, {.replayGain = false}).get().bytes == plain.bytes);
    const std::string gained = pipeline.encodeTrack(c.src, tags, c.format, {.replayGain = true}).get().bytes;
    if (plain.ext == "mp3") {
      const std::string tag = buildId3Tag(tags);
      ASSERT_EQ(plain.bytes.substr(0, tag.size()), tag);
      ASSERT_EQ(gained.size(), plain.bytes.size());
      const size_t at = tag.size() - kId3Padding;
      EXPECT_TRUE(gained.substr(0, at) == plain.bytes.substr(0, at));
      EXPECT_EQ(gained.substr(at, 4), "TXXX");
      EXPECT_NE(gained.substr(at, 83).find("REPLAYGAIN_TRACK_PEAK"), std::string::npos);
      EXPECT_EQ(gained.substr(at + 83, kId3Padding - 83), std::string(kId3Padding - 83, '\0'));
      EXPECT_TRUE(gained.substr(tag.size()) == plain.bytes.substr(tag.size()));
    } else if (plain.ext == "flac") {
      auto [before, beforeFrames] = flacParts(plain.bytes);
      auto [after, afterFrames] = flacParts(gained);
      ASSERT_EQ(before.size(), 3u);
      ASSERT_EQ(after.size(), 4u);
      EXPECT_TRUE(afterFrames == beforeFrames);
      EXPECT_EQ(after[0].body, before[0].body);  // STREAMINFO
      EXPECT_EQ(after[1].type, 4);
      EXPECT_EQ(after[1].body.substr(0, 11), before[1].body.substr(0, 11));  // vendor
      EXPECT_EQ(le32At(after[1].body, 11), le32At(before[1].body, 11) + 2);  // two more comments
      EXPECT_NE(after[1].body.find("REPLAYGAIN_TRACK_GAIN="), std::string::npos);
      EXPECT_EQ(after[2].type, 1);  // PADDING, what is left of the room
      EXPECT_EQ(after[2].body, std::string(after[2].body.size(), '\0'));
      EXPECT_EQ(after[1].body.size() + after[2].body.size(), before[1].body.size() + kFlacGainRoom);
      EXPECT_EQ(after[3].type, 6);
      EXPECT_TRUE(after[3].last && before[2].last);
      EXPECT_TRUE(after[3].body == before[2].body);
    } else if (plain.ext == "m4a") {
      // Re-tagging the file without the gain gives the plain file back: the audio and the
      // offsets pointing at it are untouched.
      EXPECT_FALSE(gained == plain.bytes);
      EXPECT_NE(gained.find("replaygain_track_gain"), std::string::npos);
      EXPECT_TRUE(rewriteMp4Metadata(gained, tags) == plain.bytes);
    } else {
      EXPECT_TRUE(gained == plain.bytes);
    }
  }
}

// An MP4 source whose audio does not decode is still re-tagged: only the gain is missing.
TEST(ReplayGain, M4aSourceThatDoesNotDecodeKeepsItsFileWithoutGain) {
  TempDir dir;
  const std::string mp4 = dir.file("src.m4a");
  makeAudio(mp4, "sine=frequency=440:sample_rate=44100:duration=3", "-ac 2 -c:a aac");
  struct Case {
    const char* name;
    EncodePipeline::Decoder decoder;
  };
  const Case cases[] = {
      {"throws at once", [](const std::string&, const BlockHandler&) -> DecodeInfo { throw AudioError("bad data"); }},
      {"throws half-way",
       [](const std::string& path, const BlockHandler& onBlock) {
         bool first = true;
         return decodeFileBlocks(
             path, 2,
             [&](Channels& block) {
               if (!first) throw AudioError("bad data");
               first = false;
               onBlock(block);
             },
             44100);  // one second measured, enough for a gain, then the failure
       }},
      {"no samples", [](const std::string&, const BlockHandler&) { return DecodeInfo{}; }},
  };
  EncodePipeline plainPipeline;
  const EncodeResult plain = plainPipeline.encodeTrack(mp4, levelTags(), "m4a").get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodePipeline pipeline(c.decoder);
    const EncodeResult r = pipeline.encodeTrack(mp4, levelTags(), "m4a", {.replayGain = true}).get();
    EXPECT_EQ(r.ext, "m4a");
    EXPECT_TRUE(r.bytes == plain.bytes);
  }
}

// A track the meter cannot place (silence) keeps the room empty: no gain, a sound file.
TEST(ReplayGain, SilenceGetsNoGainTag) {
  TempDir dir;
  const std::string src = dir.file("silence.wav");
  makeAudio(src, "anullsrc=channel_layout=stereo:sample_rate=44100,atrim=duration=2", "-c:a pcm_s16le");
  EncodePipeline pipeline;
  for (const char* format : {"flac", "mp3"}) {
    SCOPED_TRACE(format);
    const std::string out = dir.file(std::string("silence.") + format);
    pipeline.encodeTrackToFile(src, levelTags(), format, out, {.replayGain = true}).get();
    Json m = mutagenTags(out);
    EXPECT_EQ(m["tags"].dump().find("eplay"), std::string::npos) << m.dump();
    EXPECT_EQ(m["tags"].dump().find("EPLAY"), std::string::npos) << m.dump();
    if (std::string(format) == "flac") {
      EXPECT_EQ(run("flac -s -t " + quote(out), true).status, 0);
    }
  }
}

// Comments that would no longer fit their block with the gain added are all kept, and the gain
// is left out: never a comment dropped for it.
TEST(ReplayGain, FlacGainBlocksKeepSizeOrStandAside) {
  TagSet tags = levelTags();
  tags.cover.reset();
  const TrackGain gain{-3.21, 0.987654};
  std::optional<std::string> blocks = flacGainBlocks(tags, gain);
  ASSERT_TRUE(blocks);
  StringSink sink;
  makeFlacEncoder(sink, 2, 44100, tags, true)->finish();
  const std::string room = sink.take();
  auto [blocksBefore, frames] = flacParts(room);
  ASSERT_EQ(blocksBefore.size(), 3u);
  EXPECT_TRUE(blocksBefore[2].last);
  EXPECT_EQ(blocks->size(), room.size() - kFlacCommentOffset);
  std::string patched = room;
  patched.replace(kFlacCommentOffset, blocks->size(), *blocks);
  auto [blocksAfter, framesAfter] = flacParts(patched);
  ASSERT_EQ(blocksAfter.size(), 3u);
  EXPECT_TRUE(blocksAfter[2].last && !blocksAfter[1].last);
  EXPECT_NE(blocksAfter[1].body.find("REPLAYGAIN_TRACK_GAIN=-3.21 dB"), std::string::npos);
  EXPECT_NE(blocksAfter[1].body.find("REPLAYGAIN_TRACK_PEAK=0.987654"), std::string::npos);
  // A block limit the plain comments just fit: with the gain they would not.
  const uint32_t limit = static_cast<uint32_t>(blocksBefore[1].body.size());
  EXPECT_FALSE(flacGainBlocks(tags, gain, limit));
  EXPECT_TRUE(flacGainBlocks(tags, gain, limit + 69));
}

}  // namespace
}  // namespace kelvora::audio
