// The whole listing of a collection that can be kept in step with a folder: every track of an
// album or playlist (all pages), an artist's whole discography filed by release, or every
// episode of a podcast show, each with its placement in the folder.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/discography.h"
#include "catalogue/track.h"
#include "host/cancel.h"
#include "queue/download_queue.h"

namespace kelvora::app {

/// Raised for a link that resolves to something other than a playlist, album, artist or
/// podcast show. Its message is the text table's "followKinds".
class NotFollowableError : public std::runtime_error {
 public:
  NotFollowableError();
};

struct Listing {
  catalogue::Collection collection;  ///< as resolved (its first page of tracks only)
  std::vector<catalogue::Track> tracks;
  std::vector<queue::Placement> placements;  ///< one per track
  /// Every page and every release could be read: what is not listed is really gone.
  bool complete = true;
};

/// Loads every page of an album or playlist that came with only its first tracks. A page that
/// comes back empty ends the loading early and leaves `nextOffset` set.
void loadAllTracks(catalogue::Collection& c);

/// Resolves `link` and lists it whole: an album or playlist numbered from 1 in its order, an
/// artist's discography as `gatherDiscography` files it, a podcast's episodes in feed order.
/// Raises NotFollowableError for other kinds and the catalogue's failures unchanged.
Listing listCollection(const std::string& link, const host::CancelToken& cancel = host::CancelToken::none(),
                       const std::function<void(const DiscographyProgress&)>& progress = {});

/// Whether a collection of this kind can be kept in step with a folder.
bool isFollowableKind(const std::string& kind);

}  // namespace kelvora::app
