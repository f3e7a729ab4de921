// One HTTP exchange over libcurl, with redirects followed hop by hop through the host map.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/cancel.h"

namespace kelvora::host {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// Case-insensitive look-up of the first header of that name.
std::optional<std::string> findHeader(const Headers& headers, std::string_view name);

/// Real host -> replacement base ("open.spotify.com" -> "http://127.0.0.1:8123").
/// Read from KELVORA_HOST_MAP (a JSON object) at first use; tests set it in-process.
class HostMap {
 public:
  static HostMap& global();
  void set(std::map<std::string, std::string> map);
  void loadFromEnvironment();
  std::map<std::string, std::string> snapshot() const;
  /// The address to connect to for a real address (unchanged when its host is not mapped).
  std::string toWire(const std::string& url) const;
  /// The real address for an address on a mapped base (unchanged otherwise).
  std::string toReal(const std::string& url) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> map_;
};

/// Host part of an address, lower-case, without port ("https://A.b:8/x" -> "a.b").
std::string urlHost(const std::string& url);
/// Resolves `ref` (a Location value) against `base`.
std::string resolveUrl(const std::string& base, const std::string& ref);

struct ResponseHead {
  int status = 0;
  Headers headers;
  std::string url;  ///< the real final address
};

struct Exchange {
  std::string url;
  std::string method = "GET";
  /// Sent in this order; an empty Origin is not sent at all. Names must be HTTP tokens and
  /// values free of CR, LF and NUL, or the exchange fails before anything is sent.
  /// Authorization and Cookie are dropped once a redirect leads to another origin.
  Headers headers;
  std::optional<std::string> body;
  std::chrono::milliseconds totalTimeout{0};    ///< 0: none; bounds the whole exchange
  std::chrono::milliseconds connectTimeout{20000};
  std::chrono::seconds stallTimeout{0};         ///< 0: none; fails when no byte arrives for so long
  int maxRedirects = 10;
  CancelToken cancel;
  /// Called once with the final (non-redirect) response's head; return false to stop.
  std::function<bool(const ResponseHead&)> onHead;
  /// Body bytes of the final response; return false to stop.
  std::function<bool(const char*, size_t)> onData;
};

struct ExchangeResult {
  bool completed = false;   ///< a final response arrived and its body was read to the end
  bool gotHead = false;     ///< onHead ran
  bool stopped = false;     ///< a callback asked to stop
  bool cancelled = false;   ///< the cancel token fired
  bool timedOut = false;
  std::string error;        ///< transport error text when !completed and not stopped/cancelled
  ResponseHead head;
};

/// Performs the exchange. Never throws for network trouble; the result says what happened.
ExchangeResult perform(const Exchange& ex);

}  // namespace kelvora::host
