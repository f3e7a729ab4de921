// ASCII white space, as the text that programs and services print uses it: trimming and
// splitting into fields.
#pragma once

#include <string_view>
#include <vector>

namespace kelvora::foundation {

/// Space, tab, line feed, carriage return, vertical tab or form feed.
inline bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

/// `s` without white space at either end.
inline std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

/// The runs of non-space characters of `s`, in order.
inline std::vector<std::string_view> asciiFields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isAsciiSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isAsciiSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace kelvora::foundation
