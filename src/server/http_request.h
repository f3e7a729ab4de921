// Reading HTTP/1.1 requests from a connection's bytes: the head, parsed by a pure function with
// ceilings on its size and its number of fields, and the framing of a connection's requests
// (head, then the body its Content-Length announces, then the next request). Nothing here does
// I/O; `kelvora serve`'s loop feeds the bytes it reads, and the fuzz target feeds anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::server {

struct HeadLimits {
  std::size_t maxBytes = 16 * 1024;  ///< request line, fields and the blank line together
  std::size_t maxFields = 64;
};

struct RequestHead {
  std::string method;
  std::string target;    ///< as sent: origin form, starting with '/'
  std::string path;      ///< the target up to '?', not decoded
  std::string query;     ///< what follows '?', not decoded
  int minorVersion = 1;  ///< HTTP/1.x
  /// Names in lower case, values without the white space around them, in the order sent.
  std::vector<std::pair<std::string, std::string>> fields;
  /// The Content-Length (0 without one); UINT64_MAX for a number too large to hold.
  std::uint64_t contentLength = 0;

  /// The first field of that (lower-case) name; none when absent.
  const std::string* field(std::string_view lowerName) const;
  std::size_t fieldCount(std::string_view lowerName) const;
  /// Whether the connection stays open after the answer (HTTP/1.1 unless "Connection: close";
  /// HTTP/1.0 only with "Connection: keep-alive").
  bool keepAlive() const;
};

struct HeadParse {
  enum class State { Incomplete, Complete, Refused };
  State state = State::Incomplete;
  RequestHead head;        ///< Complete
  std::size_t length = 0;  ///< Complete: the bytes the head took, its blank line included
  int status = 0;          ///< Refused: 400, 414, 431, 501 or 505
};

/// Parses the request head at the start of `bytes`. Incomplete while the blank line that ends
/// it has not arrived and the ceiling is not reached; Refused with the status to answer for a
/// malformed head, one over the ceilings, a request with a Transfer-Encoding (only bodies with
/// a Content-Length are taken), an HTTP version other than 1.0 or 1.1, or an HTTP/1.1 request
/// without exactly one Host. Lines may end in CRLF or LF; empty lines before the request line
/// are skipped.
HeadParse parseHead(std::string_view bytes, const HeadLimits& limits);

/// The value of `key` in a query string, form-decoded (%XX, '+' as a space); none when absent
/// or when its encoding is broken.
std::optional<std::string> queryValue(std::string_view query, std::string_view key);

/// Splits one connection's incoming bytes into requests. The owner appends at most `room()`
/// bytes at a time and then calls `next()` until it answers Need:
///   Head     a request head is complete (`head()`); the owner answers it at once, or calls
///            `takeBody(cap)` to read the body it announces;
///   Body     the body taken is complete (`body()`);
///   Refused  the head is malformed or too large (`status()`); the connection ends.
/// The bytes held never exceed the head ceiling plus one, or the body being taken.
class RequestFramer {
 public:
  enum class Step { Need, Head, Body, Refused };

  explicit RequestFramer(HeadLimits limits = {}) : limits_(limits) {}

  /// How many bytes the next append may bring (0 while a head waits for the owner's decision,
  /// after a refusal, and once the connection is given up).
  std::size_t room() const;
  void append(std::string_view bytes);
  Step next();

  const RequestHead& head() const { return head_; }
  int status() const { return status_; }
  /// After Head: reads the announced body unless it is larger than `cap` (false: nothing is
  /// read, and the connection must end after the answer, since the body's bytes still follow).
  bool takeBody(std::size_t cap);
  /// After Head without takeBody: the request is answered as it is. A request announcing a
  /// body leaves the framer done (the connection ends after the answer); false then.
  bool answeredWithoutBody();
  /// Gives the connection up: what was received and not read is dropped.
  void drop();
  /// The body of the last Body step; moved out by the caller.
  std::string& body() { return body_; }
  /// Bytes received and not yet part of any request.
  std::size_t buffered() const { return in_.size(); }
  /// True once no further request can be read on this connection.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Head, Decide, Body, Done };
  HeadLimits limits_;
  State state_ = State::Head;
  std::string in_;
  RequestHead head_;
  std::string body_;
  int status_ = 0;
};

}  // namespace kelvora::server
