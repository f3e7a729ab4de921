// Encoding as a stream: writers fed block by block give the whole-buffer bytes, the bounded
// queue between decoder and encoder, failures half-way through, the block decoder, and the
// vector form of the 16-bit quantisation.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <limits>

#include "audio/block_queue.h"
#include "audio/decoder.h"
#include "audio/encoder.h"
#include "audio/flac.h"
#include "audio/id3.h"
#include "audio/mp3.h"
#include "audio/wav.h"
#include "audio_support.h"

namespace kelvora::audio {
namespace {

using namespace testing;

TagSet streamedTags() {
  TagSet t;
  t.title = "Streamed";
  t.artist = "Kelvora";
  t.track = "3/12";
  t.cover = Cover{"image/png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(301, 'p')};
  return t;
}

/// Tones, noise, a stretch of silence and samples beyond full scale: every kind of FLAC
/// subframe and both clamps.
Channels varied(size_t frames, size_t channelCount) {
  Channels pcm = sine(frames, channelCount, 330.0, 0.6);
  Channels hiss = noise(frames, channelCount, 0.05f, 3);
  for (size_t c = 0; c < channelCount; ++c) {
    for (size_t i = 0; i < frames; ++i) {
      const size_t second = i / 44100;
      if (second % 7 == 3) pcm[c][i] = 0.0f;                         // silence
      else if (second % 7 == 5) pcm[c][i] = pcm[c][i] * 2.5f;        // clipped
      else pcm[c][i] += hiss[c][i];
    }
  }
  return pcm;
}

/// Feeds `pcm` in blocks whose sizes cycle through `sizes`, then finishes.
void feed(BlockEncoder& encoder, const Channels& pcm, const std::vector<size_t>& sizes) {
  const size_t total = pcm.front().size();
  std::vector<const float*> planes(pcm.size());
  size_t at = 0;
  for (size_t k = 0; at < total; ++k) {
    const size_t n = std::min(sizes[k % sizes.size()], total - at);
    for (size_t c = 0; c < pcm.size(); ++c) planes[c] = pcm[c].data() + at;
    encoder.add(planes.data(), n);
    at += n;
  }
  encoder.finish();
}

using Factory = std::function<std::unique_ptr<BlockEncoder>(ByteSink&, size_t channels)>;

struct Format {
  const char* name;
  std::function<std::string(const Channels&)> whole;
  Factory streamed;
};

std::vector<Format> formats() {
  const TagSet tags = streamedTags();
  return {
      {"flac", [tags](const Channels& p) { return encodeFlac(p, 44100, tags); },
       [tags](ByteSink& out, size_t n) { return makeFlacEncoder(out, n, 44100, tags); }},
      {"wav", [tags](const Channels& p) { return encodeWav(p, 44100, tags, buildId3Tag(tags)); },
       [tags](ByteSink& out, size_t n) { return makeWavEncoder(out, n, 44100, tags, buildId3Tag(tags)); }},
      {"mp3", [](const Channels& p) { return encodeMp3(p, 44100, 320); },
       [](ByteSink& out, size_t n) { return makeMp3Encoder(out, n, 44100, 320); }},
  };
}

// Lengths around every boundary the writers know (FLAC frame, MP3 slice, decoder block), each
// split in several ways: the bytes never change.
TEST(StreamedEncode, GivesTheWholeBufferBytesWhateverTheSplit) {
  const size_t lengths[] = {0, 1, 4095, kFlacBlockSize + 1, 3 * kFlacBlockSize, kMp3Slice + 1, kDecodeBlockFrames + 1};
  const std::vector<std::vector<size_t>> splits = {{1}, {4095, 1, 4097}, {kDecodeBlockFrames}, {7, 100003}};
  for (size_t channels : {1u, 2u}) {
    for (size_t frames : lengths) {
      const Channels pcm = varied(frames, channels);
      for (const Format& f : formats()) {
        const std::string whole = f.whole(pcm);
        for (const auto& split : splits) {
          if (split.front() == 1 && frames > 20000) continue;  // one sample at a time: short sources only
          SCOPED_TRACE(std::string(f.name) + " " + std::to_string(channels) + " ch, " + std::to_string(frames) +
                       " frames, blocks of " + std::to_string(split.front()));
          StringSink sink;
          feed(*f.streamed(sink, channels), pcm, split);
          const std::string streamed = sink.take();
          EXPECT_EQ(streamed.size(), whole.size());
          EXPECT_TRUE(streamed == whole);
        }
      }
    }
  }
}

// Several minutes, written to a file whose header is patched long after it left the buffer.
TEST(StreamedEncode, SeveralMinutesToAFileGiveTheWholeBufferBytes) {
  TempDir dir;
  const Channels pcm = varied(3 * 60 * 44100 + 1, 2);
  for (const Format& f : formats()) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(std::string("long.") + f.name);
    {
      FileSink file(path);
      feed(*f.streamed(file, 2), pcm, {kDecodeBlockFrames, 4095});
      file.commit();
    }
    const std::string written = readBytes(path);
    EXPECT_FALSE(fs::exists(path + ".part"));
    EXPECT_TRUE(written == f.whole(pcm));
  }
  EXPECT_EQ(run("flac -s -t " + quote(dir.file("long.flac"))).status, 0);
}

TEST(FileSink, WithoutCommitLeavesNothing) {
  TempDir dir;
  const std::string path = dir.file("sub/out.wav");
  {
    FileSink file(path);
    file.write(std::string(3 << 20, 'x'));
    file.patch(1, "ab");
    EXPECT_TRUE(fs::exists(path + ".part"));
    EXPECT_EQ(file.size(), 3u << 20);
  }
  EXPECT_FALSE(fs::exists(path + ".part"));
  EXPECT_FALSE(fs::exists(path));
}

TEST(BlockQueue, KeepsOrderAndNeverHoldsMoreThanItsCapacity) {
  BlockQueue q(2);
  std::jthread decoder([&q] {
    for (int i = 0; i < 50; ++i) {
      if (!q.push(Channels{{static_cast<float>(i)}})) return;
    }
    q.close();
  });
  std::vector<float> got;
  while (std::optional<Channels> b = q.pop()) {
    EXPECT_LE(q.size(), 2u);
    got.push_back((*b)[0][0]);
  }
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], static_cast<float>(i));
}

TEST(BlockQueue, EitherSideCanEndTheStream) {
  {  // the encoder gives up: a decoder waiting on a full queue is let go
    BlockQueue q(1);
    ASSERT_TRUE(q.push(Channels{{1.f}}));
    std::future<bool> second = std::async(std::launch::async, [&q] { return q.push(Channels{{2.f}}); });
    q.cancel();
    EXPECT_FALSE(second.get());
    EXPECT_FALSE(q.push(Channels{{3.f}}));
  }
  {  // the decoder fails: the encoder's next pop throws, queued blocks are dropped
    BlockQueue q(4);
    ASSERT_TRUE(q.push(Channels{{1.f}}));
    q.abort();
    EXPECT_THROW(q.pop(), AudioError);
  }
  {  // closed: what is queued still comes out, then the end
    BlockQueue q(4);
    ASSERT_TRUE(q.push(Channels{{1.f}}));
    q.close();
    EXPECT_TRUE(q.pop().has_value());
    EXPECT_FALSE(q.pop().has_value());
  }
  {  // stop requests free both sides
    BlockQueue q(1);
    std::stop_source stop;
    stop.request_stop();
    ASSERT_TRUE(q.push(Channels{{1.f}}));
    EXPECT_FALSE(q.push(Channels{{2.f}}, stop.get_token()));
    EXPECT_THROW(q.pop(stop.get_token()), AudioError);
  }
}

/// A decoder of `blocks` stereo blocks of 4096 frames; "broken" sources then fail.
EncodePipeline::Decoder blockDecoder(int blocks, std::atomic<int>* handed = nullptr) {
  return [blocks, handed](const std::string& path, const BlockHandler& onBlock) {
    for (int i = 0; i < blocks; ++i) {
      Channels b = sine(4096, 2);
      if (path == "uneven" && i == 3) b[1].pop_back();  // the encoder refuses this block
      onBlock(b);
      if (handed) ++*handed;
    }
    if (path == "broken") throw AudioError("Invalid data found when processing input");
    return DecodeInfo{2, kDecodeRate, 2};
  };
}

TEST(EncodePipeline, ASourceFailingHalfWayLeavesNoOutput) {
  TempDir dir;
  EncodePipeline pipeline(blockDecoder(20));
  for (const char* format : {"mp3", "flac", "wav"}) {
    SCOPED_TRACE(format);
    const std::string dest = dir.file(std::string("out.") + format);
    try {
      pipeline.encodeTrackToFile("broken", TagSet{}, format, dest).get();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Invalid data found when processing input");
    }
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(dest + ".part"));
    EXPECT_THROW(pipeline.encodeTrack("broken", TagSet{}, format).get(), AudioError);
    EXPECT_EQ(pipeline.pendingCount(), 0u);
    // The next call runs as usual.
    EncodedFile f = pipeline.encodeTrackToFile("fine", TagSet{}, format, dest).get();
    EXPECT_EQ(f.ext, format);
    EXPECT_EQ(f.bytes, readBytes(dest).size());
    EXPECT_EQ(readBytes(dest), pipeline.encodeTrack("fine", TagSet{}, format).get().bytes);
  }
}

TEST(EncodePipeline, AnEncoderFailingHalfWayStopsTheDecoder) {
  std::atomic<int> handed{0};
  EncodePipeline pipeline(blockDecoder(1000, &handed));
  try {
    pipeline.encodeTrack("uneven", TagSet{}, "flac").get();
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The audio channels differ in length.");
  }
  // Blocks 0-3, then at most a full queue before the decoder learns of the failure.
  EXPECT_LE(handed.load(), 4 + static_cast<int>(kQueuedBlocks));
  EXPECT_EQ(pipeline.pendingCount(), 0u);
  EXPECT_EQ(pipeline.encodeTrack("fine", TagSet{}, "wav").get().ext, "wav");
}

// A real source through the real decoder: to a file or answered, the same bytes.
TEST(EncodePipeline, FileAndBytesAgreeForEveryFormat) {
  TempDir dir;
  const std::string src = dir.file("src.webm");
  makeAudio(src, "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=9", "-c:a libopus");
  EncodePipeline pipeline;
  for (const char* format : {"mp3", "flac", "wav", "m4a"}) {
    SCOPED_TRACE(format);
    const std::string dest = dir.file(std::string("out.") + format);
    EncodedFile f = pipeline.encodeTrackToFile(src, streamedTags(), format, dest).get();
    EncodeResult r = pipeline.encodeTrack(src, streamedTags(), format).get();
    EXPECT_EQ(f.ext, r.ext);
    EXPECT_EQ(f.bytes, r.bytes.size());
    EXPECT_TRUE(readBytes(dest) == r.bytes);
  }
}

TEST(BlockDecoder, BlocksJoinedAreTheWholeDecode) {
  TempDir dir;
  const std::string src = dir.file("src.webm");
  makeAudio(src, "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=7.3", "-c:a libopus");
  const DecodedAudio whole = decodeFile(src);
  for (size_t blockFrames : {size_t{1}, size_t{4095}, kDecodeBlockFrames}) {
    SCOPED_TRACE(blockFrames);
    Channels joined(2);
    std::vector<size_t> sizes;
    DecodeInfo info = decodeFileBlocks(
        src, 2,
        [&](Channels& block) {
          ASSERT_EQ(block.size(), 2u);
          sizes.push_back(block[0].size());
          for (size_t c = 0; c < 2; ++c) joined[c].insert(joined[c].end(), block[c].begin(), block[c].end());
        },
        blockFrames);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_EQ(info.sourceChannels, 2u);
    EXPECT_EQ(info.sampleRate, 44100u);
    EXPECT_TRUE(joined == whole.channels);
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], blockFrames);
    EXPECT_GT(sizes.back(), 0u);
  }
  EXPECT_EQ(whole.frames(), static_cast<size_t>(std::llround(7.3 * 44100)));
}

TEST(Quantize, VectorFormRoundsExactlyLikeTheScalarForm) {
  std::vector<float> x = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, -0.5f, 2.0f, -2.0f, 1.0001f, -1.0001f, FLT_MAX, -FLT_MAX,
                          FLT_MIN, -FLT_MIN, FLT_TRUE_MIN, -FLT_TRUE_MIN, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                          -std::numeric_limits<float>::quiet_NaN()};
  // Every rounding boundary (a product of exactly k + 0.5) and its neighbours.
  for (int k = -32770; k <= 32770; ++k) {
    const auto b = static_cast<float>((k - 0.5) / 32767.0);
    x.push_back(b);
    x.push_back(std::nextafter(b, 2.0f));
    x.push_back(std::nextafter(b, -2.0f));
  }
  for (const auto& c : noise(300001, 2, 1.2f, 99)) x.insert(x.end(), c.begin(), c.end());
  x.push_back(0.25f);  // an odd count: the tails too

  std::vector<int32_t> got(x.size());
  quantizeSamples(x.data(), got.data(), x.size());
  size_t wrong = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (got[i] != quantizeSample(x[i]) && ++wrong <= 5) ADD_FAILURE() << "sample " << x[i] << ": " << got[i];
  }
  EXPECT_EQ(wrong, 0u);

  // Interleaved 16-bit output, mono and stereo, against the scalar form.
  for (size_t channels : {1u, 2u, 3u}) {
    const size_t frames = x.size() / channels;
    std::vector<const float*> planes;
    Channels split(channels, std::vector<float>(frames));
    for (size_t c = 0; c < channels; ++c) {
      std::copy_n(x.begin() + static_cast<long>(c * frames), frames, split[c].begin());
      planes.push_back(split[c].data());
    }
    std::string out(frames * channels * 2, '\0');
    quantizeInterleaved(planes.data(), channels, frames, out.data());
    EXPECT_TRUE(out == quantisedPcm(split)) << channels << " channels";
  }
}

}  // namespace
}  // namespace kelvora::audio
