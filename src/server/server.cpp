/*
 * Runs an HTTP server on the loopback address with one thread that polls the listening socket, a
 * wake pipe and the connections. Each connection is a small state machine: its framer cuts the
 * input into heads and bodies, route() picks the handler, and flush() sends the answer and goes on
 * to the next request. Commands and covers run on worker threads, which hand rendered bytes back
 * through a queue guarded by a mutex and then wake the loop. Events take the same way to the open
 * streams. Connections and their byte counts belong to the loop thread, so other threads must go
 * through the queues. start() comes first, and stop() joins the threads before the state is
 * destroyed.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "app/page_commands.h"
#include "host/json.h"
#include "server/http_request.h"
#include "server/page_files.h"
#include "ui_assets/assets.h"

namespace kelvora::server {

using foundation::Bytes;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kStreamComment = std::chrono::seconds(15);  // a comment line keeps an idle stream open
constexpr std::size_t kMaxQueuedEvents = 10000;            // events waiting for the loop; beyond, streams restart
constexpr std::size_t kSessionBodyBytes = 1024;
constexpr auto kLongestWait = std::chrono::milliseconds(1000);
// poll() measures real time while a supplied clock may move on its own, so the loop looks at that
// clock at least this often.
constexpr auto kTestClockWait = std::chrono::milliseconds(100);

#ifdef MSG_NOSIGNAL
// Without this flag, sending to a client that hung up raises SIGPIPE, which by default ends the
// process; with it, send() fails with EPIPE and flush() closes the connection.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

// CRYPTO_memcmp takes the same time wherever the bytes differ. It reads the same length from both
// sides, so the sizes must be compared first.
bool sameSecret(std::string_view given, std::string_view token) {
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 422:
      return "Unprocessable Content";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// One answer, written whole.
struct Answer {
  int status = 200;
  std::string type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

Answer plain(int status, std::string text) {
  Answer a;
  a.status = status;
  a.body = std::move(text);
  return a;
}

// Content-Length is the exact body size, which lets the client find the end of the answer on a
// connection that stays open.
std::string render(const Answer& a, bool close) {
  std::string out;
  out.reserve(256 + a.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(a.status);
  out += ' ';
  out += reasonPhrase(a.status);
  out += "\r\nContent-Type: ";
  out += a.type;
  out += "\r\nContent-Length: ";
  out += std::to_string(a.body.size());
  out += "\r\nX-Content-Type-Options: nosniff\r\n";
  for (const auto& [name, value] : a.fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += a.body;
  return out;
}

// Threads that run commands, started as needed up to a ceiling.
class Workers {
 public:
  // A ceiling of zero becomes one; otherwise post() would queue jobs that no thread ever takes.
  explicit Workers(std::size_t max) : max_(std::max<std::size_t>(max, 1)) {}
  ~Workers() { stop(); }

  void post(std::function<void()> job) {
    std::lock_guard l(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // A new thread needs no notify: it finds the job in the queue before it first waits. At the
    // ceiling the job stays queued until a running thread comes back for it.
    if (idle_ == 0 && threads_.size() < max_) {
      threads_.emplace_back([this] { run(); });
    } else {
      wake_.notify_one();
    }
  }

  // Jobs not yet started are dropped; running ones end first.
  void stop() {
    {
      std::lock_guard l(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    wake_.notify_all();
    // Joined without the lock, because a running job's thread needs it to see stopping_ and leave.
    // The vector cannot change meanwhile, since post() returns early once stopping_ is set.
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

 private:
  // The lock is held except while a job runs, so idle_ and the queue are read and changed
  // together. A stop wins over queued jobs.
  void run() {
    std::unique_lock l(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  std::size_t max_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

struct Connection {
  enum class State {
    Head,     // reading a request head (or idle between requests)
    Body,     // reading a body that was taken
    Running,  // a command runs on a worker
    Writing,  // writing an answer
    Stream,   // an event stream
    Linger,   // answered and closing: what the client still sends is read and dropped
  };
  enum class BodyFor { Invoke, Session };

  // Worker threads refer to a connection by this number. It is not reused, whereas a descriptor
  // may soon belong to another client.
  std::uint64_t id = 0;
  int fd = -1;
  bool dead = false;  // closed; removed from the table at the end of the loop's round
  State state = State::Head;
  RequestFramer framer;
  // The bytes from `sent` to the end of `out` still have to go; flush() empties both once
  // everything is sent.
  std::string out;
  std::size_t sent = 0;
  bool closeAfter = false;
  Clock::time_point since;     // when the state began
  // Not looked at while a command runs or a stream is open: a running command has no time limit
  // here, and a stream goes by nextComment.
  Clock::time_point deadline;  // when the state ends the connection
  std::size_t reserved = 0;    // body bytes counted in the bytes in flight
  std::size_t held = 0;        // request bytes counted in the bytes held
  // Zero marks a client that has not yet completed an exchange; evictOne() closes such connections
  // before idle ones that were served.
  std::size_t answered = 0;    // answers written whole on this connection
  BodyFor bodyFor = BodyFor::Invoke;
  std::string command;
  std::set<std::string, std::less<>> skip;  // event names a stream leaves out
  Clock::time_point nextComment;

  explicit Connection(HeadLimits limits) : framer(limits) {}
  std::size_t pending() const { return out.size() - sent; }
};

// A worker's finished answer on its way to the loop. It names the connection by id because the
// client may be gone by then, and carries the body bytes to give back in either case.
struct Completion {
  std::uint64_t id;
  std::string bytes;
  bool close;
  std::size_t reserved;
};

}  // namespace

// Makes 64 hex digits from 32 random bytes, the high half of each byte first: 0xa7 becomes "a7".
// It throws when the generator fails, so a predictable token is not handed out. One-time codes are
// made here too.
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
  // Refers into `options`, so `options` must stay declared above it, and both above the worker
  // pools, whose sizes are read from it during construction.
  const ServerLimits& limits = options.limits;
  int listenFd = -1;
  int wakeRead = -1, wakeWrite = -1;
  int port = 0;
  std::thread loop;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> wakePending{false};
  std::function<void()> unsubscribe;
  // Jobs lock the mutex and fill the completions, which are declared further down and therefore
  // destroyed earlier. Server::stop() must end both pools before the members go.
  Workers workers{limits.workers};
  Workers coverWorkers{4};  // images wait on other hosts; they never hold up a command

  // The loop's own.
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections;
  // Leaves out connections that are closed but not yet swept from the table, so a place counts as
  // free as soon as close() returns.
  std::size_t liveConnections = 0;
  std::uint64_t nextId = 1;
  // Sum of the declared lengths of bodies being received or worked on, kept under
  // maxBodyBytesInFlight by takeBody().
  std::size_t bodyBytesInFlight = 0;
  std::size_t heldBytes = 0;

  // Shared with other threads.
  mutable std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> queuedEvents;  // name, message
  bool eventsOverflowed = false;
  std::vector<Completion> completions;
  std::map<std::string, Clock::time_point> codes;  // one-time code → end of its life
  std::atomic<std::size_t> streamCount{0};
  std::atomic<std::size_t> connectionCount{0};
  std::atomic<std::size_t> peakHeld{0};

  Impl(foundation::CommandTable& t, foundation::Events& e, ServerOptions o)
      : table(t), events(e), options(std::move(o)) {
    if (options.token.empty()) options.token = randomToken();
    if (!options.commands) options.commands = [](std::string_view name) { return app::isPageCommand(name); };
  }

  // By now ~Server has stopped the loop and the workers, so nothing polls or writes to these
  // descriptors any more.
  ~Impl() {
    for (int fd : {listenFd, wakeRead, wakeWrite})
      if (fd >= 0) ::close(fd);
  }

  // Deadlines, stream comments and code lifetimes all use this one clock, so a supplied clock
  // moves them together.
  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Callers put their work in a queue first and then call this. While a wake is pending, further
  // calls write nothing, so a burst of events costs one byte in the pipe.
  void wake() {
    if (wakePending.exchange(true)) return;
    char b = 1;
    [[maybe_unused]] auto n = ::write(wakeWrite, &b, 1);
  }

  // ---- requests ------------------------------------------------------------------------------

  bool hostAllowed(const RequestHead& h) const {
    const std::string* host = h.field("host");
    return host && *host == "127.0.0.1:" + std::to_string(port);
  }

  // The page's own origin exactly: never a prefix of it, never "null".
  bool originAllowed(const RequestHead& h) const {
    // A missing field passes, because browsers leave Origin out of ordinary same-origin GET
    // requests.
    const std::string* o = h.field("origin");
    return !o || (h.fieldCount("origin") == 1 && *o == origin());
  }

  // Swaps this connection's old share of the total for its present one: with a total of 5000, a
  // share growing from 300 to 1000 makes 5700. It has to follow each change to the framer's
  // buffers, or the total drifts.
  void countHeld(Connection& c) {
    std::size_t now = c.framer.buffered() + c.framer.body().size();
    heldBytes = heldBytes - c.held + now;
    c.held = now;
    if (heldBytes > peakHeld.load()) peakHeld = heldBytes;
  }

  // `since` orders connections for eviction. The deadline is left to the caller, as its length
  // depends on the state.
  void enter(Connection& c, Connection::State state, Clock::time_point t) {
    c.state = state;
    c.since = t;
  }

  // Sends an answer; the connection closes after it when asked or when the request cannot be
  // followed by another (its body was not read, or the client wants it closed).
  void answer(Connection& c, const Answer& a, bool close) {
    if (c.framer.head().method.empty() || !c.framer.head().keepAlive()) close = true;
    // Asked only if the connection would otherwise stay open; a closing one has its framer dropped
    // below instead.
    if (!close && !c.framer.answeredWithoutBody()) close = true;
    if (close) {
      c.framer.drop();  // nothing more is read from this connection
      countHeld(c);
    }
    write(c, render(a, close), close);
  }

  void refuse(Connection& c, int status, std::string text) { answer(c, plain(status, std::move(text)), true); }

  // Replaces `out` and tries to send at once, without waiting for a poll round. On return the
  // connection may be closed, lingering or already on its next request, so callers must not count
  // on its state afterwards.
  void write(Connection& c, std::string bytes, bool close) {
    auto t = now();
    c.out = std::move(bytes);
    c.sent = 0;
    c.closeAfter = close;
    enter(c, Connection::State::Writing, t);
    c.deadline = t + limits.stallTime;
    flush(c);
  }

  void route(Connection& c) {
    const RequestHead& h = c.framer.head();
    // Checked before the path is looked at, so the rule holds for every route, page files
    // included.
    if (!hostAllowed(h) || !originAllowed(h)) return refuse(c, 403, "Forbidden");
    if (h.path == "/events") {
      if (h.method != "GET") return refuse(c, 405, "Method not allowed");
      return openStream(c);
    }
    if (h.path == "/cover") {
      if (h.method != "GET") return refuse(c, 405, "Method not allowed");
      // An image of another site's page may not use this host as its fetcher.
      const std::string* site = h.field("sec-fetch-site");
      // Browsers send "none" when the user opens the address directly. Clients that do not send
      // the field at all are let through.
      if (site && *site != "same-origin" && *site != "none") return refuse(c, 403, "Forbidden");
      return cover(c);
    }
    if (h.path == "/session") {
      if (h.method != "POST") return refuse(c, 405, "Method not allowed");
      return takeBody(c, Connection::BodyFor::Session, kSessionBodyBytes);
    }
    if (h.path.rfind("/invoke/", 0) == 0) {
      if (h.method != "POST") return refuse(c, 405, "Method not allowed");
      const std::string* auth = h.field("authorization");
      // The whole field value is compared, "Bearer " included, and a repeated field is refused. As
      // this comes before the name lookup, a caller without the token gets 401 for any command
      // name.
      if (!auth || h.fieldCount("authorization") != 1 || !sameSecret(*auth, "Bearer " + options.token))
        return refuse(c, 401, "Unauthorized");
      // Eight is the length of "/invoke/", so "/invoke/songs" leaves "songs".
      std::string name = h.path.substr(8);
      // Being in the command table is not enough: the filter in the options must also admit the
      // name, so commands not meant for the page stay out of reach.
      if (!options.commands(name) || !table.has(name)) return refuse(c, 404, "Unknown command " + name);
      c.command = std::move(name);
      return takeBody(c, Connection::BodyFor::Invoke, limits.maxBodyBytes);
    }
    if (h.method != "GET") return refuse(c, 405, "Method not allowed");
    PageFileAnswer file = pageFileAnswer(h);
    if (file.status != 200) return answer(c, plain(404, "Not found"), false);
    Answer a;
    a.type = std::string(file.mime);
    a.body = std::move(file.body);
    if (a.type.rfind("text/html", 0) == 0) a.fields.emplace_back("Content-Security-Policy", ui::kContentSecurityPolicy);
    a.fields.emplace_back("Referrer-Policy", "no-referrer");
    // The browser may keep a copy but must ask again before using it. Vary is needed because the
    // same path gives compressed or plain bytes depending on the request.
    a.fields.emplace_back("Cache-Control", "no-cache");
    a.fields.emplace_back("Vary", "Accept-Encoding");
    a.fields.emplace_back("Accept-Ranges", "none");
    if (file.brotli) a.fields.emplace_back("Content-Encoding", "br");
    answer(c, a, false);
  }

  void takeBody(Connection& c, Connection::BodyFor kind, std::size_t cap) {
    std::uint64_t length = c.framer.head().contentLength;
    if (length > cap) return refuse(c, 413, "The request is too large.");
    // Counts the declared length before the bytes arrive, so several uploads cannot pass the limit
    // together: with a limit of 100 and 60 reserved, a body of 50 gets 503.
    if (bodyBytesInFlight + length > limits.maxBodyBytesInFlight) return refuse(c, 503, "The server is busy.");
    c.framer.takeBody(cap);
    // A client that waits to be told to go on (curl does for large bodies) is told at once.
    const std::string* expect = c.framer.head().field("expect");
    if (expect && length > 0 && (*expect == "100-continue" || *expect == "100-Continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      [[maybe_unused]] auto n = ::send(c.fd, kContinue, sizeof kContinue - 1, kSendFlags | MSG_DONTWAIT);
    }
    c.reserved = static_cast<std::size_t>(length);
    bodyBytesInFlight += c.reserved;
    c.bodyFor = kind;
    auto t = now();
    enter(c, Connection::State::Body, t);
    c.deadline = t + limits.stallTime;
  }

  // Zeroing the share makes a second call harmless, which close() relies on as it calls this in
  // any state.
  void release(Connection& c) {
    bodyBytesInFlight -= c.reserved;
    c.reserved = 0;
  }

  void bodyDone(Connection& c) {
    std::string body = std::move(c.framer.body());
    // A moved-from string has no guaranteed content, so it is cleared before countHeld() measures
    // it.
    c.framer.body().clear();
    countHeld(c);
    bool close = !c.framer.head().keepAlive();
    if (c.bodyFor == Connection::BodyFor::Session) {
      release(c);
      return exchange(c, body, close);
    }
    enter(c, Connection::State::Running, now());
    std::size_t reserved = c.reserved;
    // If the client hangs up while the command runs, close() now finds nothing to release. The
    // bytes stay counted until the completion arrives, since the worker still holds the body.
    c.reserved = 0;  // the completion gives it back
    // Captures copies and the id, not the connection, which the loop may delete while the job
    // runs. Whether to close is settled beforehand for the same reason.
    workers.post([this, id = c.id, name = c.command, body = std::move(body), close, reserved] {
      std::string bytes = render(run(name, body), close);
      {
        std::lock_guard l(mutex);
        completions.push_back({id, std::move(bytes), close, reserved});
      }
      wake();
    });
  }

  // Runs on a worker thread and so touches no connection. An empty body means no arguments, bad
  // JSON gives 400, and a CommandError gives 422 with its message as the text.
  Answer run(const std::string& name, const std::string& body) {
    Json args = Json::object();
    if (!body.empty()) {
      try {
        args = kelvora::parseJsonBounded(body);
      } catch (const Json::parse_error&) {
        return plain(400, "The request body is not JSON.");
      }
    }
    Answer a;
    try {
      CommandResult result = table.invoke(name, args, CallContext{});
      if (auto* bytes = std::get_if<Bytes>(&result)) {
        a.type = "application/octet-stream";
        a.body = std::move(bytes->data);
      } else {
        a.type = "application/json";
        // The replace handler swaps invalid UTF-8 for the replacement character; the default
        // handler would throw.
        a.body = std::get<Json>(result).dump(-1, ' ', false, Json::error_handler_t::replace);
      }
    } catch (const CommandError& e) {
      a = plain(422, e.what());
    }
    a.fields.emplace_back("Cache-Control", "no-store");
    return a;
  }

  void cover(Connection& c) {
    auto url = queryValue(c.framer.head().query, "url");
    if (!url || !options.cover) return answer(c, plain(404, "No cover"), false);
    bool close = !c.framer.head().keepAlive();
    if (!c.framer.answeredWithoutBody()) close = true;
    enter(c, Connection::State::Running, now());
    coverWorkers.post([this, id = c.id, url = std::move(*url), close] {
      Answer a;
      std::optional<app::CoverImage> image;
      try {
        // A failed fetch leaves `image` empty and ends as the same 404 as a cover that was not
        // found.
        image = options.cover(url);
      } catch (const std::exception&) {
      }
      if (image) {
        a.type = image->mime;
        a.body = std::move(image->bytes);
        a.fields.emplace_back("Cache-Control", "private, max-age=86400");
      } else {
        a = plain(404, "No cover");
      }
      std::string bytes = render(a, close);
      {
        std::lock_guard l(mutex);
        // The reserved share is 0 because a cover request takes no body.
        completions.push_back({id, std::move(bytes), close, 0});
      }
      wake();
    });
  }

  void exchange(Connection& c, const std::string& body, bool close) {
    Json args = kelvora::parseJsonBounded(body, /*allowExceptions=*/false);
    // A body that does not parse, or has no string under "code", leaves this empty. That matches
    // no entry, since the codes are 64 hex digits long.
    std::string code = args.is_object() && args.contains("code") && args["code"].is_string()
                           ? args["code"].get<std::string>()
                           : std::string();
    bool valid = false;
    {
      // oneTimeAddress() adds codes from other threads. Finding and erasing under one lock keeps a
      // code from being used twice.
      std::lock_guard l(mutex);
      auto it = codes.find(code);
      if (it != codes.end()) {
        valid = now() <= it->second;
        codes.erase(it);  // once, whether in time or not
      }
    }
    if (!valid) return refuse(c, 403, "This address was used already or is too old.");
    Answer a;
    a.type = "application/json";
    a.body = Json{{"token", options.token}}.dump();
    a.fields.emplace_back("Cache-Control", "no-store");
    write(c, render(a, close), close);
  }

  void openStream(Connection& c) {
    const RequestHead& h = c.framer.head();
    auto given = queryValue(h.query, "token");
    // The token comes in the query because a browser's EventSource cannot set an Authorization
    // field.
    if (!given || !sameSecret(*given, options.token)) return refuse(c, 401, "Unauthorized");
    if (streamCount >= limits.maxStreams) return refuse(c, 503, "Too many event streams are open.");
    // ?skip=a,b: events the page never listens to (the engine's output lines) stay off its stream.
    std::string skip = queryValue(h.query, "skip").value_or("");
    // Empty names are passed over: "a,,b" inserts "a" at 0, nothing at 2 and "b" at 3, then `from`
    // is 5 and the loop ends.
    for (std::size_t from = 0; from <= skip.size();) {
      std::size_t comma = std::min(skip.find(',', from), skip.size());
      if (comma > from) c.skip.insert(skip.substr(from, comma - from));
      from = comma + 1;
    }
    c.framer.answeredWithoutBody();  // whatever follows is read and dropped
    auto t = now();
    enter(c, Connection::State::Stream, t);
    c.nextComment = t + kStreamComment;
    // There is no Content-Length, as the stream lasts until the connection closes. The retry line
    // asks the browser to wait 1000 ms before it reconnects.
    c.out =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n";
    c.sent = 0;
    // Counted before flush(), which may close the connection; close() takes one off for any
    // connection in the Stream state.
    ++streamCount;
    flush(c);
  }

  // Handles what the framer has: heads, bodies, refusals; stops when an answer is under way.
  void advance(Connection& c) {
    while (!c.dead) {
      auto step = c.framer.next();
      countHeld(c);
      switch (step) {
        case RequestFramer::Step::Need:
          return;
        case RequestFramer::Step::Refused:
          return write(c, render(plain(c.framer.status(), reasonPhrase(c.framer.status())), true), true);
        case RequestFramer::Step::Head:
          route(c);
          // Only a body still to be read keeps the loop going, as its bytes may already be in the
          // framer. Otherwise an answer is under way, or flush() has already carried on from
          // there.
          if (c.state != Connection::State::Body) return;
          break;
        case RequestFramer::Step::Body:
          return bodyDone(c);
      }
    }
  }

  // ---- connections ----------------------------------------------------------------------------

  // Closes at once; the connection stays in the table, dead, until the end of the loop's round,
  // so that the handler that closed it may still look at it.
  void close(Connection& c) {
    if (c.dead) return;
    c.dead = true;
    // Must see the state the connection had, so the state is left as it is.
    if (c.state == Connection::State::Stream) --streamCount;
    release(c);
    heldBytes -= c.held;
    c.held = 0;
    ::close(c.fd);
    c.fd = -1;
    connectionCount = --liveConnections;
  }

  void sweep() {
    // Deletes the connections, so it may run only where no handler or poll list still points at
    // one.
    std::erase_if(connections, [](const auto& entry) { return entry.second->dead; });
  }

  // Writes what waits; at the end of an answer the connection closes (lingering) or reads the next request.
  void flush(Connection& c) {
    while (c.pending() > 0) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.pending(), kSendFlags);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The socket's buffer is full; the rest goes out when poll() reports it writable.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return close(c);
      }
      c.sent += static_cast<std::size_t>(n);
      // Each piece sent renews the time limit, so a slow client that keeps reading is not cut off.
      if (c.state == Connection::State::Writing) c.deadline = now() + limits.stallTime;
    }
    if (c.pending() > 0) return;
    c.out.clear();
    c.sent = 0;
    if (c.state != Connection::State::Writing) return;
    auto t = now();
    // Only the sending side is shut at first. Closing a socket with unread input can make TCP
    // reset the connection, and the client could lose the end of the answer.
    if (c.closeAfter) {
      ::shutdown(c.fd, SHUT_WR);
      enter(c, Connection::State::Linger, t);
      c.deadline = t + limits.lingerTime;
      return;
    }
    ++c.answered;
    enter(c, Connection::State::Head, t);
    c.deadline = t + limits.headTime;
    advance(c);  // a request that came meanwhile
  }

  void readFrom(Connection& c) {
    char buffer[kReadChunk];
    std::size_t want = sizeof buffer;
    // Reads no more than the framer has room for. Streams and lingering connections read a full
    // chunk, since their input is thrown away.
    if (c.state == Connection::State::Head || c.state == Connection::State::Body)
      want = std::min(want, c.framer.room());
    if (want == 0) return;
    ssize_t n = ::recv(c.fd, buffer, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Zero means the client closed its side; for a stream this is how a reader that left is
    // noticed.
    if (n <= 0) return close(c);
    if (c.state == Connection::State::Head || c.state == Connection::State::Body) {
      c.framer.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      countHeld(c);
      // Body bytes renew the deadline, head bytes do not: a head has to be complete within
      // headTime however slowly it trickles in.
      if (c.state == Connection::State::Body) c.deadline = now() + limits.stallTime;
      advance(c);
    }
    // A stream's and a lingering connection's input is dropped.
  }

  // Makes room for a new connection: a refused one still being drained goes first, then the one
  // that has waited longest for its first request head, then the idle kept-alive connection
  // that has waited longest (a client that was answered keeps its connection while new ones
  // come and go). Connections that stream, run or answer stay.
  bool evictOne() {
    Connection* pick = nullptr;
    // A lower rank goes first, and within a rank the earlier `since`. A served connection idle for
    // a minute therefore outlasts one that connected a second ago and has sent no full request.
    auto rank = [](const Connection& c) { return c.state == Connection::State::Linger ? 0 : c.answered == 0 ? 1 : 2; };
    for (auto& [id, c] : connections) {
      if (c->dead || (c->state != Connection::State::Linger && c->state != Connection::State::Head)) continue;
      if (!pick || rank(*c) < rank(*pick) || (rank(*c) == rank(*pick) && c->since < pick->since)) pick = c.get();
    }
    if (!pick) return false;
    close(*pick);
    return true;
  }

  void acceptAll() {
    // At most 64 per round, so a rush of new clients does not hold up the open ones. The rest wait
    // in the backlog, which poll() reports again.
    for (int accepted = 0; accepted < 64; ++accepted) {
      int fd = ::accept(listenFd, nullptr, nullptr);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      if (liveConnections >= limits.maxConnections && !evictOne()) {
        static const char kBusy[] =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] auto n = ::send(fd, kBusy, sizeof kBusy - 1, kSendFlags);
        ::close(fd);
        continue;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Connection>(HeadLimits{limits.maxHeadBytes, limits.maxHeadFields});
      c->id = nextId++;
      c->fd = fd;
      auto t = now();
      enter(*c, Connection::State::Head, t);
      c->deadline = t + limits.headTime;
      connections.emplace(c->id, std::move(c));
      connectionCount = ++liveConnections;
    }
  }

  // ---- events and completions from other threads -----------------------------------------------

  void broadcast(const std::string& name, const Json& payload) {
    // With no stream open the event is dropped before it is turned into text. This runs on
    // whichever thread raised the event, so it uses only the atomic count and the locked queue.
    if (streamCount == 0) return;
    std::string message =
        "event: " + name + "\ndata: " + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n\n";
    {
      std::lock_guard l(mutex);
      if (queuedEvents.size() >= kMaxQueuedEvents) {
        // A gap in the events could not be told from silence, so the queue is emptied, this event
        // with it, and the loop closes the streams to make their readers start afresh.
        eventsOverflowed = true;
        queuedEvents.clear();
      } else {
        queuedEvents.emplace_back(name, std::move(message));
      }
    }
    wake();
  }

  void takeFromOtherThreads() {
    std::vector<std::pair<std::string, std::string>> events;
    std::vector<Completion> done;
    bool overflowed = false;
    {
      // Only swaps under the lock, so workers and event sources do not wait while sockets are
      // written.
      std::lock_guard l(mutex);
      events.swap(queuedEvents);
      done.swap(completions);
      overflowed = eventsOverflowed;
      eventsOverflowed = false;
    }
    for (auto& d : done) {
      // Given back before the lookup, so the bytes are freed even when the client has gone.
      bodyBytesInFlight -= d.reserved;
      auto it = connections.find(d.id);
      if (it == connections.end() || it->second->dead) continue;
      write(*it->second, std::move(d.bytes), d.close);
    }
    if (events.empty() && !overflowed) return;
    for (auto& [id, c] : connections) {
      if (c->dead || c->state != Connection::State::Stream) continue;
      // A reader this far behind (or a loop that fell behind) closes; the page reconnects and
      // reads the snapshots again.
      if (overflowed) {
        close(*c);
        continue;
      }
      for (const auto& [name, message] : events)
        if (!c->skip.count(name)) c->out += message;
      // Measured with the new messages added and before sending. close() only marks the entry
      // dead, which keeps this walk over the table valid.
      if (c->pending() > limits.maxStreamBacklog)
        close(*c);
      else
        flush(*c);
    }
  }

  // ---- the loop ----------------------------------------------------------------------------------

  void expire(Clock::time_point t) {
    for (auto& [id, c] : connections) {
      if (c->dead) continue;
      switch (c->state) {
        case Connection::State::Head:
        case Connection::State::Body:
        case Connection::State::Writing:
        case Connection::State::Linger:
          if (t >= c->deadline) close(*c);
          break;
        case Connection::State::Stream:
          if (t >= c->nextComment) {
            c->nextComment = t + kStreamComment;
            // A line that starts with a colon is a comment in an event stream, and the browser
            // ignores it.
            c->out += ": keep-alive\n\n";
            if (c->pending() > limits.maxStreamBacklog)
              close(*c);
            else
              flush(*c);
          }
          break;
        case Connection::State::Running:
          break;
      }
    }
  }

  int waitMs(Clock::time_point t) const {
    auto next = t + kLongestWait;
    for (const auto& [id, c] : connections) {
      if (c->state == Connection::State::Stream)
        next = std::min(next, c->nextComment);
      else if (c->state != Connection::State::Running)
        next = std::min(next, c->deadline);
    }
    // The cast cuts off fractions, so one millisecond is added to avoid waking just before the
    // deadline and spinning: 2.4 ms left gives 3. A deadline already past clamps to 0.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - t) + std::chrono::milliseconds(1);
    if (options.clock) wait = std::min(wait, kTestClockWait);
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(wait.count(), 0, kLongestWait.count()));
  }

  void runLoop() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    while (!stopping) {
      auto t = now();
      expire(t);
      // Dead entries must go before the list is built, as their descriptors are -1. No sweep runs
      // again until the round's end, so the pointers in `polled` stay valid.
      sweep();
      fds.clear();
      polled.clear();
      fds.push_back({listenFd, POLLIN, 0});
      fds.push_back({wakeRead, POLLIN, 0});
      for (auto& [id, c] : connections) {
        short want = 0;
        switch (c->state) {
          case Connection::State::Head:
          case Connection::State::Body:
            if (c->framer.room() > 0) want = POLLIN;
            break;
          case Connection::State::Writing:
            want = POLLOUT;
            break;
          case Connection::State::Stream:
            want = static_cast<short>(POLLIN | (c->pending() > 0 ? POLLOUT : 0));
            break;
          case Connection::State::Linger:
            want = POLLIN;
            break;
          case Connection::State::Running:
            break;
        }
        // A connection that waits for nothing (a command runs for it) is not polled, so that a
        // client's hang-up meanwhile does not wake the loop again and again.
        fds.push_back({want ? c->fd : -1, want, 0});
        polled.push_back(c.get());
      }
      int ready = ::poll(fds.data(), fds.size(), waitMs(t));
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) {
        char sink[256];
        while (::read(wakeRead, sink, sizeof sink) > 0) {
        }
        // Cleared after the pipe is drained and before the queues are taken. Work queued earlier
        // is picked up just below, and later work writes a new byte; clearing after the take could
        // leave an item waiting.
        wakePending = false;
      }
      takeFromOtherThreads();
      for (std::size_t i = 0; i < polled.size(); ++i) {
        // The first two entries are the listening socket and the pipe, so connection i sits at i +
        // 2.
        short got = fds[i + 2].revents;
        Connection& c = *polled[i];
        if (!got || c.dead) continue;
        if (got & POLLNVAL) {
          close(c);
          continue;
        }
        if ((got & (POLLOUT | POLLHUP | POLLERR)) && c.pending() > 0) flush(c);
        // Checked again because flush() may have closed the connection or started its next
        // request. While a command runs or an answer waits, input is left in the socket.
        if (c.dead || c.state == Connection::State::Running || c.state == Connection::State::Writing) continue;
        if (got & (POLLIN | POLLHUP | POLLERR)) readFrom(c);
      }
      // Accepting comes last, when connections closed in this round have already made room.
      if (fds[0].revents & POLLIN) acceptAll();
      sweep();
    }
    for (auto& [id, c] : connections) close(*c);
    sweep();
  }
};

Server::Server(foundation::CommandTable& table, foundation::Events& events, ServerOptions options)
    : impl_(std::make_unique<Impl>(table, events, std::move(options))) {}

Server::~Server() { stop(); }

// Returns the port in use and throws when a step fails; descriptors opened by then are closed with
// the Impl. Call it once: assigning a second thread over the running loop would end the process.
int Server::start() {
  Impl& m = *impl_;
  auto fail = [&] { throw std::runtime_error("Couldn’t listen on 127.0.0.1:" + std::to_string(m.options.port) + "."); };
  m.listenFd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (m.listenFd < 0) fail();
  ::fcntl(m.listenFd, F_SETFD, FD_CLOEXEC);
  // SO_REUSEADDR lets a restarted server take its port back from connections in TIME_WAIT; it
  // does not let two servers listen on one port (SO_REUSEPORT would, and is not set).
  int one = 1;
  ::setsockopt(m.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(m.options.port));
  if (::bind(m.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail();
  if (::listen(m.listenFd, 128) != 0) fail();
  socklen_t len = sizeof addr;
  // For port 0 the system picks a free one, and this reads which. It must be known before the loop
  // starts, as the Host and Origin checks compare against it.
  if (::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail();
  m.port = ntohs(addr.sin_port);
  ::fcntl(m.listenFd, F_SETFL, ::fcntl(m.listenFd, F_GETFL) | O_NONBLOCK);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) fail();
  m.wakeRead = pipeFds[0];
  m.wakeWrite = pipeFds[1];
  // Both ends must not block: the loop reads until the pipe is empty, and wake() must not hold up
  // its caller.
  for (int fd : pipeFds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  m.unsubscribe =
      m.events.subscribe([&m](const std::string& name, const Json& payload) { m.broadcast(name, payload); });
  m.loop = std::thread([&m] { m.runLoop(); });
  return m.port;
}

// The order matters: first no new events, then the loop ends and closes its connections, then the
// workers finish what they run. Their late answers stay in the queue unsent, and the pipe they
// wake is still open. Later calls return at once.
void Server::stop() {
  Impl& m = *impl_;
  if (m.stopped.exchange(true)) return;
  if (m.unsubscribe) m.unsubscribe();
  // Set before the wake, so the loop finds it when poll() returns.
  m.stopping = true;
  if (m.loop.joinable()) {
    m.wake();
    m.loop.join();
  }
  m.workers.stop();
  m.coverWorkers.stop();
}

int Server::port() const { return impl_->port; }
const std::string& Server::token() const { return impl_->options.token; }
// Browsers keep the part after '#' to themselves, so the token is not sent with the page request.
std::string Server::address() const { return impl_->origin() + "/#token=" + impl_->options.token; }

std::string Server::oneTimeAddress(std::chrono::milliseconds lifetime) {
  Impl& m = *impl_;
  std::string code = randomToken();
  auto t = m.now();
  {
    std::lock_guard l(m.mutex);
    // Codes that were never used are cleared out here, so they do not pile up. The address is of
    // use only after start(), which sets the port.
    std::erase_if(m.codes, [&](const auto& entry) { return entry.second < t; });
    m.codes[code] = t + lifetime;
  }
  return m.origin() + "/#code=" + code;
}

// These three read atomics, so other threads may ask while the loop runs.
std::size_t Server::openStreams() const { return impl_->streamCount; }
std::size_t Server::openConnections() const { return impl_->connectionCount; }
std::size_t Server::peakRequestBytes() const { return impl_->peakHeld; }

}  // namespace kelvora::server
