/*
 * Decodes audio from a file or from memory to float blocks at kDecodeRate and hands them to a
 * callback. The public functions all end in decode(), which first tries decodePlainWav and turns
 * to FFmpeg when that answers nullopt. On the FFmpeg path, packets go into the codec, its frames
 * go to a Collector, and the Collector resamples them and gathers them into blocks. FFmpeg is
 * called through the pointers of ff(), which loads the libraries on first use. The functions that
 * return whole audio run the same block decoding and append the blocks.
 */
#include "audio/decoder.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/tag_set.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavformat/avformat.h>
#include <libavformat/version.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/version.h>
#include <libswresample/swresample.h>
#include <libswresample/version.h>
}

namespace kelvora::audio {

namespace {

// FFmpeg is loaded at the first decode that needs it, not at start: its libraries (and theirs)
// take longer to load than a short encode takes, and a plain WAV source never needs them.
#define KELVORA_FFMPEG_FUNCTIONS(X)         \
  X(avutil, av_strerror)                    \
  X(avutil, av_freep)                       \
  X(avutil, av_malloc)                      \
  X(avutil, av_free)                        \
  X(avutil, av_log_set_level)               \
  X(avutil, av_max_alloc)                   \
  X(avutil, av_channel_layout_default)      \
  X(avutil, av_channel_layout_uninit)       \
  X(avutil, av_frame_alloc)                 \
  X(avutil, av_frame_free)                  \
  X(avutil, av_frame_unref)                 \
  X(avformat, avformat_close_input)         \
  X(avformat, avio_context_free)            \
  X(avformat, avformat_alloc_context)       \
  X(avformat, avio_alloc_context)           \
  X(avformat, avformat_free_context)        \
  X(avformat, avformat_open_input)          \
  X(avformat, avformat_find_stream_info)    \
  X(avformat, av_find_best_stream)          \
  X(avformat, av_read_frame)                \
  X(avcodec, avcodec_free_context)          \
  X(avcodec, av_packet_free)                \
  X(avcodec, avcodec_alloc_context3)        \
  X(avcodec, avcodec_parameters_to_context) \
  X(avcodec, avcodec_open2)                 \
  X(avcodec, av_packet_alloc)               \
  X(avcodec, avcodec_receive_frame)         \
  X(avcodec, avcodec_send_packet)           \
  X(avcodec, av_packet_unref)               \
  X(swresample, swr_free)                   \
  X(swresample, swr_get_out_samples)        \
  X(swresample, swr_convert)                \
  X(swresample, swr_alloc_set_opts2)        \
  X(swresample, swr_init)

// Holds one pointer for each function in the list above, typed from FFmpeg's own declaration. To
// call another FFmpeg function, add it to the list under its library; the field and the lookup
// follow from that.
struct Ffmpeg {
#define KELVORA_FFMPEG_POINTER(lib, name) decltype(&::name) name = nullptr;
  KELVORA_FFMPEG_FUNCTIONS(KELVORA_FFMPEG_POINTER)
#undef KELVORA_FFMPEG_POINTER
};

// The libraries by the names the build linked against ("libavformat.so.59").
#define KELVORA_SONAME(lib, MAJOR) "lib" #lib ".so." KELVORA_STRINGIFY(MAJOR)
// The extra step expands the argument before it is turned into text, so the name ends in the
// version number and not in the name of the version macro.
#define KELVORA_STRINGIFY(x) KELVORA_STRINGIFY2(x)
#define KELVORA_STRINGIFY2(x) #x

const Ffmpeg* loadFfmpeg() {
  // RTLD_NOW makes an unresolved symbol fail here, where it can be reported, and not in the middle
  // of a decode. RTLD_LOCAL keeps the libraries' symbols out of the global lookup, so they are
  // reached through dlsym.
  auto open = [](const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); };
  void* avutil = open(KELVORA_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR));
  void* swresample = open(KELVORA_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR));
  void* avcodec = open(KELVORA_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR));
  void* avformat = open(KELVORA_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR));
  if (!avutil || !swresample || !avcodec || !avformat) return nullptr;
  static Ffmpeg f;  // filled once, under the caller's once-only initialisation
  bool complete = true;
// One missing function makes the whole load fail, so code that got its pointers from ff() need not
// test any of them for null.
#define KELVORA_FFMPEG_LOOKUP(lib, name)                             \
  f.name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name)); \
  complete = complete && f.name != nullptr;
  KELVORA_FFMPEG_FUNCTIONS(KELVORA_FFMPEG_LOOKUP)
#undef KELVORA_FFMPEG_LOOKUP
  return complete ? &f : nullptr;
}

/// The FFmpeg functions; throws AudioError when the libraries cannot be loaded.
const Ffmpeg& ff() {
  // The initialisation of a local static runs once even when several threads arrive together. A
  // failure is kept as well: later calls throw without trying to load again.
  static const Ffmpeg* loaded = loadFfmpeg();
  if (!loaded) throw AudioError("The audio decoder's libraries (FFmpeg) cannot be loaded.");
  return *loaded;
}

std::string errorText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  ff().av_strerror(err, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fail(int err) { throw AudioError(errorText(err)); }

struct FormatCloser {
  // These FFmpeg functions take the address of a pointer and set it to null; the by-value
  // parameter serves as that pointer. The same holds for the closers below.
  void operator()(AVFormatContext* f) const { ff().avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { ff().avcodec_free_context(&c); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { ff().swr_free(&s); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { ff().av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { ff().av_frame_free(&f); }
};
struct IoCloser {
  void operator()(AVIOContext* io) const {
    // Freeing the context does not free its buffer, so that goes first. It is read from the
    // context because FFmpeg may have replaced the buffer it was given.
    if (io) ff().av_freep(&io->buffer);
    ff().avio_context_free(&io);
  }
};

// Lets FFmpeg read a byte string as if it were a file. pos never passes data.size(), which the
// subtraction in read() relies on and seek() upholds.
struct MemoryReader {
  std::string_view data;
  size_t pos = 0;

  static int read(void* opaque, uint8_t* buf, int size) {
    auto* r = static_cast<MemoryReader*>(opaque);
    size_t n = std::min(static_cast<size_t>(size), r->data.size() - r->pos);
    // FFmpeg expects the end as this code and not as a count of zero.
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buf, r->data.data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
  }

  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<int64_t>(r->data.size());
    // A question for the total size, not a move: pos stays as it is.
    if (whence & AVSEEK_SIZE) return size;
    int64_t base = 0;
    // The force flag may come combined with the origin, so it is masked out before the comparison.
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET:
        base = 0;
        break;
      case SEEK_CUR:
        base = static_cast<int64_t>(r->pos);
        break;
      case SEEK_END:
        base = size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    int64_t to = base + offset;
    // Seeking exactly to the end is allowed; the next read then reports the end of the data.
    if (to < 0 || to > size) return AVERROR(EINVAL);
    r->pos = static_cast<size_t>(to);
    return to;
  }
};

// ---- plain WAV, read directly ----------------------------------------------------------------
// For a canonical WAV source (16-bit PCM, one or two channels, at the decoding rate, its data
// chunk whole) FFmpeg's demuxer, decoder and resampler only turn each sample s into s / 32768
// in float; done here the samples are the same to the bit, without loading FFmpeg. Anything
// else (other formats, rates, sizes, damaged or streamed headers, compressed bursts carried as
// PCM) goes to FFmpeg.

/// Bytes at offsets, from a file or from memory.
class ByteSource {
 public:
  // A null path selects the bytes. A path that cannot be opened or is no regular file leaves ok()
  // false, so decodePlainWav declines it and FFmpeg gets to open it and report any error.
  ByteSource(const std::string* path, std::string_view bytes) : bytes_(bytes) {
    if (path) {
      fd_ = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode))
        size_ = static_cast<uint64_t>(st.st_size);
      else
        close();
    } else {
      size_ = bytes.size();
      open_ = true;
    }
  }
  ~ByteSource() { close(); }
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  bool ok() const { return open_ || fd_ >= 0; }
  uint64_t size() const { return size_; }
  /// Reads exactly n bytes at `offset`; false when they are not all there.
  bool read(uint64_t offset, char* out, size_t n) {
    // Written as a subtraction because offset + n could wrap around for a huge offset. The first
    // test makes sure that size_ - offset does not go below zero.
    if (offset > size_ || n > size_ - offset) return false;
    // Without a descriptor the source is memory, provided the caller has checked ok() first.
    if (fd_ < 0) {
      std::memcpy(out, bytes_.data() + offset, n);
      return true;
    }
    // pread may return less than was asked: if 4096 of 10000 bytes arrive, the loop goes on at
    // offset + 4096 for the other 5904.
    while (n > 0) {
      ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      // Zero means that the file ends earlier than it did when its size was taken.
      if (got <= 0) return false;
      out += got;
      offset += static_cast<uint64_t>(got);
      n -= static_cast<size_t>(got);
    }
    return true;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string_view bytes_;
  int fd_ = -1;
  bool open_ = false;
  uint64_t size_ = 0;
};

uint16_t le16(const char* p) {
  // The casts to unsigned keep a byte of 0x80 or more from being sign-extended over the other one.
  // The bytes 44 AC give 0xAC44, which is 44100.
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8);
}
uint32_t le32(const char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

// dataOffset and dataBytes stay zero between the 'fmt ' chunk and the 'data' chunk; plainWav
// returns the struct only once both are filled.
struct PlainWav {
  uint32_t channels = 0;
  uint64_t dataOffset = 0;
  uint64_t dataBytes = 0;
};

/// Whether the first bytes of the data hold the sync words of compressed audio carried as PCM
/// (IEC 61937 bursts, DTS), which FFmpeg detects and decodes as such.
bool carriesCompressedAudio(ByteSource& src, const PlainWav& w) {
  // Looks at no more than the first 65536 bytes of the samples.
  std::string head(static_cast<size_t>(std::min<uint64_t>(w.dataBytes, 1u << 16)), '\0');
  // When in doubt the answer is true, which leaves the source to FFmpeg.
  if (!src.read(w.dataOffset, head.data(), head.size())) return true;
  static const char* const kSyncs[] = {"\x72\xF8\x1F\x4E", "\x7F\xFE\x80\x01", "\xFE\x7F\x01\x80", "\x1F\xFF\xE8\x00",
                                       "\xFF\x1F\x00\xE8"};
  for (const char* sync : kSyncs) {
    // The length is given because some patterns contain a zero byte, which would end a C string
    // early. A match counts at any offset; if ordinary samples match by chance, the file merely
    // takes the FFmpeg path.
    if (head.find(std::string_view(sync, 4)) != std::string::npos) return true;
  }
  return false;
}

// Walks the chunks after the 12-byte header until it reaches 'data', skipping those it does not
// know. 'fmt ' must come first and only once. Any deviation answers nullopt, which is no error but
// hands the source to FFmpeg.
std::optional<PlainWav> plainWav(ByteSource& src) {
  char h[16];
  if (!src.read(0, h, 12) || std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVE", 4) != 0) return std::nullopt;
  const uint64_t size = src.size();
  uint64_t pos = 12;
  std::optional<PlainWav> found;
  while (pos + 8 <= size) {
    char c[8];
    if (!src.read(pos, c, 8)) return std::nullopt;
    const uint32_t length = le32(c + 4);
    const uint64_t body = pos + 8;
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (found || length < 16 || !src.read(body, h, 16)) return std::nullopt;
      const uint16_t tag = le16(h), channels = le16(h + 2), align = le16(h + 12), bits = le16(h + 14);
      const uint32_t rate = le32(h + 4), byteRate = le32(h + 8);
      // The derived fields must agree with the basic ones: 16-bit stereo at 44100 Hz needs an
      // align of 4 and a byte rate of 176400.
      if (tag != 1 || (channels != 1 && channels != 2) || rate != kDecodeRate || bits != 16 || align != 2u * channels ||
          byteRate != rate * align)
        return std::nullopt;
      found = PlainWav{channels, 0, 0};
    } else if (std::memcmp(c, "data", 4) == 0) {
      // The data must be present in full and hold whole frames, so a stereo length has to be a
      // multiple of 4. The loop condition guarantees body <= size, so size - body cannot wrap.
      if (!found || length == 0 || length == 0xFFFFFFFFu || length > size - body || length % (2 * found->channels))
        return std::nullopt;
      found->dataOffset = body;
      found->dataBytes = length;
      if (carriesCompressedAudio(src, *found)) return std::nullopt;
      return found;
    }
    // Chunks are padded to an even length. One of 5 bytes at position 12 has its body at 20, so
    // the next chunk starts at 20 + 5 + 1 = 26.
    pos = body + length + (length & 1);
  }
  return std::nullopt;
}

/// The samples of a plain WAV source in blocks, as FFmpeg would hand them out; none when the
/// source is not one.
std::optional<DecodeInfo> decodePlainWav(const std::string* path, std::string_view bytes, size_t maxChannels,
                                         const BlockHandler& onBlock, size_t blockFrames) {
  ByteSource src(path, bytes);
  if (!src.ok()) return std::nullopt;
  std::optional<PlainWav> wav = plainWav(src);
  if (!wav) return std::nullopt;
  DecodeInfo info;
  info.sourceChannels = wav->channels;
  // Surplus channels are dropped, not mixed: a stereo source with maxChannels 1 yields its left
  // channel.
  info.channels = std::min<size_t>(maxChannels, wav->channels);
  info.sampleRate = kDecodeRate;
  const size_t frameBytes = 2 * wav->channels;
  const uint64_t frames = wav->dataBytes / frameBytes;
  // blockFrames must not be zero, or the loop below would never advance; decode() replaces zero
  // before calling.
  std::vector<char> raw(blockFrames * frameBytes);
  Channels block(info.channels);
  // A power of two, so the scaling is exact in float: -32768 becomes -1 and 16384 becomes 0.5.
  constexpr float kScale = 1.0f / 32768.0f;
  for (uint64_t done = 0; done < frames;) {
    // The last block takes what is left: 10000 frames in blocks of 4096 go out as 4096, 4096 and
    // 1808.
    const auto n = static_cast<size_t>(std::min<uint64_t>(blockFrames, frames - done));
    if (!src.read(wav->dataOffset + done * frameBytes, raw.data(), n * frameBytes)) {
      // This throws where earlier checks answer nullopt, because blocks may already have gone out
      // and FFmpeg would deliver them a second time.
      throw AudioError("Invalid data found when processing input");  // the file shrank under us
    }
    block.resize(info.channels);  // the handler may hand back arrays of an earlier block
    for (auto& c : block) c.resize(n);
    const char* in = raw.data();
    if (wav->channels == 2) {
      float* l = block[0].data();
      // Null when only one channel is kept; the right samples are then read and dropped.
      float* r = info.channels > 1 ? block[1].data() : nullptr;
      for (size_t i = 0; i < n; ++i) {
        int16_t a, b;
        // Samples are interleaved, so frame i has its left sample at byte 4 * i and its right one
        // at 4 * i + 2. memcpy avoids assuming that the buffer is aligned for int16_t.
        std::memcpy(&a, in + 4 * i, 2);
        std::memcpy(&b, in + 4 * i + 2, 2);
        l[i] = static_cast<float>(a) * kScale;
        if (r) r[i] = static_cast<float>(b) * kScale;
      }
    } else {
      float* m = block[0].data();
      for (size_t i = 0; i < n; ++i) {
        int16_t a;
        std::memcpy(&a, in + 2 * i, 2);
        m[i] = static_cast<float>(a) * kScale;
      }
    }
    done += n;
    onBlock(block);
  }
  return info;
}

constexpr size_t kLargestFfmpegBlock = 128u << 20;
constexpr int kLowestSourceRate = 1000;
constexpr int kHighestSourceRate = 768000;

/// Resamples decoded frames to float planar at 44 100 Hz and hands out the kept channels in
/// blocks of at least `blockFrames` (the last one shorter).
class Collector {
 public:
  // Keeps references to info and onBlock, so both must outlive the collector. It fills in the
  // channel counts of info at the first usable frame; until then info.channels is zero.
  Collector(DecodeInfo& info, size_t maxChannels, size_t blockFrames, const BlockHandler& onBlock)
      : info_(info), maxChannels_(maxChannels), blockFrames_(blockFrames), onBlock_(onBlock) {}

  void add(const AVFrame* frame) {
    if (frame->nb_samples <= 0) return;
    const int inChannels = frame->ch_layout.nb_channels;
    if (inChannels <= 0 || frame->sample_rate <= 0) return;
    // Resampling from a rate far off 44 100 Hz takes memory in proportion to the ratio (a
    // header claiming 600 MHz had the resampler ask for gigabytes), so only real rates are read.
    if (frame->sample_rate < kLowestSourceRate || frame->sample_rate > kHighestSourceRate)
      throw AudioError("The file's sample rate (" + std::to_string(frame->sample_rate) +
                       " Hz) is outside what Kelvora reads (" + std::to_string(kLowestSourceRate) + " to " +
                       std::to_string(kHighestSourceRate) + " Hz).");
    // The resampler is built for one channel count, format and rate. When a frame differs, what
    // the old resampler still holds is drained first, so those samples stay ahead of the new ones.
    if (!swr_ || inChannels != inChannels_ || frame->format != inFormat_ || frame->sample_rate != inRate_) {
      if (swr_) drain();
      configure(frame);
    }
    convert(frame->extended_data, frame->nb_samples);
    // The block goes out whole, not cut to size: 4000 frames held plus 1152 new ones give one
    // block of 5152 when blockFrames is 4096.
    if (frames() >= blockFrames_) emit();
  }

  void finish() {
    // The resampler holds back some samples until it is flushed, so this has to come before the
    // last block is handed out.
    if (swr_) drain();
    if (frames() > 0) emit();
  }

  /// Frames handed out so far.
  uint64_t delivered() const { return delivered_; }

 private:
  // The arrays of block_ have equal lengths between calls, so the first one speaks for all.
  size_t frames() const { return block_.empty() ? 0 : block_.front().size(); }

  void emit() {
    // Counted before the handler runs, since the handler may take the arrays away.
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
    // The first frame fixes the number of channels for the whole stream. A later change of format
    // sets up a new resampler but leaves the output at this count.
    if (info_.channels == 0) {
      info_.sourceChannels = static_cast<uint32_t>(inChannels_);
      info_.channels = std::min<size_t>(maxChannels_, static_cast<size_t>(inChannels_));
      block_.resize(info_.channels);
    }
    // The same layout in and out: swresample converts and resamples but never mixes.
    AVChannelLayout layout{};
    ff().av_channel_layout_default(&layout, inChannels_);
    SwrContext* raw = nullptr;
    int err = ff().swr_alloc_set_opts2(&raw, &layout, AV_SAMPLE_FMT_FLTP, static_cast<int>(kDecodeRate), &layout,
                                       static_cast<AVSampleFormat>(inFormat_), inRate_, 0, nullptr);
    ff().av_channel_layout_uninit(&layout);
    // Ownership is taken before the error check, so a context that was already allocated is freed
    // when fail throws.
    swr_.reset(raw);
    if (err < 0) fail(err);
    if ((err = ff().swr_init(swr_.get())) < 0) fail(err);
  }

  void convert(const uint8_t* const* in, int count) {
    // An upper limit that includes samples held back from earlier calls; the actual count is known
    // only after the conversion.
    int room = ff().swr_get_out_samples(swr_.get(), count);
    if (room < 0) fail(room);
    if (room == 0) return;
    const size_t keep = block_.size();
    const size_t have = frames();
    for (auto& c : block_) {
      // Reserves a full block plus one more conversion, so the arrays are not reallocated for
      // every frame while the block fills.
      if (c.capacity() < have + static_cast<size_t>(room)) c.reserve(std::max(blockFrames_, have + room) + room);
      c.resize(have + static_cast<size_t>(room));
    }
    // The resampler writes every channel of its input, so those that are not kept need somewhere
    // to go. With six channels and two kept, planes 0 and 1 point into block_ behind the frames
    // already there, and planes 2 to 5 point into scratch_.
    scratch_.resize(static_cast<size_t>(inChannels_) * static_cast<size_t>(room));
    planes_.resize(static_cast<size_t>(inChannels_));
    for (size_t c = 0; c < planes_.size(); ++c) {
      float* p = c < keep ? block_[c].data() + have : scratch_.data() + c * static_cast<size_t>(room);
      planes_[c] = reinterpret_cast<uint8_t*>(p);
    }
    // A null input with a count of zero asks the resampler for what it still holds; drain() relies
    // on this.
    int got = ff().swr_convert(swr_.get(), planes_.data(), room, const_cast<const uint8_t**>(in), count);
    if (got < 0) fail(got);
    // A later stretch with fewer channels than the first: repeat its first channel.
    for (size_t c = static_cast<size_t>(inChannels_); c < keep; ++c) {
      // For example, a stereo start followed by a mono stretch gives both output channels the same
      // samples, and the arrays stay equally long.
      std::copy_n(block_[0].data() + have, got, block_[c].data() + have);
    }
    // Cuts off the room that was reserved but not filled.
    for (auto& c : block_) c.resize(have + static_cast<size_t>(got));
  }

  void drain() {
    // One flush may not return everything, so it is repeated until the block stops growing.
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
  // Null until the first usable frame, which is how add() and finish() know that there is nothing
  // to drain.
  std::unique_ptr<SwrContext, SwrCloser> swr_;
  int inChannels_ = 0;
  int inFormat_ = -1;
  int inRate_ = 0;
  std::vector<float> scratch_;
  std::vector<uint8_t*> planes_;
};

DecodeInfo decode(const std::string* path, std::string_view bytes, size_t maxChannels, const BlockHandler& onBlock,
                  size_t blockFrames) {
  if (maxChannels == 0) maxChannels = 1;
  if (blockFrames == 0) blockFrames = kDecodeBlockFrames;
  if (auto info = decodePlainWav(path, bytes, maxChannels, onBlock, blockFrames)) return *info;
  static std::once_flag quiet;
  // Both settings apply to the whole process, so they are made once. If ff() throws here the flag
  // stays unset, and the next decode comes through here again.
  std::call_once(quiet, [] {
    ff().av_log_set_level(AV_LOG_QUIET);
    // No block of an audio file's reading is near this (a cover picture is a few MB; an M4A's
    // sample index takes about 36 MB for ten hours); a header that claims more (a WAV's 'fmt '
    // chunk of 1.2 GB had 570 MB allocated and zeroed before the file was refused) fails with
    // "Cannot allocate memory" instead.
    ff().av_max_alloc(kLargestFfmpegBlock);
  });

  // The order of these declarations matters. FFmpeg's I/O context points to the reader and the
  // format context points to the I/O context, so they have to be destroyed in reverse: format, io,
  // reader.
  MemoryReader reader{bytes};
  std::unique_ptr<AVIOContext, IoCloser> io;
  AVFormatContext* rawFormat = ff().avformat_alloc_context();
  if (!rawFormat) fail(AVERROR(ENOMEM));
  if (!path) {
    constexpr int kBuffer = 32768;
    // Allocated with FFmpeg's own allocator because FFmpeg may free or replace this buffer while
    // reading.
    auto* buffer = static_cast<unsigned char*>(ff().av_malloc(kBuffer));
    if (!buffer) {
      // No smart pointer owns rawFormat before the input is open, so the early exits free it by
      // hand.
      ff().avformat_free_context(rawFormat);
      fail(AVERROR(ENOMEM));
    }
    // From here on the buffer belongs to the I/O context and IoCloser frees it. The zero makes the
    // context read-only, hence the null write callback.
    io.reset(ff().avio_alloc_context(buffer, kBuffer, 0, &reader, &MemoryReader::read, nullptr, &MemoryReader::seek));
    if (!io) {
      ff().av_free(buffer);
      ff().avformat_free_context(rawFormat);
      fail(AVERROR(ENOMEM));
    }
    rawFormat->pb = io.get();
    // Tells FFmpeg that the I/O context belongs to the caller, so closing the input leaves it to
    // `io`.
    rawFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  int err = ff().avformat_open_input(&rawFormat, path ? path->c_str() : nullptr, nullptr, nullptr);
  if (err < 0) fail(err);  // rawFormat was freed by the failed open
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  // Some formats do not state all their parameters in the header; this reads ahead and decodes a
  // little to find them.
  if ((err = ff().avformat_find_stream_info(format.get(), nullptr)) < 0) fail(err);

  const AVCodec* codec = nullptr;
  int stream = ff().av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0) {
    if (stream == AVERROR_STREAM_NOT_FOUND) throw AudioError("The file holds no audio.");
    fail(stream);
  }
  std::unique_ptr<AVCodecContext, CodecCloser> ctx(ff().avcodec_alloc_context3(codec));
  if (!ctx) fail(AVERROR(ENOMEM));
  AVStream* st = format->streams[stream];
  if ((err = ff().avcodec_parameters_to_context(ctx.get(), st->codecpar)) < 0) fail(err);
  // The codec parameters do not carry the unit of the packet timestamps, so it is passed on
  // separately.
  ctx->pkt_timebase = st->time_base;
  if ((err = ff().avcodec_open2(ctx.get(), codec, nullptr)) < 0) fail(err);

  DecodeInfo info;
  Collector collector(info, maxChannels, blockFrames, onBlock);
  std::unique_ptr<AVPacket, PacketCloser> packet(ff().av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(ff().av_frame_alloc());
  if (!packet || !frame) fail(AVERROR(ENOMEM));
  // Remembers damaged data without stopping. It is consulted after the loop, and decides the
  // outcome only if no audio came out.
  int lastError = 0;

  // Takes frames until the codec wants more input or is fully drained. A damaged frame is noted
  // and skipped, so the audio after it is still decoded.
  auto receive = [&] {
    for (;;) {
      int r = ff().avcodec_receive_frame(ctx.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
      if (r == AVERROR_INVALIDDATA) {
        lastError = r;
        continue;
      }
      if (r < 0) fail(r);
      collector.add(frame.get());
      ff().av_frame_unref(frame.get());
    }
  };

  for (;;) {
    err = ff().av_read_frame(format.get(), packet.get());
    if (err == AVERROR_EOF) break;
    if (err < 0) {
      if (err == AVERROR_INVALIDDATA) {
        lastError = err;
        // The codec is still flushed below, so what was read up to here is kept.
        break;  // the rest of the file cannot be read
      }
      fail(err);
    }
    if (packet->stream_index == stream) {
      int r = ff().avcodec_send_packet(ctx.get(), packet.get());
      if (r == AVERROR_INVALIDDATA) {
        lastError = r;
      } else if (r < 0 && r != AVERROR(EAGAIN)) {
        ff().av_packet_unref(packet.get());
        fail(r);
      }
      ff().av_packet_unref(packet.get());
      // Emptying the codec after each packet makes room for the next one.
      receive();
    } else {
      // Packets of other streams, such as a cover picture, are released unread.
      ff().av_packet_unref(packet.get());
    }
  }
  // A null packet marks the end of the input and makes the codec give up the frames it was holding
  // back. The order matters: those frames must reach the collector before finish() drains the
  // resampler and sends the last block.
  ff().avcodec_send_packet(ctx.get(), nullptr);
  receive();
  collector.finish();

  if (info.channels == 0) {
    // No frame was usable. If damage was seen, that is the error; otherwise the source counts as
    // valid but empty, and the channel counts come from the codec, with at least one.
    if (lastError < 0) fail(lastError);
    const int n = std::max(1, ctx->ch_layout.nb_channels);
    info.sourceChannels = static_cast<uint32_t>(n);
    info.channels = std::min<size_t>(maxChannels, static_cast<size_t>(n));
  } else if (collector.delivered() == 0 && lastError < 0) {
    // Frames arrived but no sample was handed out. Once a block has been delivered, damage
    // elsewhere in the file is tolerated.
    fail(lastError);
  }
  return info;
}

DecodedAudio collect(const std::string* path, std::string_view bytes, size_t maxChannels) {
  DecodedAudio out;
  BlockHandler append = [&out](Channels& block) {
    // The channel count is not known before the first block, so the arrays are created here.
    if (out.channels.empty()) out.channels.resize(block.size());
    for (size_t c = 0; c < block.size(); ++c)
      out.channels[c].insert(out.channels[c].end(), block[c].begin(), block[c].end());
  };
  // A block size of zero selects the default one.
  DecodeInfo info = decode(path, bytes, maxChannels, append, 0);
  // Without any block the arrays were never created; this gives an empty source the right number
  // of empty channels.
  out.channels.resize(info.channels);
  out.sourceChannels = info.sourceChannels;
  out.sampleRate = info.sampleRate;
  return out;
}

}  // namespace

// The path pointer tells decode() where to read: when it is set the bytes are ignored, when it is
// null they are the source.
DecodedAudio decodeFile(const std::string& path, size_t maxChannels) { return collect(&path, {}, maxChannels); }

DecodedAudio decodeBytes(std::string_view bytes, size_t maxChannels) { return collect(nullptr, bytes, maxChannels); }

DecodeInfo decodeFileBlocks(const std::string& path, size_t maxChannels, const BlockHandler& onBlock,
                            size_t blockFrames) {
  return decode(&path, {}, maxChannels, onBlock, blockFrames);
}

// The bytes are read in place, so they must stay valid until this returns. onBlock runs on the
// calling thread during the call.
DecodeInfo decodeBytesBlocks(std::string_view bytes, size_t maxChannels, const BlockHandler& onBlock,
                             size_t blockFrames) {
  return decode(nullptr, bytes, maxChannels, onBlock, blockFrames);
}

}  // namespace kelvora::audio
