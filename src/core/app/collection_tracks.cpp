#include "app/collection_tracks.h"

#include <deque>
#include <future>
#include <set>
#include <utility>

namespace kelvora::app {

using catalogue::Collection;
using catalogue::Page;
using catalogue::Track;

std::optional<TracksPage> tracksPageOf(const std::string& kind, const std::string& id) {
  if (kind == "album")
    return TracksPage([id](int offset, int limit) { return catalogue::albumTracksPage(id, offset, limit); });
  if (kind == "playlist")
    return TracksPage([id](int offset, int limit) { return catalogue::playlistPage(id, offset, limit); });
  return std::nullopt;
}

Track withAlbumDefaults(Track track, const Collection& album) {
  if (!track.album) track.album = album.title;
  if (!track.albumId && !album.id.empty()) track.albumId = album.id;
  if (!track.albumArtist) track.albumArtist = album.subtitle;
  if (!track.cover) track.cover = album.image;
  if (!track.year) track.year = album.year;
  if (!track.tracksCount && album.total > 0) track.tracksCount = album.total;
  return track;
}

RemainingTracks fetchRemainingTracks(const TracksPage& page, int offset, int total, int loaded,
                                     const std::function<void(const TrackPagesProgress&)>& progress,
                                     const host::CancelToken& cancel) {
  RemainingTracks out;
  // Pages in flight, in the order of their offsets; a future's destructor waits for its page,
  // so leaving this function (by an error or a cancel) never leaves a request behind.
  std::deque<std::pair<int, std::future<Page<Track>>>> inFlight;
  int planned = offset;  // the offset of the next page to ask for
  auto plan = [&] {
    // Ahead of the answers only as far as the total is known; else one page at a time.
    while (!cancel.cancelled() && inFlight.size() < static_cast<size_t>(kParallelTrackPages) &&
           (planned == offset || planned < total) && (total > 0 || inFlight.empty())) {
      const int at = planned;
      inFlight.emplace_back(at, std::async(std::launch::async, [&page, at] { return page(at, kTrackPageSize); }));
      planned += kTrackPageSize;
    }
  };
  plan();
  while (!inFlight.empty()) {
    auto [at, answer] = std::move(inFlight.front());
    inFlight.pop_front();
    Page<Track> p = answer.get();  // a failure is raised; the destructors wait for the rest
    cancel.throwIfCancelled();
    const int count = static_cast<int>(p.items.size());
    for (auto& t : p.items) out.tracks.push_back(std::move(t));
    loaded += count;
    if (p.total > 0) total = p.total;
    if (progress) progress({loaded, total});
    if (!p.next || *p.next <= at) break;  // the last page
    if (count == 0) {
      out.next = *p.next;  // an empty page before the end: the list goes on from there
      break;
    }
    const int wanted = inFlight.empty() ? planned : inFlight.front().first;
    if (*p.next != wanted) {
      inFlight.clear();  // the plan went astray: drop what was asked beyond this page
      planned = *p.next;
    }
    plan();
  }
  cancel.throwIfCancelled();
  return out;
}

void completeCollection(Collection& c, const std::function<void(const TrackPagesProgress&)>& progress,
                        const host::CancelToken& cancel) {
  if (!c.nextOffset) return;
  auto page = tracksPageOf(c.kind, c.id);
  if (!page) return;
  RemainingTracks rest =
      fetchRemainingTracks(*page, *c.nextOffset, c.total, static_cast<int>(c.tracks.size()), progress, cancel);
  std::set<std::string> have;
  for (const auto& t : c.tracks) have.insert(t.id);
  for (auto& t : rest.tracks) {
    if (!have.insert(t.id).second) continue;
    c.tracks.push_back(c.kind == "album" ? withAlbumDefaults(std::move(t), c) : std::move(t));
  }
  c.nextOffset = rest.next;
}

}  // namespace kelvora::app
