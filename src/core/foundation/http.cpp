/*
 * Sends HTTP requests with bounded answers and retries. Http::request lays the caller's headers
 * over two defaults, then makes up to retries + 1 attempts; callbacks given to host::perform watch
 * the body size while it arrives. Transient statuses and failed exchanges pause through wait_ and
 * try again, whereas cancellation and oversized bodies end the request at once. The body readers
 * go through okOrThrow, which turns a status outside 2xx into HttpError; the free functions
 * forward to one shared client.
 */
#include "foundation/http.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

namespace kelvora::foundation {

namespace {

bool retryable(int status) {
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504:
      return true;
    default:
      return false;
  }
}

// Retry-After as a number of seconds; a date, an empty or a missing value gives none.
std::optional<double> retryAfterSeconds(const Response& r) {
  auto v = r.header("retry-after");
  if (!v) return std::nullopt;
  const char* s = v->c_str();
  char* end = nullptr;
  double d = std::strtod(s, &end);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  // strtod leaves `end` at the start when it reads no number, so a date gives none. "5 " gives 5,
  // "5 s" gives none because text remains, and "inf" is parsed but rejected as not finite.
  if (end == s || (end && *end != '\0') || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Names match without regard to case. A match keeps its position and original spelling and takes
// only the new value, so a caller's "user-agent" replaces the default User-Agent instead of adding
// a second one.
void setHeader(Headers& h, const std::string& name, const std::string& value) {
  for (auto& [k, v] : h) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      v = value;
      return;
    }
  }
  h.emplace_back(name, value);
}

}  // namespace

// Uses a larger unit only when it divides evenly: 2097152 gives "2 MB", 1049600 gives "1025 KB"
// and 1536 gives "1536 bytes".
std::string sizeText(uint64_t bytes) {
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return fmt::format("{} MB", bytes >> 20);
  if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return fmt::format("{} KB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Http::Http()
    : wait_([](std::chrono::milliseconds d, const CancelToken& t) { t.waitFor(d); }) {}

Http::Http(Wait wait) : wait_(std::move(wait)) {}

Http& Http::shared() {
  static Http http;
  return http;
}

Response Http::request(const std::string& url, RequestOptions options) const {
  Headers headers{{"User-Agent", std::string(BROWSER_UA)}, {"Accept-Language", "en"}};
  for (const auto& [k, v] : options.headers) setHeader(headers, k, v);

  std::optional<std::string> lastError;
  bool lastTimedOut = false;
  for (int n = 0; n <= options.retries; ++n) {
    options.signal.throwIfCancelled();
    host::Exchange ex;
    ex.url = url;
    ex.method = options.method;
    ex.headers = headers;
    ex.body = options.body;
    ex.totalTimeout = std::chrono::milliseconds(options.timeoutMs);
    ex.cancel = options.signal;
    Response response;
    // Checked before the bytes are kept: an answer never costs more memory than its use allows.
    bool tooLarge = false;
    ex.onHead = [&](const host::ResponseHead& head) {
      if (auto length = host::findHeader(head.headers, "content-length")) {
        char* end = nullptr;
        unsigned long long n = std::strtoull(length->c_str(), &end, 10);
        // A length that is empty or not wholly numeric is ignored here; onData still enforces the
        // limit.
        if (end && *end == '\0' && !length->empty() && n > options.maxBytes) tooLarge = true;
      }
      return !tooLarge;
    };
    ex.onData = [&](const char* p, size_t len) {
      // The body never exceeds maxBytes, so this subtraction cannot wrap, as adding `len` to the
      // size could. With a limit of 10 and 8 bytes held, a chunk of 3 is refused.
      if (len > options.maxBytes - response.body.size()) {
        tooLarge = true;
        return false;
      }
      response.body.append(p, len);
      return true;
    };
    host::ExchangeResult r = host::perform(ex);
    if (r.cancelled || options.signal.cancelled()) throw CancelledError();
    // Comes before the `completed` test so that an exchange stopped by these callbacks is neither
    // retried nor reported as a network error.
    if (tooLarge) {
      throw TooLargeError(
          fmt::format("The answer from {} is larger than {}.", host::urlHost(url), sizeText(options.maxBytes)),
          options.maxBytes);
    }
    // Doubles per attempt: 400 ms after the first, 800 ms after the second.
    auto backoff = std::chrono::milliseconds(400 * (1 << n));
    if (r.completed) {
      response.status = r.head.status;
      response.headers = std::move(r.head.headers);
      response.url = std::move(r.head.url);
      if (retryable(response.status) && n < options.retries) {
        auto ra = retryAfterSeconds(response);
        // The server's wish is capped at 10 seconds: 120 waits 10000 ms, 0.5 waits 500 ms. Zero or
        // a negative number falls back to the back-off.
        auto wait = ra && *ra > 0 ? std::chrono::milliseconds(static_cast<long long>(std::min(*ra, 10.0) * 1000))
                                  : backoff;
        wait_(wait, options.signal);
        continue;
      }
      return response;
    }
    lastError = r.timedOut ? std::string("The request timed out.") : r.error;
    lastTimedOut = r.timedOut;
    if (n < options.retries) wait_(backoff, options.signal);
  }
  options.signal.throwIfCancelled();
  throw NetworkError(lastError.value_or("request failed"), lastTimedOut);
}

namespace {
Response okOrThrow(const Http& http, const std::string& url, RequestOptions options) {
  Response r = http.request(url, std::move(options));
  if (!r.ok()) throw HttpError(fmt::format("HTTP {} for {}", r.status, host::urlHost(url)), r.status);
  return r;
}
}  // namespace

Json Http::getJson(const std::string& url, RequestOptions options) const {
  return parseJsonBounded(okOrThrow(*this, url, std::move(options)).body);
}

std::string Http::getText(const std::string& url, RequestOptions options) const {
  return okOrThrow(*this, url, std::move(options)).body;
}

std::string Http::getBytes(const std::string& url, RequestOptions options) const {
  return okOrThrow(*this, url, std::move(options)).body;
}

Response request(const std::string& url, RequestOptions options) { return Http::shared().request(url, std::move(options)); }
Json getJson(const std::string& url, RequestOptions options) { return Http::shared().getJson(url, std::move(options)); }
std::string getText(const std::string& url, RequestOptions options) { return Http::shared().getText(url, std::move(options)); }
std::string getBytes(const std::string& url, RequestOptions options) { return Http::shared().getBytes(url, std::move(options)); }

}  // namespace kelvora::foundation
