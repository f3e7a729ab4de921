/*
 * Builds a WAV file in one forward pass over a ByteSink. The constructor checks the limits and
 * writes the whole header with two zero sizes, add() converts and appends samples, and finish()
 * appends the ID3 chunk and patches the sizes. The running frame count links these steps: it
 * guards the 32-bit limit in add() and yields both final sizes. encodeWav runs the same encoder
 * over a memory sink, so there is a single code path for the layout.
 */
#include "audio/wav.h"

#include <algorithm>
#include <vector>

#include "audio/byte_order.h"
#include "audio/output.h"

namespace kelvora::audio {

namespace {

// `id` must have at least four characters. The size field holds the length without the pad byte:
// three bytes of data store 3 but take 12 bytes in all.
void putChunk(std::string& out, const char* id, std::string_view data) {
  out.append(id, 4);
  putLe32(out, static_cast<uint32_t>(data.size()));
  out += data;
  if (data.size() % 2) out += '\x00';
}

uint64_t padded(uint64_t n) { return n + (n % 2); }

// Each value is stored with a closing zero byte that counts in its size. The list starts with its
// type "INFO", so without tags it is 4 bytes long.
std::string infoList(const TagSet& tags) {
  std::string list = "INFO";
  auto sub = [&list](const char* id, std::string_view value) {
    if (value.empty()) return;
    std::string data(value);
    data += '\x00';
    putChunk(list, id, data);
  };
  auto field = [&sub](const char* id, const std::optional<std::string>& v) {
    if (const std::string* s = tagValue(v)) sub(id, *s);
  };
  field("INAM", tags.title);
  field("IART", tags.artist);
  field("IPRD", tags.album);
  field("ICRD", tags.year);
  // A track such as "/12" has an empty number part, which sub() then skips.
  if (const std::string* t = tagValue(tags.track)) sub("ITRK", trackNumberPart(*t));
  return list;
}

constexpr const char* kTooLong = "This recording is too long for a WAV file.";

}  // namespace

// Counts everything after the first 8 bytes of the file: "WAVE", then each chunk with its 8-byte
// head and padding. One stereo frame with no tags gives 4 + 24 + 12 + 12 = 52, in a file of 60
// bytes. It must change together with the chunks written by WavEncoder.
uint64_t detail::wavRiffSize(uint64_t frames, uint32_t channelCount, uint64_t infoListSize, uint64_t id3Size) {
  uint64_t size = 4 + 8 + 16 + 8 + padded(infoListSize) + 8 + padded(frames * channelCount * 2);
  if (id3Size) size += 8 + padded(id3Size);
  return size;
}

namespace {

class WavEncoder final : public BlockEncoder {
 public:
  WavEncoder(ByteSink& out, size_t channelCount, uint32_t sampleRate, const TagSet& tags, std::string id3Tag)
      : BlockEncoder(channelCount), out_(out), id3_(std::move(id3Tag)) {
    if (channelCount == 0) throw AudioError("There is no audio to encode.");
    if (channelCount > 0xFFFF) throw AudioError("There are too many audio channels for a WAV file.");
    const auto channels = static_cast<uint32_t>(channelCount);
    const std::string list = infoList(tags);
    listSize_ = list.size();
    // Tags alone could exceed the limit, so this is checked before anything reaches the sink.
    if (detail::wavRiffSize(0, channels, listSize_, id3_.size()) > 0xFFFFFFFFull) throw AudioError(kTooLong);

    std::string fmt;
    putLe16(fmt, 1);
    putLe16(fmt, channels);
    putLe32(fmt, sampleRate);
    // Bytes per second, then bytes per frame: 44100 Hz stereo gives 176400 and 4.
    putLe32(fmt, sampleRate * channels * 2);
    putLe16(fmt, channels * 2);
    putLe16(fmt, 16);

    // Both sizes are written as 0 and patched by finish().
    std::string head;
    // The sink may already hold bytes, so both patch positions are counted from here.
    start_ = out_.size();
    head += "RIFF";
    putLe32(head, 0);
    head += "WAVE";
    putChunk(head, "fmt ", fmt);
    putChunk(head, "LIST", list);
    // Taken before "data" is appended; the 4 skips that id. Without tags the head is 48 bytes
    // here, so the size field lies at 52.
    dataSizeOffset_ = start_ + head.size() + 4;
    head += "data";
    putLe32(head, 0);
    out_.write(head);
  }

  using BlockEncoder::add;

  void add(const float* const* planes, size_t frames) override {
    const auto channels = static_cast<uint32_t>(channelCount());
    if (detail::wavRiffSize(frames_ + frames, channels, listSize_, id3_.size()) > 0xFFFFFFFFull) {
      throw AudioError(kTooLong);
    }
    frames_ += frames;
    constexpr size_t kSlice = 16384;  // frames converted at a time
    // A private copy of the plane pointers, so that advancing them slice by slice leaves the
    // caller's array alone.
    std::vector<const float*> at(planes, planes + channels);
    for (size_t done = 0; done < frames;) {
      const size_t n = std::min(kSlice, frames - done);
      scratch_.resize(n * channels * 2);
      quantizeInterleaved(at.data(), channels, n, scratch_.data());
      out_.write(scratch_);
      for (auto& p : at) p += n;
      done += n;
    }
  }

  // Call once, after the last add(): samples added later would land behind the ID3 chunk.
  void finish() override {
    const auto channels = static_cast<uint32_t>(channelCount());
    const uint64_t dataSize = frames_ * channels * 2;
    if (dataSize % 2) out_.write(std::string_view("\0", 1));
    if (!id3_.empty()) {
      std::string chunk;
      putChunk(chunk, "id3 ", id3_);
      out_.write(chunk);
    }
    std::string size;
    putLe32(size, static_cast<uint32_t>(detail::wavRiffSize(frames_, channels, listSize_, id3_.size())));
    out_.patch(start_ + 4, size);
    size.clear();
    putLe32(size, static_cast<uint32_t>(dataSize));
    out_.patch(dataSizeOffset_, size);
  }

 private:
  ByteSink& out_;
  std::string id3_;
  uint64_t listSize_ = 0;
  uint64_t start_ = 0;
  uint64_t dataSizeOffset_ = 0;
  uint64_t frames_ = 0;
  std::string scratch_;
};

}  // namespace

std::unique_ptr<BlockEncoder> makeWavEncoder(ByteSink& out, size_t channelCount, uint32_t sampleRate,
                                             const TagSet& tags, std::string id3Tag) {
  return std::make_unique<WavEncoder>(out, channelCount, sampleRate, tags, std::move(id3Tag));
}

std::string encodeWav(const Channels& channels, uint32_t sampleRate, const TagSet& tags, const std::string& id3Tag) {
  const size_t frames = commonLength(channels);
  StringSink sink;
  auto encoder = makeWavEncoder(sink, channels.size(), sampleRate, tags, id3Tag);
  const uint64_t riffSize = detail::wavRiffSize(frames, static_cast<uint32_t>(channels.size()), infoList(tags).size(),
                                                id3Tag.size());
  // Checked before reserve(), so an oversized recording fails with the proper message rather than
  // a huge allocation.
  if (riffSize > 0xFFFFFFFFull) throw AudioError(kTooLong);
  sink.reserve(8 + riffSize);
  encoder->add(channels);
  encoder->finish();
  return sink.take();
}

}  // namespace kelvora::audio
