#include "desktop/page.h"

namespace kelvora::desktop {

std::optional<std::string> pagePath(std::string_view requestPath) {
  std::string path(requestPath);
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) return std::string("index.html");
  if (path.find('\0') != std::string::npos) return std::nullopt;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    if (part == ".." || part == ".") return std::nullopt;
    start = end + 1;
  }
  return path;
}

}  // namespace kelvora::desktop
