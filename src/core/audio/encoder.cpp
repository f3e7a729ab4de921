/*
 * Turns queued encode calls into finished audio files using two threads. Public calls become links
 * in a chain; the chain thread takes one link at a time, decodes its source and pushes blocks into
 * a bounded queue, while the worker thread pops them, encodes and writes to the sink both share. A
 * reply keyed by request id completes a promise, and the chain thread waits for it before touching
 * the sink again or starting the next link. An MP4 source asked for as m4a bypasses the worker.
 * Shutdown goes in order: waiting links, chain thread, worker.
 */
#include "audio/encoder.h"

#include <fstream>

#include "audio/block_encoder.h"
#include "audio/flac.h"
#include "audio/id3.h"
#include "audio/loudness.h"
#include "audio/mp3.h"
#include "audio/mp4.h"
#include "audio/wav.h"
#include "host/files.h"

namespace kelvora::audio {

namespace {

constexpr const char* kEncodingFailed = "encoding failed";

/// The first bytes of a file (fewer when it is shorter); empty when it cannot be opened.
std::string readHead(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  if (!in) return {};
  in.read(head.data(), static_cast<std::streamsize>(n));
  // Cuts the buffer to what was really read: asked for 13 bytes of a 5-byte file, the result has 5
  // characters and no zero padding.
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

}  // namespace

std::string encodeRequest(EncodeRequest& request, std::stop_token stop) {
  StringSink own;
  ByteSink& out = request.out ? *request.out : own;
  try {
    if (!request.stream) commonLength(request.channels);
    const size_t channels = request.stream ? request.channelCount : request.channels.size();
    std::unique_ptr<BlockEncoder> encoder;
    if (request.format == "flac") {
      encoder = makeFlacEncoder(out, channels, request.sampleRate, request.tags, request.gainRoom);
    } else if (request.format == "wav") {
      encoder = makeWavEncoder(out, channels, request.sampleRate, request.tags, buildId3Tag(request.tags));
    } else {
      // Takes no tags, unlike the other two: encodeInto has already written the ID3 tag to the
      // sink before posting the request.
      encoder = makeMp3Encoder(out, channels, request.sampleRate, request.bitrate, stop);
    }
    if (request.stream) {
      while (std::optional<Channels> block = request.stream->pop(stop)) {
        encoder->add(*block);
        // Gives the arrays back to the queue, where the decoding side picks them up with
        // takeSpare() instead of allocating new ones.
        request.stream->recycle(std::move(*block));
      }
    } else {
      encoder->add(request.channels);
    }
    encoder->finish();
  } catch (...) {
    if (request.stream) request.stream->cancel();  // the decoder stops at its next block
    throw;
  }
  return request.out ? std::string() : own.take();
}

// ---- worker ---------------------------------------------------------------------------------

EncoderWorker::EncoderWorker(ReplyHandler onReply)
    : onReply_(std::move(onReply)), thread_([this](std::stop_token stop) { run(stop); }) {}

// Returns only after run() has answered the requests left in the inbox, so whatever the reply
// handler uses must outlive this call.
EncoderWorker::~EncoderWorker() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void EncoderWorker::post(EncodeRequest request) {
  {
    std::lock_guard lock(mutex_);
    inbox_.push_back(std::move(request));
  }
  wake_.notify_one();
}

void EncoderWorker::run(std::stop_token stop) {
  for (;;) {
    std::optional<EncodeRequest> request;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, stop, [this] { return !inbox_.empty(); });
      // Checked even when the inbox has entries: after a stop no new encode begins, and the
      // waiting requests are answered below the loop.
      if (stop.stop_requested()) break;
      request = std::move(inbox_.front());
      inbox_.pop_front();
    }
    EncodeReply reply;
    reply.id = request->id;
    // An exception leaving a thread function would terminate the process, so a failed encode
    // becomes a reply and the loop goes on.
    try {
      reply.bytes = encodeRequest(*request, stop);
    } catch (const std::exception& e) {
      reply.error = e.what();
    } catch (...) {
      // No text: the pipeline reports "encoding failed".
    }
    request.reset();  // the PCM goes before the reply is handled
    onReply_(std::move(reply));
  }
  // Stopped: every request still waiting gets its one reply.
  std::deque<EncodeRequest> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(inbox_);
  }
  // Neither bytes nor error is set, which handleReply turns into "encoding failed". The swap above
  // lets the handler run without the inbox lock.
  for (const auto& r : left) onReply_(EncodeReply{r.id, std::nullopt, std::nullopt});
}

// ---- pipeline -------------------------------------------------------------------------------

EncodePipeline::EncodePipeline()
    : EncodePipeline([](const std::string& path, const BlockHandler& onBlock) {
        return decodeFileBlocks(path, 2, onBlock);
      }) {}

EncodePipeline::EncodePipeline(Decoder decoder) : decoder_(std::move(decoder)) {}

EncodePipeline::~EncodePipeline() {
  std::deque<Link> left;
  {
    std::lock_guard lock(chainMutex_);
    // Set under the same lock that enqueue checks, so from here on no link is added and no chain
    // thread is started.
    stopping_ = true;
    left.swap(chain_);
  }
  chainWake_.notify_all();
  // Done before the join, so these callers need not wait for the track still being served.
  for (auto& link : left) fail(link, std::make_exception_ptr(AudioError(kEncodingFailed)));
  if (chainThread_.joinable()) {
    chainThread_.request_stop();
    chainThread_.join();
  }
  // Goes after the chain thread, which creates the worker and may be waiting for its reply. The
  // worker's last replies still use pending_ and its mutex, so it has to go before those members.
  worker_.reset();
}

std::future<EncodeResult> EncodePipeline::encodeTrack(std::string sourcePath, TagSet tags, std::string format,
                                                      EncodeOptions options) {
  Link link{std::move(sourcePath), std::move(tags), std::move(format), options, {}, std::nullopt, {}};
  // Taken before the link is moved into the chain; afterwards the promise belongs to the chain
  // thread.
  std::future<EncodeResult> result = link.done.get_future();
  enqueue(std::move(link));
  return result;
}

std::future<EncodedFile> EncodePipeline::encodeTrackToFile(std::string sourcePath, TagSet tags, std::string format,
                                                           std::string destPath, EncodeOptions options) {
  Link link{std::move(sourcePath), std::move(tags), std::move(format), options, {}, std::move(destPath), {}};
  std::future<EncodedFile> result = link.toFile.get_future();
  enqueue(std::move(link));
  return result;
}

void EncodePipeline::enqueue(Link link) {
  {
    std::lock_guard lock(chainMutex_);
    if (!stopping_) {
      chain_.push_back(std::move(link));
      // Started with the first call. Testing joinable() under the lock keeps two simultaneous
      // callers from each starting a thread.
      if (!chainThread_.joinable()) chainThread_ = std::jthread([this](std::stop_token stop) { runChain(stop); });
      chainWake_.notify_one();
      return;
    }
  }
  fail(link, std::make_exception_ptr(AudioError(kEncodingFailed)));
}

// A link holds two promises but only one has a future in a caller's hands; destPath tells which,
// here as in serve().
void EncodePipeline::fail(Link& link, std::exception_ptr error) {
  if (link.destPath) {
    link.toFile.set_exception(std::move(error));
  } else {
    link.done.set_exception(std::move(error));
  }
}

void EncodePipeline::runChain(std::stop_token stop) {
  for (;;) {
    Link link;
    {
      std::unique_lock lock(chainMutex_);
      chainWake_.wait(lock, stop, [this] { return !chain_.empty(); });
      if (chain_.empty()) return;  // stopped
      link = std::move(chain_.front());
      chain_.pop_front();
    }
    try {
      serve(link, stop);
    } catch (...) {
      // serve() fulfils the promise as its last step, so when it throws the promise is still open
      // to take the error.
      fail(link, std::current_exception());
    }
  }
}

std::optional<TrackGain> EncodePipeline::measureSource(const std::string& sourcePath, std::stop_token stop) {
  struct Stopped {};
  try {
    std::optional<LoudnessMeter> meter;
    decoder_(sourcePath, [&](Channels& block) {
      // Throwing is the way out of the decoder, which passes a handler's exception on. The catch
      // below turns it into "no gain".
      if (stop.stop_requested()) throw Stopped{};
      if (block.size() > 2) block.resize(2);
      if (!meter) meter.emplace(block.size(), kDecodeRate);
      meter->add(block);
    });
    // No meter exists if the decoder delivered no block, hence no gain.
    return meter ? meter->trackGain() : std::nullopt;
  } catch (...) {
    // A source that does not decode (or a pipeline going away) only costs the gain.
    return std::nullopt;
  }
}

void EncodePipeline::serve(Link& link, std::stop_token stop) {
  if (link.destPath) {
    FileSink file(*link.destPath);
    std::string ext = encodeInto(link, file, stop);
    const uint64_t size = file.size();
    // Comes after encodeInto has patched in the gain and before the promise is fulfilled, so a
    // caller whose future completes finds the finished file under its final name.
    file.commit();
    link.toFile.set_value({std::move(ext), size});
  } else {
    StringSink sink;
    std::string ext = encodeInto(link, sink, stop);
    link.done.set_value({sink.take(), std::move(ext)});
  }
}

std::string EncodePipeline::encodeInto(Link& link, ByteSink& out, std::stop_token stop) {
  if (link.format == "m4a" && isMp4File(readHead(link.sourcePath, 13))) {
    // Measured first because the gain is an input to the rewrite; this path has no room to patch
    // later.
    const std::optional<TrackGain> gain = link.options.replayGain ? measureSource(link.sourcePath, stop) : std::nullopt;
    out.write(rewriteMp4Metadata(host::readFile(link.sourcePath), link.tags, gain));
    return "m4a";
  }
  const std::string working = link.format == "flac" || link.format == "wav" ? link.format : "mp3";
  const uint64_t fileStart = out.size();
  // MP3 carries its ID3v2.3 tag in front of the encoder's bytes.
  uint64_t id3Size = 0;
  if (working == "mp3") {
    const std::string tag = buildId3Tag(link.tags);
    id3Size = tag.size();
    out.write(tag);
  }
  const bool measure = link.options.replayGain && working != "wav";
  std::optional<LoudnessMeter> meter;

  // The request goes to the worker with the first block, when the channel count is known (or
  // after decoding, for a source without samples); the blocks follow through the queue.
  auto stream = std::make_shared<BlockQueue>(kQueuedBlocks);
  // Also serves as the flag that the request has been posted: empty means the worker knows nothing
  // of this track.
  std::optional<std::future<std::string>> reply;
  auto start = [&](size_t channels, uint32_t rate) {
    EncodeRequest request;
    request.format = working;
    request.stream = stream;
    request.channelCount = channels;
    request.sampleRate = rate;
    request.bitrate = 320;
    request.tags = link.tags;
    request.gainRoom = measure && working == "flac";
    request.out = &out;
    if (measure && channels > 0) meter.emplace(channels, rate);
    reply = post(std::move(request));
  };
  struct EncoderGaveUp {};
  DecodeInfo info;
  try {
    info = decoder_(link.sourcePath, [&](Channels& block) {
      if (block.size() > 2) block.resize(2);  // no down-mix: the rest is dropped
      // Runs after the cut to two channels, so the announced channel count matches the queued
      // blocks: six decoded channels are announced as 2.
      if (!reply) start(block.size(), kDecodeRate);
      // Has to precede the push, which moves the samples away.
      if (meter) meter->add(block);
      if (!stream->push(std::move(block), stop)) throw EncoderGaveUp{};
      if (std::optional<Channels> spare = stream->takeSpare()) block = std::move(*spare);
    });
  } catch (const EncoderGaveUp&) {
    // The encoder failed (its reply says why) or the pipeline is being destroyed.
    stream->abort();
    // Normally rethrows the encoder's own error; the general text below is used only if the reply
    // carries none.
    reply->get();
    throw AudioError(kEncodingFailed);
  } catch (...) {
    // The decoder failed, possibly half-way: the encoder drops what it has, and the caller's
    // sink (and with it any partial file) goes once the worker has let go of it.
    stream->abort();
    // Uses wait(), not get(), so that an encoder error cannot replace the decoder's exception
    // rethrown next.
    if (reply) reply->wait();
    throw;
  }
  if (!reply) start(std::min<size_t>(info.channels, 2), info.sampleRate);
  // Ends the worker's pop loop so it can finish the file. It must precede get(), or the two
  // threads would wait for each other.
  stream->close();
  reply->get();
  // The encoder is done with `out`: the gain goes into the room its tags kept.
  if (std::optional<TrackGain> gain = meter ? meter->trackGain() : std::nullopt) {
    if (working == "mp3") {
      // The padding is the tail of the tag, so the patch starts that far before its end: with
      // fileStart 0, a 3000-byte tag and, say, 1000 bytes of padding, it starts at 2000.
      out.patch(fileStart + id3Size - kId3Padding, id3TrackGainFrames(*gain));
    } else if (std::optional<std::string> blocks = flacGainBlocks(link.tags, *gain)) {
      out.patch(fileStart + kFlacCommentOffset, *blocks);
    }
  }
  return working;
}

std::future<std::string> EncodePipeline::post(EncodeRequest request) {
  std::future<std::string> reply;
  {
    std::lock_guard lock(pendingMutex_);
    request.id = nextId_++;
    std::promise<std::string> promise;
    reply = promise.get_future();
    // Registered before the worker sees the request; a quick reply would otherwise find no entry
    // and be ignored, leaving the chain waiting.
    pending_.emplace(request.id, std::move(promise));
  }
  const uint64_t id = request.id;
  try {
    if (!worker_) worker_ = std::make_unique<EncoderWorker>([this](EncodeReply r) { handleReply(std::move(r)); });
    worker_->post(std::move(request));
  } catch (...) {
    std::lock_guard lock(pendingMutex_);
    pending_.erase(id);
    throw;
  }
  return reply;
}

void EncodePipeline::handleReply(EncodeReply reply) {
  std::promise<std::string> promise;
  {
    std::lock_guard lock(pendingMutex_);
    auto it = pending_.find(reply.id);
    if (it == pending_.end()) return;
    // Moved out and erased under the lock but completed after it, so a thread woken by the future
    // no longer finds the request counted as pending.
    promise = std::move(it->second);
    pending_.erase(it);
  }
  // Tests for presence, not content: an empty string is success for a request that wrote to its
  // own sink.
  if (reply.bytes) {
    promise.set_value(std::move(*reply.bytes));
  } else {
    promise.set_exception(std::make_exception_ptr(AudioError(reply.error ? *reply.error : kEncodingFailed)));
  }
}

size_t EncodePipeline::pendingCount() const {
  std::lock_guard lock(pendingMutex_);
  return pending_.size();
}

}  // namespace kelvora::audio
