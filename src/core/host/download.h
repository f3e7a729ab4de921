// Verified download of one address into a file: partial file, resume by byte range,
// SHA-256 check, throttled progress, cancellation through Cancels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/cancel.h"
#include "host/transport.h"

namespace kelvora::host {

struct DownloadRequest {
  std::string id;
  std::string url;
  std::string dest;
  std::optional<std::string> sha256;
  Headers headers;
  /// The most bytes the file may have; a longer one fails the download ("… is larger than
  /// 400 MB") as soon as its length is announced or reached. None: no ceiling.
  std::optional<uint64_t> maxBytes;
};

struct DownloadHooks {
  /// (received, total or nullopt); at most one per interval, plus the final one.
  std::function<void(uint64_t, std::optional<uint64_t>)> onProgress;
  /// The pause before attempt n+1 (2 × n seconds), given the job's cancel token: it should end
  /// early when the token fires. By default a wait on the token; replaced in tests.
  std::function<void(std::chrono::milliseconds, const CancelToken&)> pause;
  std::chrono::milliseconds progressInterval{200};
  std::chrono::milliseconds connectTimeout{20000};
  std::chrono::seconds readTimeout{60};
};

inline constexpr int kDownloadAttempts = 6;

/// Fetches `req.url` into `req.dest`; answers the byte count. Throws HostError with the
/// command's text ("HTTP 404 for <url>", "checksum mismatch for <url>", "cancelled", "The
/// download from <host> is larger than N MB.", the operating system's or the HTTP client's
/// text). Nothing is left at `dest` on failure.
uint64_t download(Cancels& cancels, const DownloadRequest& req, const DownloadHooks& hooks = {});

/// Lower-case hexadecimal SHA-256 of a byte string.
std::string sha256Hex(std::string_view bytes);
/// The same of a file's bytes, read in blocks. Throws HostError when it cannot be read.
std::string sha256File(const std::string& path);

}  // namespace kelvora::host
