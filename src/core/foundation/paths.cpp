/*
 * Builds paths by trimming separators at the joints, and takes the parent part of a path,
 * accepting both slash kinds on any platform.
 */
#include "foundation/paths.h"

namespace kelvora::foundation {

namespace {
bool isSep(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string joinWith(std::initializer_list<std::string_view> parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!first) {
      while (!p.empty() && isSep(p.front())) p.remove_prefix(1);
    }
    while (!p.empty() && isSep(p.back())) p.remove_suffix(1);
    if (first) {
      // `first` is cleared even if trimming left nothing, so a leading "/" still yields the
      // separator before the next part.
      out = p;
      first = false;
    } else {
      out += separator;
      out += p;
    }
  }
  return out;
}

std::string join(std::initializer_list<std::string_view> parts) { return joinWith(parts, sep); }

std::string dirname(std::string_view path) {
  auto pos = path.find_last_of("/\\");
  if (pos != std::string_view::npos && pos > 0) return std::string(path.substr(0, pos));
  return std::string(path);
}

}  // namespace kelvora::foundation
