// The rest of an album's or a playlist's tracks, fetched in the core: the pages from where the
// loaded list ends to the collection's end, a few pages at a time, joined in their order. Shared
// by a page's "Download all" (the `collection_tracks` command, with progress events and cancel)
// and `kelvora get` / `kelvora sync`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/spotify_collections.h"
#include "catalogue/track.h"
#include "host/cancel.h"

namespace kelvora::app {

/// Tracks asked for in one page.
inline constexpr int kTrackPageSize = 100;
/// Pages asked for at the same time.
inline constexpr int kParallelTrackPages = 4;

/// Where a fetch stands: tracks in the list so far (those loaded before included) and the
/// collection's total (0 when unknown).
struct TrackPagesProgress {
  int loaded = 0;
  int total = 0;
};

/// One page of a collection's tracks: (offset, limit) → the page.
using TracksPage = std::function<catalogue::Page<catalogue::Track>(int offset, int limit)>;

/// The pages of an album (`kind` "album") or a playlist ("playlist") of SpotifyCatalogue::shared();
/// none for any other kind.
std::optional<TracksPage> tracksPageOf(const std::string& kind, const std::string& id);

/// `track` with the album's fields under it (the track's own fields win): album = the album's
/// title, albumId, albumArtist = its subtitle, cover = its image, year, tracksCount = its total.
catalogue::Track withAlbumDefaults(catalogue::Track track, const catalogue::Collection& album);

/// What a fetch brought: the tracks in order, and where the list goes on when the fetch ended
/// early (an empty page before the end); none when it reached the end.
struct RemainingTracks {
  std::vector<catalogue::Track> tracks;
  std::optional<int> next;
};

/// The tracks from `offset` to the end, in order. Pages of kTrackPageSize are planned ahead
/// from `total` (as far as it is known) and kParallelTrackPages of them are in flight at once;
/// when a page's `next` is not where the plan went on, the plan goes on from that `next`
/// (pages fetched beyond it are dropped); a page without `next` is the last, and an empty page
/// ends the fetch early.
/// `loaded` (the tracks before `offset`) only counts in the progress, which is called on the
/// calling thread after each page is joined. A failed page is raised once the pages in flight
/// have ended; a fired `cancel` stops before the next request and raises host::CancelledError.
RemainingTracks fetchRemainingTracks(const TracksPage& page, int offset, int total, int loaded = 0,
                                     const std::function<void(const TrackPagesProgress&)>& progress = {},
                                     const host::CancelToken& cancel = host::CancelToken::none());

/// Completes a resolved album or playlist in place: its remaining tracks appended (an album's
/// with withAlbumDefaults, ids it holds already left out) and `nextOffset` cleared, or, when a
/// page came back empty before the end, left where the list goes on. Anything else, or a
/// collection without further pages, is left as it is.
void completeCollection(catalogue::Collection& c, const std::function<void(const TrackPagesProgress&)>& progress = {},
                        const host::CancelToken& cancel = host::CancelToken::none());

}  // namespace kelvora::app
