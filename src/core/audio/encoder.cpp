#include "audio/encoder.h"

#include <fstream>

#include "audio/flac.h"
#include "audio/id3.h"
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
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

}  // namespace

std::string encodeRequest(EncodeRequest& request, std::stop_token stop) {
  if (request.format == "flac") return encodeFlac(request.channels, request.sampleRate, request.tags);
  if (request.format == "wav") return encodeWav(request.channels, request.sampleRate, request.tags, buildId3Tag(request.tags));
  return encodeMp3(request.channels, request.sampleRate, request.bitrate, stop);
}

// ---- worker ---------------------------------------------------------------------------------

EncoderWorker::EncoderWorker(ReplyHandler onReply)
    : onReply_(std::move(onReply)), thread_([this](std::stop_token stop) { run(stop); }) {}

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
      if (stop.stop_requested()) break;
      request = std::move(inbox_.front());
      inbox_.pop_front();
    }
    EncodeReply reply;
    reply.id = request->id;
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
  for (const auto& r : left) onReply_(EncodeReply{r.id, std::nullopt, std::nullopt});
}

// ---- pipeline -------------------------------------------------------------------------------

EncodePipeline::EncodePipeline() : EncodePipeline([](const std::string& path) { return decodeFile(path, 2); }) {}

EncodePipeline::EncodePipeline(Decoder decoder) : decoder_(std::move(decoder)) {}

EncodePipeline::~EncodePipeline() {
  std::deque<Link> left;
  {
    std::lock_guard lock(chainMutex_);
    stopping_ = true;
    left.swap(chain_);
  }
  chainWake_.notify_all();
  for (auto& link : left) link.done.set_exception(std::make_exception_ptr(AudioError(kEncodingFailed)));
  if (chainThread_.joinable()) {
    chainThread_.request_stop();
    chainThread_.join();
  }
  worker_.reset();
}

std::future<EncodeResult> EncodePipeline::encodeTrack(std::string sourcePath, TagSet tags, std::string format) {
  Link link{std::move(sourcePath), std::move(tags), std::move(format), {}};
  std::future<EncodeResult> result = link.done.get_future();
  {
    std::lock_guard lock(chainMutex_);
    if (stopping_) {
      link.done.set_exception(std::make_exception_ptr(AudioError(kEncodingFailed)));
      return result;
    }
    chain_.push_back(std::move(link));
    if (!chainThread_.joinable()) chainThread_ = std::jthread([this](std::stop_token stop) { runChain(stop); });
  }
  chainWake_.notify_one();
  return result;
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
      link.done.set_value(serve(link));
    } catch (...) {
      link.done.set_exception(std::current_exception());
    }
  }
}

EncodeResult EncodePipeline::serve(Link& link) {
  if (link.format == "m4a" && isMp4File(readHead(link.sourcePath, 13))) {
    return {rewriteMp4Metadata(host::readFile(link.sourcePath), link.tags), "m4a"};
  }
  const std::string working = link.format == "flac" || link.format == "wav" ? link.format : "mp3";

  DecodedAudio decoded = decoder_(link.sourcePath);
  if (decoded.channels.size() > 2) decoded.channels.resize(2);  // no down-mix: the rest is dropped

  EncodeRequest request;
  request.format = working;
  request.channels = std::move(decoded.channels);
  request.sampleRate = decoded.sampleRate;
  request.bitrate = 320;
  request.tags = link.tags;
  std::string bytes = encodeInWorker(std::move(request));

  if (working != "mp3") return {std::move(bytes), working};
  std::string file = buildId3Tag(link.tags);
  file.reserve(file.size() + bytes.size());
  file += bytes;
  return {std::move(file), "mp3"};
}

std::string EncodePipeline::encodeInWorker(EncodeRequest request) {
  std::future<std::string> reply;
  {
    std::lock_guard lock(pendingMutex_);
    request.id = nextId_++;
    std::promise<std::string> promise;
    reply = promise.get_future();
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
  return reply.get();
}

void EncodePipeline::handleReply(EncodeReply reply) {
  std::promise<std::string> promise;
  {
    std::lock_guard lock(pendingMutex_);
    auto it = pending_.find(reply.id);
    if (it == pending_.end()) return;
    promise = std::move(it->second);
    pending_.erase(it);
  }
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
