/*
 * Chooses which search hits can stand for a track by comparing titles, lengths, version words and
 * credited names. The functions in `rules` work on prepared forms, so each text is lower-cased and
 * compacted once, and the candidates they return are pointers into the caller's list. The plain
 * overloads build those forms for a single call, run the rule of the same name and copy the result
 * out before the forms are destroyed. confirmedNames stands apart: it runs a caller's check for
 * several names at once.
 */
#include "matching/select.h"

#include <algorithm>
#include <deque>
#include <future>

namespace kelvora::matching {

using text::U32;

// The initializers build on each other: lowerTitle reads candidate, compactTitle reads lowerTitle.
// Members are initialized in the order the struct declares them, so that order must stay.
Prepared::Prepared(Candidate c)
    : candidate(std::move(c)),
      lowerTitle(text::lower(candidate.title)),
      compactTitle(text::withoutSpace(lowerTitle)),
      creditText(text::creditText(candidate.title, candidate.artists)) {}

TrackSide::TrackSide(std::string t, int64_t s)
    : title(std::move(t)), seconds(s), compactTitle(text::compact(title)) {
  for (const auto& v : text::titleVariants(title)) variantCompacts.push_back(text::compact(v));
  titleMarkers = text::versionMarkers(text::lower(title));
}

// Names that yield no pattern are left out of patterns, so the two lists can differ in length and
// must not be paired by index.
Names::Names(std::vector<std::string> n) : names(std::move(n)), patterns(text::patternsOf(names)) {}

// Adding 500 before the integer division does the rounding: 225499 gives 225, 225500 gives 226. A
// length under 500 ms also ends up as 0.
int64_t trackSeconds(std::optional<int64_t> durationMs) {
  if (!durationMs || *durationMs <= 0) return 0;
  return (*durationMs + 500) / 1000;
}

namespace {

int64_t absDiff(const Prepared& p, const TrackSide& t) {
  int64_t d = p.candidate.duration.value_or(0) - t.seconds;
  return d < 0 ? -d : d;
}

struct MarkerCheck {
  bool extra = false;          ///< carries a version marker the track's title lacks
  bool liveTolerated = false;  ///< carries live words the track lacks, and they were allowed
};

// Artist names are taken out of the candidate's title before its markers are read: for an artist
// called "Live", the title "live - song" has no marker. Both flags can be set at once, so callers
// test extra first.
MarkerCheck checkMarkers(const Prepared& p, const TrackSide& t, const Names& n, bool liveAllowed) {
  MarkerCheck r;
  for (const U32& m : text::markersBeyond(p.lowerTitle, n.patterns)) {
    if (std::binary_search(t.titleMarkers.begin(), t.titleMarkers.end(), m)) continue;
    if (liveAllowed && text::isLiveWord(m)) {
      r.liveTolerated = true;
      continue;
    }
    r.extra = true;
  }
  return r;
}

bool containsCompact(const Prepared& p, const U32& compactForm) {
  return p.compactTitle.find(compactForm) != U32::npos;
}

// Candidates prepared from a plain list, kept alive with the pointers to them.
struct PreparedStore {
  explicit PreparedStore(const std::vector<Candidate>& list) {
    for (const auto& c : list) list_.push_back(&store_.emplace_back(c));
  }
  const PreparedList& list() const { return list_; }
  // A deque, because its emplace_back leaves existing elements where they are; a growing vector
  // would move them and leave the pointers in list_ dangling.
  std::deque<Prepared> store_;
  PreparedList list_;
};

std::optional<Candidate> copyOf(const Prepared* p) {
  return p ? std::optional<Candidate>(p->candidate) : std::nullopt;
}

std::vector<Candidate> copiesOf(const PreparedList& list) {
  std::vector<Candidate> out;
  for (const Prepared* p : list) out.push_back(p->candidate);
  return out;
}

}  // namespace

namespace rules {

// The first title variant with a passing candidate decides, so the short title counts only when
// nothing passes on the full one. Within a variant the lowest rank wins, then the smaller length
// difference; a full tie keeps the earlier entry because both comparisons are strict.
const Prepared* pickCredited(const TrackSide& t, const Names& n, const PreparedList& list, int64_t widening) {
  // Half the track's length caps the widening: with 90 asked for, a 100 s track gets 50 and a 240
  // s track the full 90.
  const int64_t bound = widening != 0 ? std::min(widening, t.seconds / 2) : 0;
  for (const U32& variant : t.variantCompacts) {
    const Prepared* best = nullptr;
    int64_t bestDiff = 0;
    for (const Prepared* p : list) {
      if (!p->usable() || !containsCompact(*p, variant)) continue;
      if (checkMarkers(*p, t, n, false).extra) continue;
      const int64_t diff = *p->candidate.duration - t.seconds;
      int64_t tolerance = kTolerance;
      // The wider limit is for longer candidates with the whole word "official"; "unofficial" does
      // not count. Taking the maximum keeps the normal 15 seconds where the bound is smaller, such
      // as 10 for a 20 s track.
      if (bound != 0 && diff > 0 && text::containsWholeWord(p->lowerTitle, U"official"))
        tolerance = std::max(tolerance, bound);
      const int64_t ad = diff < 0 ? -diff : diff;
      if (ad > tolerance) continue;
      if (!text::anyMatches(n.patterns, p->creditText)) continue;
      if (!best || p->candidate.rank < best->candidate.rank ||
          (p->candidate.rank == best->candidate.rank && ad < bestDiff)) {
        best = p;
        bestDiff = ad;
      }
    }
    if (best) return best;
  }
  return nullptr;
}

const Prepared* pickMatch(const TrackSide& t, const Names& n, const PreparedList& list) {
  if (t.seconds == 0 || list.empty()) return nullptr;
  if (std::none_of(list.begin(), list.end(),
                   [&](const Prepared* p) { return text::anyMatches(n.patterns, p->creditText); }))
    return nullptr;
  // The normal tolerance is tried on all title variants first. For a 200 s track, an official
  // video of 280 s gets its chance only if that pass finds nothing.
  if (const Prepared* p = pickCredited(t, n, list, 0)) return p;
  return pickCredited(t, n, list, kWidening);
}

// Credits are not tested here: the names only serve to clear artist names from titles before the
// marker check. A candidate without live words beats a tolerated one, so 12 s off without them
// wins over 1 s off with them. After that the smaller difference decides, then more views, then
// the earlier place in the list.
const Prepared* closestByDuration(const TrackSide& t, const PreparedList& list, const Names& n, bool liveAllowed) {
  // An empty compact title would be found in every candidate.
  if (t.compactTitle.empty() || t.seconds == 0) return nullptr;
  const Prepared* best = nullptr;
  bool bestLive = false;
  int64_t bestDiff = 0, bestViews = 0;
  for (const Prepared* p : list) {
    if (!p->usable() || !containsCompact(*p, t.compactTitle)) continue;
    MarkerCheck m = checkMarkers(*p, t, n, liveAllowed);
    if (m.extra) continue;
    const int64_t ad = absDiff(*p, t);
    if (ad > (m.liveTolerated ? kLiveTolerance : kTolerance)) continue;
    const int64_t views = p->candidate.views.value_or(0);
    bool better = !best;
    if (best) {
      if (m.liveTolerated != bestLive) better = !m.liveTolerated;
      else if (ad != bestDiff) better = ad < bestDiff;
      else better = views > bestViews;
    }
    if (better) {
      best = p;
      bestLive = m.liveTolerated;
      bestDiff = ad;
      bestViews = views;
    }
  }
  return best;
}

// Returns all passing candidates of the first variant that has any, without mixing variants.
// Credits play no part, so songs of the same title by other artists can be among them.
PreparedList plausibleByTitle(const TrackSide& t, const PreparedList& list, const Names& n) {
  if (t.seconds == 0) return {};
  for (const U32& variant : t.variantCompacts) {
    PreparedList out;
    for (const Prepared* p : list) {
      if (!p->usable() || !containsCompact(*p, variant)) continue;
      if (checkMarkers(*p, t, n, false).extra) continue;
      if (absDiff(*p, t) > kTolerance) continue;
      out.push_back(p);
    }
    if (!out.empty()) return out;
  }
  return {};
}

// The title's wording is not compared, so a hit titled in another script can pass on its length
// and the absence of extra markers.
PreparedList exactDurationCandidates(const Names& n, const TrackSide& t, const PreparedList& list) {
  if (t.seconds == 0 || n.names.empty()) return {};
  PreparedList out;
  for (const Prepared* p : list) {
    if (!p->usable() || absDiff(*p, t) > kExactTolerance) continue;
    if (checkMarkers(*p, t, n, false).extra) continue;
    out.push_back(p);
  }
  return out;
}

// Looks for the name in the title alone; a credit in the artists field does not count.
const Prepared* uniqueArtistInTitle(const Names& n, const TrackSide& t, const PreparedList& list) {
  if (n.patterns.empty()) return nullptr;
  const Prepared* found = nullptr;
  for (const Prepared* p : exactDurationCandidates(n, t, list)) {
    if (!text::anyMatches(n.patterns, p->lowerTitle)) continue;
    if (found) return nullptr;  // a second one: ambiguous
    found = p;
  }
  return found;
}

// Names come from two places: the credited artists and each run of non-Latin characters in a
// title. For a track "노래", the title "가수 - 노래" offers 가수, while 노래 is dropped as part of the
// track's own title. Names the patterns already match are dropped too, being no other name.
std::vector<std::string> identityNames(const PreparedList& list, const TrackSide& t, const Names& n) {
  constexpr size_t kMax = 5;
  std::vector<std::string> taken;
  std::set<U32> seen;
  auto consider = [&](text::U32View raw) {
    text::U32View s = text::trim(raw);
    if (s.size() < 2 || (s.front() >= U'0' && s.front() <= U'9')) return;
    std::string name = text::toUtf8(s);
    U32 lowered = text::lower(name);
    // Recorded before the tests below, so a name they reject is not judged again when another
    // candidate repeats it.
    if (!seen.insert(lowered).second) return;
    if (t.compactTitle.find(text::withoutSpace(lowered)) != U32::npos) return;
    if (text::anyMatches(n.patterns, lowered)) return;
    taken.push_back(std::move(name));
  };
  for (const Prepared* p : list) {
    for (const auto& a : p->candidate.artists) {
      consider(text::toU32(a));
      if (taken.size() == kMax) return taken;
    }
    U32 title = text::toU32(p->candidate.title);
    for (size_t i = 0; i < title.size();) {
      if (!text::isNonLatin(title[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < title.size() && text::isNonLatin(title[j])) ++j;
      consider(text::U32View(title).substr(i, j - i));
      if (taken.size() == kMax) return taken;
      i = j;
    }
  }
  return taken;
}

}  // namespace rules

std::optional<Candidate> pickCredited(const std::string& title, const std::vector<std::string>& names, int64_t seconds,
                                      const std::vector<Candidate>& list, int64_t widening) {
  PreparedStore s(list);
  return copyOf(rules::pickCredited(TrackSide(title, seconds), Names(names), s.list(), widening));
}

std::optional<Candidate> pickMatch(const std::string& title, const std::vector<std::string>& names, int64_t seconds,
                                   const std::vector<Candidate>& list) {
  PreparedStore s(list);
  return copyOf(rules::pickMatch(TrackSide(title, seconds), Names(names), s.list()));
}

std::optional<Candidate> closestByDuration(const std::string& title, int64_t seconds, const std::vector<Candidate>& list,
                                           const std::vector<std::string>& names, bool liveAllowed) {
  PreparedStore s(list);
  return copyOf(rules::closestByDuration(TrackSide(title, seconds), s.list(), Names(names), liveAllowed));
}

std::vector<Candidate> plausibleByTitle(const std::string& title, int64_t seconds, const std::vector<Candidate>& list,
                                        const std::vector<std::string>& names) {
  PreparedStore s(list);
  return copiesOf(rules::plausibleByTitle(TrackSide(title, seconds), s.list(), Names(names)));
}

std::vector<Candidate> exactDurationCandidates(const std::vector<std::string>& names, const std::string& title,
                                               int64_t seconds, const std::vector<Candidate>& list) {
  PreparedStore s(list);
  return copiesOf(rules::exactDurationCandidates(Names(names), TrackSide(title, seconds), s.list()));
}

std::optional<Candidate> uniqueArtistInTitle(const std::vector<std::string>& names, const std::string& title,
                                             int64_t seconds, const std::vector<Candidate>& list) {
  PreparedStore s(list);
  return copyOf(rules::uniqueArtistInTitle(Names(names), TrackSide(title, seconds), s.list()));
}

std::vector<std::string> identityNames(const std::vector<Candidate>& list, const std::string& title,
                                       const std::vector<std::string>& names) {
  PreparedStore s(list);
  return rules::identityNames(s.list(), TrackSide(title, 0), Names(names));
}

// The checks run on threads of their own, so `check` must bear concurrent calls. The threads hold
// references to names, ids and check, which stay valid because every future is waited for before
// the function is left.
std::vector<std::string> confirmedNames(const std::vector<std::string>& names, const std::set<std::string>& ids,
                                        const IdentityCheck& check) {
  if (names.empty() || ids.empty() || !check) return {};
  auto safeCheck = [&check, &ids](const std::string& name) {
    try {
      return check(name, ids);
    } catch (...) {
      return false;  // a check that fails counts as not confirmed
    }
  };
  std::vector<std::future<bool>> checks;
  checks.reserve(names.size());
  for (const auto& name : names) {
    try {
      checks.push_back(std::async(std::launch::async, safeCheck, std::cref(name)));
    } catch (const std::system_error&) {
      // The promise supplies a future that is already complete, so checks keeps one entry per name
      // and the pairing by index below holds.
      std::promise<bool> done;  // no thread to be had: check here instead
      done.set_value(safeCheck(name));
      checks.push_back(done.get_future());
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i)
    if (checks[i].get()) out.push_back(names[i]);
  return out;
}

}  // namespace kelvora::matching
