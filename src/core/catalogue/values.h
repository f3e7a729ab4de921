// Reading values that come from outside: numbers of JSON answers as whole numbers, and text
// trimmed of Unicode white space.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include "host/json.h"

namespace kelvora::catalogue {

/// A JSON number as a whole number of type T, a fraction cut toward zero. Anything that is not
/// a number, not finite, or outside T's range reads as none.
template <typename T>
std::optional<T> wholeNumber(const Json& j) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(hi)) return std::nullopt;
    return static_cast<T>(v);
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(lo) || v > static_cast<int64_t>(hi)) return std::nullopt;
    return static_cast<T>(v);
  }
  if (j.is_number_float()) {
    double d = std::trunc(j.get<double>());
    // [lo, -lo) is T's range exactly: both ends are powers of two.
    if (!std::isfinite(d) || d < static_cast<double>(lo) || d >= -static_cast<double>(lo)) return std::nullopt;
    return static_cast<T>(d);
  }
  return std::nullopt;
}

/// True for the characters that trimming removes: Unicode white space (no-break spaces
/// included) and the byte-order mark U+FEFF.
bool isTrimmedSpace(char32_t c);

/// `utf8` without such characters at either end. Bytes that are not UTF-8 are kept.
std::string_view trimUnicode(std::string_view utf8);

}  // namespace kelvora::catalogue
