// What `kelvora get` and `kelvora sync` share: resolving a collection's whole track list,
// turning it into a queue request (an artist's whole discography included), interruption by
// the person, and making sure the download engine is there.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "catalogue/track.h"
#include "queue/download_queue.h"

namespace kelvora::app {
class Application;
}

namespace kelvora::cli {

/// Set by SIGINT and SIGTERM once installInterruptHandler ran.
extern std::atomic<bool> gInterrupted;
void installInterruptHandler();

/// Loads every page of an album or playlist that came with only its first tracks, a few pages at
/// a time (app::completeCollection), with a progress line on a terminal unless `quiet`. A page
/// that comes back empty ends the loading early and leaves `nextOffset` set.
void loadAllTracks(catalogue::Collection& c, bool quiet = false);

/// The request for a resolved collection: search words download the best track hit as its own
/// single-song download; a link downloads all its tracks (an artist's top tracks) in their
/// order, numbered from 1.
queue::EnqueueRequest requestFor(const catalogue::Collection& c, bool force, const std::optional<std::string>& format);

/// The artist's whole discography, with a progress line while it is gathered; none when the
/// person interrupted it. Catalogue failures are raised. `complete`, when given, tells whether
/// every release's tracks could be had. `quiet` prints nothing (standard output carries only
/// JSON lines then).
std::optional<queue::EnqueueRequest> discographyRequestFor(const catalogue::Collection& artist, bool force,
                                                           const std::optional<std::string>& format,
                                                           bool* complete = nullptr, bool quiet = false);

/// Installs or checks the download engine; false (with the reason printed) when it cannot.
bool ensureEngine(app::Application& app);
/// After an ensure: says on standard error, in a sentence, that the engine has no script
/// runtime and why, when one could not be installed.
void sayWhenNoRuntime(app::Application& app);

}  // namespace kelvora::cli
