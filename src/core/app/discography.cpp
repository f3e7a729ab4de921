/*
 * Turns an artist into one ordered list of tracks without repeats, each with a placement.
 * gatherDiscography lists the releases page by page, sorts them by rank and lets a few threads
 * fetch each release's tracks into its own slot. Once the threads have joined, pickDiscography
 * walks the slots in that order and keeps the first copy of a song. The ranking therefore decides
 * which copy survives: a song found on both an album and a single is filed under the album.
 */
#include "app/discography.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "queue/naming.h"

namespace kelvora::app {

using catalogue::Release;
using catalogue::Track;

int releaseRank(const std::optional<std::string>& type) {
  if (!type) return 3;
  if (*type == "ALBUM") return 0;
  if (*type == "SINGLE" || *type == "EP") return 1;
  if (*type == "COMPILATION") return 2;
  return 3;
}

std::vector<Release> orderReleases(std::vector<Release> releases) {
  // The sort has to be stable: with ranks 1, 0, 1 the album moves to the front and the two singles
  // keep their order.
  std::stable_sort(releases.begin(), releases.end(),
                   [](const Release& a, const Release& b) { return releaseRank(a.type) < releaseRank(b.type); });
  return releases;
}

// "  Hello   World " and "hello world" both give "hello world", and full-width letters equal their
// plain forms. If ICU cannot supply the normaliser or normalising fails, the text goes on
// unnormalised but is still lower-cased and trimmed.
std::string comparableTitle(const std::string& title) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));
  if (U_SUCCESS(status)) {
    icu::UnicodeString normal = nfkc->normalize(text, status);
    if (U_SUCCESS(status)) text = normal;
  }
  // The root locale keeps the result the same on every system; Turkish rules, for one, would turn
  // "I" into a dotless letter.
  text.toLower(icu::Locale::getRoot());
  icu::UnicodeString out;
  bool pendingSpace = false;
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    // A character outside the basic plane takes two UTF-16 units, so the step is the character's
    // own length.
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      pendingSpace = true;
      continue;
    }
    // A space is written only when another character follows, which drops trailing white space,
    // and not into an empty result, which drops leading white space.
    if (pendingSpace && !out.isEmpty()) out.append(u' ');
    pendingSpace = false;
    out.append(c);
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

Track withReleaseDefaults(Track t, const Release& release, const std::string& artistName, int total) {
  if (!t.album) t.album = release.name;
  if (!t.albumId) t.albumId = release.id;
  if (!t.albumArtist) t.albumArtist = artistName;
  if (!t.cover) t.cover = release.cover;
  if (!t.thumbnail) t.thumbnail = release.cover;
  if (!t.year) t.year = release.year;
  if (!t.tracksCount) t.tracksCount = total;
  return t;
}

DiscographyDownload pickDiscography(const std::vector<ReleaseTracks>& releases) {
  DiscographyDownload out;
  std::set<std::string> takenIds;
  std::map<std::string, std::vector<int64_t>> takenDurations;  // comparable title -> durations taken
  std::set<std::string> folderNames;
  for (const auto& [release, tracks] : releases) {
    std::optional<std::string> subfolder;
    for (size_t i = 0; i < tracks.size(); ++i) {
      const Track& t = tracks[i];
      if (takenIds.count(t.id)) continue;
      std::string title = comparableTitle(t.title);
      if (t.durationMs) {
        const auto& seen = takenDurations[title];
        // Compared with every duration taken under this title. With 200000 taken, 201500 is a
        // repeat, while 203000 is kept and becomes one more duration to compare with.
        bool same = std::any_of(seen.begin(), seen.end(),
                                [&](int64_t d) { return std::llabs(d - *t.durationMs) <= kSameSongWithinMs; });
        if (same) continue;
      }
      takenIds.insert(t.id);
      if (t.durationMs) takenDurations[title].push_back(*t.durationMs);
      // Asked for at the first kept track, so a release made up of repeats takes no folder name;
      // its later tracks reuse the name.
      if (!subfolder) subfolder = queue::albumSubfolderName(release.name, release.year, folderNames);
      // If the first track kept is the third of its release, it gets order 1000 and number 3. The
      // order reads the list's size, so the placement must be added before the track.
      out.placements.push_back(
          {kDiscographyFirstOrder + static_cast<double>(out.tracks.size()), static_cast<int>(i) + 1, subfolder});
      out.tracks.push_back(t);
    }
  }
  return out;
}

// Both functions hold a reference, so the catalogue must outlive the source and its copies.
DiscographySource DiscographySource::of(catalogue::SpotifyCatalogue& catalogue) {
  return {[&catalogue](const std::string& artistId, int offset) { return catalogue.discographyPage(artistId, offset); },
          [&catalogue](const std::string& albumId, int offset) { return catalogue.albumTracksPage(albumId, offset); }};
}

namespace {

// Every page of one release's tracks, with the release's defaults; empty when a page fails.
std::vector<Track> releaseTracks(const DiscographySource& source, const Release& release, const std::string& artistName,
                                 const host::CancelToken& cancel) {
  std::vector<Track> tracks;
  int total = 0;
  try {
    int offset = 0;
    for (bool first = true;; first = false) {
      cancel.throwIfCancelled();
      auto page = source.tracksPage(release.id, offset);
      if (first) total = page.total;
      for (auto& t : page.items) tracks.push_back(std::move(t));
      // A `next` that does not move forward also ends the loop, so a repeated offset cannot keep
      // it running.
      if (!page.next || *page.next <= offset) break;
      offset = *page.next;
    }
  } catch (const std::exception&) {
    // Pages already read are discarded too: a release counts whole or not at all.
    return {};  // a cancel is noticed by the caller
  }
  const int count = total > 0 ? total : static_cast<int>(tracks.size());
  for (auto& t : tracks) t = withReleaseDefaults(std::move(t), release, artistName, count);
  return tracks;
}

}  // namespace

DiscographyDownload gatherDiscography(const DiscographySource& source, const std::string& artistId,
                                      const std::string& artistName,
                                      const std::function<void(const DiscographyProgress&)>& progress,
                                      const host::CancelToken& cancel) {
  std::mutex progressMutex;
  DiscographyProgress state;
  // The callback runs under the lock, so calls do not overlap and see the counts in order; a slow
  // callback holds up the workers.
  auto report = [&](auto change) {
    std::lock_guard lock(progressMutex);
    change(state);
    if (progress) progress(state);
  };

  // Every page of releases, in the catalogue's order, each release once.
  std::vector<Release> releases;
  std::set<std::string> seen;
  for (int offset = 0;;) {
    cancel.throwIfCancelled();
    auto page = source.releasesPage(artistId, offset);
    for (auto& r : page.items)
      if (seen.insert(r.id).second) releases.push_back(std::move(r));
    report([&](DiscographyProgress& p) { p.releases = static_cast<int>(releases.size()); });
    if (!page.next || *page.next <= offset) break;
    offset = *page.next;
  }
  releases = orderReleases(std::move(releases));

  // The tracks, a few releases at a time; each worker takes the next release not yet begun.
  std::vector<ReleaseTracks> gathered(releases.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index to one worker, and the vector is sized beforehand, so slots are
    // written without a lock.
    for (size_t i; (i = next.fetch_add(1)) < releases.size();) {
      if (cancel.cancelled()) return;
      gathered[i].release = releases[i];
      gathered[i].tracks = releaseTracks(source, releases[i], artistName, cancel);
      // A release cut short by a cancel comes back empty and must not count as fetched.
      if (cancel.cancelled()) return;
      report([](DiscographyProgress& p) { ++p.fetched; });
    }
  };
  {
    // A jthread joins in its destructor, so leaving this block waits for the workers before their
    // slots are read.
    std::vector<std::jthread> workers;
    const size_t n = std::min<size_t>(kDiscographyParallelReleases, releases.size());
    // With three releases, two threads are started and the calling thread is the third.
    for (size_t w = 1; w < n; ++w) workers.emplace_back(work);
    work();  // this thread is one of them
  }
  // Workers return quietly on a cancel; without this check a partly filled list would pass for the
  // whole discography.
  cancel.throwIfCancelled();
  return pickDiscography(gathered);
}

}  // namespace kelvora::app
