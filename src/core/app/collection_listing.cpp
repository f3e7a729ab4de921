/*
 * Turns a link into a full list of tracks with one placement each. listCollection resolves the
 * link, refuses kinds that cannot be followed, then branches: an artist goes through
 * gatherDiscography, which brings its own placements, while the other kinds are numbered by
 * position after loadAllTracks has paged albums and playlists.
 */
#include "app/collection_listing.h"

#include <atomic>

#include "app/strings.h"
#include "catalogue/resolve.h"
#include "catalogue/spotify_collections.h"

namespace kelvora::app {

NotFollowableError::NotFollowableError() : std::runtime_error(text("followKinds")) {}

bool isFollowableKind(const std::string& kind) {
  return kind == "playlist" || kind == "album" || kind == "artist" || kind == "podcast";
}

void loadAllTracks(catalogue::Collection& c) {
  while (c.nextOffset && (c.kind == "album" || c.kind == "playlist")) {
    auto page = c.kind == "album" ? catalogue::albumTracksPage(c.id, *c.nextOffset)
                                  : catalogue::playlistPage(c.id, *c.nextOffset);
    // An empty page whose `next` repeats the offset would otherwise be asked for forever.
    if (page.items.empty()) break;
    for (auto& t : page.items) c.tracks.push_back(std::move(t));
    c.nextOffset = page.next;
  }
}

Listing listCollection(const std::string& link, const host::CancelToken& cancel,
                       const std::function<void(const DiscographyProgress&)>& progress) {
  Listing out;
  out.collection = catalogue::resolveInput(link);
  const std::string& kind = out.collection.kind;
  if (!isFollowableKind(kind)) throw NotFollowableError();
  cancel.throwIfCancelled();
  if (kind == "artist") {
    // A release whose tracks cannot be had counts as empty in the gathering: the listing is
    // then incomplete.
    auto source = DiscographySource::of(catalogue::SpotifyCatalogue::shared());
    // Shared and atomic because the wrapper below is copied into a std::function and called from
    // several worker threads.
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto pages = source.tracksPage;
    // gatherDiscography swallows a failed page, so the failure is noted here and rethrown, which
    // leaves the gathering's own handling unchanged.
    source.tracksPage = [pages, failed](const std::string& albumId, int offset) {
      try {
        return pages(albumId, offset);
      } catch (...) {
        *failed = true;
        throw;
      }
    };
    DiscographyDownload d = gatherDiscography(source, out.collection.id, out.collection.title, progress, cancel);
    out.tracks = std::move(d.tracks);
    out.placements = std::move(d.placements);
    out.complete = !*failed;
    return out;
  }
  if (kind == "album" || kind == "playlist") loadAllTracks(out.collection);
  out.complete = !out.collection.nextOffset;
  out.tracks = out.collection.tracks;
  // The third track gets order 2 and number 3, with no sub-folder.
  for (size_t i = 0; i < out.tracks.size(); ++i)
    out.placements.push_back({static_cast<double>(i), static_cast<int>(i) + 1, std::nullopt});
  return out;
}

}  // namespace kelvora::app
