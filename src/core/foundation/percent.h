// Percent-encoding of text for URLs and file URIs.
#pragma once

#include <string>
#include <string_view>

namespace kelvora::foundation {

/// `text` with every byte outside A–Z, a–z, 0–9, "-_.~" and `alsoKept` written as %XX
/// (upper-case hex). `alsoKept` "!*'()" gives encodeURIComponent; "/" keeps a path's slashes.
inline std::string percentEncode(std::string_view text, std::string_view alsoKept = {}) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' ||
                      (c != 0 && alsoKept.find(static_cast<char>(c)) != alsoKept.npos);
    if (kept) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kelvora::foundation
