/*
 * Converts covers, tag sets and finished files to JSON and back, and supplies small text helpers
 * for track numbers, image types and base64. Byte strings go out through base64Encode and come
 * back through base64Decode, because JSON text cannot carry arbitrary bytes. A TagSet passes its
 * cover to the Cover overloads, so a bad cover makes reading the whole set throw AudioError. No
 * state is kept between calls.
 */
#include "audio/tag_set.h"

#include <array>

namespace kelvora::audio {

namespace {

void putOptional(Json& j, const char* name, const std::optional<std::string>& v) {
  if (v) j[name] = *v;
}

// A missing key and a JSON null both clear the target, so reading into a TagSet already in use
// leaves no old value behind.
void getOptional(const Json& j, const char* name, std::optional<std::string>& v) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) {
    v.reset();
    return;
  }
  v = it->get<std::string>();
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

void to_json(Json& j, const Cover& c) {
  j = Json::object();
  j["mime"] = c.mime;
  j["bytes"] = base64Encode(c.bytes);
}

// Missing keys give empty strings here, whereas an EncodeResult needs both of its keys and throws
// without them.
void from_json(const Json& j, Cover& c) {
  c.mime = j.value("mime", std::string());
  c.bytes = base64Decode(j.value("bytes", std::string()));
}

void to_json(Json& j, const TagSet& t) {
  j = Json::object();
  putOptional(j, "title", t.title);
  putOptional(j, "artist", t.artist);
  putOptional(j, "album", t.album);
  putOptional(j, "albumArtist", t.albumArtist);
  putOptional(j, "track", t.track);
  putOptional(j, "disc", t.disc);
  putOptional(j, "year", t.year);
  putOptional(j, "isrc", t.isrc);
  if (t.cover) j["cover"] = *t.cover;
  putOptional(j, "lyrics", t.lyrics);
}

void from_json(const Json& j, TagSet& t) {
  getOptional(j, "title", t.title);
  getOptional(j, "artist", t.artist);
  getOptional(j, "album", t.album);
  getOptional(j, "albumArtist", t.albumArtist);
  getOptional(j, "track", t.track);
  getOptional(j, "disc", t.disc);
  getOptional(j, "year", t.year);
  getOptional(j, "isrc", t.isrc);
  auto cover = j.find("cover");
  if (cover == j.end() || cover->is_null()) {
    t.cover.reset();
  } else {
    t.cover = cover->get<Cover>();
  }
  getOptional(j, "lyrics", t.lyrics);
}

void to_json(Json& j, const EncodeResult& r) {
  j = Json::object();
  j["bytes"] = base64Encode(r.bytes);
  j["ext"] = r.ext;
}

void from_json(const Json& j, EncodeResult& r) {
  r.bytes = base64Decode(j.at("bytes").get<std::string>());
  r.ext = j.at("ext").get<std::string>();
}

std::string sniffImageMime(std::string_view bytes) {
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]);
    auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0x89 && b1 == 0x50) return "image/png";
    if (b0 == 0x52 && b1 == 0x49) return "image/webp";
  }
  return "image/jpeg";
}

// The result is a view into `track` and lives no longer than that text. "3/12" gives "3"; "/12"
// gives an empty view.
std::string_view trackNumberPart(std::string_view track) {
  auto slash = track.find('/');
  return slash == std::string_view::npos ? track : track.substr(0, slash);
}

// "3/12" gives "12", while "3/" gives a present but empty view, which differs from the nullopt for
// "3".
std::optional<std::string_view> trackTotalPart(std::string_view track) {
  auto slash = track.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return track.substr(slash + 1);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // The step through unsigned char keeps bytes of 0x80 and above from being sign-extended over
  // their neighbours in v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest) {
    // One or two bytes remain and sit at the top of the 24 bits, with zeros below. "M" (77) gives
    // 19 and 16, so the output is "TQ==".
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64Decode(std::string_view text) {
  std::array<int, 256> value{};
  value.fill(-1);
  for (size_t k = 0; k < kAlphabet.size(); ++k) value[static_cast<unsigned char>(kAlphabet[k])] = static_cast<int>(k);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v = value[static_cast<unsigned char>(ch)];
    if (v < 0) throw AudioError("The cover is not valid base64.");
    // Older bits may fall off the top, as at most six are still waiting. For "TQ", 19 and 16 make
    // 1232 in 12 bits; 1232 >> 4 is 77, "M", and the last four bits are dropped.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace kelvora::audio
