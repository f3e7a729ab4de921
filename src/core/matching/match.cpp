/*
 * Decides which recording a track is matched to by running stages in a fixed order over two
 * searches. One object lives for a single call and collects the hits of its searches, so later
 * stages and the failure report can draw on what earlier ones found. YouTube Music is asked first
 * and YouTube second, and the first accepted hit ends the run. Only when both give nothing do the
 * last stages run over the joined YouTube hits. Search errors are remembered instead of ending the
 * run, unless the signal is set.
 */
#include "matching/match.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <set>

#include "matching/search.h"

namespace kelvora::matching {

void to_json(Json& j, const MatchResult& r) {
  j = Json::object();
  j["ok"] = r.ok;
  if (r.ok) {
    j["url"] = r.url;
    j["matchedBy"] = r.matchedBy;
    j["candidate"] = r.candidate ? Json(*r.candidate) : Json();
  } else {
    j["failureClass"] = r.failureClass;
    j["message"] = r.message;
    j["candidates"] = r.candidates;
  }
}

void from_json(const Json& j, MatchResult& r) {
  r = MatchResult{};
  if (!j.is_object()) return;
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto it = j.find("ok"); it != j.end() && it->is_boolean()) r.ok = it->get<bool>();
  r.url = str("url");
  r.matchedBy = str("matchedBy");
  // A candidate written as null is not an object, so it reads back as absent.
  if (auto it = j.find("candidate"); it != j.end() && it->is_object()) r.candidate = it->get<Candidate>();
  r.failureClass = str("failureClass");
  r.message = str("message");
  if (auto it = j.find("candidates"); it != j.end() && it->is_array())
    for (const auto& c : *it) r.candidates.push_back(c.get<Candidate>());
}

MatchServices realServices(IdentityCheck confirm, const foundation::Http& http) {
  MatchServices s;
  // `http` is captured by reference, so it must outlive the returned services and every copy of
  // them.
  s.searchYouTubeMusic = [&http](const std::string& q, const host::CancelToken& t) {
    return searchYouTubeMusic(q, t, http);
  };
  s.searchYouTube = [&http](const std::string& q, const host::CancelToken& t) { return searchYouTube(q, t, http); };
  s.confirmArtistIdentity = std::move(confirm);
  return s;
}

namespace {

MatchResult success(const Prepared& p, const char* stage) {
  MatchResult r;
  r.ok = true;
  r.url = p.candidate.url;
  r.matchedBy = stage;
  r.candidate = p.candidate;
  return r;
}

// The state of one findSource call.
class Run {
 public:
  Run(const catalogue::Track& track, const host::CancelToken& signal, const MatchServices& services)
      : signal_(signal), services_(services), names_(artistNames(track)),
        side_(track.title, trackSeconds(track.durationMs)) {
    for (const auto& a : track.artists)
      if (a.id && !a.id->empty()) ids_.insert(*a.id);
  }

  MatchResult run() {
    if (auto r = youTubeMusic()) return *r;
    if (auto r = youTube()) return *r;
    for (const Prepared* p : youTubeAll_) pool_.push_back(p);

    // These stages need the hits of all YouTube queries together, so they run only after the query
    // loop has ended without a match.
    if (const Prepared* p = rules::closestByDuration(side_, youTubeAll_, names_, true)) return success(*p, "live");
    if (const Prepared* p = rules::uniqueArtistInTitle(names_, side_, youTubeAll_))
      return success(*p, "artist+duration");
    PreparedList exact = rules::exactDurationCandidates(names_, side_, youTubeAll_);
    // Identity checks need at least one artist id and one exact-duration hit; without either the
    // step is skipped.
    if (!exact.empty() && !ids_.empty()) {
      auto confirmed = confirmedNames(rules::identityNames(exact, side_, names_), ids_, services_.confirmArtistIdentity);
      if (!confirmed.empty()) {
        if (const Prepared* p = rules::uniqueArtistInTitle(withNames(confirmed), side_, youTubeAll_))
          return success(*p, "artist identity+duration");
      }
    }
    return failure();
  }

 private:
  static std::vector<std::string> artistNames(const catalogue::Track& track) {
    std::vector<std::string> out;
    for (const auto& a : track.artists)
      if (!a.name.empty()) out.push_back(a.name);
    return out;
  }

  // Builds a new name set and leaves `names_` as it was, so confirmed names count only in the step
  // that asked for them.
  Names withNames(const std::vector<std::string>& confirmed) const {
    std::vector<std::string> all = names_.names;
    all.insert(all.end(), confirmed.begin(), confirmed.end());
    return Names(std::move(all));
  }

  // Moves the hits into `store_` and hands out pointers to them. A deque does not relocate its
  // elements when it grows at the end, so pointers from earlier searches stay valid through the
  // whole run; a vector would break them.
  PreparedList prepare(std::vector<Candidate> list) {
    PreparedList out;
    for (auto& c : list) out.push_back(&store_.emplace_back(std::move(c)));
    return out;
  }

  // A failed search (or step): raised when the signal is set, else remembered.
  void failed(std::exception_ptr e) {
    // With the signal set, the error leaves as CancelledError whatever it was, so callers see one
    // kind of exception for a cancel. Otherwise only the latest message is kept, for the failure
    // text.
    if (signal_.cancelled()) {
      try {
        std::rethrow_exception(e);
      } catch (const host::CancelledError&) {
        throw;
      } catch (...) {
        throw host::CancelledError();
      }
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      lastFailure_ = ex.what();
    }
  }

  std::optional<MatchResult> youTubeMusic() {
    try {
      PreparedList list = prepare(services_.searchYouTubeMusic(text::searchText(names_.names, side_.title), signal_));
      // Counted before matching starts: if a later step throws, the search still counts as
      // answered and the result cannot become "search_failed".
      ++successes_;
      pool_.insert(pool_.end(), list.begin(), list.end());
      if (const Prepared* p = rules::pickMatch(side_, names_, list)) return success(*p, "ytmusic");
      if (!ids_.empty()) {
        auto plausible = rules::plausibleByTitle(side_, list, names_);
        auto confirmed =
            confirmedNames(rules::identityNames(plausible, side_, names_), ids_, services_.confirmArtistIdentity);
        if (!confirmed.empty()) {
          if (const Prepared* p = rules::pickMatch(side_, withNames(confirmed), list))
            return success(*p, "ytmusic+identity");
        }
      }
    } catch (const std::exception&) {
      failed(std::current_exception());
    }
    return std::nullopt;
  }

  std::optional<MatchResult> youTube() {
    std::set<std::string> seen;
    for (const auto& query : text::youTubeQueries(names_.names, side_.title)) {
      try {
        PreparedList list = prepare(services_.searchYouTube(query, signal_));
        ++successes_;
        // A url found by several queries enters the joined list once, at its first place; `list`
        // itself keeps it, so each query is judged on its full answer.
        for (const Prepared* p : list)
          if (seen.insert(p->candidate.url).second) youTubeAll_.push_back(p);
        const Prepared* p = rules::pickMatch(side_, names_, list);
        if (!p) p = rules::closestByDuration(side_, list, names_, false);
        if (p) return success(*p, "youtube");
      } catch (const std::exception&) {
        failed(std::current_exception());
      }
    }
    return std::nullopt;
  }

  MatchResult failure() const {
    MatchResult r;
    if (successes_ == 0) {
      r.failureClass = "search_failed";
      r.message = "Could not search YouTube: " + lastFailure_.value_or("no answer");
      return r;
    }
    r.failureClass = "no_match";
    r.message = kNoMatchMessage;
    PreparedList sorted = pool_;
    auto key = [&](const Prepared* p) {
      // For a 200 second track, hits of 203 and 195 seconds get keys 3 and 5, so the 203 one comes
      // first. The stable sort keeps YouTube Music hits ahead of YouTube hits at equal distance,
      // because they entered the pool first.
      int64_t d = p->candidate.duration.value_or(kMissingDuration) - side_.seconds;
      return d < 0 ? -d : d;
    };
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Prepared* a, const Prepared* b) { return key(a) < key(b); });
    for (size_t i = 0; i < sorted.size() && i < 15; ++i) r.candidates.push_back(sorted[i]->candidate);
    return r;
  }

  const host::CancelToken& signal_;
  const MatchServices& services_;
  Names names_;
  TrackSide side_;
  std::set<std::string> ids_;
  std::deque<Prepared> store_;
  PreparedList pool_;
  PreparedList youTubeAll_;
  int successes_ = 0;
  std::optional<std::string> lastFailure_;
};

}  // namespace

MatchResult findSource(const catalogue::Track& track, const host::CancelToken& signal, const MatchServices& services) {
  return Run(track, signal, services).run();
}

}  // namespace kelvora::matching
