#include <gtest/gtest.h>

#include "audio/decoder.h"
#include "audio_support.h"

namespace kelvora::audio {
namespace {

using namespace testing;

TEST(Decoder, DeliveredFormatsDecodeTo44100KeepingChannels) {
  struct Case {
    const char* file;
    const char* source;
    const char* args;
    uint32_t sourceChannels;
    double seconds;
  };
  const Case cases[] = {
      {"a.m4a", "sine=frequency=440:sample_rate=48000:duration=1.5", "-ac 2 -c:a aac", 2, 1.5},
      {"a.webm", "sine=frequency=440:sample_rate=48000:duration=1.5", "-ac 2 -c:a libopus", 2, 1.5},
      {"a.mp3", "sine=frequency=440:sample_rate=44100:duration=1.5", "-ac 1 -c:a libmp3lame", 1, 1.5},
      {"a.ogg", "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*550*t)|0.1|0|0|0:s=48000:d=1.5:c=5.1", "-c:a libvorbis", 6,
       1.5},
      {"a.flac", "anoisesrc=sample_rate=96000:duration=0.75", "-ac 2 -c:a flac", 2, 0.75},
      {"a.wav", "sine=frequency=440:sample_rate=22050:duration=0.3", "-ac 1 -c:a pcm_s16le", 1, 0.3},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.file(c.file);
    makeAudio(path, c.source, c.args);
    DecodedAudio d = decodeFile(path);
    EXPECT_EQ(d.sampleRate, 44100u);
    EXPECT_EQ(d.sourceChannels, c.sourceChannels);
    EXPECT_EQ(d.channels.size(), std::min<size_t>(2, c.sourceChannels));
    EXPECT_NEAR(static_cast<double>(d.frames()) / 44100.0, c.seconds, 0.06);
    for (const auto& ch : d.channels) EXPECT_EQ(ch.size(), d.frames());
    float peak = 0;
    for (float s : d.channels[0]) peak = std::max(peak, std::abs(s));
    EXPECT_GT(peak, 0.05f);
    // The same file from memory decodes the same.
    DecodedAudio m = decodeBytes(readBytes(path));
    EXPECT_EQ(m.channels, d.channels);
  }
}

TEST(Decoder, FirstTwoChannelsAreTakenWithoutDownMix) {
  TempDir dir;
  const std::string path = dir.file("six.wav");
  // 5.1 at 48 kHz: 300 Hz left, 500 Hz right, loud noise-free tones elsewhere that a down-mix
  // would fold into the front pair.
  makeAudio(path,
            "aevalsrc=exprs=0.5*sin(2*PI*300*t)|0.5*sin(2*PI*500*t)|0.4*sin(2*PI*700*t)|0.4|0.3*sin(2*PI*900*t)|"
            "0.3*sin(2*PI*1100*t):s=48000:d=1:c=5.1",
            "-c:a pcm_f32le");
  DecodedAudio d = decodeFile(path);
  EXPECT_EQ(d.sourceChannels, 6u);
  ASSERT_EQ(d.channels.size(), 2u);
  const double freqs[] = {300, 500};
  for (size_t c = 0; c < 2; ++c) {
    double worst = 0;
    for (size_t i = 2000; i < 40000; ++i) {
      double expected = 0.5 * std::sin(2 * M_PI * freqs[c] * static_cast<double>(i) / 44100.0);
      worst = std::max(worst, std::abs(expected - d.channels[c][i]));
    }
    EXPECT_LT(worst, 0.01) << "channel " << c;
  }
  // Mono stays mono, asked for up to eight channels all six come.
  EXPECT_EQ(decodeFile(path, 8).channels.size(), 6u);
}

TEST(Decoder, FailuresCarryTheDecodersMessage) {
  TempDir dir;
  const std::string garbage = dir.file("garbage.m4a");
  writeBytes(garbage, std::string(4000, '\x13'));
  const std::string picture = dir.file("still.png");
  makeAudio(picture, "color=c=blue:s=8x8", "-frames:v 1");
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {dir.file("missing.webm"), "No such file or directory"},
      {garbage, "Invalid data found when processing input"},
      {picture, "The file holds no audio."},
  };
  for (const Case& c : cases) {
    try {
      decodeFile(c.path);
      ADD_FAILURE() << c.path << ": no error";
    } catch (const AudioError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.path;
    }
  }
  EXPECT_THROW(decodeBytes(""), AudioError);
}

}  // namespace
}  // namespace kelvora::audio
