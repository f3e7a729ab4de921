// The encoding pipeline: turns one downloaded audio file into the bytes of the finished output
// file, tags included.
//
//   EncodePipeline pipeline;
//   EncodeResult r = pipeline.encodeTrack("/work/item/source.webm", tags, "flac").get();
//   // r.ext == "flac", r.bytes is the whole file; writing it is the caller's job.
//
//   EncodedFile f = pipeline.encodeTrackToFile(src, tags, "flac", "/work/item/out.flac").get();
//   // the same bytes, written to the file as they are made: memory stays flat
//
// Calls are served strictly one after another, in the order in which they were made (the serial
// chain), on the pipeline's own thread: that thread reads the source and decodes it, handing the
// PCM block by block through a bounded BlockQueue to the one encoder worker thread, which
// encodes MP3 (LAME), FLAC or WAV as the blocks arrive. Decoding and encoding of one track so
// run side by side, and the decoder waits when the encoder falls behind. A failed call never
// holds up the next one and leaves no partial output. The PCM blocks and the encoded bytes
// change owner between the two threads; nothing large is copied.
//
// With EncodeOptions::replayGain the decoding thread also measures the loudness of the blocks
// it hands on (LoudnessMeter), and once the encoder is done the track gain and peak are
// patched into room the file's tags kept for them: the ID3 tag's padding for MP3, a PADDING
// block after the comments for FLAC. An M4A made from an MP4 source is only re-tagged, not
// re-encoded: its source is decoded just to be measured, and the gain goes into the new
// metadata as two free-form items. A source that does not decode costs the gain, never the
// file. WAV gets no gain.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "audio/block_queue.h"
#include "audio/decoder.h"
#include "audio/loudness.h"
#include "audio/output.h"
#include "audio/pcm.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

/// Blocks of decoded audio waiting between decoder and encoder.
inline constexpr size_t kQueuedBlocks = 4;

/// One encode, pipeline to worker. `format` is "mp3", "flac" or "wav" (anything else is MP3).
/// The audio is either `channels` as a whole or, when `stream` is set, `channelCount` channels
/// arriving in blocks through it.
struct EncodeRequest {
  uint64_t id = 0;
  std::string format;
  Channels channels;  ///< one or two planar channels, moved in
  std::shared_ptr<BlockQueue> stream;
  size_t channelCount = 0;  ///< with `stream`
  uint32_t sampleRate = kDecodeRate;
  uint32_t bitrate = 320;
  TagSet tags;
  /// FLAC: keep room after the comments for a track gain patched in later.
  bool gainRoom = false;
  /// Where the bytes go; when null the reply carries them. The sender keeps it alive until the
  /// reply arrives.
  ByteSink* out = nullptr;
};

/// The worker's answer: the request's id and either the file's bytes (empty when they went to
/// the request's `out`) or an error text.
struct EncodeReply {
  uint64_t id = 0;
  std::optional<std::string> bytes;
  std::optional<std::string> error;
};

/// Encodes one request on the calling thread (what the worker does per request). Throws; a
/// streamed request's queue is cancelled first, so its decoder stops.
std::string encodeRequest(EncodeRequest& request, std::stop_token stop = {});

/// How an encode goes beyond the tags it is given.
struct EncodeOptions {
  /// Measure the track's loudness and write its gain and peak into MP3, FLAC and M4A tags.
  bool replayGain = false;
};

/// An encode written to a file: its extension and size.
struct EncodedFile {
  std::string ext;
  uint64_t bytes = 0;
};

/// The background encoder: one thread, one request at a time, exactly one reply per request.
/// The reply callback runs on the worker thread.
class EncoderWorker {
 public:
  using ReplyHandler = std::function<void(EncodeReply)>;
  /// Starts the thread; throws std::system_error when it cannot.
  explicit EncoderWorker(ReplyHandler onReply);
  /// Stops the thread. A request being encoded stops at its next slice and is answered with
  /// an error; requests not yet started are answered with "encoding failed".
  ~EncoderWorker();
  EncoderWorker(const EncoderWorker&) = delete;
  EncoderWorker& operator=(const EncoderWorker&) = delete;

  void post(EncodeRequest request);

 private:
  void run(std::stop_token stop);

  ReplyHandler onReply_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<EncodeRequest> inbox_;
  std::jthread thread_;
};

class EncodePipeline {
 public:
  /// Block decoder used by the chain (decodeFileBlocks with two channels); tests swap it to
  /// watch the order of calls.
  using Decoder = std::function<DecodeInfo(const std::string& path, const BlockHandler& onBlock)>;

  EncodePipeline();
  explicit EncodePipeline(Decoder decoder);
  /// Calls still waiting in the chain fail with "encoding failed"; the call being served is
  /// stopped at its next MP3 slice or finished.
  ~EncodePipeline();
  EncodePipeline(const EncodePipeline&) = delete;
  EncodePipeline& operator=(const EncodePipeline&) = delete;

  /// Encodes the file at `sourcePath` into `format` ("mp3", "m4a", "flac" or "wav"; any other
  /// value is treated as "mp3"). Returns at once; the future completes with the EncodeResult or
  /// fails with an exception whose what() is the message for the user: "This M4A file is
  /// damaged.", "This M4A file has no movie header.", the decoder's text, the MP3 library's
  /// text, or "encoding failed".
  ///  - "m4a" with an MP4 source (bytes 4-7 "ftyp"): its metadata rewritten, ext "m4a";
  ///  - "m4a" with any other source, and "mp3": LAME CBR 320 kbps with an ID3v2.3 tag, ext "mp3";
  ///  - "flac": ext "flac"; "wav": ext "wav".
  /// The source is decoded to 44 100 Hz keeping its first two channels (mono stays mono).
  /// With `options.replayGain`, MP3 and FLAC also carry REPLAYGAIN_TRACK_GAIN and
  /// REPLAYGAIN_TRACK_PEAK, and M4A the free-form items replaygain_track_gain and
  /// replaygain_track_peak (left out for a silent track or one shorter than 0.4 s, and for an
  /// M4A whose source does not decode: that file is still written); without
  /// it the bytes are exactly those of an encode without options.
  std::future<EncodeResult> encodeTrack(std::string sourcePath, TagSet tags, std::string format = "mp3",
                                        EncodeOptions options = {});

  /// As encodeTrack, writing the bytes to `destPath` as they are made instead of answering
  /// them, so that memory stays flat whatever the recording's length. The file is written as
  /// "<destPath>.part" and takes its name only when complete; a failed encode leaves neither.
  /// The same bytes as encodeTrack's.
  std::future<EncodedFile> encodeTrackToFile(std::string sourcePath, TagSet tags, std::string format,
                                             std::string destPath, EncodeOptions options = {});

  /// Worker to pipeline: completes the pending request with the reply's id. A reply whose id is
  /// not pending is ignored.
  void handleReply(EncodeReply reply);

  /// Requests posted to the worker and not yet answered (0 or 1).
  size_t pendingCount() const;

 private:
  struct Link {
    std::string sourcePath;
    TagSet tags;
    std::string format;
    EncodeOptions options;
    std::promise<EncodeResult> done;
    std::optional<std::string> destPath;  ///< encodeTrackToFile: `toFile` completes instead
    std::promise<EncodedFile> toFile;
  };

  void enqueue(Link link);
  static void fail(Link& link, std::exception_ptr error);
  void runChain(std::stop_token stop);
  void serve(Link& link, std::stop_token stop);
  /// The gain and peak of the source, decoded only to be measured; none when it cannot be
  /// placed, does not decode, or `stop` is requested.
  std::optional<TrackGain> measureSource(const std::string& sourcePath, std::stop_token stop);
  /// Writes the file of `link` into `out`; answers its extension.
  std::string encodeInto(Link& link, ByteSink& out, std::stop_token stop);
  /// Posts the request and answers the pending reply's future.
  std::future<std::string> post(EncodeRequest request);

  Decoder decoder_;

  mutable std::mutex pendingMutex_;
  std::map<uint64_t, std::promise<std::string>> pending_;
  uint64_t nextId_ = 0;

  std::mutex chainMutex_;
  std::condition_variable_any chainWake_;
  std::deque<Link> chain_;
  bool stopping_ = false;

  // Declared last: the threads go first when the pipeline is destroyed.
  std::unique_ptr<EncoderWorker> worker_;  // created on first use, only on the chain thread
  std::jthread chainThread_;
};

}  // namespace kelvora::audio
