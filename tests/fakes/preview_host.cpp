/*
 * Serves audio clips over HTTP from a table keyed by path. Adding a clip stores just its maker;
 * the route handler finds the clip by request path, makes the bytes on first use, keeps them, and
 * answers in full, with one byte range, or with 416. The mutex guards the table, and each clip's
 * once_flag guards its bytes.
 */
#include "fakes/preview_host.h"

#include <cstdio>

namespace kelvora::fakes {

namespace {

// The path of an address ("https://p.scdn.co/mp3-preview/ab12" -> "/mp3-preview/ab12").
std::string pathOf(const std::string& url) {
  // Skipping past "://" keeps its slashes from being taken for the start of the path; an address
  // with no slash after the host gives "/".
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  return path.substr(0, path.find_first_of("?#"));
}

// A strong validator from the bytes (FNV-1a), as a content-addressed store hands out.
std::string etagOf(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  char buf[24];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

// One byte range of a "Range" header over `size` bytes: "bytes=A-B", "bytes=A-" or "bytes=-N".
// Gives false for anything else (several ranges, other units), which is answered in full.
bool parseRange(const std::string& header, size_t size, size_t& first, size_t& last, bool& satisfiable) {
  if (header.rfind("bytes=", 0) != 0) return false;
  std::string wanted = header.substr(6);
  auto dash = wanted.find('-');
  if (dash == std::string::npos || wanted.find(',') != std::string::npos) return false;
  std::string a = wanted.substr(0, dash), b = wanted.substr(dash + 1);
  auto number = [](const std::string& t, size_t& out) {
    // Eighteen digits fit in 64 bits, so stoull cannot throw here.
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    out = std::stoull(t);
    return true;
  };
  size_t x = 0, y = 0;
  if (a.empty()) {  // the last N bytes
    if (!number(b, y)) return false;
    satisfiable = y > 0 && size > 0;
    // Of 1000 bytes, "bytes=-200" gives 800 to 999 and "bytes=-5000" gives 0 to 999.
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return true;
  }
  if (!number(a, x) || (!b.empty() && !number(b, y)) || (!b.empty() && y < x)) return false;
  // Of 1000 bytes, "bytes=900-2000" is cut to 900 to 999, while "bytes=1000-" starts past the end
  // and cannot be satisfied.
  satisfiable = x < size;
  first = x;
  last = b.empty() ? size - 1 : std::min(y, size - 1);
  return true;
}

}  // namespace

PreviewHostFake::PreviewHostFake() {
  server_.get(std::string(kPrefix) + "[0-9a-f]+", [this](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Clip> clip;
    {
      std::lock_guard lock(mutex_);
      auto it = clips_.find(req.path);
      if (it != clips_.end()) clip = it->second;
    }
    if (!clip) {
      res.status = 404;
      res.set_content("Not Found", "text/plain");
      return;
    }
    // Runs after the mutex is released, so a slow maker holds up only requests for the same clip.
    // If it throws, the flag stays unset and the next request tries again.
    std::call_once(clip->made, [&] { clip->bytes = clip->make(); });
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Cache-Control", "public, max-age=31536000");
    res.set_header("ETag", etagOf(clip->bytes));
    res.set_header("Last-Modified", "Tue, 02 Apr 2024 09:00:00 GMT");
    const std::string& bytes = clip->bytes;
    size_t first = 0, last = 0;
    bool satisfiable = false;
    if (parseRange(req.get_header_value("Range"), bytes.size(), first, last, satisfiable)) {
      if (!satisfiable) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(bytes.size()));
        return;
      }
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                          std::to_string(bytes.size()));
      res.set_content(bytes.substr(first, last - first + 1), "audio/mpeg");
      return;
    }
    res.set_content(bytes, "audio/mpeg");
  });
}

// Adding at a path in use installs a new Clip with a fresh flag; a request already holding the old
// one finishes with the old bytes.
void PreviewHostFake::add(const std::string& url, Maker make) {
  auto clip = std::make_shared<Clip>();
  clip->make = std::move(make);
  std::lock_guard lock(mutex_);
  clips_[pathOf(url)] = std::move(clip);
}

}  // namespace kelvora::fakes
