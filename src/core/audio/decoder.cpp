#include "audio/decoder.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "audio/tag_set.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace kelvora::audio {

namespace {

std::string errorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fail(int err) { throw AudioError(errorText(err)); }

struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct IoCloser {
  void operator()(AVIOContext* io) const {
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

struct MemoryReader {
  std::string_view data;
  size_t pos = 0;

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<MemoryReader*>(opaque);
    size_t n = std::min(static_cast<size_t>(size), r->data.size() - r->pos);
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, r->data.data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<int64_t>(r->data.size());
    if (whence & AVSEEK_SIZE) return size;
    int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = static_cast<int64_t>(r->pos); break;
      case SEEK_END: base = size; break;
      default: return AVERROR(EINVAL);
    }
    int64_t to = base + offset;
    if (to < 0 || to > size) return AVERROR(EINVAL);
    r->pos = static_cast<size_t>(to);
    return to;
  }
};

/// Resamples decoded frames to float planar at 44 100 Hz and hands out the kept channels in
/// blocks of at least `blockFrames` (the last one shorter).
class Collector {
 public:
  Collector(DecodeInfo& info, size_t maxChannels, size_t blockFrames, const BlockHandler& onBlock)
      : info_(info), maxChannels_(maxChannels), blockFrames_(blockFrames), onBlock_(onBlock) {}

  void add(const AVFrame* frame) {
    if (frame->nb_samples <= 0) return;
    const int inChannels = frame->ch_layout.nb_channels;
    if (inChannels <= 0 || frame->sample_rate <= 0) return;
    if (!swr_ || inChannels != inChannels_ || frame->format != inFormat_ || frame->sample_rate != inRate_) {
      if (swr_) drain();
      configure(frame);
    }
    convert(frame->extended_data, frame->nb_samples);
    if (frames() >= blockFrames_) emit();
  }

  void finish() {
    if (swr_) drain();
    if (frames() > 0) emit();
  }

  /// Frames handed out so far.
  uint64_t delivered() const { return delivered_; }

 private:
  size_t frames() const { return block_.empty() ? 0 : block_.front().size(); }

  void emit() {
    delivered_ += frames();
    onBlock_(block_);
    // The handler may have taken the arrays: start the next block with as many, emptied.
    block_.resize(info_.channels);
    for (auto& c : block_) c.clear();
  }

  void configure(const AVFrame* frame) {
    inChannels_ = frame->ch_layout.nb_channels;
    inFormat_ = frame->format;
    inRate_ = frame->sample_rate;
    if (info_.channels == 0) {
      info_.sourceChannels = static_cast<uint32_t>(inChannels_);
      info_.channels = std::min<size_t>(maxChannels_, static_cast<size_t>(inChannels_));
      block_.resize(info_.channels);
    }
    // The same layout in and out: swresample converts and resamples but never mixes.
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, inChannels_);
    SwrContext* raw = nullptr;
    int err = swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, static_cast<int>(kDecodeRate), &layout,
                                  static_cast<AVSampleFormat>(inFormat_), inRate_, 0, nullptr);
    av_channel_layout_uninit(&layout);
    swr_.reset(raw);
    if (err < 0) fail(err);
    if ((err = swr_init(swr_.get())) < 0) fail(err);
  }

  void convert(const uint8_t* const* in, int count) {
    int room = swr_get_out_samples(swr_.get(), count);
    if (room < 0) fail(room);
    if (room == 0) return;
    const size_t keep = block_.size();
    const size_t have = frames();
    for (auto& c : block_) {
      if (c.capacity() < have + static_cast<size_t>(room)) c.reserve(std::max(blockFrames_, have + room) + room);
      c.resize(have + static_cast<size_t>(room));
    }
    scratch_.resize(static_cast<size_t>(inChannels_) * static_cast<size_t>(room));
    planes_.resize(static_cast<size_t>(inChannels_));
    for (size_t c = 0; c < planes_.size(); ++c) {
      float* p = c < keep ? block_[c].data() + have : scratch_.data() + c * static_cast<size_t>(room);
      planes_[c] = reinterpret_cast<uint8_t*>(p);
    }
    int got = swr_convert(swr_.get(), planes_.data(), room, const_cast<const uint8_t**>(in), count);
    if (got < 0) fail(got);
    // A later stretch with fewer channels than the first: repeat its first channel.
    for (size_t c = static_cast<size_t>(inChannels_); c < keep; ++c) {
      std::copy_n(block_[0].data() + have, got, block_[c].data() + have);
    }
    for (auto& c : block_) c.resize(have + static_cast<size_t>(got));
  }

  void drain() {
    for (;;) {
      size_t before = frames();
      convert(nullptr, 0);
      if (frames() == before) break;
    }
  }

  DecodeInfo& info_;
  size_t maxChannels_;
  size_t blockFrames_;
  const BlockHandler& onBlock_;
  Channels block_;
  uint64_t delivered_ = 0;
  std::unique_ptr<SwrContext, SwrCloser> swr_;
  int inChannels_ = 0;
  int inFormat_ = -1;
  int inRate_ = 0;
  std::vector<float> scratch_;
  std::vector<uint8_t*> planes_;
};

DecodeInfo decode(const std::string* path, std::string_view bytes, size_t maxChannels, const BlockHandler& onBlock,
                  size_t blockFrames) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  if (maxChannels == 0) maxChannels = 1;

  MemoryReader reader{bytes};
  std::unique_ptr<AVIOContext, IoCloser> io;
  AVFormatContext* rawFormat = avformat_alloc_context();
  if (!rawFormat) fail(AVERROR(ENOMEM));
  if (!path) {
    constexpr int kBuffer = 32768;
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
    if (!buffer) {
      avformat_free_context(rawFormat);
      fail(AVERROR(ENOMEM));
    }
    io.reset(avio_alloc_context(buffer, kBuffer, 0, &reader, &MemoryReader::read, nullptr, &MemoryReader::seek));
    if (!io) {
      av_free(buffer);
      avformat_free_context(rawFormat);
      fail(AVERROR(ENOMEM));
    }
    rawFormat->pb = io.get();
    rawFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  int err = avformat_open_input(&rawFormat, path ? path->c_str() : nullptr, nullptr, nullptr);
  if (err < 0) fail(err);  // rawFormat was freed by the failed open
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  if ((err = avformat_find_stream_info(format.get(), nullptr)) < 0) fail(err);

  const AVCodec* codec = nullptr;
  int stream = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0) {
    if (stream == AVERROR_STREAM_NOT_FOUND) throw AudioError("The file holds no audio.");
    fail(stream);
  }
  std::unique_ptr<AVCodecContext, CodecCloser> ctx(avcodec_alloc_context3(codec));
  if (!ctx) fail(AVERROR(ENOMEM));
  AVStream* st = format->streams[stream];
  if ((err = avcodec_parameters_to_context(ctx.get(), st->codecpar)) < 0) fail(err);
  ctx->pkt_timebase = st->time_base;
  if ((err = avcodec_open2(ctx.get(), codec, nullptr)) < 0) fail(err);

  if (blockFrames == 0) blockFrames = kDecodeBlockFrames;
  DecodeInfo info;
  Collector collector(info, maxChannels, blockFrames, onBlock);
  std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  if (!packet || !frame) fail(AVERROR(ENOMEM));
  int lastError = 0;

  auto receive = [&] {
    for (;;) {
      int r = avcodec_receive_frame(ctx.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r == AVERROR_INVALIDDATA) {
        lastError = r;
        continue;
      }
      if (r < 0) fail(r);
      collector.add(frame.get());
      av_frame_unref(frame.get());
    }
  };

  for (;;) {
    err = av_read_frame(format.get(), packet.get());
    if (err == AVERROR_EOF) break;
    if (err < 0) {
      if (err == AVERROR_INVALIDDATA) {
        lastError = err;
        break;  // the rest of the file cannot be read
      }
      fail(err);
    }
    if (packet->stream_index == stream) {
      int r = avcodec_send_packet(ctx.get(), packet.get());
      if (r == AVERROR_INVALIDDATA) {
        lastError = r;
      } else if (r < 0 && r != AVERROR(EAGAIN)) {
        av_packet_unref(packet.get());
        fail(r);
      }
      av_packet_unref(packet.get());
      receive();
    } else {
      av_packet_unref(packet.get());
    }
  }
  avcodec_send_packet(ctx.get(), nullptr);
  receive();
  collector.finish();

  if (info.channels == 0) {
    if (lastError < 0) fail(lastError);
    const int n = std::max(1, ctx->ch_layout.nb_channels);
    info.sourceChannels = static_cast<uint32_t>(n);
    info.channels = std::min<size_t>(maxChannels, static_cast<size_t>(n));
  } else if (collector.delivered() == 0 && lastError < 0) {
    fail(lastError);
  }
  return info;
}

DecodedAudio collect(const std::string* path, std::string_view bytes, size_t maxChannels) {
  DecodedAudio out;
  BlockHandler append = [&out](Channels& block) {
    if (out.channels.empty()) out.channels.resize(block.size());
    for (size_t c = 0; c < block.size(); ++c) out.channels[c].insert(out.channels[c].end(), block[c].begin(), block[c].end());
  };
  DecodeInfo info = decode(path, bytes, maxChannels, append, 0);
  out.channels.resize(info.channels);
  out.sourceChannels = info.sourceChannels;
  out.sampleRate = info.sampleRate;
  return out;
}

}  // namespace

DecodedAudio decodeFile(const std::string& path, size_t maxChannels) { return collect(&path, {}, maxChannels); }

DecodedAudio decodeBytes(std::string_view bytes, size_t maxChannels) { return collect(nullptr, bytes, maxChannels); }

DecodeInfo decodeFileBlocks(const std::string& path, size_t maxChannels, const BlockHandler& onBlock,
                            size_t blockFrames) {
  return decode(&path, {}, maxChannels, onBlock, blockFrames);
}

DecodeInfo decodeBytesBlocks(std::string_view bytes, size_t maxChannels, const BlockHandler& onBlock,
                             size_t blockFrames) {
  return decode(nullptr, bytes, maxChannels, onBlock, blockFrames);
}

}  // namespace kelvora::audio
