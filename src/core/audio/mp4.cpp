/*
 * Rebuilds an MP4 file around a new movie box and then corrects the file offsets that the change
 * in size made stale. rewriteMp4Metadata copies the old movie children without their user data,
 * appends the box from buildUserData, and joins the result with the untouched bytes before and
 * after. shiftChunkOffsets then edits the joined copy in place, descending through container boxes
 * to the offset tables. Both halves rest on walk(), which checks box sizes against the enclosing
 * range before anything reads a payload.
 */
#include "audio/mp4.h"

#include <cstring>
#include <optional>
#include <vector>

#include "audio/byte_order.h"

namespace kelvora::audio {

namespace {

// Bounds the recursion of shift(), since deep nesting could otherwise exhaust the call stack.
constexpr int kMaxDepth = 64;

// Positions are absolute file offsets rather than pointers. The payload runs from start + header
// up to, but not including, end.
struct Box {
  char type[4];
  size_t start;
  size_t header;
  size_t end;
  bool is(const char* t) const { return std::memcmp(type, t, 4) == 0; }
};

uint32_t be32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}
uint64_t be64(const char* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

void setBe32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
void setBe64(char* p, uint64_t v) {
  setBe32(p, static_cast<uint32_t>(v >> 32));
  setBe32(p + 4, static_cast<uint32_t>(v));
}

[[noreturn]] void damaged() { throw Mp4Error(kMp4Damaged); }

// Lists the sibling boxes in [begin, end) without descending into them. Callers must pass begin <=
// end, because the unsigned subtraction below would wrap. Fewer than 8 bytes left at the end
// cannot hold a header and are passed over.
std::vector<Box> walk(std::string_view data, size_t begin, size_t end) {
  std::vector<Box> boxes;
  size_t at = begin;
  while (end - at >= 8) {
    Box box{};
    std::memcpy(box.type, data.data() + at + 4, 4);
    box.start = at;
    uint64_t size = be32(data.data() + at);
    // Size 1 means the real size follows the type as 64 bits, making the header 16 bytes; size 0
    // means the box reaches to the end of its range.
    if (size == 1) {
      if (end - at < 16) damaged();
      size = be64(data.data() + at + 8);
      box.header = 16;
    } else if (size == 0) {
      size = end - at;
      box.header = 8;
    } else {
      box.header = 8;
    }
    // The lower bound also guarantees progress: a box shorter than its header could keep the loop
    // from advancing properly. Comparing with end - at avoids the overflow that at + size could
    // cause.
    if (size < box.header || size > end - at) damaged();
    box.end = at + static_cast<size_t>(size);
    boxes.push_back(box);
    at = box.end;
  }
  return boxes;
}

// Lists the boxes whose payload is nothing but child boxes. `meta` does not qualify, as
// buildUserData puts four bytes in front of its children.
bool isContainer(const Box& b) {
  static constexpr const char* kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts",
                                                "dinf", "mvex", "moof", "traf", "mfra"};
  for (const char* t : kContainers) {
    if (b.is(t)) return true;
  }
  return false;
}

/// Adds delta to the offset at p (width 4 or 8 bytes) when it is at least threshold.
void moveOffset(char* p, int width, uint64_t threshold, int64_t delta) {
  uint64_t v = width == 4 ? be32(p) : be64(p);
  // Offsets below the threshold point at data in front of the change, which has not moved.
  if (v < threshold) return;
  uint64_t moved;
  if (delta >= 0) {
    moved = v + static_cast<uint64_t>(delta);
    if (moved < v) throw Mp4Error(kMp4TooLarge);
  } else {
    // v >= threshold >= the old end of the movie box > -delta, so this cannot go below zero.
    moved = v - static_cast<uint64_t>(-delta);
  }
  if (width == 4) {
    if (moved > 0xFFFFFFFFull) throw Mp4Error(kMp4TooLarge);
    setBe32(p, static_cast<uint32_t>(moved));
  } else {
    setBe64(p, moved);
  }
}

// The payload is 4 bytes of version and flags, a 32-bit count, then the offsets.
void shiftTable(std::string& file, const Box& box, int width, uint64_t threshold, int64_t delta) {
  size_t p = box.start + box.header;
  size_t size = box.end - p;
  if (size < 8) damaged();
  uint64_t count = be32(file.data() + p + 4);
  // Dividing the room avoids overflow in a product: a 28-byte payload with 4-byte entries holds at
  // most (28 - 8) / 4 = 5.
  if (count > (size - 8) / static_cast<size_t>(width)) damaged();
  char* entry = file.data() + p + 8;
  for (uint64_t i = 0; i < count; ++i, entry += width) moveOffset(entry, width, threshold, delta);
}

void shiftTfhd(std::string& file, const Box& box, uint64_t threshold, int64_t delta) {
  size_t p = box.start + box.header;
  size_t size = box.end - p;
  if (size < 4) damaged();
  uint32_t flags = be32(file.data() + p) & 0xFFFFFF;
  // Flag bit 0 says that a base data offset is present; without it there is nothing to move. When
  // set, the 8-byte offset follows the flags and the track ID, hence position 8 and the minimum of
  // 16.
  if (!(flags & 1)) return;
  if (size < 16) damaged();
  moveOffset(file.data() + p + 8, 8, threshold, delta);
}

void shiftTfra(std::string& file, const Box& box, uint64_t threshold, int64_t delta) {
  size_t p = box.start + box.header;
  size_t size = box.end - p;
  if (size < 16) damaged();
  const bool v1 = static_cast<unsigned char>(file[p]) == 1;
  uint32_t sizes = be32(file.data() + p + 8);
  uint64_t count = be32(file.data() + p + 12);
  const size_t width = v1 ? 8 : 4;
  // An entry is a time and an offset of equal width, then three numbers whose byte lengths minus
  // one are packed in two bits apiece. Version 0 with `sizes` 0 gives 2 * 4 + 1 + 1 + 1 = 11
  // bytes.
  const size_t entrySize = 2 * width + ((sizes >> 4) & 3) + 1 + ((sizes >> 2) & 3) + 1 + (sizes & 3) + 1;
  if (count > (size - 16) / entrySize) damaged();
  char* entry = file.data() + p + 16;
  for (uint64_t i = 0; i < count; ++i, entry += entrySize) moveOffset(entry + width, static_cast<int>(width), threshold, delta);
}

// The edits overwrite bytes without resizing the string, so the positions collected by walk() stay
// valid during the loop.
void shift(std::string& file, size_t begin, size_t end, uint64_t threshold, int64_t delta, int depth) {
  if (depth > kMaxDepth) damaged();
  for (const Box& b : walk(file, begin, end)) {
    if (isContainer(b)) {
      shift(file, b.start + b.header, b.end, threshold, delta, depth + 1);
    } else if (b.is("stco")) {
      shiftTable(file, b, 4, threshold, delta);
    } else if (b.is("co64")) {
      shiftTable(file, b, 8, threshold, delta);
    } else if (b.is("tfhd")) {
      shiftTfhd(file, b, threshold, delta);
    } else if (b.is("tfra")) {
      shiftTfra(file, b, threshold, delta);
    }
  }
}

std::string box(std::string_view type, std::string_view payload) {
  if (payload.size() > 0xFFFFFFFFull - 8) throw Mp4Error(kMp4TooLarge);
  std::string out;
  out.reserve(8 + payload.size());
  putBe32(out, static_cast<uint32_t>(8 + payload.size()));
  out += type;
  out += payload;
  return out;
}

// Wraps a value with its type and a zero locale field. A 3-byte title makes a data box of 8 + 8 +
// 3 = 19 bytes, and its item box is 27.
std::string dataBox(uint32_t typeIndicator, std::string_view payload) {
  std::string body;
  body.reserve(8 + payload.size());
  putBe32(body, typeIndicator);
  putBe32(body, 0);
  body += payload;
  return box("data", body);
}

/// A decimal number of at most 16 bits, spaces around it allowed; nullopt otherwise.
std::optional<uint32_t> smallNumber(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the 16-bit check:
  // "007" gives 7, "70000" gives nullopt.
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xFFFF) return std::nullopt;
  return v;
}

}  // namespace

bool isMp4File(std::string_view bytes) { return bytes.size() > 12 && bytes.substr(4, 4) == "ftyp"; }

void shiftChunkOffsets(std::string& file, size_t begin, size_t end, uint64_t threshold, int64_t delta) {
  if (begin > end || end > file.size()) damaged();
  shift(file, begin, end, threshold, delta, 0);
}

std::string buildUserData(const TagSet& tags, const std::optional<TrackGain>& gain) {
  std::string items;
  auto text = [&items](std::string_view type, const std::optional<std::string>& v) {
    if (const std::string* s = tagValue(v)) items += box(type, dataBox(1, *s));
  };
  text("\xA9nam", tags.title);
  // The literal is split because a hex escape takes in all hex digits that follow, and the A of
  // ART is one. The same goes for "alb" and "day", but not for "nam" or "lyr".
  text("\xA9" "ART", tags.artist);
  text("\xA9" "alb", tags.album);
  text("aART", tags.albumArtist);
  text("\xA9" "day", tags.year);
  text("\xA9lyr", tags.lyrics);
  if (const std::string* t = tagValue(tags.track)) {
    auto number = smallNumber(trackNumberPart(*t));
    if (number && *number != 0) {
      auto totalPart = trackTotalPart(*t);
      // An unreadable total is written as 0 and does not cost the track number. Track 3 of 12
      // becomes the 16-bit values 0, 3, 12, 0.
      uint32_t total = totalPart ? smallNumber(*totalPart).value_or(0) : 0;
      std::string payload;
      putBe16(payload, 0);
      putBe16(payload, *number);
      putBe16(payload, total);
      putBe16(payload, 0);
      items += box("trkn", dataBox(0, payload));
    }
  }
  if (const std::string* d = tagValue(tags.disc)) {
    // The whole text must be a number here: "1/2" contains a slash and yields no disc item.
    auto number = smallNumber(*d);
    if (number && *number != 0) {
      std::string payload;
      putBe16(payload, 0);
      putBe16(payload, *number);
      putBe16(payload, 0);
      items += box("disk", dataBox(0, payload));
    }
  }
  if (tags.cover) items += box("covr", dataBox(tags.cover->mime == "image/png" ? 14 : 13, tags.cover->bytes));
  auto freeform = [&items](std::string_view name, std::string_view value) {
    // `mean` and `name` begin with four zero bytes of version and flags before their text, and the
    // value follows as an ordinary data box.
    std::string body = box("mean", std::string(4, '\0') + "com.apple.iTunes");
    body += box("name", std::string(4, '\0') + std::string(name));
    body += dataBox(1, value);
    items += box("----", body);
  };
  if (const std::string* isrc = tagValue(tags.isrc)) freeform("ISRC", *isrc);
  if (gain) {
    freeform("replaygain_track_gain", gainText(gain->gainDb));
    freeform("replaygain_track_peak", peakText(gain->peak));
  }

  std::string hdlr(8, '\0');
  hdlr += "mdirappl";
  hdlr.append(9, '\0');
  // `meta` carries version and flags too, so its first child starts four bytes into the payload.
  std::string meta(4, '\0');
  meta += box("hdlr", hdlr);
  meta += box("ilst", items);
  return box("udta", box("meta", meta));
}

std::string rewriteMp4Metadata(std::string_view file, const TagSet& tags, const std::optional<TrackGain>& gain) {
  const Box* moov = nullptr;
  std::vector<Box> top = walk(file, 0, file.size());
  for (const Box& b : top) {
    if (b.is("moov")) {
      moov = &b;
      break;
    }
  }
  if (!moov) throw Mp4Error(kMp4NoMovie);

  std::string payload;
  for (const Box& child : walk(file, moov->start + moov->header, moov->end)) {
    // Drops direct `udta` children of the movie; one inside a track is copied along with that
    // track.
    if (!child.is("udta")) payload += file.substr(child.start, child.end - child.start);
  }
  payload += buildUserData(tags, gain);

  std::string header;
  // The 32-bit size counts its own 8-byte header. Beyond that range the size field is set to 1 and
  // the 64-bit size counts 16 header bytes.
  if (payload.size() + 8 <= 0xFFFFFFFFull) {
    putBe32(header, static_cast<uint32_t>(payload.size() + 8));
    header += "moov";
  } else {
    putBe32(header, 1);
    header += "moov";
    char size[8];
    setBe64(size, payload.size() + 16);
    header.append(size, 8);
  }
  const size_t newMoovSize = header.size() + payload.size();
  const size_t oldMoovSize = moov->end - moov->start;
  // Signed, because the new box may be smaller: from 1000 to 1200 bytes gives +200, and an old
  // offset of 5000 becomes 5200.
  const int64_t delta = static_cast<int64_t>(newMoovSize) - static_cast<int64_t>(oldMoovSize);

  std::string out;
  out.reserve(file.size() - oldMoovSize + newMoovSize);
  out += file.substr(0, moov->start);
  out += header;
  out += payload;
  out += file.substr(moov->end);
  payload = std::string();

  if (delta != 0) {
    const size_t newStart = moov->start;
    const size_t newEnd = newStart + newMoovSize;
    // The stored offsets still use old positions, so the threshold is the old end of the movie box
    // although the range uses new ones. The two calls cover separate ranges, which keeps an offset
    // from being moved twice.
    shiftChunkOffsets(out, newStart + header.size(), newEnd, moov->end, delta);
    shiftChunkOffsets(out, newEnd, out.size(), moov->end, delta);
  }
  return out;
}

}  // namespace kelvora::audio
