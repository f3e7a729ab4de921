/*
 * Answers a request for one of the page's files from the assets built into the program.
 * pageFileAnswer() turns the path into an asset name, looks it up and picks the stored Brotli
 * bytes or the inflated ones by what acceptsBrotli() reads from the Accept-Encoding field. Nothing
 * here keeps state, and an early return leaves the answer at its default status of 404.
 */
#include "server/page_files.h"

#include "ui_assets/assets.h"

namespace kelvora::server {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isFileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

// A q value of zero ("0", "0.", "0.0" … "0.000").
bool isZeroWeight(std::string_view q) {
  if (q.empty() || q.front() != '0') return false;
  for (char c : q.substr(1))
    if (c != '.' && c != '0') return false;
  return true;
}

}  // namespace

bool acceptsBrotli(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    std::size_t comma = acceptEncoding.find(',');
    std::string_view item = acceptEncoding.substr(0, comma);
    std::size_t semicolon = item.find(';');
    std::string_view coding = trim(item.substr(0, semicolon));
    // Setting bit 0x20 lowercases an ASCII letter, so "BR" and "br" both match. "gzip, br;q=0.5"
    // gives true, "br;q=0" gives false, and a "*" item is not taken as `br`.
    if (coding.size() == 2 && (coding[0] | 0x20) == 'b' && (coding[1] | 0x20) == 'r') {
      bool refused = false;
      std::string_view params = semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
      while (!params.empty()) {
        std::size_t next = params.find(';');
        std::string_view param = trim(params.substr(0, next));
        if (param.size() >= 2 && (param[0] | 0x20) == 'q' && param[1] == '=') refused = isZeroWeight(param.substr(2));
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
      if (!refused) return true;
    }
    if (comma == std::string_view::npos) break;
    acceptEncoding.remove_prefix(comma + 1);
  }
  return false;
}

PageFileAnswer pageFileAnswer(const RequestHead& head) {
  PageFileAnswer answer;
  std::string_view path = head.path;
  if (path.empty() || path.front() != '/') return answer;
  path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  // The slash is not an allowed character, so a path with a directory in it, such as "/a/b.js",
  // ends as 404 before the lookup.
  for (char c : path)
    if (!isFileNameChar(c)) return answer;
  const ui::Asset* asset = ui::findAsset(path);
  if (!asset) return answer;
  answer.status = 200;
  answer.mime = asset->mime;
  const std::string* encodings = head.field("accept-encoding");
  if (encodings && acceptsBrotli(*encodings)) {
    answer.brotli = true;
    answer.body.assign(asset->brotli);
  } else {
    answer.body = ui::inflate(*asset);
  }
  return answer;
}

}  // namespace kelvora::server
