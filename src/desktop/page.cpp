/*
 * Prepares what the window serves: pagePath reduces a request path to a file key, and
 * withStartRecord puts start data into the HTML.
 */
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
    // Only whole segments count: "a/../b" is refused, "a..b" passes.
    if (part == ".." || part == ".") return std::nullopt;
    start = end + 1;
  }
  return path;
}

std::string withStartRecord(std::string_view html, const Json& record) {
  auto head = html.find("</head>");
  if (head == std::string_view::npos) return std::string(html);
  std::string json;
  for (char c : record.dump(-1, ' ', false, Json::error_handler_t::replace)) {
    if (c == '<')
      json += "\\u003c";
    else if (c == '>')
      json += "\\u003e";
    else if (c == '&')
      json += "\\u0026";
    else
      json += c;
  }
  std::string out(html.substr(0, head));
  out += "<script type=\"application/json\" id=\"kelvora-start\">";
  out += json;
  out += "</script>\n";
  out += html.substr(head);
  return out;
}

}  // namespace kelvora::desktop
