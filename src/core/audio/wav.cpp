#include "audio/wav.h"

namespace kelvora::audio {

namespace {

void putLe16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void putLe32(std::string& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}

void putChunk(std::string& out, const char* id, std::string_view data) {
  out.append(id, 4);
  putLe32(out, static_cast<uint32_t>(data.size()));
  out += data;
  if (data.size() % 2) out += '\x00';
}

uint64_t padded(uint64_t n) { return n + (n % 2); }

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
  if (const std::string* t = tagValue(tags.track)) sub("ITRK", trackNumberPart(*t));
  return list;
}

constexpr const char* kTooLong = "This recording is too long for a WAV file.";

}  // namespace

size_t commonLength(const Channels& channels) {
  if (channels.empty()) throw AudioError("There is no audio to encode.");
  size_t n = channels.front().size();
  for (const auto& c : channels) {
    if (c.size() != n) throw AudioError("The audio channels differ in length.");
  }
  return n;
}

uint64_t detail::wavRiffSize(uint64_t frames, uint32_t channelCount, uint64_t infoListSize, uint64_t id3Size) {
  uint64_t size = 4 + 8 + 16 + 8 + padded(infoListSize) + 8 + padded(frames * channelCount * 2);
  if (id3Size) size += 8 + padded(id3Size);
  return size;
}

std::string encodeWav(const Channels& channels, uint32_t sampleRate, const TagSet& tags, const std::string& id3Tag) {
  const size_t frames = commonLength(channels);
  const auto channelCount = static_cast<uint32_t>(channels.size());
  if (channelCount > 0xFFFF) throw AudioError("There are too many audio channels for a WAV file.");
  const std::string list = infoList(tags);
  const uint64_t riffSize = detail::wavRiffSize(frames, channelCount, list.size(), id3Tag.size());
  if (riffSize > 0xFFFFFFFFull) throw AudioError(kTooLong);

  std::string fmt;
  putLe16(fmt, 1);
  putLe16(fmt, channelCount);
  putLe32(fmt, sampleRate);
  putLe32(fmt, sampleRate * channelCount * 2);
  putLe16(fmt, channelCount * 2);
  putLe16(fmt, 16);

  std::string out;
  out.reserve(8 + riffSize);
  out += "RIFF";
  putLe32(out, static_cast<uint32_t>(riffSize));
  out += "WAVE";
  putChunk(out, "fmt ", fmt);
  putChunk(out, "LIST", list);

  const uint64_t dataSize = static_cast<uint64_t>(frames) * channelCount * 2;
  out += "data";
  putLe32(out, static_cast<uint32_t>(dataSize));
  size_t at = out.size();
  out.resize(at + dataSize);
  char* p = out.data() + at;
  for (size_t i = 0; i < frames; ++i) {
    for (const auto& ch : channels) {
      auto v = static_cast<uint16_t>(quantizeSample(ch[i]));
      *p++ = static_cast<char>(v & 0xFF);
      *p++ = static_cast<char>(v >> 8);
    }
  }
  if (dataSize % 2) out += '\x00';
  if (!id3Tag.empty()) putChunk(out, "id3 ", id3Tag);
  return out;
}

}  // namespace kelvora::audio
