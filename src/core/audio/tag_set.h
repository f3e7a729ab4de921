// The tag values of one output file and the finished file: shared by every writer of the
// audio module (ID3v2.3, FLAC, MP4 metadata, WAV) and by the callers of the encode pipeline.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/json.h"

namespace kelvora::audio {

/// Cover art: the image file's bytes, unchanged, and its MIME type
/// ("image/png", "image/webp" or "image/jpeg", see sniffImageMime).
struct Cover {
  std::string mime;
  std::string bytes;
  bool operator==(const Cover&) const = default;
};

/// Tag values of one encode. Every field is optional; an absent or empty field is skipped by
/// every writer. `track` is "N/TOTAL" or "N"; `disc` and `year` are decimal text.
struct TagSet {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> albumArtist;
  std::optional<std::string> track;
  std::optional<std::string> disc;
  std::optional<std::string> year;
  std::optional<std::string> isrc;
  std::optional<Cover> cover;
  std::optional<std::string> lyrics;
  bool operator==(const TagSet&) const = default;
};

/// A finished output file: all its bytes and its extension without the dot
/// ("mp3", "m4a", "flac" or "wav").
struct EncodeResult {
  std::string bytes;
  std::string ext;
};

/// JSON forms. Byte strings (`cover.bytes`, `EncodeResult.bytes`) travel as base64 text.
/// Absent fields are left out; null and "" read back as absent-or-empty alike.
void to_json(Json& j, const Cover& c);
void from_json(const Json& j, Cover& c);
void to_json(Json& j, const TagSet& t);
void from_json(const Json& j, TagSet& t);
void to_json(Json& j, const EncodeResult& r);
void from_json(const Json& j, EncodeResult& r);

/// "image/png" for bytes starting 0x89 0x50, "image/webp" for "RI", else "image/jpeg".
std::string sniffImageMime(std::string_view bytes);

/// An encode that failed; what() is the text for the user.
class AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Helpers shared by the writers.

/// The value when present and not empty.
inline const std::string* tagValue(const std::optional<std::string>& v) {
  return v && !v->empty() ? &*v : nullptr;
}
/// Part of `track` before the first "/" (all of it when there is none).
std::string_view trackNumberPart(std::string_view track);
/// Part of `track` after the first "/", or nullopt when there is no "/".
std::optional<std::string_view> trackTotalPart(std::string_view track);

std::string base64Encode(std::string_view bytes);
/// Throws AudioError on text that is not base64.
std::string base64Decode(std::string_view text);

}  // namespace kelvora::audio
