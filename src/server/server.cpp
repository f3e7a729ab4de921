#include "server/server.h"
#include "host/json.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/percent.h"
#include "ui_assets/assets.h"

namespace kelvora::server {

using foundation::Bytes;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

namespace {

constexpr std::size_t kMaxPendingEvents = 10000;  // a stream this far behind is closed
constexpr auto kKeepAlive = std::chrono::seconds(15);

bool sameSecret(const std::string& given, const std::string& token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}


// One open event stream: the events waiting to be written to it.
struct Stream {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::string> pending;
  bool closed = false;
  std::set<std::string> skip;  ///< event names this reader does not want
};

}  // namespace

std::string randomToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random numbers for the access token");
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

struct Server::Impl {
  foundation::CommandTable& table;
  foundation::Events& events;
  ServerOptions options;
  httplib::Server http;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> listenEnded{false};
  mutable std::mutex streamsMutex;
  std::list<std::shared_ptr<Stream>> streams;
  std::function<void()> unsubscribe;

  Impl(foundation::CommandTable& t, foundation::Events& e, ServerOptions o)
      : table(t), events(e), options(std::move(o)) {
    if (options.token.empty()) options.token = randomToken();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  bool hostAllowed(const httplib::Request& req) const {
    return req.get_header_value("Host") == "127.0.0.1:" + std::to_string(port);
  }

  bool originAllowed(const httplib::Request& req) const {
    return !req.has_header("Origin") || req.get_header_value("Origin") == origin();
  }

  static void refuse(httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_content(text, "text/plain; charset=utf-8");
  }

  void broadcast(const std::string& name, const Json& payload) {
    std::string message = "event: " + name + "\ndata: " + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    std::lock_guard l(streamsMutex);
    for (auto& s : streams) {
      std::lock_guard sl(s->mutex);
      if (s->closed || s->skip.count(name)) continue;
      if (s->pending.size() >= kMaxPendingEvents) {
        s->closed = true;  // the reader stopped reading; it reconnects and reads snapshots again
      } else {
        s->pending.push_back(message);
      }
      s->wake.notify_one();
    }
  }

  void serveAsset(const httplib::Request& req, httplib::Response& res, std::string_view path) {
    const ui::Asset* asset = ui::findAsset(path);
    if (!asset) return refuse(res, 404, "Not found");
    std::string mime(asset->mime);
    if (mime.rfind("text/html", 0) == 0) res.set_header("Content-Security-Policy", ui::kContentSecurityPolicy);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    res.set_header("Vary", "Accept-Encoding");
    if (req.get_header_value("Accept-Encoding").find("br") != std::string::npos) {
      // Sent as stored. A content provider keeps the server from compressing it once more.
      res.set_header("Content-Encoding", "br");
      std::string_view bytes = asset->brotli;
      res.set_content_provider(bytes.size(), mime, [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
        sink.write(bytes.data() + offset, std::min(length, bytes.size() - offset));
        return true;
      });
    } else {
      res.set_content(ui::inflate(*asset), mime);
    }
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    if (!sameSecret(req.get_header_value("Authorization"), "Bearer " + options.token)) {
      return refuse(res, 401, "Unauthorized");
    }
    std::string name = req.matches[1];
    if (!table.has(name)) return refuse(res, 404, ("Unknown command " + name).c_str());
    CallContext ctx;
    for (const auto& [key, value] : req.headers) {
      std::string k = lower(key);
      if (k == "authorization" || k == "cookie") continue;
      // httplib hands header values over percent-decoded; x-path goes to the command encoded,
      // as the page sent it (encoding the decoded text again gives the same path back).
      ctx.headers[k] = k == "x-path" ? foundation::percentEncode(value, "!*'()") : value;
    }
    Json args = Json::object();
    if (name == "write_file") {
      ctx.rawBody = req.body;
    } else if (!req.body.empty()) {
      try {
        args = kelvora::parseJsonBounded(req.body);
      } catch (const Json::parse_error&) {
        return refuse(res, 400, "The request body is not JSON.");
      }
    }
    try {
      CommandResult result = table.invoke(name, args, ctx);
      if (auto* bytes = std::get_if<Bytes>(&result)) {
        res.set_content(std::move(bytes->data), "application/octet-stream");
      } else {
        res.set_content(std::get<Json>(result).dump(-1, ' ', false, Json::error_handler_t::replace),
                        "application/json");
      }
      res.set_header("Cache-Control", "no-store");
    } catch (const CommandError& e) {
      refuse(res, 422, e.what());
    }
  }

  void openStream(const httplib::Request& req, httplib::Response& res) {
    if (!sameSecret(req.get_param_value("token"), options.token)) return refuse(res, 401, "Unauthorized");
    auto stream = std::make_shared<Stream>();
    stream->pending.push_back("retry: 1000\n\n");
    // ?skip=a,b: events the page never listens to (the engine's output lines) stay off its stream.
    std::string skip = req.get_param_value("skip");
    for (size_t from = 0; from <= skip.size();) {
      size_t comma = std::min(skip.find(',', from), skip.size());
      if (comma > from) stream->skip.insert(skip.substr(from, comma - from));
      from = comma + 1;
    }
    {
      std::lock_guard l(streamsMutex);
      streams.push_back(stream);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](size_t, httplib::DataSink& sink) {
          std::string out;
          {
            std::unique_lock l(stream->mutex);
            stream->wake.wait_for(l, kKeepAlive, [&] { return !stream->pending.empty() || stream->closed || stopping; });
            if (stream->closed || stopping) return false;
            if (stream->pending.empty()) out = ": keep-alive\n\n";
            while (!stream->pending.empty()) {
              out += stream->pending.front();
              stream->pending.pop_front();
            }
          }
          return sink.write(out.data(), out.size());
        },
        [this, stream](bool) {
          {
            std::lock_guard sl(stream->mutex);
            stream->closed = true;
          }
          std::lock_guard l(streamsMutex);
          streams.remove(stream);
        });
  }

  void routes() {
    int threads = options.threads;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!hostAllowed(req) || !originAllowed(req)) {
        refuse(res, 403, "Forbidden");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    http.Get("/", [this](const httplib::Request& req, httplib::Response& res) { serveAsset(req, res, "index.html"); });
    http.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { openStream(req, res); });
    http.Get(R"(/([A-Za-z0-9_.-]+))", [this](const httplib::Request& req, httplib::Response& res) {
      serveAsset(req, res, std::string(req.matches[1]));
    });
    http.Post(R"(/invoke/([A-Za-z0-9_.-]+))", [this](const httplib::Request& req, httplib::Response& res) { invoke(req, res); });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) res.set_content(res.status == 404 ? "Not found" : "Error", "text/plain; charset=utf-8");
    });
  }
};

Server::Server(foundation::CommandTable& table, foundation::Events& events, ServerOptions options)
    : impl_(std::make_unique<Impl>(table, events, std::move(options))) {
  impl_->routes();
}

Server::~Server() { stop(); }

int Server::start() {
  Impl& m = *impl_;
  int port = m.options.port == 0 ? m.http.bind_to_any_port("127.0.0.1")
                                  : (m.http.bind_to_port("127.0.0.1", m.options.port) ? m.options.port : -1);
  if (port <= 0) throw std::runtime_error("Couldn’t listen on 127.0.0.1:" + std::to_string(m.options.port) + ".");
  m.port = port;
  m.unsubscribe = m.events.subscribe([&m](const std::string& name, const Json& payload) { m.broadcast(name, payload); });
  m.thread = std::thread([&m] {
    m.http.listen_after_bind();
    m.listenEnded = true;
  });
  // stop() only reaches a server whose loop runs; wait for it so that a quick stop is heard.
  while (!m.http.is_running() && !m.listenEnded) std::this_thread::yield();
  return port;
}

void Server::stop() {
  Impl& m = *impl_;
  if (m.stopping.exchange(true)) return;
  if (m.unsubscribe) m.unsubscribe();
  {
    std::lock_guard l(m.streamsMutex);
    for (auto& s : m.streams) {
      std::lock_guard sl(s->mutex);
      s->closed = true;
      s->wake.notify_all();
    }
  }
  m.http.stop();
  if (m.thread.joinable()) m.thread.join();
}

std::size_t Server::openStreams() const {
  std::lock_guard l(impl_->streamsMutex);
  return impl_->streams.size();
}

int Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->options.token; }
std::string Server::address() const { return impl_->origin() + "/#token=" + impl_->options.token; }

}  // namespace kelvora::server
