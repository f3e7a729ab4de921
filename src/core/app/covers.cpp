/*
 * Keeps cover images on disk under names hashed from their addresses, with an in-memory index of
 * sizes and last uses. A lookup is answered from the folder when it can be; otherwise the image is
 * fetched over HTTP, checked by its bytes and stored. The mutex guards the index, the running
 * total and the use counter but is released during the fetch, so a slow server does not hold up
 * lookups of other covers.
 */
#include "app/covers.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "foundation/http.h"
#include "host/download.h"
#include "host/files.h"
#include "host/transport.h"

namespace kelvora::app {

namespace fs = std::filesystem;

std::optional<std::string> imageType(std::string_view b) {
  auto starts = [&](std::size_t at, std::string_view magic) {
    // The length is tested first, so a body too short for the signature simply does not match.
    return b.size() >= at + magic.size() && b.substr(at, magic.size()) == magic;
  };
  if (starts(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts(0, "GIF87a") || starts(0, "GIF89a")) return "image/gif";
  // RIFF is a container that WAV uses too, so the tag at byte 8, after the four-byte size, has to
  // match as well.
  if (starts(0, "RIFF") && starts(8, "WEBP")) return "image/webp";
  return std::nullopt;
}

CoverCache::CoverCache(Options options) : options_(std::move(options)) {}

// Files of the folder that this cache wrote: 64 hex digits (the SHA-256 of the address).
void CoverCache::scan() {
  // The caller must hold mutex_, since the index, total and counter are filled here without
  // locking.
  if (scanned_) return;
  scanned_ = true;
  std::error_code ec;
  std::vector<std::pair<fs::file_time_type, std::string>> found;
  for (const auto& entry : fs::directory_iterator(options_.dir, ec)) {
    std::string name = entry.path().filename().string();
    // An unfinished `.part` file has a name of 69 characters and is passed over.
    if (name.size() != 64 || !entry.is_regular_file(ec)) continue;
    auto bytes = entry.file_size(ec);
    if (ec) continue;
    found.emplace_back(entry.last_write_time(ec), name);
    files_[name] = {static_cast<std::size_t>(bytes), 0};
    size_ += static_cast<std::size_t>(bytes);
  }
  // The older a file, the earlier it goes.
  std::sort(found.begin(), found.end());
  // Uses from earlier runs are not recorded, so modification times seed the counter: of three
  // files the oldest gets 1 and the newest 3, and the next hit gets 4.
  for (const auto& [time, name] : found) files_[name].second = ++clock_;
}

std::optional<CoverImage> CoverCache::get(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return std::nullopt;
  const std::string name = host::sha256Hex(url);
  const std::string path = (fs::path(options_.dir) / name).string();
  {
    std::lock_guard l(mutex_);
    scan();
    if (auto it = files_.find(name); it != files_.end()) {
      try {
        std::string bytes = host::readFile(path);
        if (auto type = imageType(bytes)) {
          it->second.second = ++clock_;
          return CoverImage{std::move(bytes), *type};
        }
      } catch (const std::exception&) {
      }
      // Reached when the file is gone, unreadable or not an image; its entry is dropped and the
      // cover fetched afresh.
      size_ -= it->second.first;
      files_.erase(it);
    }
  }
  auto image = fetch(url);
  // A failed write still leaves the caller with the image. A failed fetch is not remembered, so
  // the next call tries again.
  if (image) store(name, *image);
  return image;
}

std::optional<CoverImage> CoverCache::fetch(const std::string& url) const {
  std::string body;
  bool tooLarge = false;
  host::Exchange ex;
  ex.url = url;
  ex.headers = {{"User-Agent", std::string(foundation::BROWSER_UA)}, {"Accept", "image/*"}};
  ex.totalTimeout = options_.timeout;
  ex.stallTimeout = std::chrono::seconds(10);
  ex.maxRedirects = 5;
  ex.onHead = [&](const host::ResponseHead& head) {
    if (head.status != 200) return false;
    // A declared length only saves reading a body that is too large. One that is absent or not a
    // number is ignored, since onData counts the bytes that arrive.
    if (auto length = host::findHeader(head.headers, "Content-Length")) {
      try {
        if (std::stoull(*length) > options_.maxImageBytes) tooLarge = true;
      } catch (const std::exception&) {
      }
    }
    return !tooLarge;
  };
  ex.onData = [&](const char* data, size_t n) {
    if (body.size() + n > options_.maxImageBytes) {
      tooLarge = true;
      return false;
    }
    body.append(data, n);
    return true;
  };
  host::ExchangeResult result = host::perform(ex);
  if (!result.completed || tooLarge || result.head.status != 200) return std::nullopt;
  auto type = imageType(body);
  if (!type) return std::nullopt;
  return CoverImage{std::move(body), *type};
}

void CoverCache::store(const std::string& name, const CoverImage& image) {
  std::lock_guard l(mutex_);
  scan();
  // An image above the whole folder's ceiling is returned but not kept; storing it would push out
  // every other file.
  if (image.bytes.size() > options_.maxBytes) return;
  const fs::path dir(options_.dir);
  try {
    host::makeDir(options_.dir);
    // Written beside, then renamed: a reader never sees half an image.
    std::string part = (dir / (name + ".part")).string();
    host::writeFile(part, image.bytes);
    host::moveFile(part, (dir / name).string());
  } catch (const std::exception&) {
    return;
  }
  // Two calls may have fetched the same address at once; taking off the earlier size keeps the
  // file from being counted twice.
  if (auto it = files_.find(name); it != files_.end()) size_ -= it->second.first;
  files_[name] = {image.bytes.size(), ++clock_};
  size_ += image.bytes.size();
  // Over the ceiling: the least recently used go, never the one just stored.
  while (size_ > options_.maxBytes) {
    auto oldest = files_.end();
    for (auto it = files_.begin(); it != files_.end(); ++it)
      if (it->first != name && (oldest == files_.end() || it->second.second < oldest->second.second)) oldest = it;
    if (oldest == files_.end()) break;
    std::error_code ec;
    fs::remove(dir / oldest->first, ec);
    // Taken off even when the removal fails, so each pass shortens the index and the loop ends.
    size_ -= oldest->second.first;
    files_.erase(oldest);
  }
}

std::size_t CoverCache::size() {
  std::lock_guard l(mutex_);
  scan();
  return size_;
}

}  // namespace kelvora::app
