/*
 * Downloads a URL to a file, resuming after transport failures, and computes SHA-256 digests.
 * Chunks go both to `<dest>.part` and into the digest, so the checksum needs no second read of the
 * file. The partial file is renamed to its destination only once the body is complete and any
 * requested checksum matches. The byte count, the digest and the file describe the same bytes, so
 * they have to be reset together.
 */
#include "host/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "host/errors.h"
#include "host/files.h"

namespace kelvora::host {

namespace {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { reset(); }
  void reset() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const char* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    std::string out;
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string trimLower(std::string s) {
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  s = s.substr(i);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Streams bytes into the partial file through a buffer, so small network chunks cost few
// system calls.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) { open(); }
  // Closes without flushing, so buffered bytes are lost; a finished file has to go through
  // close(), which also reports errors.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  void truncate() {
    buf_.clear();
    ::close(fd_);
    fd_ = -1;
    open();
  }
  void append(const char* p, size_t n) {
    // A chunk of 100,000 bytes on top of 1,000,000 buffered ones passes 1,048,576, so the older
    // bytes are written first. A chunk of kBuffer or more thus finds the buffer empty and can go
    // straight to the file in the right order.
    if (buf_.size() + n > kBuffer) flush();
    if (n >= kBuffer) {
      writeRaw(p, n);
    } else {
      buf_.append(p, n);
    }
  }
  void flush() {
    writeRaw(buf_.data(), buf_.size());
    buf_.clear();
  }
  void close() {
    flush();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throwOsError(errno);
  }

 private:
  static constexpr size_t kBuffer = 1 << 20;
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throwOsError(errno);
    buf_.reserve(kBuffer);
  }
  void writeRaw(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throwOsError(errno);
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
  }
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

std::string sha256File(const std::string& path) {
  struct File {
    int fd;
    ~File() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throwOsError(errno);
  Sha256 h;
  std::vector<char> block(1 << 16);
  for (;;) {
    ssize_t n = ::read(file.fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throwOsError(errno);
    if (n == 0) break;
    h.update(block.data(), static_cast<size_t>(n));
  }
  return h.hex();
}

uint64_t download(Cancels& cancels, const DownloadRequest& req, const DownloadHooks& hooks) {
  refuseNul(req.dest, "dest");
  refuseNul(req.url, "url");
  refuseNul(req.id, "id");
  if (auto parent = parentOf(req.dest)) makeDir(*parent);
  // In the same folder as dest, so the final rename stays within one file system and replaces dest
  // in one step.
  const std::string part = req.dest + ".part";
  ::unlink(part.c_str());
  CancelToken token = cancels.registerJob(req.id);
  struct Cleanup {
    Cancels& cancels;
    const std::string& id;
    CancelToken& token;
    const std::string& part;
    bool success = false;
    ~Cleanup() {
      if (!success) ::unlink(part.c_str());
      // Removes the entry only while it still holds this token, so a newer job under the same id
      // keeps its own.
      cancels.unregister(id, token);
    }
  } cleanup{cancels, req.id, token, part};

  // The pause before a retry ends early when the job is cancelled.
  auto pause = hooks.pause ? hooks.pause : [](std::chrono::milliseconds d, const CancelToken& t) { t.waitFor(d); };
  Sha256 digest;
  uint64_t received = 0;
  std::optional<uint64_t> total;
  // Declared after cleanup and so destroyed before it: the descriptor is closed before the partial
  // file is unlinked.
  PartFile file(part);
  auto lastEvent = std::chrono::steady_clock::now();
  auto checkCancel = [&] {
    if (token.cancelled()) throw HostError("cancelled");
  };
  // Call only when maxBytes is set. A limit of 52428800 reads "50 MB"; 1000000 is no multiple of
  // 1048576 and reads "1000000 bytes".
  auto tooLarge = [&] {
    uint64_t limit = *req.maxBytes;
    std::string size = limit % (1ull << 20) == 0 ? fmt::format("{} MB", limit >> 20) : fmt::format("{} bytes", limit);
    return HostError(fmt::format("The download from {} is larger than {}.", urlHost(req.url), size));
  };

  for (int attempt = 1;; ++attempt) {
    Exchange ex;
    ex.url = req.url;
    ex.headers = req.headers;
    if (received > 0) ex.headers.emplace_back("Range", fmt::format("bytes={}-", received));
    ex.connectTimeout = hooks.connectTimeout;
    ex.stallTimeout = hooks.readTimeout;
    ex.cancel = token;  // reaches a body that has stalled, not only the next chunk
    // The partial file is the only copy of what arrived: a failure while writing or a cancel
    // is carried out of the callbacks and raised here.
    std::optional<HostError> failure;
    int status = 0;
    ex.onHead = [&](const ResponseHead& head) {
      status = head.status;
      try {
        // Without a 206 the server is not continuing at the requested offset, and appending its
        // body would repeat the start.
        if (received > 0 && head.status != 206) {
          received = 0;
          digest.reset();
          file.truncate();
        }
        if (head.status < 200 || head.status > 299) {
          // An HTTP error status ends the download; only transport failures are retried.
          failure = HostError(fmt::format("HTTP {} for {}", head.status, req.url));
          return false;
        }
        if (!total) {
          if (auto len = findHeader(head.headers, "content-length")) {
            char* end = nullptr;
            unsigned long long n = std::strtoull(len->c_str(), &end, 10);
            // The length of a resumed answer covers only the rest: 700 to come plus 300 received
            // makes 1000.
            if (end && *end == '\0' && !len->empty()) total = n + received;
          }
        }
        if (req.maxBytes && total && *total > *req.maxBytes) throw tooLarge();
        checkCancel();
      } catch (const HostError& e) {
        failure = e;
        return false;
      }
      return true;
    };
    ex.onData = [&](const char* p, size_t n) {
      try {
        // Catches a body that is longer than announced or came without a length. received never
        // passes the limit, so the subtraction cannot wrap: with limit 100 and 90 received, a
        // chunk of 11 is refused.
        if (req.maxBytes && n > *req.maxBytes - received) throw tooLarge();
        digest.update(p, n);
        file.append(p, n);
        received += n;
        auto now = std::chrono::steady_clock::now();
        if (now - lastEvent > hooks.progressInterval) {
          if (hooks.onProgress) hooks.onProgress(received, total);
          lastEvent = now;
        }
        checkCancel();
      } catch (const HostError& e) {
        failure = e;
        return false;
      }
      return true;
    };
    ExchangeResult r = perform(ex);
    // Checked before the result, because a callback that returned false left the actual reason
    // here.
    if (failure) throw *failure;
    if (r.completed) break;
    if (r.cancelled) throw HostError("cancelled");
    (void)status;
    // A transport failure, before the response or in the middle of the body.
    if (attempt >= kDownloadAttempts) throw HostError(r.error);
    file.flush();
    // Asks for 2 s after the first failure and 4 s after the second. A cancel merely shortens the
    // default pause, hence the check that follows.
    pause(std::chrono::milliseconds(2000 * attempt), token);
    checkCancel();
  }

  file.close();
  if (req.sha256) {
    if (trimLower(*req.sha256) != digest.hex()) throw HostError(fmt::format("checksum mismatch for {}", req.url));
  }
  if (::rename(part.c_str(), req.dest.c_str()) != 0) throwOsError(errno);
  cleanup.success = true;
  // Passes received as the total too, so the last call has one even when the server gave no
  // length.
  if (hooks.onProgress) hooks.onProgress(received, received);
  return received;
}

}  // namespace kelvora::host
