// `kelvora serve`: the page and the page's commands on a loopback HTTP/1.1 server, for a browser
// on the same machine (and for the browser tests).
//
//   GET  /, /index.html, /app.js …   the embedded page, always whole (Brotli as stored when the
//                                     client takes it); documents carry the content security policy
//   POST /invoke/NAME                 Authorization: Bearer TOKEN; a JSON argument object as body
//                                     → 200 JSON (raw bytes for a command answering bytes),
//                                       422 the command's error text, 404 a name the page's
//                                       channel does not carry (app/page_commands.h)
//   GET  /events?token=TOKEN          server-sent events, `event: NAME` / `data: JSON`
//   POST /session                     {"code": CODE} → {"token": TOKEN}: a one-time code of
//                                     oneTimeAddress(), once, within its lifetime
//   GET  /cover?url=ADDRESS           the cover image at ADDRESS through the host (ServerOptions::
//                                     cover), 404 when there is none; refused to other sites'
//                                     pages (Sec-Fetch-Site)
//
// Each request is judged on its head: a Host other than the listening address or an Origin
// other than the page's own answers 403, a missing or wrong token 401, and nothing runs and no
// body is read in either case; the connection then closes. Heads, bodies, connections and event
// streams have ceilings (ServerLimits).
//
// One thread runs an event loop over every connection (poll): slow or idle connections and open
// event streams cost no thread. Commands run on a small pool of worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/covers.h"
#include "foundation/command_table.h"

namespace kelvora::server {

struct ServerLimits {
  std::size_t maxHeadBytes = 16 * 1024;  ///< a request line and its fields
  std::size_t maxHeadFields = 64;
  std::size_t maxBodyBytes = 16 << 20;          ///< one command's argument object
  std::size_t maxBodyBytesInFlight = 64 << 20;  ///< every body being read or run, together
  std::size_t maxConnections = 256;             ///< beyond, a refused, a new, else an idle connection gives way
  std::size_t maxStreams = 32;                  ///< open event streams
  std::size_t maxStreamBacklog = 8 << 20;       ///< events a reader has not taken yet; beyond, its stream closes
  std::chrono::milliseconds headTime{10000};    ///< a request head (or an idle connection's next) arrives within
  std::chrono::milliseconds stallTime{15000};   ///< the longest pause while a body or an answer moves
  std::chrono::milliseconds lingerTime{1000};   ///< unread bytes of a refused request are read and dropped this long
  std::size_t workers = 16;                     ///< threads that run commands (started as needed)
};

struct ServerOptions {
  int port = 0;       ///< 0 picks a free port
  std::string token;  ///< empty: a fresh random token
  ServerLimits limits;
  /// The commands this channel carries; none given: the page's (app::isPageCommand).
  std::function<bool(std::string_view)> commands;
  /// The clock of every deadline and of the one-time codes; none given: the steady clock.
  /// A test's clock is read at least every 100 ms of real time.
  std::function<std::chrono::steady_clock::time_point()> clock;
  /// The images of GET /cover (run on threads of their own, apart from the commands); none given:
  /// every cover is 404.
  std::function<std::optional<app::CoverImage>(const std::string& url)> cover;
};

class Server {
 public:
  Server(foundation::CommandTable& table, foundation::Events& events, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds 127.0.0.1 and serves on a thread of its own. Throws std::runtime_error
  /// "Couldn’t listen on 127.0.0.1:PORT." when the port cannot be bound (also when another
  /// program listens there). Returns the port.
  int start();
  /// Ends every connection and stream, waits for running commands, and stops serving; safe to
  /// call twice.
  void stop();

  int port() const;
  const std::string& token() const;
  /// http://127.0.0.1:PORT/#token=TOKEN
  std::string address() const;
  /// http://127.0.0.1:PORT/#code=CODE: an address without the token, for a command line that
  /// other users can read. The page exchanges the code for the token (POST /session); the code
  /// works once and only for `lifetime`.
  std::string oneTimeAddress(std::chrono::milliseconds lifetime = std::chrono::seconds(30));
  /// How many event streams are open.
  std::size_t openStreams() const;
  /// How many connections are open.
  std::size_t openConnections() const;
  /// The most bytes of requests (heads and bodies) held in memory at once so far.
  std::size_t peakRequestBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// 32 random bytes from the system's generator, as 64 hex digits.
std::string randomToken();

/// `kelvora serve [--port N] [--open]`: serves until SIGINT or SIGTERM. Returns the exit code.
int runServe(const std::vector<std::string>& args);

}  // namespace kelvora::server
