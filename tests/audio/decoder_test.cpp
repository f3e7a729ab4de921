#include "audio/decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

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
      {"a.ogg", "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*550*t)|0.1|0|0|0:s=48000:d=1.5:c=5.1",
       "-c:a libvorbis", 6, 1.5},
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

// A 16-bit PCM WAV file of interleaved samples: the plain header, or the extensible one that
// says the same in more words (which the plain reader leaves to FFmpeg).
std::string pcmWav(const std::vector<int16_t>& interleaved, uint16_t channels, uint32_t rate, bool extensible) {
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto le32 = [&](uint32_t v) {
    return le16(static_cast<uint16_t>(v & 0xFFFF)) + le16(static_cast<uint16_t>(v >> 16));
  };
  std::string fmt = le16(extensible ? 0xFFFE : 1) + le16(channels) + le32(rate) + le32(rate * channels * 2) +
                    le16(static_cast<uint16_t>(channels * 2)) + le16(16);
  if (extensible) {
    fmt += le16(22) + le16(16) + le32(channels == 1 ? 4 : 3);
    fmt += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
  }
  std::string data(interleaved.size() * 2, '\0');
  for (size_t i = 0; i < interleaved.size(); ++i) {
    data[2 * i] = static_cast<char>(static_cast<uint16_t>(interleaved[i]) & 0xFF);
    data[2 * i + 1] = static_cast<char>(static_cast<uint16_t>(interleaved[i]) >> 8);
  }
  std::string list = "LIST" + le32(4) + "INFO";  // a chunk before the data, as tools write
  std::string body = "WAVE" + std::string("fmt ") + le32(static_cast<uint32_t>(fmt.size())) + fmt + list + "data" +
                     le32(static_cast<uint32_t>(data.size())) + data;
  return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

struct Joined {
  DecodeInfo info;
  Channels channels;
  size_t blocks = 0;
};

Joined decodeJoined(const std::string& path, size_t maxChannels, size_t blockFrames) {
  Joined j;
  j.info = decodeFileBlocks(
      path, maxChannels,
      [&j](Channels& block) {
        if (j.channels.empty()) j.channels.resize(block.size());
        for (size_t c = 0; c < block.size(); ++c)
          j.channels[c].insert(j.channels[c].end(), block[c].begin(), block[c].end());
        ++j.blocks;
      },
      blockFrames);
  return j;
}

TEST(Decoder, APlainWavReadsExactlyAsFfmpegReadsIt) {
  // Plain 16-bit WAV at 44.1 kHz is read without FFmpeg; the same samples under the extensible
  // header go through FFmpeg. Every sample must match to the bit, extremes included, whatever
  // the length and block size.
  std::mt19937 gen(5);
  std::uniform_int_distribution<int> any(-32768, 32767);
  struct Case {
    uint16_t channels;
    size_t frames;
    size_t maxChannels;
    size_t blockFrames;
  };
  const Case cases[] = {{2, 1, 2, 4096},    {2, 4095, 2, 4096}, {2, 4097, 2, 4096}, {1, 9000, 2, 4096},
                        {2, 9000, 1, 4096}, {2, 44100, 2, 0},   {1, 3, 8, 0}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, " << c.frames << " frames, block " << c.blockFrames);
    std::vector<int16_t> samples(c.frames * c.channels);
    for (auto& s : samples) s = static_cast<int16_t>(any(gen));
    samples[0] = -32768;
    if (samples.size() > 2) {
      samples[1] = 32767;
      samples[2] = 0;
    }
    const std::string plain = dir.file("plain.wav");
    const std::string ext = dir.file("extensible.wav");
    writeBytes(plain, pcmWav(samples, c.channels, 44100, false));
    writeBytes(ext, pcmWav(samples, c.channels, 44100, true));
    Joined ours = decodeJoined(plain, c.maxChannels, c.blockFrames);
    Joined theirs = decodeJoined(ext, c.maxChannels, c.blockFrames);
    EXPECT_EQ(ours.info.channels, theirs.info.channels);
    EXPECT_EQ(ours.info.sourceChannels, c.channels);
    EXPECT_EQ(ours.info.sampleRate, 44100u);
    ASSERT_EQ(ours.channels.size(), std::min<size_t>(c.maxChannels, c.channels));
    EXPECT_EQ(ours.channels[0].size(), c.frames);
    EXPECT_TRUE(ours.channels == theirs.channels) << "the samples differ from FFmpeg's";
    EXPECT_EQ(ours.channels[0][0], -1.0f);
    if (c.blockFrames) {
      EXPECT_EQ(ours.blocks, (c.frames + c.blockFrames - 1) / c.blockFrames);
    }
    // From memory, the same.
    EXPECT_TRUE(decodeBytes(readBytes(plain), c.maxChannels).channels == ours.channels);
  }
}

TEST(Decoder, WavSourcesThePlainReaderLeavesToFfmpegStillDecode) {
  // A rate to resample, a data chunk longer than the file (cut short), and a header that
  // promises more data than there is: FFmpeg reads what there is.
  std::vector<int16_t> samples(2 * 4410, 1000);
  TempDir dir;
  std::string wav48 = pcmWav(samples, 2, 48000, false);
  std::string cut = pcmWav(samples, 2, 44100, false);
  cut.resize(cut.size() - 400);
  for (const auto& [name, bytes, frames] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {"48k.wav", wav48, 4410 * 44100 / 48000}, {"cut.wav", cut, 4410 - 100}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.file(name);
    writeBytes(path, bytes);
    DecodedAudio d = decodeFile(path);
    ASSERT_EQ(d.channels.size(), 2u);
    EXPECT_NEAR(static_cast<double>(d.frames()), static_cast<double>(frames), 2.0);
  }
}

// A header's sample rate is the resampler's ratio: one far off any real rate (found by the
// fuzzer: 604 MHz, which had the resampler ask for about 1.8 GB) is refused, not resampled.
TEST(Decoder, SampleRatesOutsideRealOnesAreRefused) {
  std::vector<int16_t> samples(2000, 1000);
  for (uint32_t rate : {604001826u, 768001u, 999u}) {
    SCOPED_TRACE(rate);
    try {
      decodeBytes(pcmWav(samples, 1, rate, false));
      ADD_FAILURE() << "decoded";
    } catch (const AudioError& e) {
      EXPECT_EQ(std::string(e.what()), "The file's sample rate (" + std::to_string(rate) +
                                           " Hz) is outside what Kelvora reads (1000 to 768000 Hz).");
    }
  }
  for (uint32_t rate : {1000u, 8000u, 768000u}) {
    SCOPED_TRACE(rate);
    DecodedAudio d = decodeBytes(pcmWav(samples, 1, rate, false));
    EXPECT_NEAR(static_cast<double>(d.frames()), 2000.0 * 44100 / rate, 2.0);
  }
}

// FFmpeg's WAV reader sized a block from a header field: this 148-byte file (found by the
// fuzzer; its 'fmt ' chunk claims 1.2 GB) had 570 MB allocated and zeroed before it was refused.
// Decoded in a child process, so that its peak memory is its own.
TEST(Decoder, AHeaderClaimingAHugeBlockIsRefusedWithoutAllocatingIt) {
  const std::string bytes(
      "\x52\x49\x46\x46\xe4\x08\x00\x00\x57\x41\x56\x45\x66\x6d\x74\x20"
      "\x10\x00\x00\x00\x01\x00\x01\x00\x52\x49\x46\x46\xe4\x08\x00\x00"
      "\x57\x41\x56\x45\x66\x6d\x74\x20\x10\x00\x00\x00\x01\x00\x01\x00"
      "\x22\x56\x00\x24\x44\xac\x00\x00\x02\x00\x10\x00\x4c\x49\x53\x54"
      "\x1a\x00\xff\xfa\x49\x4e\x46\x4f\x49\x53\x46\x54\x0e\x00\x00\x00"
      "\x4c\x61\x76\x66\x35\x39\x2e\x32\x37\x2e\x31\x30\x30\x00\x64\x61"
      "\x74\x61\x9e\x08\x00\x22\x56\x00\x00\x00\xff\x01\xf8\x03\xe0\x05"
      "\xb0\x07\x62\x09\xee\x0a\x4e\x0c\x7c\x0d\x06\xf0\x41\xf0\xbb\xf0"
      "\x00\x00\x02\x00\x10\x00\x4c\x49\x53\x54\x1a\x00\x00\x00\x49\x4e"
      "\x46\x4f\x49\x53",
      148);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const long before = usage.ru_maxrss;
    bool refused = false;
    try {
      decodeBytes(bytes);
    } catch (const AudioError&) {
      refused = true;
    }
    getrusage(RUSAGE_SELF, &usage);
    const long grewMb = (usage.ru_maxrss - before) / 1024;
    _exit(!refused ? 2 : grewMb > 100 ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "the file was decoded";
  EXPECT_NE(WEXITSTATUS(status), 3) << "reading it took more than 100 MB";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kelvora::audio
