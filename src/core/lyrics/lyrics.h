// Lyrics from the lyrics service: the exact query and the duration-filtered search, the one
// request chain through which every call to the service passes, and the per-track cache that
// the lyrics view reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/track.h"
#include "foundation/http.h"
#include "host/cancel.h"
#include "host/json.h"
#include "lyrics/lrc.h"

namespace kelvora::lyrics {

/// What a lookup found (at least one of the two).
struct LyricsText {
  std::optional<std::string> synced;  ///< LRC text
  std::optional<std::string> plain;
  bool operator==(const LyricsText&) const = default;
};
void to_json(Json& j, const LyricsText& t);

/// What the lyrics view shows: timed lines (sorted by time) or plain text, or neither.
struct LyricsView {
  std::optional<std::vector<LyricLine>> lines;
  std::optional<std::string> plain;
  bool operator==(const LyricsView&) const = default;
};
void to_json(Json& j, const LyricsView& v);

inline constexpr std::string_view kLyricsBase = "https://lrclib.net";
inline constexpr std::string_view kLyricsUserAgent = "Kelvora Desktop (https://kelvora.app)";
inline constexpr int kLyricsTimeoutMs = 12'000;
inline constexpr int kLyricsRetries = 2;
inline constexpr int64_t kDurationToleranceSeconds = 2;

/// An HTML form query: keys and values percent-encoded, spaces as "+".
std::string formQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

/// A first-in, first-out chain: one job at a time, in the order they joined. A job whose
/// signal fires while it waits leaves the chain at once with CancelledError; a job that fails
/// does not stop the ones behind it.
class RequestChain {
 public:
  template <typename F>
  auto run(const host::CancelToken& signal, F&& job) -> decltype(job()) {
    Turn turn(*this, signal);
    return job();
  }

 private:
  class Turn {
   public:
    Turn(RequestChain& chain, const host::CancelToken& signal);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    RequestChain& chain_;
    uint64_t ticket_;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<uint64_t> waiting_;
  uint64_t next_ = 0;
};

/// Reads a text file; none when it is absent. May throw (counted as no text).
using TextReader = std::function<std::optional<std::string>(const std::string& path)>;

/// The lyrics of one run: one request chain and one cache. Thread-safe; calls block.
class LyricsService {
 public:
  explicit LyricsService(const foundation::Http& http = foundation::Http::shared());
  LyricsService(const LyricsService&) = delete;
  LyricsService& operator=(const LyricsService&) = delete;

  /// The application's service (one chain and one cache per process).
  static LyricsService& shared();

  /// The exact query, then the search; none when nothing usable was found. Never throws:
  /// every failure (no answer, a time-out, a cancel, a malformed body) gives none.
  std::optional<LyricsText> lookupLyrics(const catalogue::Track& track,
                                         const host::CancelToken& signal = host::CancelToken::none());

  /// The view of `key`: the side file of `audioPath` when it has text, else a lookup of the
  /// track, else nothing. Cached for the run (also when nothing was found); concurrent calls
  /// for one key share one result.
  LyricsView lyricsFor(const std::string& key, const std::optional<catalogue::Track>& track,
                       const std::optional<std::string>& audioPath, const TextReader& reader);

 private:
  std::optional<foundation::Response> send(const std::string& url, const host::CancelToken& signal);
  std::optional<LyricsText> lookup(const catalogue::Track& track, const host::CancelToken& signal);

  const foundation::Http& http_;
  RequestChain chain_;
  std::mutex cacheMutex_;
  std::map<std::string, std::shared_future<LyricsView>> cache_;
};

}  // namespace kelvora::lyrics
