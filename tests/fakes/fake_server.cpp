/*
 * Runs a real HTTP server on its own thread with one hook in front of its routes. The hook logs
 * the request, takes at most one fault for its path, waits out any delay and, for a status fault,
 * answers at once. Otherwise the route runs on the same thread and finds the fault in current_,
 * which the serveBytes routes apply to the body. Test and server threads share the log and the
 * fault tables under mutex_. A second class swaps the global host map and puts it back when
 * destroyed.
 */
#include "fakes/fake_server.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "host/transport.h"

namespace kelvora::fakes {

// httplib runs the hook and the route handler of a request on one thread, so a thread-local
// carries the fault between them without a lock. Each request overwrites it before its route runs.
thread_local std::optional<Fault> FakeServer::current_;
thread_local size_t FakeServer::currentEntry_ = 0;

FakeServer::FakeServer() {
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_.set_keep_alive_max_count(100);
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    for (auto& [k, v] : req.headers) {
      std::string key = k;
      std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
      r.headers[key] = v;
    }
    {
      // The index and the push share one lock, so requests arriving together cannot get each
      // other's entry.
      std::lock_guard lock(mutex_);
      currentEntry_ = log_.size();
      log_.push_back(std::move(r));
    }
    // Byte ranges are answered by serveBytes itself (so a fault can ignore them); keep the
    // library from slicing the answer a second time.
    const_cast<httplib::Request&>(req).ranges.clear();
    current_ = takeFault(req.path);
    if (current_ && current_->delay.count() > 0) {
      // Sleeping in 5 ms slices lets stop() cut a long delay short.
      auto until = std::chrono::steady_clock::now() + current_->delay;
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Handled skips routing, so a status fault hides the route and a POST body is not added to the
    // log.
    if (current_ && current_->status != 0) {
      res.status = current_->status;
      for (auto& [k, v] : current_->headers) res.set_header(k, v);
      res.set_content(current_->body, "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind");
  // The port is bound before the thread starts, so port_ is set before any request; the loop below
  // holds the constructor until the server runs.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() { stop(); }

// The flag goes up first: waiting handlers must leave their loops before the listening thread can
// finish and be joined. A second call finds nothing to join.
void FakeServer::stop() {
  stopping_ = true;
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::get(const std::string& pattern, Handler h) { server_.Get(pattern, std::move(h)); }
void FakeServer::post(const std::string& pattern, Handler h) {
  // The body is read after the request was logged (before routing): add it to the entry.
  server_.Post(pattern, [this, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      if (currentEntry_ < log_.size()) log_[currentEntry_].body = req.body;
    }
    h(req, res);
  });
}

// Queued faults are used up one per request and come before the permanent one, which applies again
// once the queue is empty.
std::optional<Fault> FakeServer::takeFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto it = faults_.find(path); it != faults_.end() && !it->second.empty()) {
    Fault f = it->second.front();
    it->second.pop_front();
    return f;
  }
  if (auto it = always_.find(path); it != always_.end()) return it->second;
  return std::nullopt;
}

void FakeServer::injectFaults(const std::string& path, std::vector<Fault> faults) {
  std::lock_guard lock(mutex_);
  auto& q = faults_[path];
  for (auto& f : faults) q.push_back(std::move(f));
}

void FakeServer::alwaysFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mutex_);
  always_[path] = std::move(fault);
}

void FakeServer::clearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  always_.clear();
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<RecordedRequest> FakeServer::requestsTo(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeServer::serveBody(const httplib::Request& req, httplib::Response& res, const std::string& bytes,
                           const std::string& type, bool announceLength, const std::optional<Fault>& fault) {
  size_t offset = 0;
  bool ranged = false;
  // stoull stops at the dash: "bytes=100-" on 1000 bytes gives offset 100, status 206 and "bytes
  // 100-999/1000".
  if (auto range = req.get_header_value("Range"); !range.empty() && !(fault && fault->ignoreRange)) {
    if (range.rfind("bytes=", 0) == 0) {
      offset = std::stoull(range.substr(6));
      ranged = true;
    }
  }
  if (offset > bytes.size()) {
    res.status = 416;
    return;
  }
  // The provider runs after this function has returned, so it shares ownership of the bytes. Its
  // offsets count from the start of the range, and so does the half.
  auto data = std::make_shared<std::string>(bytes.substr(offset));
  res.status = ranged ? 206 : 200;
  if (ranged)
    res.set_header("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                        std::to_string(bytes.size()));
  bool drop = fault && fault->dropHalfway;
  auto stall = fault ? fault->stallAfterHalf : std::chrono::milliseconds(0);
  size_t half = data->size() / 2;
  auto provider = [this, data, drop, stall, half](size_t off, httplib::DataSink& sink) -> bool {
    // Hand out at most 64 KiB a call so that faults can land in the middle.
    size_t end = std::min(data->size(), off + 65536);
    // With a fault the first part stops exactly at half, so a later call starts there and can drop
    // or stall. For 200000 bytes the calls send 0 to 65536, then up to 100000, and the next one
    // meets the fault.
    if ((drop || stall.count() > 0) && off < half) end = std::min(end, half);
    if ((drop || stall.count() > 0) && off == half && off > 0) {
      if (drop) return false;
      auto until = std::chrono::steady_clock::now() + stall;
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (end > off) sink.write(data->data() + off, end - off);
    if (end == data->size() && !sink.is_writable()) return false;
    return true;
  };
  if (data->empty()) {
    res.set_content("", type);
  } else if (announceLength) {
    res.set_content_provider(data->size(), type, [provider](size_t off, size_t, httplib::DataSink& sink) { return provider(off, sink); });
  } else {
    // The counter lives in a shared_ptr because progress has to survive between calls of a
    // copyable callback; sink.done() ends the chunked body once all bytes are out.
    res.set_chunked_content_provider(type, [data, provider, sent = std::make_shared<size_t>(0)](size_t, httplib::DataSink& sink) {
      if (*sent >= data->size()) {
        sink.done();
        return true;
      }
      size_t end = std::min(data->size(), *sent + 65536);
      sink.write(data->data() + *sent, end - *sent);
      *sent = end;
      (void)provider;
      return true;
    });
  }
}

void FakeServer::serveBytes(const std::string& path, std::string bytes, std::string contentType, bool announceLength) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  server_.Get(path, [this, data, contentType, announceLength](const httplib::Request& req, httplib::Response& res) {
    serveBody(req, res, *data, contentType, announceLength, current_);
  });
}

void FakeServer::serveText(const std::string& path, std::string text, std::string contentType) {
  auto data = std::make_shared<std::string>(std::move(text));
  server_.Get(path, [data, contentType](const httplib::Request&, httplib::Response& res) {
    res.set_content(*data, contentType);
  });
}

void FakeServer::redirect(const std::string& path, std::string location, int status) {
  server_.Get(path, [location, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
  });
}

// The old map is saved before the new one is set. Nested guards must end in reverse order, since
// each puts back what it found.
HostMapGuard::HostMapGuard(std::map<std::string, std::string> map)
    : previous_(host::HostMap::global().snapshot()), current_(std::move(map)) {
  host::HostMap::global().set(current_);
}

HostMapGuard::~HostMapGuard() { host::HostMap::global().set(previous_); }

void HostMapGuard::add(const std::string& host, const std::string& base) {
  current_[host] = base;
  host::HostMap::global().set(current_);
}

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on every platform, and a
// shorter result is a prefix of a longer one.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

}  // namespace kelvora::fakes
