/*
 * Performs one HTTP exchange as a loop of single libcurl transfers, because redirects are followed
 * here and not by libcurl. Each round converts the real address to the one to connect to, runs the
 * transfer with its callbacks writing into a HopState, then returns or prepares the next address.
 * The head is judged at the first body byte, or after the transfer when there was no body, so the
 * caller's callbacks see the final response and never a followed redirect. HostMap is shared by
 * all exchanges and guarded by its mutex; the rest of the state belongs to one call.
 */
#include "host/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "host/json.h"

namespace kelvora::host {

namespace {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// Initialisation of a local static runs once even when several threads arrive together, so
// curl_global_init has finished before any of them creates a handle.
void ensureCurl() { static CurlGlobal global; }

std::string lower(std::string s) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// HTTP token characters: a header name made of anything else would change what the server
// reads (a space, a colon, a line break).
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61). The
  // neighbours '@' and '[' become '`' and '{', which lie outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Why a header cannot be sent as given, or none. A value with CR or LF would start a header of
// its own; a NUL would end the line early.
std::optional<std::string> invalidHeader(const std::string& name, const std::string& value) {
  bool nameOk = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
  // The name is quoted as JSON so that control characters show as escapes; the replace handler
  // keeps dump from throwing on bytes that are not UTF-8.
  if (!nameOk) return "invalid HTTP header name " + Json(name).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The explicit length 3 puts the NUL into the searched set; a view made from the bare literal
  // would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return "invalid HTTP header value for " + name;
  return std::nullopt;
}

// "scheme://host:port" with the scheme's default port filled in; empty when unreadable.
std::string originOf(const std::string& url) {
  UrlHandle h(curl_url(), curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  std::string out;
  for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (curl_url_get(h.get(), part, &v, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return "";
    out += lower(v);
    out += '|';
    curl_free(v);
  }
  return out;
}

}  // namespace

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  std::string want = lower(std::string(name));
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

HostMap& HostMap::global() {
  // The map is allocated and never deleted, so it stays usable for code that still runs while
  // other statics are being destroyed.
  static HostMap* map = [] {
    auto* m = new HostMap;
    m->loadFromEnvironment();
    return m;
  }();
  return *map;
}

// Replaces the whole map. Hosts are stored in lower case because toWire looks them up by urlHost's
// lower-case answer. Bases lose their trailing slashes because toWire appends a rest that starts
// with '/', and toReal expects the separator right after the base.
void HostMap::set(std::map<std::string, std::string> map) {
  std::lock_guard lock(mutex_);
  map_.clear();
  for (auto& [host, base] : map) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    map_[lower(host)] = base;
  }
}

// An unset variable, JSON that is not an object and members that are not strings contribute
// nothing, but set still runs, so earlier entries are cleared in every case.
void HostMap::loadFromEnvironment() {
  const char* raw = std::getenv("KELVORA_HOST_MAP");
  std::map<std::string, std::string> m;
  if (raw && *raw) {
    auto j = parseJsonBounded(raw, /*allowExceptions=*/false);
    if (j.is_object())
      for (auto& [k, v] : j.items())
        if (v.is_string()) m[k] = v.get<std::string>();
  }
  set(std::move(m));
}

std::map<std::string, std::string> HostMap::snapshot() const {
  std::lock_guard lock(mutex_);
  return map_;
}

namespace {
// Splits "scheme://authority/rest" into authority and rest ("/rest", with query).
bool splitUrl(const std::string& url, std::string& scheme, std::string& authority, std::string& rest) {
  auto p = url.find("://");
  if (p == std::string::npos) return false;
  scheme = url.substr(0, p);
  auto start = p + 3;
  auto end = url.find_first_of("/?#", start);
  authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  rest = end == std::string::npos ? "" : url.substr(end);
  return true;
}
}  // namespace

std::string HostMap::toWire(const std::string& url) const {
  std::string scheme, authority, rest;
  if (!splitUrl(url, scheme, authority, rest)) return url;
  std::string host = urlHost(url);
  std::lock_guard lock(mutex_);
  auto it = map_.find(host);
  if (it == map_.end()) return url;
  // A rest that starts with a query gets a slash first, so "?q=1" cannot run into the base's port
  // or path.
  if (!rest.empty() && rest.front() != '/') rest = "/" + rest;
  return it->second + rest;
}

// The answer is https without a port, whatever address was mapped before. When several hosts share
// a base, the first in key order wins.
std::string HostMap::toReal(const std::string& url) const {
  std::lock_guard lock(mutex_);
  for (const auto& [host, base] : map_) {
    if (url.compare(0, base.size(), base) == 0 &&
        (url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?')) {
      return "https://" + host + url.substr(base.size());
    }
  }
  return url;
}

// Gives an empty string when the address cannot be parsed. The flag lets libcurl's parser accept
// schemes that it has no transfer support for.
std::string urlHost(const std::string& url) {
  UrlHandle h(curl_url(), curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return "";
  std::string out = lower(host);
  curl_free(host);
  return out;
}

std::string resolveUrl(const std::string& base, const std::string& ref) {
  UrlHandle h(curl_url(), curl_url_cleanup);
  if (curl_url_set(h.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return ref;
  if (curl_url_set(h.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return ref;
  char* out = nullptr;
  if (curl_url_get(h.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return ref;
  std::string s = out;
  curl_free(out);
  return s;
}

namespace {

// What the callbacks share during one transfer. A new one is made for each hop, so headers, status
// and flags never carry over, while `result` points to the one result of the whole exchange.
struct HopState {
  const Exchange* ex = nullptr;
  ExchangeResult* result = nullptr;
  CURL* curl = nullptr;
  Headers headers;
  int status = 0;
  bool redirectHop = false;
  bool headChecked = false;
  bool stoppedByCallback = false;
  std::string realUrl;
};

// Called by libcurl for each header line. It has to return the full size, since any other number
// aborts the transfer. Lines without a colon, such as the blank one that ends a head, are skipped.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    st->headers.clear();  // a new response head (after 100 Continue, say)
    auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404.
    st->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    st->headers.emplace_back(std::move(name), std::string(value));
  }
  return size * n;
}

// Decides whether this hop is a redirect to follow or the final response, and returns false when
// onHead asks to stop. With maxRedirects at 0, or without a Location header, a redirect status is
// handed over as an ordinary response.
bool deliverHead(HopState* st) {
  st->headChecked = true;
  st->redirectHop = isRedirect(st->status) && findHeader(st->headers, "location").has_value() &&
                    st->ex->maxRedirects > 0;
  if (st->redirectHop) return true;
  st->result->gotHead = true;
  st->result->head = ResponseHead{st->status, st->headers, st->realUrl};
  if (st->ex->onHead && !st->ex->onHead(st->result->head)) {
    st->stoppedByCallback = true;
    return false;
  }
  return true;
}

// Returning fewer bytes than were given makes libcurl fail the transfer. stoppedByCallback is set
// beforehand so that perform can tell a requested stop from a real write error.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<HopState*>(user);
  size_t len = size * n;
  if (!st->headChecked && !deliverHead(st)) return 0;
  // The body of a redirect is accepted and dropped, so the transfer still ends normally and the
  // loop can go on.
  if (st->redirectHop) return len;
  if (st->ex->onData && !st->ex->onData(data, len)) {
    st->stoppedByCallback = true;
    return 0;
  }
  return len;
}

// A non-zero answer aborts the transfer, which is how a cancel takes effect while no data arrives.
// libcurl calls this only because CURLOPT_NOPROGRESS is set to 0.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* st = static_cast<HopState*>(user);
  return st->ex->cancel.cancelled() ? 1 : 0;
}

}  // namespace

ExchangeResult perform(const Exchange& ex) {
  ensureCurl();
  ExchangeResult result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.error = "could not create an HTTP client";
    return result;
  }
  // Checked on the full string, because c_str() would hand libcurl an address cut at the NUL.
  if (ex.url.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    result.error = "invalid address: it holds a line break or a NUL character";
    return result;
  }
  for (const auto& [name, value] : ex.headers) {
    if (auto why = invalidHeader(name, value)) {
      result.error = *why;
      return result;
    }
  }
  // Taken once, before the loop, so that totalTimeout covers all hops together.
  const auto start = std::chrono::steady_clock::now();
  std::string realUrl = ex.url;
  // The caller's headers; credentials stay behind when a redirect leaves the origin.
  Headers headers = ex.headers;
  std::string method = ex.method;
  std::optional<std::string> body = ex.body;
  auto& map = HostMap::global();

  for (int hop = 0;; ++hop) {
    if (ex.cancel.cancelled()) {
      result.cancelled = true;
      result.error = "cancelled";
      return result;
    }
    CURL* c = curl.get();
    // Clears the previous hop's method and body options and its pointers to a HopState and error
    // buffer that no longer exist. Open connections survive a reset and can be reused.
    curl_easy_reset(c);
    HopState st;
    st.ex = &ex;
    st.result = &result;
    st.curl = c;
    st.realUrl = realUrl;

    std::string wire = map.toWire(realUrl);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, wire.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which would be process-wide in a threaded
    // program.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl would follow a redirect without the host map and without the credential rule below.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.connectTimeout.count()));
    if (ex.totalTimeout.count() > 0) {
      auto left = ex.totalTimeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start);
      // Has to return here, because libcurl reads a timeout of 0 as no limit. With 30000 ms in
      // total and 12000 ms spent, this hop gets 18000.
      if (left.count() <= 0) {
        result.timedOut = true;
        result.error = "The request timed out.";
        return result;
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (ex.stallTimeout.count() > 0) {
      // Below one byte per second for stallTimeout seconds, libcurl gives up with its timeout
      // code, so a stall is reported as timedOut too.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(ex.stallTimeout.count()));
    }

    // libcurl keeps only the pointer, so the list has to live until curl_easy_perform has
    // returned.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
    bool hasAccept = false;
    for (const auto& [name, value] : headers) {
      if (lower(name) == "origin" && value.empty()) continue;
      if (lower(name) == "accept") hasAccept = true;
      // "Name;" is libcurl's form for sending a header with an empty value; "Name:" would suppress
      // the header instead.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      // Appending to a filled list returns the same head, so it is released first; otherwise reset
      // would free the list it is about to keep.
      list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    if (!hasAccept) list.reset(curl_slist_append(list.release(), "Accept: */*"));
    // An empty Expect stops libcurl from adding "Expect: 100-continue" and waiting for the server
    // before it sends a larger body.
    list.reset(curl_slist_append(list.release(), "Expect:"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    if (method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // libcurl does not copy these bytes, so `body` must stay unchanged until the transfer ends.
      // The explicit size lets a body contain NUL bytes.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK && !st.headChecked) {
      // No body at all: the head still has to be seen.
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      if (st.status == 0) st.status = static_cast<int>(code);
      if (!deliverHead(&st)) {
        result.stopped = true;
        return result;
      }
    }
    if (rc != CURLE_OK) {
      // The stop is tested first because libcurl reports it as a write error. The token is asked
      // as well, since it may have fired while the transfer failed for another reason.
      if (st.stoppedByCallback) {
        result.stopped = true;
      } else if (rc == CURLE_ABORTED_BY_CALLBACK || ex.cancel.cancelled()) {
        result.cancelled = true;
        result.error = "cancelled";
      } else {
        result.timedOut = rc == CURLE_OPERATION_TIMEDOUT;
        result.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      }
      return result;
    }
    if (st.redirectHop) {
      // With maxRedirects 10, hops 0 to 9 may redirect; a redirect at hop 10 gives 11 > 10 and
      // ends the exchange.
      if (hop + 1 > ex.maxRedirects) {
        result.error = "too many redirects";
        return result;
      }
      std::string location = *findHeader(st.headers, "location");
      // Resolve against the address on the wire, then give it back its real host.
      realUrl = map.toReal(resolveUrl(wire, location));
      if (realUrl == resolveUrl(wire, location) && location.find("://") == std::string::npos) {
        realUrl = resolveUrl(st.realUrl, location);
      }
      // Real addresses are compared, so the host map has no influence. Headers erased here stay
      // away even if a later hop returns to the first origin.
      if (originOf(realUrl) != originOf(st.realUrl)) {
        std::erase_if(headers, [](const auto& h) {
          std::string n = lower(h.first);
          return n == "authorization" || n == "cookie";
        });
      }
      // A 303 turns any method into GET, while 301 and 302 do so only for POST. 307 and 308 repeat
      // the method and the body.
      if (st.status == 303 || ((st.status == 301 || st.status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      continue;
    }
    result.completed = true;
    return result;
  }
}

}  // namespace kelvora::host
