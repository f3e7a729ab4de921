// The selection rules of source matching over candidate lists, without the network: each takes
// the track's side (title, names, length) and a list, and keeps the list's order for ties.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "matching/candidate.h"
#include "matching/text.h"

namespace kelvora::matching {

inline constexpr int64_t kTolerance = 15;          ///< seconds, the normal tolerance
inline constexpr int64_t kLiveTolerance = 25;      ///< a candidate tolerated for live words
inline constexpr int64_t kExactTolerance = 2;      ///< the duration-exact stages
inline constexpr int64_t kWidening = 90;           ///< the widened pass for longer official videos
inline constexpr int64_t kMissingDuration = 1000000000;  ///< sort key of a candidate without length

/// Checks that an artist credited under another name is the track's artist: true when a search
/// for the name lists an artist with one of the ids. May raise; a raise counts as false.
using IdentityCheck = std::function<bool(const std::string& name, const std::set<std::string>& ids)>;

/// A candidate with the forms of its texts that the rules compare, computed once.
struct Prepared {
  explicit Prepared(Candidate c);
  Candidate candidate;
  text::U32 lowerTitle;
  text::U32 compactTitle;
  text::U32 creditText;  ///< title and artists joined by spaces, lower-cased
  bool usable() const { return candidate.duration.value_or(0) != 0 && !candidate.title.empty(); }
};
using PreparedList = std::vector<const Prepared*>;

/// The track's side of the rules, computed once per track.
struct TrackSide {
  TrackSide(std::string title, int64_t seconds);
  std::string title;
  int64_t seconds;
  text::U32 compactTitle;
  std::vector<text::U32> variantCompacts;  ///< full title, then the short title
  text::Markers titleMarkers;              ///< version markers of the full title
};

/// A list of names with their patterns.
struct Names {
  explicit Names(std::vector<std::string> names);
  std::vector<std::string> names;
  std::vector<text::NamePattern> patterns;
};

/// The track's length in whole seconds: milliseconds / 1000 rounded half up; 0 without one.
int64_t trackSeconds(std::optional<int64_t> durationMs);

/// The rules on prepared lists (the form findSource uses).
namespace rules {
const Prepared* pickCredited(const TrackSide& t, const Names& n, const PreparedList& list, int64_t widening);
const Prepared* pickMatch(const TrackSide& t, const Names& n, const PreparedList& list);
const Prepared* closestByDuration(const TrackSide& t, const PreparedList& list, const Names& n, bool liveAllowed);
PreparedList plausibleByTitle(const TrackSide& t, const PreparedList& list, const Names& n);
PreparedList exactDurationCandidates(const Names& n, const TrackSide& t, const PreparedList& list);
const Prepared* uniqueArtistInTitle(const Names& n, const TrackSide& t, const PreparedList& list);
std::vector<std::string> identityNames(const PreparedList& list, const TrackSide& t, const Names& n);
}  // namespace rules

/// The same rules on plain candidate lists.
std::optional<Candidate> pickCredited(const std::string& title, const std::vector<std::string>& names, int64_t seconds,
                                      const std::vector<Candidate>& list, int64_t widening);
std::optional<Candidate> pickMatch(const std::string& title, const std::vector<std::string>& names, int64_t seconds,
                                   const std::vector<Candidate>& list);
std::optional<Candidate> closestByDuration(const std::string& title, int64_t seconds, const std::vector<Candidate>& list,
                                           const std::vector<std::string>& names, bool liveAllowed);
std::vector<Candidate> plausibleByTitle(const std::string& title, int64_t seconds, const std::vector<Candidate>& list,
                                        const std::vector<std::string>& names);
std::vector<Candidate> exactDurationCandidates(const std::vector<std::string>& names, const std::string& title,
                                               int64_t seconds, const std::vector<Candidate>& list);
std::optional<Candidate> uniqueArtistInTitle(const std::vector<std::string>& names, const std::string& title,
                                             int64_t seconds, const std::vector<Candidate>& list);
/// Up to 5 names the candidates credit that may be the artist under another name.
std::vector<std::string> identityNames(const std::vector<Candidate>& list, const std::string& title,
                                       const std::vector<std::string>& names);
/// The names that `check` confirms for the ids, in their order; the checks run at the same time.
std::vector<std::string> confirmedNames(const std::vector<std::string>& names, const std::set<std::string>& ids,
                                        const IdentityCheck& check);

}  // namespace kelvora::matching
