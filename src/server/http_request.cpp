/*
 * Turns a connection's bytes into requests without doing any I/O. parseHead reads a head from the
 * start of the bytes it is given and keeps nothing between calls, so RequestFramer collects input
 * and parses again from the start until the head is complete or refused. The framer then waits in
 * Decide until its owner takes the body, answers without it or drops the connection. Bytes beyond
 * the current request stay in the buffer and begin the next one. Done is final: no method leaves
 * that state.
 */
#include "server/http_request.h"

#include <limits>

namespace kelvora::server {

namespace {

// Explicit ASCII ranges keep the result independent of the locale, and bytes of 0x80 and above are
// refused.
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// A field value: visible ASCII, spaces and tabs, and bytes of 0x80 and above; never CR, LF,
// NUL or another control character.
bool isFieldValue(std::string_view s) {
  // The unsigned type matters: as a signed char, a byte of 0x80 or above would be negative and
  // fail the test against 0x20.
  for (unsigned char c : s)
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folds only ASCII letters, as lower() does, but without making copies.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives none for a '%' without two hex digits after it. The result may hold any byte, including
// NUL from "%00".
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and is refused at i = 0, while "%41"
      // has size 3 and gives 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The next line from `pos` (without its CR LF or LF) within `bytes`; none when no LF follows.
std::optional<std::string_view> lineAt(std::string_view bytes, std::size_t pos, std::size_t& after) {
  std::size_t lf = bytes.find('\n', pos);
  if (lf == std::string_view::npos) return std::nullopt;
  after = lf + 1;
  std::string_view line = bytes.substr(pos, lf - pos);
  // Only one CR is taken off. A further one stays in the line, where the checks on the version,
  // field name or value refuse it.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

const std::string* RequestHead::field(std::string_view lowerName) const {
  // Names are compared exactly, which works because parseHead stores them in lower case. With
  // repeated fields the first wins, and the pointer is valid only while `fields` is unchanged.
  for (const auto& [name, value] : fields)
    if (name == lowerName) return &value;
  return nullptr;
}

std::size_t RequestHead::fieldCount(std::string_view lowerName) const {
  std::size_t n = 0;
  for (const auto& f : fields) n += f.first == lowerName;
  return n;
}

// Options are gathered from every Connection field and every item of its comma-separated list
// before deciding, because "close" wins wherever it stands: "keep-alive, Close" gives false.
bool RequestHead::keepAlive() const {
  bool close = false, keep = false;
  for (const auto& [name, value] : fields) {
    if (name != "connection") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view option = trimSpace(rest.substr(0, comma));
      close = close || equalsIgnoringCase(option, "close");
      keep = keep || equalsIgnoringCase(option, "keep-alive");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (close) return false;
  return minorVersion >= 1 || keep;
}

HeadParse parseHead(std::string_view bytes, const HeadLimits& limits) {
  HeadParse out;
  // Only the first maxBytes bytes may hold the head; when that many have come and the head is
  // still open, it is too large.
  const bool atCeiling = bytes.size() >= limits.maxBytes;
  std::string_view window = bytes.substr(0, limits.maxBytes);
  // Clearing the head makes sure that no half-parsed request goes out with a refusal.
  auto refuse = [&](int status) {
    out.state = HeadParse::State::Refused;
    out.status = status;
    out.head = {};
    return out;
  };
  // At the ceiling more bytes cannot help, so waiting turns into a refusal: 414 while the request
  // line is still open, 431 once the fields have begun. An Incomplete result may carry a partly
  // filled head, which callers must not use.
  auto incomplete = [&](int statusAtCeiling) {
    if (atCeiling) return refuse(statusAtCeiling);
    out.state = HeadParse::State::Incomplete;
    return out;
  };

  std::size_t pos = 0, after = 0;
  std::string_view requestLine;
  // Skipped empty lines count towards the ceiling as well, so a stream of nothing else ends in
  // 414.
  for (;;) {
    auto line = lineAt(window, pos, after);
    if (!line) return incomplete(414);
    pos = after;
    if (!line->empty()) {
      requestLine = *line;
      break;
    }
  }

  RequestHead& head = out.head;
  std::size_t sp1 = requestLine.find(' ');
  // When the first space is missing, sp2 takes its npos too, so one test covers both. Exactly two
  // spaces are required: "GET /a b HTTP/1.1" has three and gives 400.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) return refuse(400);
  std::string_view method = requestLine.substr(0, sp1);
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = requestLine.substr(sp2 + 1);
  if (!isToken(method) || method.size() > 32) return refuse(400);
  if (target.empty() || target.front() != '/') return refuse(400);
  // Refuses spaces, control characters and every byte outside ASCII; such characters must arrive
  // percent-encoded.
  for (unsigned char c : target)
    if (c <= 0x20 || c >= 0x7f) return refuse(400);
  if (version == "HTTP/1.1") {
    head.minorVersion = 1;
  } else if (version == "HTTP/1.0") {
    head.minorVersion = 0;
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9' &&
             version[6] == '.' && version[7] >= '0' && version[7] <= '9') {
    // Well-formed but unsupported, such as "HTTP/2.0", gives 505; a text of another shape, such as
    // "HTTP/1.10" or "http/1.1", gives 400.
    return refuse(505);
  } else {
    return refuse(400);
  }
  head.method = method;
  head.target = target;
  std::size_t question = target.find('?');
  // Without a '?' the position is npos, and substr then takes the whole target as the path.
  head.path = target.substr(0, question);
  if (question != std::string_view::npos) head.query = target.substr(question + 1);

  for (;;) {
    auto line = lineAt(window, pos, after);
    if (!line) return incomplete(431);
    pos = after;
    if (line->empty()) break;
    if (line->front() == ' ' || line->front() == '\t') return refuse(400);  // folded lines are obsolete
    std::size_t colon = line->find(':');
    // A space is no token character, so "Host : a" is refused, as is a line that starts with the
    // colon.
    if (colon == std::string_view::npos || !isToken(line->substr(0, colon))) return refuse(400);
    std::string_view value = trimSpace(line->substr(colon + 1));
    if (!isFieldValue(value)) return refuse(400);
    // Checked before adding, so with a limit of 64 the 64th field is accepted and the 65th
    // refused.
    if (head.fields.size() >= limits.maxFields) return refuse(431);
    head.fields.emplace_back(lower(line->substr(0, colon)), std::string(value));
  }
  out.length = pos;

  // Bodies come with a Content-Length only; chunked request bodies are not taken.
  if (head.field("transfer-encoding")) return refuse(501);
  std::optional<std::uint64_t> length;
  for (const auto& [name, value] : head.fields) {
    if (name != "content-length") continue;
    if (value.empty()) return refuse(400);
    std::uint64_t n = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return refuse(400);
      unsigned digit = static_cast<unsigned>(c - '0');
      // Saturates instead of wrapping, since a wrapped length would look small. For
      // 18446744073709551615 the last step has n = 1844674407370955161 and digit 5, the bound is
      // the same number, and the value is exact; with a last digit of 6 the bound is one lower and
      // n becomes the maximum. Further digits leave it there.
      n = n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                       : n * 10 + digit;
    }
    // Repeated fields are accepted when their numbers agree, and conflicting ones are refused
    // because the end of the body would be ambiguous. A list such as "5, 5" in one field already
    // failed at the comma.
    if (length && *length != n) return refuse(400);
    length = n;
  }
  head.contentLength = length.value_or(0);
  std::size_t hosts = head.fieldCount("host");
  // More than one Host is refused for HTTP/1.0 too; only a missing one is allowed there.
  if (hosts > 1 || (head.minorVersion == 1 && hosts == 0)) return refuse(400);
  out.state = HeadParse::State::Complete;
  return out;
}

std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    // The first matching name decides. A pair whose name does not decode is skipped, but a broken
    // value in the matching pair ends the search with none.
    if (name && *name == key) {
      // A key without '=' is present with an empty value: "a=1&b" gives "" for "b".
      return eq == std::string_view::npos ? std::optional<std::string>(std::string()) : formDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// In Head the limit is the head ceiling, in Body the bytes still missing. Bytes that arrived early
// count in both, so the result can be 0 while next() still has a request to deliver.
std::size_t RequestFramer::room() const {
  switch (state_) {
    case State::Head:
      return in_.size() < limits_.maxBytes ? limits_.maxBytes - in_.size() : 0;
    case State::Body:
      return in_.size() < head_.contentLength ? static_cast<std::size_t>(head_.contentLength - in_.size()) : 0;
    case State::Decide:
    case State::Done:
      return 0;
  }
  return 0;
}

// Does not enforce room() itself: the owner must keep to it for the buffer to stay bounded. Bytes
// arriving after Done are discarded.
void RequestFramer::append(std::string_view bytes) {
  if (state_ == State::Done) return;
  in_.append(bytes);
}

RequestFramer::Step RequestFramer::next() {
  switch (state_) {
    case State::Head: {
      if (in_.empty()) return Step::Need;
      HeadParse parsed = parseHead(in_, limits_);
      if (parsed.state == HeadParse::State::Incomplete) return Step::Need;
      if (parsed.state == HeadParse::State::Refused) {
        status_ = parsed.status;
        state_ = State::Done;
        in_.clear();
        return Step::Refused;
      }
      // The head owns copies of its strings, so erasing the buffer below does not affect it. It
      // stays readable through the Body step, until the next head replaces it.
      head_ = std::move(parsed.head);
      in_.erase(0, parsed.length);
      state_ = State::Decide;
      return Step::Head;
    }
    case State::Body: {
      if (in_.size() < head_.contentLength) return Step::Need;
      // The cast loses nothing, because takeBody() let only lengths up to its size_t cap reach
      // this state.
      auto length = static_cast<std::size_t>(head_.contentLength);
      body_.assign(in_, 0, length);
      // What follows the body belongs to the next request and stays, so next() can deliver that
      // one without another append.
      in_.erase(0, length);
      state_ = State::Head;
      return Step::Body;
    }
    case State::Decide:
    case State::Done:
      return Step::Need;
  }
  return Step::Need;
}

// Valid only between a Head step and the owner's decision; in other states it returns false and
// changes nothing. An announced length of 0 is accepted too, and next() then reports an empty body
// at once.
bool RequestFramer::takeBody(std::size_t cap) {
  if (state_ != State::Decide) return false;
  // A length too large to hold was stored as the 64-bit maximum, so it exceeds any smaller cap
  // here.
  if (head_.contentLength > cap) {
    state_ = State::Done;
    in_.clear();
    return false;
  }
  state_ = State::Body;
  return true;
}

void RequestFramer::drop() {
  state_ = State::Done;
  in_.clear();
  // clear() alone keeps the capacity; this asks for the memory back, as the framer may outlive its
  // use.
  in_.shrink_to_fit();
  body_.clear();
}

bool RequestFramer::answeredWithoutBody() {
  if (state_ != State::Decide) return false;
  // The unread body would otherwise be parsed as the next request's head, so the framer is
  // finished instead.
  if (head_.contentLength > 0) {
    state_ = State::Done;
    in_.clear();
    return false;
  }
  state_ = State::Head;
  return true;
}

}  // namespace kelvora::server
