#include "audio/flac.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "audio/byte_order.h"
#include "audio/output.h"

namespace kelvora::audio {

namespace {

// ---- checksums ----------------------------------------------------------------------------

struct CrcTables {
  std::array<uint8_t, 256> crc8{};
  // crc16[k][b]: the CRC-16 of byte b followed by k zero bytes. Eight bytes are folded at once
  // (one table per position), which breaks the byte-by-byte dependency of the plain loop.
  std::array<std::array<uint16_t, 256>, 8> crc16{};
  CrcTables() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c8 = i;
      for (int b = 0; b < 8; ++b) c8 = (c8 & 0x80) ? ((c8 << 1) ^ 0x07) : (c8 << 1);
      crc8[i] = static_cast<uint8_t>(c8);
      uint32_t c16 = i << 8;
      for (int b = 0; b < 8; ++b) c16 = (c16 & 0x8000) ? ((c16 << 1) ^ 0x8005) : (c16 << 1);
      crc16[0][i] = static_cast<uint16_t>(c16);
    }
    for (size_t k = 1; k < 8; ++k) {
      for (uint32_t i = 0; i < 256; ++i) {
        const uint16_t prev = crc16[k - 1][i];
        crc16[k][i] = static_cast<uint16_t>((prev << 8) ^ crc16[0][prev >> 8]);
      }
    }
  }
};

const CrcTables& crcTables() {
  static const CrcTables tables;
  return tables;
}

// ---- bit writer ---------------------------------------------------------------------------

// Bits go most significant first. Pending bits live in a 64-bit accumulator and fewer than 32
// of them remain after every operation, so one write of up to 32 bits always fits.
class BitWriter {
 public:
  BitWriter() : buf_(65536) {}

  /// Makes room for at least `bytes` more bytes (doubling).
  void reserve(size_t bytes) {
    size_t need = pos_ + bytes + 8;
    if (need <= buf_.size()) return;
    size_t cap = buf_.size();
    while (cap < need) cap *= 2;
    buf_.resize(cap);
  }

  void put(uint32_t value, uint32_t n) {
    if (n == 0) return;
    uint64_t v = n == 32 ? value : (value & ((1u << n) - 1));
    acc_ = (acc_ << n) | v;
    bits_ += n;
    if (bits_ >= 32) {
      bits_ -= 32;
      const uint32_t w = __builtin_bswap32(static_cast<uint32_t>(acc_ >> bits_));  // big-endian bytes
      std::memcpy(buf_.data() + pos_, &w, 4);
      pos_ += 4;
    }
  }

  /// Rice code of zigzag value u with parameter k: unary(u >> k) then the low k bits.
  void rice(uint32_t u, uint32_t k) {
    uint32_t q = u >> k;
    if (q + 1 + k <= 32) {
      put((1u << k) | (u & ((1u << k) - 1)), q + 1 + k);
      return;
    }
    while (q >= 32) {
      put(0, 32);
      q -= 32;
    }
    put(1, q + 1);
    put(u, k);
  }

  /// Zero bits up to the next byte boundary, then every pending byte to the buffer.
  void align() {
    if (bits_ % 8) put(0, 8 - bits_ % 8);
    while (bits_ >= 8) {
      bits_ -= 8;
      buf_[pos_++] = static_cast<uint8_t>(acc_ >> bits_);
    }
  }

  void appendBytes(std::string_view bytes) {
    align();
    reserve(bytes.size());
    std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }

  size_t bytePos() const { return pos_; }  // valid when aligned
  /// Empties the buffer (keeps its room); the writer must be aligned.
  void clear() { pos_ = 0; }
  uint8_t* data() { return buf_.data(); }

  std::string take() {
    align();
    return std::string(reinterpret_cast<const char*>(buf_.data()), pos_);
  }

 private:
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  uint64_t acc_ = 0;
  uint32_t bits_ = 0;
};

// ---- metadata -----------------------------------------------------------------------------


std::string blockHeader(bool last, uint8_t type, size_t length) {
  std::string h;
  h += static_cast<char>((last ? 0x80 : 0x00) | type);
  h += static_cast<char>((length >> 16) & 0xFF);
  h += static_cast<char>((length >> 8) & 0xFF);
  h += static_cast<char>(length & 0xFF);
  return h;
}

std::string streamInfo(uint32_t sampleRate, uint32_t channels, uint64_t totalSamples) {
  BitWriter w;
  w.put(kFlacBlockSize, 16);
  w.put(kFlacBlockSize, 16);
  w.put(0, 24);
  w.put(0, 24);
  w.put(sampleRate, 20);
  w.put(channels - 1, 3);
  w.put(15, 5);
  w.put(static_cast<uint32_t>(totalSamples >> 32), 4);
  w.put(static_cast<uint32_t>(totalSamples & 0xFFFFFFFF), 32);
  for (int i = 0; i < 4; ++i) w.put(0, 32);
  return w.take();
}

std::vector<std::string> comments(const TagSet& tags) {
  std::vector<std::string> out;
  auto add = [&out](const char* name, std::string_view value) {
    if (value.empty()) return;
    std::string c(name);
    c += '=';
    c += value;
    out.push_back(std::move(c));
  };
  auto field = [&add](const char* name, const std::optional<std::string>& v) {
    if (const std::string* s = tagValue(v)) add(name, *s);
  };
  field("TITLE", tags.title);
  field("ARTIST", tags.artist);
  field("ALBUM", tags.album);
  field("ALBUMARTIST", tags.albumArtist);
  if (const std::string* t = tagValue(tags.track)) {
    add("TRACKNUMBER", trackNumberPart(*t));
    if (auto total = trackTotalPart(*t)) add("TRACKTOTAL", *total);
  }
  field("DISCNUMBER", tags.disc);
  field("DATE", tags.year);
  field("ISRC", tags.isrc);
  field("LYRICS", tags.lyrics);
  return out;
}

std::string vorbisComment(std::vector<std::string> list, uint32_t maxLength) {
  static constexpr std::string_view kVendor = "Kelvora";
  auto size = [&list] {
    size_t s = 4 + kVendor.size() + 4;
    for (const auto& c : list) s += 4 + c.size();
    return s;
  };
  while (size() > maxLength && !list.empty()) {
    list.erase(std::max_element(list.begin(), list.end(),
                                [](const std::string& a, const std::string& b) { return a.size() < b.size(); }));
  }
  std::string body;
  body.reserve(size());
  putLe32(body, static_cast<uint32_t>(kVendor.size()));
  body += kVendor;
  putLe32(body, static_cast<uint32_t>(list.size()));
  for (const auto& c : list) {
    putLe32(body, static_cast<uint32_t>(c.size()));
    body += c;
  }
  return body;
}

std::string picture(const Cover& cover) {
  std::string body;
  body.reserve(32 + cover.mime.size() + cover.bytes.size());
  putBe32(body, 3);
  putBe32(body, static_cast<uint32_t>(cover.mime.size()));
  body += cover.mime;
  for (int i = 0; i < 5; ++i) putBe32(body, 0);  // description length, width, height, depth, colours
  putBe32(body, static_cast<uint32_t>(cover.bytes.size()));
  body += cover.bytes;
  return body;
}

// The VORBIS_COMMENT block, and with `room` a PADDING block of that many bytes after it.
std::string commentBlocks(const std::vector<std::string>& list, uint32_t maxLength, bool withPicture,
                          std::optional<uint32_t> room) {
  std::string comment = vorbisComment(list, maxLength);
  std::string out = blockHeader(!withPicture && !room, 4, comment.size());
  out += comment;
  if (room) {
    out += blockHeader(!withPicture, 1, *room);
    out.append(*room, '\0');
  }
  return out;
}

// ---- analysis -----------------------------------------------------------------------------

constexpr int kMaxOrder = 4;
constexpr int kMaxPartitionOrder = 6;

enum class SubframeKind { Constant, Verbatim, Fixed };

struct Analysis {
  SubframeKind kind = SubframeKind::Constant;
  double bits = 0;  // estimated bit count (0 for a constant signal)
  int order = 0;
  int partitionOrder = 0;
  std::array<uint32_t, 1u << kMaxPartitionOrder> params{};
};

inline uint32_t zigzag(int32_t r) { return (static_cast<uint32_t>(r) << 1) ^ static_cast<uint32_t>(r >> 31); }

int highestPartitionOrder(uint32_t n, int order) {
  int p = 0;
  while (p < kMaxPartitionOrder && n % (2u << p) == 0 && n / (2u << p) > static_cast<uint32_t>(order)) ++p;
  return p;
}

struct IntRiceChoice {
  uint32_t parameter;
  uint64_t cost;
};

inline int bitLength(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

/// Rice parameter of a partition: start at the integer part of log2(sum / count) (at most 14),
/// then one corrective step towards the cheaper neighbour. Cost = count (k + 1) + sum >> k.
IntRiceChoice riceChoice(uint64_t sum, int64_t count) {
  if (count <= 0) return {0, 0};
  const auto c = static_cast<uint64_t>(count);
  uint32_t k = 0;
  if (sum > c) {
    int e = bitLength(sum) - bitLength(c);  // floor(log2(sum / c)) is e or e - 1
    if (e > 0 && (c << e) > sum) --e;
    k = static_cast<uint32_t>(std::min(e, 14));
  }
  auto cost = [&](uint32_t kk) { return c * (kk + 1) + (sum >> kk); };
  const uint64_t here = cost(k);
  if (k > 0 && cost(k - 1) < here) return {k - 1, cost(k - 1)};
  if (k < 14 && cost(k + 1) < here) return {k + 1, cost(k + 1)};
  return {k, here};
}

/// Sums of the zigzag values of the FIXED residuals of orders 0-4, per partition of the
/// finest partition order that order 0 allows, in one pass over the signal.
struct ResidualSums {
  int finest = 0;  // partition order of the sums
  std::array<std::array<uint64_t, 1u << kMaxPartitionOrder>, kMaxOrder + 1> sums{};
};

void residualSums(const int32_t* x, uint32_t n, ResidualSums& out) {
  out.finest = highestPartitionOrder(n, 0);
  const uint32_t parts = 1u << out.finest;
  const uint32_t psize = n >> out.finest;
  for (uint32_t j = 0; j < parts; ++j) {
    uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    uint32_t i = j * psize;
    const uint32_t end = i + psize;
    // The first samples lack the history of the higher orders.
    for (; i < end && i < 4; ++i) {
      s0 += zigzag(x[i]);
      if (i >= 1) s1 += zigzag(x[i] - x[i - 1]);
      if (i >= 2) s2 += zigzag(x[i] - 2 * x[i - 1] + x[i - 2]);
      if (i >= 3) s3 += zigzag(x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3]);
    }
    // Each residual straight from the samples, so the loop has no carried state but its sums
    // and vectorises. Samples have at most 17 bits, so an order-4 residual's zigzag value stays
    // below 2^21 and 1024 of them fit the 32-bit lanes.
    while (i < end) {
      const uint32_t stop = std::min(end, i + 1024);
      uint32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0;
      // A pointer, not an unsigned index: x[i - 1] with a 32-bit i may wrap, which keeps the
      // compiler from loading neighbours as whole vectors.
      const int32_t* const last = x + stop;
      for (const int32_t* p = x + i; p < last; ++p) {
        // Differences of neighbours, then differences of those: orders 1 to 4 at this sample.
        const int32_t r0 = p[0], r1 = r0 - p[-1];
        const int32_t q1 = p[-1] - p[-2], q2 = p[-2] - p[-3], q3 = p[-3] - p[-4];
        const int32_t r2 = r1 - q1, p2 = q1 - q2, p3 = q2 - q3;
        const int32_t r3 = r2 - p2, r4 = r3 - (p2 - p3);
        a0 += zigzag(r0);
        a1 += zigzag(r1);
        a2 += zigzag(r2);
        a3 += zigzag(r3);
        a4 += zigzag(r4);
      }
      i = stop;
      s0 += a0;
      s1 += a1;
      s2 += a2;
      s3 += a3;
      s4 += a4;
    }
    out.sums[0][j] = s0;
    out.sums[1][j] = s1;
    out.sums[2][j] = s2;
    out.sums[3][j] = s3;
    out.sums[4][j] = s4;
  }
}

Analysis analyse(const int32_t* x, uint32_t n, uint32_t bps) {
  Analysis a;
  bool constant = true;
  for (uint32_t i = 1; i < n; ++i) {
    if (x[i] != x[0]) {
      constant = false;
      break;
    }
  }
  if (constant) return a;

  const int maxOrder = std::min<int>(kMaxOrder, static_cast<int>(n) - 1);
  ResidualSums rs;
  residualSums(x, n, rs);
  // The sums are whole numbers far below 2^53: integer arithmetic gives the same estimates as
  // floating-point sums would.
  uint64_t best = 0;
  bool haveBest = false;
  std::array<uint64_t, 1u << kMaxPartitionOrder> fsums{};
  for (int order = 0; order <= maxOrder; ++order) {
    // Sums at this order's highest partition order: finer sums added pairwise.
    const int top = highestPartitionOrder(n, order);
    uint32_t count = 1u << rs.finest;
    for (uint32_t j = 0; j < count; ++j) fsums[j] = rs.sums[order][j];
    for (int p = rs.finest; p > top; --p) {
      count /= 2;
      for (uint32_t j = 0; j < count; ++j) fsums[j] = fsums[2 * j] + fsums[2 * j + 1];
    }
    for (int p = top; p >= 0; --p) {
      count = 1u << p;
      const int64_t size = static_cast<int64_t>(n >> p);
      uint64_t estimate = 6;
      std::array<uint32_t, 1u << kMaxPartitionOrder> params;
      for (uint32_t j = 0; j < count; ++j) {
        auto choice = riceChoice(fsums[j], j == 0 ? size - order : size);
        params[j] = choice.parameter;
        estimate += 4 + choice.cost;
      }
      if (!haveBest || estimate < best) {
        haveBest = true;
        best = estimate;
        a.order = order;
        a.partitionOrder = p;
        std::copy_n(params.begin(), count, a.params.begin());
      }
      if (p > 0) {
        for (uint32_t j = 0; j < count / 2; ++j) fsums[j] = fsums[2 * j] + fsums[2 * j + 1];
      }
    }
  }
  a.bits = static_cast<double>(best);
  a.kind = best + static_cast<uint64_t>(a.order) * bps >= static_cast<uint64_t>(n) * bps ? SubframeKind::Verbatim
                                                                                         : SubframeKind::Fixed;
  return a;
}

void writeSubframe(BitWriter& w, const int32_t* x, uint32_t n, uint32_t bps, const Analysis& a) {
  switch (a.kind) {
    case SubframeKind::Constant:
      w.put(0, 8);  // 0, type 000000, no wasted bits
      w.put(static_cast<uint32_t>(x[0]), bps);
      return;
    case SubframeKind::Verbatim:
      w.put(1u << 1, 8);
      for (uint32_t i = 0; i < n; ++i) w.put(static_cast<uint32_t>(x[i]), bps);
      return;
    case SubframeKind::Fixed:
      break;
  }
  const auto order = static_cast<uint32_t>(a.order);
  w.put((8u + order) << 1, 8);
  for (uint32_t i = 0; i < order; ++i) w.put(static_cast<uint32_t>(x[i]), bps);
  w.put(0, 2);
  w.put(static_cast<uint32_t>(a.partitionOrder), 4);
  const uint32_t parts = 1u << a.partitionOrder;
  const uint32_t psize = n >> a.partitionOrder;
  // The residual of each sample straight from its predictor.
  auto residual = [x, order](uint32_t i) -> int32_t {
    switch (order) {
      case 0: return x[i];
      case 1: return x[i] - x[i - 1];
      case 2: return x[i] - 2 * x[i - 1] + x[i - 2];
      case 3: return x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
      default: return x[i] - 4 * x[i - 1] + 6 * x[i - 2] - 4 * x[i - 3] + x[i - 4];
    }
  };
  for (uint32_t j = 0; j < parts; ++j) {
    const uint32_t k = a.params[j];
    w.put(k, 4);
    const uint32_t end = (j + 1) * psize;
    uint32_t i = j == 0 ? order : j * psize;
    switch (order) {  // one loop per order keeps the predictor out of the inner loop
      case 0: for (; i < end; ++i) w.rice(zigzag(x[i]), k); break;
      case 1: for (; i < end; ++i) w.rice(zigzag(x[i] - x[i - 1]), k); break;
      case 2: for (; i < end; ++i) w.rice(zigzag(x[i] - 2 * x[i - 1] + x[i - 2]), k); break;
      default: for (; i < end; ++i) w.rice(zigzag(residual(i)), k); break;
    }
  }
}

uint32_t sampleRateCode(uint32_t rate) {
  switch (rate) {
    case 88200: return 1;
    case 176400: return 2;
    case 192000: return 3;
    case 8000: return 4;
    case 16000: return 5;
    case 22050: return 6;
    case 24000: return 7;
    case 32000: return 8;
    case 44100: return 9;
    case 48000: return 10;
    case 96000: return 11;
    default: return 0;
  }
}

}  // namespace

detail::RiceChoice detail::riceParameter(double sum, int64_t count) {
  if (sum >= 0 && sum < 9007199254740992.0 && sum == std::floor(sum)) {
    auto r = riceChoice(static_cast<uint64_t>(sum), count);
    return {r.parameter, static_cast<double>(r.cost)};
  }
  if (count <= 0) return {0, 0};
  const auto c = static_cast<double>(count);
  uint32_t k = 0;
  if (sum > c) k = static_cast<uint32_t>(std::min(14, std::ilogb(sum / c)));  // integer part of log2
  auto cost = [&](uint32_t kk) { return c * (kk + 1) + std::floor(sum / static_cast<double>(1u << kk)); };
  double here = cost(k);
  if (k > 0 && cost(k - 1) < here) return {k - 1, cost(k - 1)};
  if (k < 14 && cost(k + 1) < here) return {k + 1, cost(k + 1)};
  return {k, here};
}

std::string detail::frameNumberBytes(uint64_t number) {
  std::string out;
  if (number < 128) {
    out += static_cast<char>(number);
    return out;
  }
  int n = 2;
  while (n < 7 && number >= (uint64_t{1} << (5 * n + 1))) ++n;
  const int lowBits = 6 * (n - 1);
  const auto lead = static_cast<uint8_t>(0xFF00u >> n);  // n one bits then a zero
  out += static_cast<char>(lead | static_cast<uint8_t>(number >> lowBits));
  for (int i = n - 2; i >= 0; --i) out += static_cast<char>(0x80 | ((number >> (6 * i)) & 0x3F));
  return out;
}

uint8_t detail::crc8(const uint8_t* data, size_t size) {
  const auto& t = crcTables().crc8;
  uint8_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = t[crc ^ data[i]];
  return crc;
}

uint16_t detail::crc16(const uint8_t* data, size_t size) {
  const auto& t = crcTables().crc16;
  uint16_t crc = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint8_t* d = data + i;
    crc = static_cast<uint16_t>(t[7][d[0] ^ (crc >> 8)] ^ t[6][d[1] ^ (crc & 0xFF)] ^ t[5][d[2]] ^ t[4][d[3]] ^
                                t[3][d[4]] ^ t[2][d[5]] ^ t[1][d[6]] ^ t[0][d[7]]);
  }
  for (; i < size; ++i) crc = static_cast<uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ data[i]]);
  return crc;
}

// ---- stream encoder -----------------------------------------------------------------------

namespace {

class FlacEncoder final : public BlockEncoder {
 public:
  FlacEncoder(ByteSink& out, size_t channelCount, uint32_t sampleRate, const TagSet& tags, bool gainRoom,
              uint32_t maxBlockLength)
      : BlockEncoder(channelCount), out_(out), rate_(sampleRate), rateCode_(sampleRateCode(sampleRate)) {
    if (channelCount == 0) throw AudioError("There is no audio to encode.");
    if (channelCount > 8) throw AudioError("FLAC holds at most 8 audio channels.");
    if (sampleRate == 0 || sampleRate > 0xFFFFF) throw AudioError("FLAC cannot hold this sample rate.");
    const auto channels = static_cast<uint32_t>(channelCount);
    // STREAMINFO is written with a total of 0 and patched by finish().
    std::string info = streamInfo(sampleRate, channels, 0);
    std::string pic;
    if (tags.cover) {
      pic = picture(*tags.cover);
      if (pic.size() > maxBlockLength) pic.clear();  // too large for a block: left out
    }
    const bool withPicture = !pic.empty();
    infoOffset_ = out_.size() + 8;
    std::string head = "fLaC";
    head += blockHeader(false, 0, info.size());
    head += info;
    head += commentBlocks(comments(tags), maxBlockLength, withPicture,
                          gainRoom ? kFlacGainRoom : std::optional<uint32_t>());
    out_.write(head);
    if (withPicture) {
      out_.write(blockHeader(true, 6, pic.size()));
      out_.write(pic);
    }
    // Signals of one block: the channels, then side and mid for stereo.
    sig_.assign(channels == 2 ? 4 : channels, std::vector<int32_t>(kFlacBlockSize));
    analyses_.resize(sig_.size());
  }

  using BlockEncoder::add;

  void add(const float* const* planes, size_t frames) override {
    if ((total_ + frames) >> 36) throw AudioError("This recording is too long for a FLAC file.");
    total_ += frames;
    size_t at = 0;
    while (at < frames) {
      const auto n = static_cast<uint32_t>(std::min<size_t>(kFlacBlockSize - fill_, frames - at));
      for (size_t c = 0; c < channelCount(); ++c) quantizeSamples(planes[c] + at, sig_[c].data() + fill_, n);
      fill_ += n;
      at += n;
      // A full block waits for more input only to learn whether it is the last: it is coded the
      // same either way, so it goes out at once.
      if (fill_ == kFlacBlockSize) {
        encodeFrame(fill_);
        fill_ = 0;
      }
    }
  }

  void finish() override {
    if (fill_ > 0) encodeFrame(fill_);
    fill_ = 0;
    out_.patch(infoOffset_, streamInfo(rate_, static_cast<uint32_t>(channelCount()), total_));
  }

 private:
  void encodeFrame(uint32_t n) {
    const auto channelCount = static_cast<uint32_t>(this->channelCount());
    const bool stereo = channelCount == 2;
    // Per coded channel: signal index and bits per sample.
    std::array<std::pair<uint32_t, uint32_t>, 8> coded{};
    uint32_t assignment;
    if (stereo) {
      const int32_t* l = sig_[0].data();
      const int32_t* r = sig_[1].data();
      int32_t* s = sig_[2].data();
      int32_t* m = sig_[3].data();
      for (uint32_t i = 0; i < n; ++i) {
        s[i] = l[i] - r[i];
        m[i] = (l[i] + r[i]) >> 1;
      }
      analyses_[0] = analyse(l, n, 16);
      analyses_[1] = analyse(r, n, 16);
      analyses_[2] = analyse(s, n, 17);
      analyses_[3] = analyse(m, n, 16);
      const double bl = analyses_[0].bits, br = analyses_[1].bits, bs = analyses_[2].bits, bm = analyses_[3].bits;
      const std::array<double, 4> cost{bl + br, bl + bs, bs + br, bm + bs};
      const std::array<uint32_t, 4> codes{1, 8, 9, 10};
      const std::array<std::array<std::pair<uint32_t, uint32_t>, 2>, 4> pairs{{
          {{{0, 16}, {1, 16}}},
          {{{0, 16}, {2, 17}}},
          {{{2, 17}, {1, 16}}},
          {{{3, 16}, {2, 17}}},
      }};
      size_t win = 0;
      for (size_t c = 1; c < 4; ++c) {
        if (cost[c] < cost[win]) win = c;
      }
      assignment = codes[win];
      coded[0] = pairs[win][0];
      coded[1] = pairs[win][1];
    } else {
      for (uint32_t c = 0; c < channelCount; ++c) {
        analyses_[c] = analyse(sig_[c].data(), n, 16);
        coded[c] = {c, 16};
      }
      assignment = channelCount - 1;
    }

    BitWriter& w = w_;
    w.clear();
    w.reserve(channelCount * (n * 17 / 8 + 64) + 64);
    w.put(0xFFF8, 16);
    w.put(n == kFlacBlockSize ? 12 : 7, 4);
    w.put(rateCode_, 4);
    w.put(assignment, 4);
    w.put(4, 3);
    w.put(0, 1);
    for (char b : detail::frameNumberBytes(frame_)) w.put(static_cast<uint8_t>(b), 8);
    if (n != kFlacBlockSize) w.put(n - 1, 16);
    w.align();
    w.put(detail::crc8(w.data(), w.bytePos()), 8);
    for (uint32_t c = 0; c < channelCount; ++c) {
      auto [index, bps] = coded[c];
      writeSubframe(w, sig_[index].data(), n, bps, analyses_[index]);
    }
    w.align();
    w.put(detail::crc16(w.data(), w.bytePos()), 16);
    w.align();
    out_.write(std::string_view(reinterpret_cast<const char*>(w.data()), w.bytePos()));
    ++frame_;
  }

  ByteSink& out_;
  uint32_t rate_;
  uint32_t rateCode_;
  uint64_t infoOffset_ = 0;
  uint64_t total_ = 0;
  uint64_t frame_ = 0;
  uint32_t fill_ = 0;  // samples per channel waiting in sig_
  std::vector<std::vector<int32_t>> sig_;
  std::vector<Analysis> analyses_;
  BitWriter w_;  // one frame at a time
};

}  // namespace

std::unique_ptr<BlockEncoder> makeFlacEncoder(ByteSink& out, size_t channelCount, uint32_t sampleRate,
                                              const TagSet& tags, bool gainRoom, uint32_t maxBlockLength) {
  return std::make_unique<FlacEncoder>(out, channelCount, sampleRate, tags, gainRoom, maxBlockLength);
}

std::optional<std::string> flacGainBlocks(const TagSet& tags, const TrackGain& gain, uint32_t maxBlockLength) {
  const std::vector<std::string> plain = comments(tags);
  std::vector<std::string> list = plain;
  list.push_back("REPLAYGAIN_TRACK_GAIN=" + gainText(gain.gainDb));
  list.push_back("REPLAYGAIN_TRACK_PEAK=" + peakText(gain.peak));
  const size_t added = 8 + list[list.size() - 2].size() + list.back().size();
  const size_t before = vorbisComment(plain, maxBlockLength).size();
  std::string comment = vorbisComment(list, maxBlockLength);
  if (comment.size() != before + added || added > kFlacGainRoom) return std::nullopt;
  // As the encoder decided: the picture's body is 32 bytes besides the MIME type and the image.
  const bool withPicture = tags.cover && 32 + tags.cover->mime.size() + tags.cover->bytes.size() <= maxBlockLength;
  std::string out = blockHeader(false, 4, comment.size());
  out += comment;
  out += blockHeader(!withPicture, 1, kFlacGainRoom - added);
  out.append(kFlacGainRoom - added, '\0');
  return out;
}

std::string encodeFlac(const Channels& channels, uint32_t sampleRate, const TagSet& tags) {
  return detail::encodeFlac(channels, sampleRate, tags, kMaxFlacBlockLength);
}

std::string detail::encodeFlac(const Channels& channels, uint32_t sampleRate, const TagSet& tags,
                               uint32_t maxBlockLength) {
  const size_t total = commonLength(channels);
  StringSink sink;
  auto encoder = makeFlacEncoder(sink, channels.size(), sampleRate, tags, false, maxBlockLength);
  // Room for the whole file up front (frames are never larger than their samples verbatim),
  // so the bytes are written once and never moved.
  const size_t frames = (total + kFlacBlockSize - 1) / kFlacBlockSize;
  sink.reserve(4096 + (tags.cover ? tags.cover->bytes.size() : 0) + total * channels.size() * 17 / 8 +
               frames * (32 + channels.size() * 16));
  encoder->add(channels);
  encoder->finish();
  return sink.take();
}

}  // namespace kelvora::audio
