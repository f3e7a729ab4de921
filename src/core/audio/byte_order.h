// Appending fixed-width unsigned integers to a byte string, big- or little-endian (the tag and
// container writers' shared helpers).
#pragma once

#include <cstdint>
#include <string>

namespace kelvora::audio {

inline void putBe16(std::string& out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
inline void putBe32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}
inline void putLe16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void putLe32(std::string& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out += static_cast<char>((v >> s) & 0xFF);
}

}  // namespace kelvora::audio
