// findSource: which YouTube recording to download for a track. YouTube Music first, YouTube
// second; the first stage that accepts a candidate decides, and its word goes with the result.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/track.h"
#include "foundation/http.h"
#include "host/cancel.h"
#include "host/json.h"
#include "matching/candidate.h"
#include "matching/select.h"

namespace kelvora::matching {

inline constexpr const char* kNoMatchMessage = "No matching recording was found.";

/// The outcome of findSource. Success: ok, url, matchedBy, candidate. Failure: ok false,
/// failureClass ("no_match" or "search_failed"), message, candidates (at most 15).
struct MatchResult {
  bool ok = false;
  std::string url;
  std::string matchedBy;  ///< "ytmusic", "ytmusic+identity", "youtube", "live", "artist+duration",
                          ///< "artist identity+duration"
  std::optional<Candidate> candidate;
  std::string failureClass;
  std::string message;
  std::vector<Candidate> candidates;
  bool operator==(const MatchResult&) const = default;
};

/// Writes the members of its shape only.
void to_json(Json& j, const MatchResult& r);
void from_json(const Json& j, MatchResult& r);

/// One search: query text and cancel signal in, candidates out; raises on failure.
using Search = std::function<std::vector<Candidate>(const std::string& query, const host::CancelToken& signal)>;

/// What findSource reaches out to. Tests and benchmarks give fixed lists or fakes.
struct MatchServices {
  Search searchYouTubeMusic;
  Search searchYouTube;
  IdentityCheck confirmArtistIdentity;  ///< may be empty: no name is then confirmed
};

/// The real searches through `http`, with the given identity check.
MatchServices realServices(IdentityCheck confirm, const foundation::Http& http = foundation::Http::shared());

/// Finds the recording for one track. Keeps no state between calls; any number may run at once.
/// A failed search does not end the matching; when every search failed the result is
/// "search_failed". Raises CancelledError when a search fails while `signal` is set.
MatchResult findSource(const catalogue::Track& track, const host::CancelToken& signal, const MatchServices& services);

/// findSource with a fixed set of services.
class Matcher {
 public:
  explicit Matcher(MatchServices services) : services_(std::move(services)) {}
  MatchResult findSource(const catalogue::Track& track, const host::CancelToken& signal) const {
    return matching::findSource(track, signal, services_);
  }
  const MatchServices& services() const { return services_; }

 private:
  MatchServices services_;
};

}  // namespace kelvora::matching
