// `kelvora serve`: the page and the command table on a loopback HTTP server, for a browser on
// the same machine (and for the browser tests).
//
//   GET  /, /index.html, /app.js …   the embedded page (Brotli as stored when the client takes
//                                     it); documents carry the content security policy
//   POST /invoke/NAME                 Authorization: Bearer TOKEN; JSON argument object as body
//                                     (write_file: the raw bytes and the x-path header)
//                                     → 200 JSON (read_file: raw bytes), 422 the command's error
//                                       text, 404 a name not in the table
//   GET  /events?token=TOKEN          server-sent events, `event: NAME` / `data: JSON`
//
// A missing or wrong token answers 401; a Host header other than the listening address or an
// Origin other than the page's own answers 403. Nothing runs in either case.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/command_table.h"

namespace kelvora::server {

struct ServerOptions {
  int port = 0;               ///< 0 picks a free port
  std::string token;          ///< empty: a fresh random token
  int threads = 64;           ///< each open event stream holds one
};

class Server {
 public:
  Server(foundation::CommandTable& table, foundation::Events& events, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds 127.0.0.1 and serves on a thread of its own. Throws std::runtime_error when the
  /// port cannot be bound. Returns the port.
  int start();
  /// Ends every event stream and stops serving; safe to call twice.
  void stop();

  int port() const;
  const std::string& token() const;
  /// http://127.0.0.1:PORT/#token=TOKEN
  std::string address() const;
  /// How many event streams are open.
  std::size_t openStreams() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// 32 random bytes from the system's generator, as 64 hex digits.
std::string randomToken();

/// `kelvora serve [--port N] [--open]`: serves until SIGINT or SIGTERM. Returns the exit code.
int runServe(const std::vector<std::string>& args);

}  // namespace kelvora::server
