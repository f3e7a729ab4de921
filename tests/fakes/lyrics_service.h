// A fake of the lyrics service: /api/get (the exact signature) and /api/search, answering
// from a list of records in the service's shape. Faults go through server().
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace kelvora::fakes {

struct LyricsRecord {
  std::string trackName;
  std::string artistName;
  std::string albumName;
  double duration = 0;  ///< seconds
  bool instrumental = false;
  std::optional<std::string> plainLyrics;
  std::optional<std::string> syncedLyrics;
};

class LyricsServiceFake {
 public:
  LyricsServiceFake();

  std::string base() const { return server_.base(); }
  FakeServer& server() { return server_; }
  /// {"lrclib.net": base()}.
  std::map<std::string, std::string> hostMap() const { return {{"lrclib.net", base()}}; }

  /// Adds a record; it gets the next id. Search answers in the order records were added.
  void add(LyricsRecord record);
  /// Makes /api/get answer this record for every query (as an exact match would).
  void exactAnswer(std::optional<LyricsRecord> record);

  static constexpr const char* kGet = "/api/get";
  static constexpr const char* kSearch = "/api/search";

 private:
  FakeServer server_;
  mutable std::mutex mutex_;
  std::vector<LyricsRecord> records_;
  std::optional<LyricsRecord> exact_;
};

}  // namespace kelvora::fakes
