// Handing chosen tracks of a shown page to the download queue, the same for every front end:
// which batch they go to (source and title), its cover, and what the person is told.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue/track.h"
#include "host/json.h"
#include "queue/download_queue.h"

namespace kelvora::app {

class Application;

/// The queue request for `tracks` chosen on `page`:
///  - one track chosen on a search page is a single-song download: source "track:<id>",
///    title the track's title; otherwise source is the page's key and title its query (search)
///    or its title;
///  - cover: the first chosen track's on a search page, the avatar (else the image) on an
///    artist page, the page's image otherwise.
queue::EnqueueRequest enqueueRequestFor(const catalogue::Collection& page, std::vector<catalogue::Track> tracks,
                                        std::optional<std::vector<queue::Placement>> placements, bool force);

/// What to tell the person after an enqueue: nothing queued but something skipped gives
/// {key: "alreadyAll", action: "again", text, actionText}; otherwise {key: "queued", n, text}.
Json enqueueNotice(const queue::EnqueueResult& result);

/// enqueue_tracks {page, tracks, placements?, force?, format?}
///   → {queued, skipped, batchId, notice} (nothing happens for an empty track list: batchId
///   null, notice null).
void registerEnqueueTracksCommand(Application& app);

}  // namespace kelvora::app
