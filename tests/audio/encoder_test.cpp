/*
 * Checks the way from a source file to tagged output bytes, on three levels. The fixture tests
 * make real sources with ffmpeg, encode them through a pipeline with its default decoder, and read
 * the results back with outside tools. The pipeline tests put in a decoder of their own, whose
 * promises hold a call at a known point, so that order, failure and destruction can be checked
 * without sleeping. The last tests drive the worker directly with ready samples and pin down the
 * JSON form of the tags and results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "audio/encoder.h"
#include "audio/id3.h"
#include "audio/mp4.h"
#include "audio_support.h"

namespace kelvora::audio {
namespace {

using namespace testing;

TagSet selfTestTags() {
  TagSet t;
  t.title = "Self test";
  t.artist = "Kelvora";
  t.album = "Formats";
  // Number and total in one text, so the tests can see which formats keep it whole and which split
  // it.
  t.track = "3/12";
  t.year = "2026";
  return t;
}

/// A decoder that hands out a whole DecodedAudio as one block.
EncodePipeline::Decoder whole(std::function<DecodedAudio(const std::string&)> decode) {
  return [decode](const std::string& path, const BlockHandler& onBlock) {
    DecodedAudio d = decode(path);
    // Audio without frames delivers no block at all; the caller then learns its shape only from
    // the returned DecodeInfo.
    if (d.frames() > 0) onBlock(d.channels);
    return DecodeInfo{d.channels.size(), d.sampleRate, d.sourceChannels};
  };
}

class EncodeTrack : public ::testing::Test {
 protected:
  EncodeResult encode(const std::string& src, const std::string& format, const TagSet& tags = selfTestTags()) {
    // get() waits for the result and rethrows the failure of the call, so tests can catch errors
    // around encode() itself.
    return pipeline_.encodeTrack(src, tags, format).get();
  }
  std::string save(const EncodeResult& r, const std::string& name) {
    // The extension comes from the result, not from the requested format, because the two can
    // differ: m4a asked of a WebM source gives mp3.
    const std::string path = dir_.file(name + "." + r.ext);
    writeBytes(path, r.bytes);
    return path;
  }
  // Declared before the pipeline and so destroyed after it: the source files stay until the
  // pipeline is gone.
  TempDir dir_;
  EncodePipeline pipeline_;
};

TEST_F(EncodeTrack, M4aFromAnMp4SourceRewritesOnlyTheMetadata) {
  const std::string src = dir_.file("src.m4a");
  makeAudio(src, "sine=frequency=440:sample_rate=44100:duration=1", "-ac 2 -c:a aac");
  EncodeResult r = encode(src, "m4a");
  EXPECT_EQ(r.ext, "m4a");
  // Equality with the direct rewrite of the source bytes shows that the pipeline added no step of
  // its own.
  EXPECT_EQ(r.bytes, rewriteMp4Metadata(readBytes(src), selfTestTags()));
  const std::string out = save(r, "out");
  // Copying the stream hashes the compressed packets without decoding them, so equal sums mean
  // that the audio was not encoded again.
  auto md5 = [](const std::string& p) { return run("ffmpeg -nostdin -v error -i " + quote(p) + " -map 0:a -c copy -f md5 -").out; };
  EXPECT_EQ(md5(out), md5(src));
}

TEST_F(EncodeTrack, M4aFromWebmBecomesTaggedMp3) {
  const std::string src = dir_.file("src.webm");
  makeAudio(src, "sine=frequency=440:sample_rate=48000:duration=2", "-ac 2 -c:a libopus");
  EncodeResult r = encode(src, "m4a");
  EXPECT_EQ(r.ext, "mp3");
  // The fourth byte is the major version of the tag, here ID3v2.3.
  EXPECT_EQ(r.bytes.substr(0, 4), std::string("ID3\x03", 4));
  const std::string out = save(r, "out");
  Json probe = ffprobe(out);
  ASSERT_TRUE(probe.is_object());
  EXPECT_EQ(probe["streams"][0]["codec_name"], "mp3");
  EXPECT_EQ(probe["streams"][0]["sample_rate"], "44100");
  EXPECT_EQ(probe["streams"][0]["channels"], 2);
  EXPECT_EQ(probe["streams"][0]["bit_rate"], "320000");
  // The tolerance leaves room for padding: MP3 holds whole frames of 1152 samples, about 26 ms
  // each at 44.1 kHz.
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 2.0, 0.05);
  EXPECT_EQ(probe["format"]["tags"]["title"], "Self test");
  EXPECT_EQ(probe["format"]["tags"]["track"], "3/12");
  Json m = mutagenTags(out);
  EXPECT_EQ(m["type"], "MP3");
  EXPECT_EQ(m["tags"]["TALB"][0], "Formats");
  EXPECT_EQ(m["tags"]["TPE1"][0], "Kelvora");
  EXPECT_NEAR(m["length"].get<double>(), 2.0, 0.05);
  // Decodes the whole file and throws the sound away. With only errors logged and standard error
  // captured, empty output means that ffmpeg had no complaint.
  RunResult decode = run("ffmpeg -nostdin -v error -i " + quote(out) + " -f null -", true);
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.out, "");
}

TEST_F(EncodeTrack, EmptyTagSetStillGivesAnId3Header) {
  const std::string src = dir_.file("src.wav");
  makeAudio(src, "sine=frequency=440:sample_rate=44100:duration=0.5", "-ac 1");
  EncodeResult r = encode(src, "mp3", TagSet{});
  EXPECT_EQ(r.ext, "mp3");
  // Fatal, because the checks below read up to index 523.
  ASSERT_GT(r.bytes.size(), 524u);
  EXPECT_EQ(r.bytes.substr(0, 522), buildId3Tag(TagSet{}));
  // An MPEG audio frame follows right after the tag.
  EXPECT_EQ(static_cast<unsigned char>(r.bytes[522]), 0xFF);
  // A frame begins with eleven set bits: the whole byte before and the top three bits of this one.
  // The mask drops the rest, which describe the frame.
  EXPECT_EQ(static_cast<unsigned char>(r.bytes[523]) & 0xE0, 0xE0);
}

// Every format from sources of 1, 2 and 6 channels at 48 kHz: 44.1 kHz out, at most two
// channels, mono stays mono; every file reads back in the real tools.
TEST_F(EncodeTrack, EveryFormatFromEveryChannelCount) {
  struct Source {
    const char* name;
    const char* graph;
    int channels;
  };
  const Source sources[] = {
      {"mono", "sine=frequency=440:sample_rate=48000:duration=1.3", 1},
      {"stereo", "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t):s=48000:d=1.3", 2},
      {"six", "aevalsrc=exprs=0.5*sin(2*PI*440*t)|0.3*sin(2*PI*660*t)|0.1|0.1|0.1|0.1:s=48000:d=1.3:c=5.1", 6},
  };
  for (const Source& s : sources) {
    const std::string src = dir_.file(std::string(s.name) + ".webm");
    makeAudio(src, s.graph, "-c:a libopus");
    for (const char* format : {"mp3", "flac", "wav"}) {
      SCOPED_TRACE(std::string(s.name) + " " + format);
      EncodeResult r = encode(src, format);
      EXPECT_EQ(r.ext, format);
      // One base name serves all formats of a source, since the extension keeps the files apart.
      const std::string out = save(r, std::string(s.name) + "-out");
      Json probe = ffprobe(out);
      ASSERT_TRUE(probe.is_object());
      EXPECT_EQ(probe["streams"][0]["sample_rate"], "44100");
      // The cap gives 1 for mono, 2 for stereo and 2 for the six-channel source.
      EXPECT_EQ(probe["streams"][0]["channels"], std::min(2, s.channels));
      EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), 1.3, 0.05);
      Json m = mutagenTags(out);
      EXPECT_EQ(m["channels"], std::min(2, s.channels));
      if (std::string(format) == "flac") {
        // The flac tool decodes the file in test mode and reports any damage through its exit
        // status.
        EXPECT_EQ(run("flac -s -t " + quote(out)).status, 0);
        // FLAC tags carry the total in a field of its own, so "3/12" arrives split; the ID3 frame
        // below keeps the text whole.
        EXPECT_EQ(m["tags"]["tracktotal"][0], "12");
      } else {
        EXPECT_EQ(m["tags"]["TRCK"][0], "3/12");
      }
    }
  }
}

TEST_F(EncodeTrack, FailuresCarryTheirMessage) {
  const std::string damaged = dir_.file("damaged.m4a");
  // The second box claims 0x64 = 100 bytes, but the file ends after its 8-byte header. The length
  // of 24 is given because the text holds NUL bytes, at which the plain constructor would stop.
  writeBytes(damaged, std::string("\0\0\0\x10" "ftypM4A \0\0\0\0" "\0\0\0\x64" "moov", 24));
  const std::string bare = dir_.file("bare.m4a");
  // Here both boxes fit the file exactly (16 + 8 = 24 bytes), but none of them is a movie box, so
  // the message differs.
  writeBytes(bare, std::string("\0\0\0\x10" "ftypM4A \0\0\0\0" "\0\0\0\x08" "free", 24));
  struct Case {
    std::string path;
    const char* format;
    const char* message;
  };
  // The bare file appears twice: asked for as m4a it fails in the metadata rewrite, asked for as
  // flac it fails with the decoder's message.
  const Case cases[] = {
      {damaged, "m4a", kMp4Damaged},
      {bare, "m4a", kMp4NoMovie},
      {dir_.file("missing.webm"), "mp3", "No such file or directory"},
      {dir_.file("missing.webm"), "m4a", "No such file or directory"},
      {bare, "flac", "Invalid data found when processing input"},
  };
  for (const Case& c : cases) {
    try {
      encode(c.path, c.format);
      ADD_FAILURE() << c.path << " " << c.format << ": no error";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.message) << c.path << " " << c.format;
    }
  }
}

TEST(EncodePipeline, CallsRunOneAfterAnotherInCallOrderAndSurviveFailures) {
  // The decoder logs from outside the test's own thread, so the lock guards the list while calls
  // are running.
  std::mutex m;
  std::vector<std::string> events;
  std::promise<void> firstStarted;
  std::promise<void> releaseFirst;
  std::shared_future<void> release = releaseFirst.get_future().share();
  auto log = [&](const std::string& e) {
    std::lock_guard lock(m);
    events.push_back(e);
  };
  EncodePipeline pipeline(whole([&](const std::string& path) {
    log("start " + path);
    if (path == "a") {
      firstStarted.set_value();
      // Holds "a" inside the decoder until the test has queued "b" and "c". Calls that overlapped
      // could then log "start b" before "end a".
      release.wait();
      log("end a");
      throw AudioError("a is broken");
    }
    DecodedAudio d;
    d.channels = sine(1000, 1);
    d.sourceChannels = 1;
    log("end " + path);
    return d;
  }));
  auto a = pipeline.encodeTrack("a", TagSet{}, "wav");
  auto b = pipeline.encodeTrack("b", TagSet{}, "wav");
  auto c = pipeline.encodeTrack("c", TagSet{}, "flac");
  // Once this returns, "a" is known to be in the decoder with the other two calls already made.
  firstStarted.get_future().wait();
  releaseFirst.set_value();
  try {
    a.get();
    ADD_FAILURE() << "a did not fail";
  } catch (const AudioError& e) {
    EXPECT_STREQ(e.what(), "a is broken");
  }
  EXPECT_EQ(b.get().ext, "wav");
  EXPECT_EQ(c.get().ext, "flac");
  // Read without the lock: all three futures are done, and each call logs its last event before
  // its future becomes ready.
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  EXPECT_EQ(pipeline.pendingCount(), 0u);
}

TEST(EncodePipeline, RepliesForUnknownIdsChangeNothing) {
  EncodePipeline pipeline(whole([](const std::string&) {
    DecodedAudio d;
    d.channels = sine(500, 2);
    d.sourceChannels = 2;
    return d;
  }));
  // This stray reply bears the id that the next request will get, so a pipeline that kept it would
  // hand out "stray" as that request's result.
  pipeline.handleReply(EncodeReply{0, std::string("stray"), std::nullopt});
  pipeline.handleReply(EncodeReply{41, std::nullopt, std::string("stray error")});
  EXPECT_EQ(pipeline.pendingCount(), 0u);
  // Request 0 is still answered by its own reply.
  EncodeResult r = pipeline.encodeTrack("x", TagSet{}, "wav").get();
  EXPECT_EQ(r.ext, "wav");
  // The header shows that the bytes come from the encoder and not from the stray reply.
  EXPECT_EQ(r.bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(pipeline.pendingCount(), 0u);
}

TEST(EncodePipeline, UnknownFormatsAreMp3AndDestructionFailsWaitingCalls) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::future<EncodeResult> later;
  // Declared after the promise and the future it uses, so it is joined before they are destroyed.
  // It stands outside the block because it must still run while the pipeline is being destroyed.
  std::jthread releaser;
  {
    EncodePipeline pipeline(whole([&](const std::string& path) {
      if (path == "slow") {
        started.set_value();
        gate.wait();
      }
      DecodedAudio d;
      d.channels = sine(2000, 2);
      d.sourceChannels = 2;
      return d;
    }));
    EncodeResult r = pipeline.encodeTrack("x", TagSet{}, "ogg").get();
    EXPECT_EQ(r.ext, "mp3");
    EXPECT_EQ(r.bytes.substr(0, 3), "ID3");
    auto slow = pipeline.encodeTrack("slow", TagSet{}, "wav");
    // Stored outside the block so that the future outlives the pipeline and its failure can be
    // read afterwards.
    later = pipeline.encodeTrack("y", TagSet{}, "wav");
    // Makes sure that "slow" is being decoded when the block ends, which leaves "y" as the call
    // still waiting.
    started.get_future().wait();
    // "slow" is let go only once the pipeline's destruction has failed "y".
    releaser = std::jthread([&] {
      // The destructor must fail waiting calls before it waits for the running one. In the other
      // order "y" would wait for "slow" and "slow" for "y", and the test would hang.
      later.wait();
      release.set_value();
    });
  }
  EXPECT_THROW(later.get(), AudioError);
}

TEST(EncoderWorker, AnswersEveryRequestOnceWithItsId) {
  // The mutex, condition and list stand outside the block because the worker's callback uses them
  // for as long as the worker lives.
  std::mutex m;
  std::condition_variable cv;
  std::vector<EncodeReply> replies;
  {
    EncoderWorker worker([&](EncodeReply r) {
      std::lock_guard lock(m);
      replies.push_back(std::move(r));
      cv.notify_all();
    });
    EncodeRequest good;
    good.id = 5;
    good.format = "wav";
    good.channels = sine(10, 1);
    worker.post(std::move(good));
    EncodeRequest bad;
    bad.id = 6;
    bad.format = "mp3";
    bad.channels = Channels{{0.f, 1.f}, {0.f}};  // unequal channels
    worker.post(std::move(bad));
    EncodeRequest tooMany;
    tooMany.id = 7;
    tooMany.format = "mp3";
    tooMany.channels = sine(10, 3);
    worker.post(std::move(tooMany));
    // Declared after the worker, so the lock is released before the worker is destroyed and a
    // callback can still take the mutex then.
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return replies.size() == 3; });
  }
  // Counts again after the worker is gone, so a surplus reply that came after the wait is noticed
  // too.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].id, 5u);
  ASSERT_TRUE(replies[0].bytes);
  EXPECT_EQ(replies[0].bytes->substr(0, 4), "RIFF");
  EXPECT_EQ(replies[1].id, 6u);
  EXPECT_FALSE(replies[1].bytes);
  // Input that cannot be encoded comes back as a reply with an error and no bytes, and the worker
  // goes on to the next request.
  EXPECT_EQ(replies[1].error, "The audio channels differ in length.");
  EXPECT_EQ(replies[2].id, 7u);
  EXPECT_EQ(replies[2].error, "MP3 encoder: at most two channels can be encoded");
}

TEST(TagSetJson, RoundTripsWithItsMemberNames) {
  TagSet t = selfTestTags();
  t.albumArtist = "AA";
  // The length is given so that the NUL byte and the 0xFF after it are part of the cover.
  t.cover = Cover{"image/png", std::string("\x89PNG\0\xFF", 6)};
  Json j = t;
  // Compares the exact text: members left empty, such as the disc, are absent, and the cover's six
  // bytes 89 50 4E 47 00 FF become base64 iVBORwD/.
  EXPECT_EQ(j.dump(), R"({"title":"Self test","artist":"Kelvora","album":"Formats","albumArtist":"AA","track":"3/12",)"
                      R"("year":"2026","cover":{"mime":"image/png","bytes":"iVBORwD/"}})");
  EXPECT_EQ(j.get<TagSet>(), t);
  // A null member is accepted on reading, and members that are absent cause no error.
  EXPECT_EQ(Json::parse(R"({"title":null,"disc":"2"})").get<TagSet>().disc, "2");
  EncodeResult r{"abc", "mp3"};
  Json rj = r;
  EXPECT_EQ(rj.dump(), R"({"bytes":"YWJj","ext":"mp3"})");
  EXPECT_EQ(rj.get<EncodeResult>().bytes, "abc");
  EXPECT_EQ(sniffImageMime("\x89PNG"), "image/png");
  EXPECT_EQ(sniffImageMime("RIFF"), "image/webp");
  EXPECT_EQ(sniffImageMime("\xFF\xD8"), "image/jpeg");
  // Empty input is reported as JPEG and not as an error.
  EXPECT_EQ(sniffImageMime(""), "image/jpeg");
}

}  // namespace
}  // namespace kelvora::audio
