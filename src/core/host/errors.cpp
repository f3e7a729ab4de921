/*
 * Turns errno values into HostError texts and checks byte strings for NULs and for valid UTF-8.
 * One decoder, which measures the sequence at a given index, serves both the strict check and the
 * lossy replacement, so the two agree on what is valid. Nothing is kept between calls.
 */
#include "host/errors.h"

#include <cstring>

#include <fmt/format.h>

namespace kelvora::host {

std::string osErrorText(int err) {
  char buf[256];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // The GNU variant returns the message and may leave buf untouched, so the returned pointer has
  // to be used here.
  const char* msg = strerror_r(err, buf, sizeof buf);
#else
  strerror_r(err, buf, sizeof buf);
  const char* msg = buf;
#endif
  return fmt::format("{} (os error {})", msg, err);
}

void throwOsError(int err) { throw HostError(osErrorText(err)); }

void refuseNul(std::string_view value, std::string_view what) {
  if (value.find('\0') != std::string_view::npos) throw HostError(fmt::format("{} holds a NUL character", what));
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 if it is invalid.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The bit patterns alone let through overlong forms and surrogates. E0 80 80 decodes to 0, which
  // is below 0x800, so it counts as invalid.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return n;
}
}  // namespace

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossyUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Skip the maximal invalid subpart: a lead byte and the continuation bytes it expected.
      unsigned char c = static_cast<unsigned char>(s[i]);
      // F0 9F 41 expects three continuation bytes and finds one, so it gives one U+FFFD followed
      // by the letter A.
      size_t expected = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xC2 && c <= 0xDF ? 1 : 0;
      ++i;
      while (expected-- > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace kelvora::host
