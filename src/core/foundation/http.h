// The request layer through which every network call of the application goes: browser-like
// headers, one time-out per attempt, retries of transient statuses with back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "host/json.h"

#include "host/cancel.h"
#include "host/transport.h"

namespace kelvora::foundation {

using host::CancelledError;
using host::CancelToken;
using host::Headers;

inline constexpr std::string_view BROWSER_UA =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/141.0.0.0 Safari/537.36";

/// A final status that is not a success, raised by the body readers: "HTTP 404 for host".
class HttpError : public std::runtime_error {
 public:
  HttpError(const std::string& message, int status, std::optional<double> retryAfter = std::nullopt)
      : std::runtime_error(message), status(status), retryAfter(retryAfter) {}
  int status;
  std::optional<double> retryAfter;
};

/// An attempt that produced no response (connection refused, reset, timed out ...).
class NetworkError : public std::runtime_error {
 public:
  NetworkError(const std::string& message, bool timedOut) : std::runtime_error(message), timedOut(timedOut) {}
  bool timedOut;
};

/// An answer longer than its use allows (RequestOptions::maxBytes): "The answer from host is
/// larger than 2 MB." It is not retried.
class TooLargeError : public std::runtime_error {
 public:
  TooLargeError(const std::string& message, uint64_t limit) : std::runtime_error(message), limit(limit) {}
  uint64_t limit;
};

/// Ceilings on answers, by use. Catalogue pages, search answers and everything without its own
/// ceiling take the default.
inline constexpr uint64_t kDefaultAnswerMaxBytes = 32ull << 20;
inline constexpr uint64_t kFeedMaxBytes = 48ull << 20;
inline constexpr uint64_t kLyricsAnswerMaxBytes = 2ull << 20;
inline constexpr uint64_t kCoverMaxBytes = 20ull << 20;

/// "2 MB", "400 MB", "512 KB": a ceiling in words (1 MB = 2^20 bytes).
std::string sizeText(uint64_t bytes);

struct RequestOptions {
  int timeoutMs = 20000;  ///< bounds each whole attempt, head and body together
  int retries = 2;        ///< further attempts after the first
  /// The longest body this use accepts; a longer one ends the request with TooLargeError as
  /// soon as its length is known (Content-Length) or reached.
  uint64_t maxBytes = kDefaultAnswerMaxBytes;
  CancelToken signal;
  std::string method = "GET";
  Headers headers;  ///< laid over the defaults; an empty value for Origin sends none
  std::optional<std::string> body;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string url;  ///< final address after redirects
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(std::string_view name) const { return host::findHeader(headers, name); }
};

/// The HTTP client. Stateless between requests; any number of requests may run at once.
class Http {
 public:
  /// The pause between attempts. It returns early (and the request ends) when the token fires.
  using Wait = std::function<void(std::chrono::milliseconds, const CancelToken&)>;

  Http();
  explicit Http(Wait wait);

  /// The response of the last attempt, whatever its status. Raises NetworkError when no attempt
  /// produced a response, CancelledError when the caller's signal fired, TooLargeError when the
  /// body is longer than `options.maxBytes`.
  Response request(const std::string& url, RequestOptions options = {}) const;
  /// The body parsed with parseJsonBounded: malformed or too deeply nested text raises
  /// Json::parse_error.
  Json getJson(const std::string& url, RequestOptions options = {}) const;
  std::string getText(const std::string& url, RequestOptions options = {}) const;
  std::string getBytes(const std::string& url, RequestOptions options = {}) const;

  /// The process-wide client.
  static Http& shared();

 private:
  Wait wait_;
};

/// Shorthands for Http::shared().
Response request(const std::string& url, RequestOptions options = {});
Json getJson(const std::string& url, RequestOptions options = {});
std::string getText(const std::string& url, RequestOptions options = {});
std::string getBytes(const std::string& url, RequestOptions options = {});

}  // namespace kelvora::foundation
