// An in-process HTTP server on 127.0.0.1 (port 0) for tests, with scripted faults, and a guard
// that maps real hosts to fakes through the host map.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace kelvora::fakes {

/// What the server does to one request instead of (or before) answering it normally.
struct Fault {
  int status = 0;                                   ///< answer this status (0: answer normally)
  std::vector<std::pair<std::string, std::string>> headers;  ///< e.g. Retry-After
  std::string body;                                 ///< body for a status fault
  std::chrono::milliseconds delay{0};               ///< wait before answering
  bool dropHalfway = false;  ///< send half of the normal body, then close the connection
  std::chrono::milliseconds stallAfterHalf{0};      ///< send half, pause, then the rest
  bool ignoreRange = false;  ///< answer a ranged request with the whole body and 200

  static Fault withStatus(int s, std::string body = {}) {
    Fault f;
    f.status = s;
    f.body = std::move(body);
    return f;
  }
  static Fault retryAfter(int s, std::string value) {
    Fault f = withStatus(s);
    f.headers.emplace_back("Retry-After", std::move(value));
    return f;
  }
  static Fault delayed(std::chrono::milliseconds d) {
    Fault f;
    f.delay = d;
    return f;
  }
  static Fault drop() {
    Fault f;
    f.dropHalfway = true;
    return f;
  }
  static Fault stall(std::chrono::milliseconds d) {
    Fault f;
    f.stallAfterHalf = d;
    return f;
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;    ///< without the query
  std::string target;  ///< path with query, as sent
  std::map<std::string, std::string> headers;  ///< lower-case names
  std::string body;  ///< of requests answered by a `post` route
  std::optional<std::string> header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::nullopt : std::optional(it->second);
  }
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  /// "http://127.0.0.1:PORT".
  std::string base() const;
  int port() const { return port_; }

  /// Routes by regular expression over the path, as httplib does.
  void get(const std::string& pattern, Handler h);
  void post(const std::string& pattern, Handler h);
  /// Serves fixed bytes at a path, honouring "Range: bytes=N-" with 206.
  void serveBytes(const std::string& path, std::string bytes, std::string contentType = "application/octet-stream",
                  bool announceLength = true);
  /// Serves fixed text at a path.
  void serveText(const std::string& path, std::string text, std::string contentType = "text/plain");
  /// Answers with a redirect to `location`.
  void redirect(const std::string& path, std::string location, int status = 302);

  /// The next requests whose path equals `path` meet these faults, one each, in order.
  void injectFaults(const std::string& path, std::vector<Fault> faults);
  /// Every request to `path` meets this fault until cleared.
  void alwaysFault(const std::string& path, Fault fault);
  void clearFaults();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requestsTo(const std::string& path) const;
  size_t count(const std::string& path) const { return requestsTo(path).size(); }

  /// Stops the server (also done by the destructor). Stalled answers end promptly.
  void stop();

  httplib::Server& raw() { return server_; }

 private:
  std::optional<Fault> takeFault(const std::string& path);
  void serveBody(const httplib::Request& req, httplib::Response& res, const std::string& bytes,
                 const std::string& type, bool announceLength, const std::optional<Fault>& fault);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, Fault> always_;
  std::vector<RecordedRequest> log_;
  // The fault taken for the request being answered, per serving thread.
  static thread_local std::optional<Fault> current_;
  // The log entry of the request being answered, per serving thread.
  static thread_local size_t currentEntry_;
  friend struct FaultAccess;
};

/// Maps real hosts to fake bases for its lifetime, then restores the previous map.
class HostMapGuard {
 public:
  explicit HostMapGuard(std::map<std::string, std::string> map);
  ~HostMapGuard();
  void add(const std::string& host, const std::string& base);

 private:
  std::map<std::string, std::string> previous_;
  std::map<std::string, std::string> current_;
};

/// Pseudo-random bytes (deterministic for a seed).
std::string randomBytes(size_t n, uint32_t seed = 1);

}  // namespace kelvora::fakes
