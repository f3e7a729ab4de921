/*
 * Turns a tag set into one ID3v2.3 tag held in memory. Text, picture and lyrics bodies are built
 * first and collected as frames, the largest are dropped until the total fits the limit, and only
 * then is the header written, since it carries the final size. Track gain takes a separate path
 * that yields bare frames with no tag header or padding.
 */
#include "audio/id3.h"

#include <algorithm>
#include <vector>

#include "audio/byte_order.h"
#include "host/errors.h"

namespace kelvora::audio {

namespace {

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ASCII goes out as encoding 0, one byte per character; other text gets encoding 1, a
// little-endian byte order mark and UTF-16.
std::string textBody(std::string_view value) {
  std::string body;
  if (isAscii(value)) {
    body.reserve(1 + value.size());
    body += '\x00';
    body += value;
  } else {
    body = "\x01\xFF\xFE";
    body += utf8ToUtf16le(value);
  }
  return body;
}

std::string pictureBody(const Cover& cover) {
  std::string body;
  body.reserve(cover.mime.size() + 4 + cover.bytes.size());
  body += '\x00';
  body += cover.mime;
  body += '\x00';
  body += '\x03';
  body += '\x00';
  body += cover.bytes;
  return body;
}

std::string lyricsBody(std::string_view lyrics) {
  // The explicit length of 10 keeps the embedded zero bytes, which end the empty description. The
  // literal is split because "\x01e" would read as one longer hex escape.
  std::string body("\x01" "eng" "\xFF\xFE\x00\x00\xFF\xFE", 10);
  body += utf8ToUtf16le(lyrics);
  return body;
}

// The id must have exactly four characters, as four are copied without a check. The 10 in size()
// is the frame header: id, 32-bit length, two flag bytes.
struct Frame {
  const char* id;
  std::string body;
  size_t size() const { return 10 + body.size(); }
};

}  // namespace

std::string utf8ToUtf16le(std::string_view input) {
  std::string clean = host::isValidUtf8(input) ? std::string(input) : host::lossyUtf8(input);
  std::string out;
  // Two bytes out per byte in is the upper bound, reached by ASCII.
  out.reserve(clean.size() * 2);
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  size_t i = 0;
  while (i < clean.size()) {
    auto b = static_cast<unsigned char>(clean[i]);
    uint32_t cp;
    int extra;
    if (b < 0x80) {
      cp = b;
      extra = 0;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else {
      cp = b & 0x07;
      extra = 3;
    }
    for (int k = 1; k <= extra && i + k < clean.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(clean[i + k]) & 0x3F);
    i += 1 + extra;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Surrogate pair: U+1F600 leaves 0xF600, giving 0xD83D then 0xDE00.
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

std::string id3TrackGainFrames(const TrackGain& gain) {
  std::string out;
  auto frame = [&out](std::string_view description, const std::string& value) {
    std::string body;
    body += '\x00';  // ISO-8859-1
    body += description;
    body += '\x00';
    body += value;
    out += "TXXX";
    putBe32(out, static_cast<uint32_t>(body.size()));
    out += '\x00';
    out += '\x00';
    out += body;
  };
  frame("REPLAYGAIN_TRACK_GAIN", gainText(gain.gainDb));
  frame("REPLAYGAIN_TRACK_PEAK", peakText(gain.peak));
  return out;
}

std::string buildId3Tag(const TagSet& tags) { return detail::buildId3Tag(tags, kMaxId3TagSize); }

std::string detail::buildId3Tag(const TagSet& tags, size_t limit) {
  std::vector<Frame> frames;
  auto text = [&frames](const char* id, const std::optional<std::string>& v) {
    if (const std::string* s = tagValue(v)) frames.push_back({id, textBody(*s)});
  };
  text("TIT2", tags.title);
  text("TPE1", tags.artist);
  text("TALB", tags.album);
  text("TPE2", tags.albumArtist);
  text("TRCK", tags.track);
  text("TPOS", tags.disc);
  text("TYER", tags.year);
  text("TSRC", tags.isrc);
  if (tags.cover) frames.push_back({"APIC", pictureBody(*tags.cover)});
  if (const std::string* s = tagValue(tags.lyrics)) frames.push_back({"USLT", lyricsBody(*s)});

  auto total = [&frames] {
    size_t sum = kId3Padding;
    for (const Frame& f : frames) sum += f.size();
    return sum;
  };
  // Leave out the largest frames until the size fits its 28 bits.
  while (total() > limit && !frames.empty()) {
    // Among equally large frames the earliest goes first.
    auto largest = std::max_element(frames.begin(), frames.end(),
                                    [](const Frame& a, const Frame& b) { return a.size() < b.size(); });
    frames.erase(largest);
  }

  // Counts frames and padding but not the ten header bytes, as the format requires.
  const size_t size = total();
  std::string out;
  out.reserve(10 + size);
  out += "ID3";
  out += '\x03';
  out += '\x00';
  out += '\x00';
  // Seven bits per byte, top bit clear: 1000 becomes 00 00 07 68. Frame lengths below are plain
  // big-endian instead.
  for (int shift = 21; shift >= 0; shift -= 7) out += static_cast<char>((size >> shift) & 0x7F);
  for (const Frame& f : frames) {
    out.append(f.id, 4);
    putBe32(out, static_cast<uint32_t>(f.body.size()));
    out += '\x00';
    out += '\x00';
    out += f.body;
  }
  out.append(kId3Padding, '\x00');
  return out;
}

}  // namespace kelvora::audio
