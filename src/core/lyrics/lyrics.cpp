/*
 * Finds the lyrics of a song, from a side file if there is one and otherwise from a web service,
 * and keeps each view by key. lyricsFor is the cached entry point; it calls lookupLyrics, which
 * asks for an exact match and then falls back to a search. Both requests go through send and the
 * service's RequestChain, where callers queue by ticket. Failed requests and malformed answers
 * become an empty result on the way up, so a view without lyrics is a normal outcome.
 */
#include "lyrics/lyrics.h"
#include "host/json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "catalogue/sanitize.h"

namespace kelvora::lyrics {

namespace {

// A missing key, a value of another type and an empty string all count as no text.
std::optional<std::string> nonEmptyText(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  std::string s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

bool isInstrumental(const Json& entry) {
  auto it = entry.find("instrumental");
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// A usable entry: an object, not instrumental, with synced or plain lyrics.
std::optional<LyricsText> usable(const Json& entry) {
  if (!entry.is_object() || isInstrumental(entry)) return std::nullopt;
  LyricsText t{nonEmptyText(entry, "syncedLyrics"), nonEmptyText(entry, "plainLyrics")};
  if (!t.synced && !t.plain) return std::nullopt;
  return t;
}

void appendEncoded(std::string& out, std::string_view s) {
  // Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives "%C3%A9". The
  // unsigned type keeps such bytes from being formatted as negative numbers.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
}

}  // namespace

void to_json(Json& j, const LyricsText& t) {
  j = Json{{"synced", t.synced ? Json(*t.synced) : Json()}, {"plain", t.plain ? Json(*t.plain) : Json()}};
}

void to_json(Json& j, const LyricsView& v) {
  j = Json{{"lines", v.lines ? Json(*v.lines) : Json()}, {"plain", v.plain ? Json(*v.plain) : Json()}};
}

std::string formQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    appendEncoded(out, k);
    out.push_back('=');
    appendEncoded(out, v);
  }
  return out;
}

RequestChain::Turn::Turn(RequestChain& chain, const host::CancelToken& signal) : chain_(chain) {
  signal.throwIfCancelled();
  // Subscribed before the lock is taken: a token that fires runs the callback at once.
  auto wake = signal.onCancel([this] {
    // Taking the mutex prevents a lost wake-up: without it, the token could fire after a waiter
    // has tested its condition but before it sleeps.
    std::lock_guard l(chain_.mutex_);
    chain_.cv_.notify_all();
  });
  std::unique_lock lock(chain_.mutex_);
  ticket_ = chain_.next_++;
  chain_.waiting_.push_back(ticket_);
  // The front ticket holds the turn. With 3, 4 and 5 waiting, 4 goes on only once 3 has been
  // removed. Every change of the front wakes all waiters, because each must compare its own
  // ticket.
  chain_.cv_.wait(lock, [&] { return chain_.waiting_.front() == ticket_ || signal.cancelled(); });
  if (signal.cancelled()) {
    // Cancelled while waiting (or just as its turn came): leave the line without holding up
    // the others.
    const bool head = chain_.waiting_.front() == ticket_;
    // The destructor does not run when a constructor throws, so the ticket has to be removed here
    // or the line would stop at it for good.
    chain_.waiting_.erase(std::find(chain_.waiting_.begin(), chain_.waiting_.end(), ticket_));
    lock.unlock();
    // Only the departure of the front ticket lets another one proceed; leaving from the middle
    // changes nothing for the others.
    if (head) chain_.cv_.notify_all();
    // Done after the unlock, because the callback takes the same mutex.
    wake.reset();
    throw host::CancelledError();
  }
}

RequestChain::Turn::~Turn() {
  {
    std::lock_guard lock(chain_.mutex_);
    // The front is this turn's own ticket: new ones join at the back, and cancelled waiters remove
    // only their own.
    chain_.waiting_.pop_front();
  }
  chain_.cv_.notify_all();
}

LyricsService::LyricsService(const foundation::Http& http) : http_(http) {}

LyricsService& LyricsService::shared() {
  static LyricsService service;
  return service;
}

// Gives nullopt when the request throws, whatever the reason. An answer with an error status is
// still returned, and lookup treats the two differently.
std::optional<foundation::Response> LyricsService::send(const std::string& url, const host::CancelToken& signal) {
  foundation::RequestOptions o;
  o.timeoutMs = kLyricsTimeoutMs;
  o.retries = kLyricsRetries;
  o.maxBytes = foundation::kLyricsAnswerMaxBytes;
  o.signal = signal;
  o.headers = {{"User-Agent", std::string(kLyricsUserAgent)}};
  try {
    return chain_.run(signal, [&] { return http_.request(url, o); });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<LyricsText> LyricsService::lookupLyrics(const catalogue::Track& track, const host::CancelToken& signal) {
  try {
    return lookup(track, signal);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<LyricsText> LyricsService::lookup(const catalogue::Track& track, const host::CancelToken& signal) {
  // The service is asked by first artist and title, so without either of them no request is made.
  if (track.artists.empty() || track.artists.front().name.empty() || track.title.empty()) return std::nullopt;
  const std::string& artist = track.artists.front().name;
  std::optional<int64_t> duration;
  // Rounded to whole seconds: 215500 ms becomes 216. A missing or non-positive length leaves the
  // duration out of both the query and the filter.
  if (track.durationMs && *track.durationMs > 0) duration = std::llround(static_cast<double>(*track.durationMs) / 1000.0);

  std::vector<std::pair<std::string, std::string>> exact = {{"artist_name", artist}, {"track_name", track.title}};
  if (track.album && !track.album->empty()) exact.emplace_back("album_name", *track.album);
  if (duration) exact.emplace_back("duration", std::to_string(*duration));
  auto got = send(std::string(kLyricsBase) + "/api/get?" + formQuery(exact), signal);
  if (!got) return std::nullopt;  // no answer at all: no search either
  if (got->ok()) {
    Json entry = parseJsonBounded(got->body);  // a malformed body ends the lookup (caught above)
    if (auto t = usable(entry)) return t;
  }

  // Reached when the exact request got an error status or an entry without usable lyrics. The
  // search leaves out album and duration, so its results are checked against the duration below.
  auto found = send(std::string(kLyricsBase) + "/api/search?" +
                        formQuery({{"artist_name", artist}, {"track_name", track.title}}),
                    signal);
  if (!found || !found->ok()) return std::nullopt;
  Json list = parseJsonBounded(found->body);
  if (!list.is_array()) return std::nullopt;
  std::vector<LyricsText> synced;
  std::vector<LyricsText> plainOnly;
  for (const Json& entry : list) {
    auto t = usable(entry);
    if (!t) continue;
    if (duration) {
      auto d = entry.find("duration");
      // With a known duration, an entry that does not state its own cannot be confirmed and is
      // passed over.
      if (d == entry.end() || !d->is_number()) continue;
      double diff = std::fabs(d->get<double>() - static_cast<double>(*duration));
      // Written as a negation so that a difference that is not a number is rejected too.
      if (!(diff <= static_cast<double>(kDurationToleranceSeconds))) continue;
    }
    (t->synced ? synced : plainOnly).push_back(*t);
  }
  // A synced entry wins over a plain one that came earlier in the list; within each group the
  // service's order decides.
  if (!synced.empty()) return synced.front();
  if (!plainOnly.empty()) return plainOnly.front();
  return std::nullopt;
}

// The first caller for a key does the work, and others with that key wait for the same future. On
// a hit only the key counts; the other arguments are ignored. A view without lyrics is kept like
// any other.
LyricsView LyricsService::lyricsFor(const std::string& key, const std::optional<catalogue::Track>& track,
                                    const std::optional<std::string>& audioPath, const TextReader& reader) {
  std::unique_lock lock(cacheMutex_);
  if (auto it = cache_.find(key); it != cache_.end()) {
    std::shared_future<LyricsView> shared = it->second;
    // Released before get, which may wait for a whole network lookup and would otherwise block
    // callers with other keys.
    lock.unlock();
    return shared.get();
  }
  std::promise<LyricsView> promise;
  std::shared_future<LyricsView> mine = promise.get_future().share();
  // Stored before the mutex is released, so that no second caller can start the same lookup.
  cache_[key] = mine;
  lock.unlock();
  try {
    LyricsView view;
    std::optional<std::string> text;
    if (audioPath && reader) {
      try {
        text = reader(catalogue::lyricsSidePath(*audioPath));
      } catch (const std::exception&) {
        text.reset();  // an unreadable side file counts as none
      }
    }
    // A side file with text settles the matter: even if it holds no time tags, `lines` becomes an
    // empty list and the service is not asked.
    if (text && !text->empty()) {
      view.lines = parseLrc(*text);
    } else if (track) {
      if (auto found = lookupLyrics(*track)) {
        if (found->synced) view.lines = parseLrc(*found->synced);
        view.plain = found->plain;
      }
    }
    promise.set_value(std::move(view));
  } catch (...) {
    // Callers already waiting receive this exception. `mine` keeps the shared state alive after
    // the entry is erased, so the get below rethrows it to this caller as well.
    promise.set_exception(std::current_exception());
    // A failed lookup is forgotten so that the next call tries again.
    lock.lock();
    cache_.erase(key);
    lock.unlock();
  }
  return mine.get();
}

}  // namespace kelvora::lyrics
