// The encoding pipeline: turns one downloaded audio file into the bytes of the finished output
// file, tags included.
//
//   EncodePipeline pipeline;
//   EncodeResult r = pipeline.encodeTrack("/work/item/source.webm", tags, "flac").get();
//   // r.ext == "flac", r.bytes is the whole file; writing it is the caller's job.
//
// Calls are served strictly one after another, in the order in which they were made (the serial
// chain), on the pipeline's own thread: that thread reads the source, decodes it and hands the
// PCM to the one encoder worker thread, which encodes MP3 (LAME), FLAC or WAV. A failed call
// never holds up the next one. The PCM and the encoded bytes change owner between the two
// threads; nothing large is copied.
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

#include "audio/decoder.h"
#include "audio/pcm.h"
#include "audio/tag_set.h"

namespace kelvora::audio {

/// One encode, pipeline to worker. `format` is "mp3", "flac" or "wav" (anything else is MP3).
struct EncodeRequest {
  uint64_t id = 0;
  std::string format;
  Channels channels;  ///< one or two planar channels, moved in
  uint32_t sampleRate = kDecodeRate;
  uint32_t bitrate = 320;
  TagSet tags;
};

/// The worker's answer: the request's id and either the file's bytes or an error text.
struct EncodeReply {
  uint64_t id = 0;
  std::optional<std::string> bytes;
  std::optional<std::string> error;
};

/// Encodes one request on the calling thread (what the worker does per request). Throws.
std::string encodeRequest(EncodeRequest& request, std::stop_token stop = {});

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
  /// Decoder used by the chain; tests swap it to watch the order of calls.
  using Decoder = std::function<DecodedAudio(const std::string& path)>;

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
  std::future<EncodeResult> encodeTrack(std::string sourcePath, TagSet tags, std::string format = "mp3");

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
    std::promise<EncodeResult> done;
  };

  void runChain(std::stop_token stop);
  EncodeResult serve(Link& link);
  std::string encodeInWorker(EncodeRequest request);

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
