/*
 * Turns a catalogue collection into a request for the download queue, with the terminal progress,
 * signal handling and engine check around it. requestFor uses just the tracks the collection
 * already holds, so a long one goes through loadAllTracks first; discographyRequestFor gathers an
 * artist's releases itself. Both build the request with app::enqueueRequestFor and then set the
 * format.
 */
#include "collection_request.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "app/application.h"
#include "app/collection_tracks.h"
#include "app/discography.h"
#include "app/enqueue_tracks.h"
#include "app/strings.h"
#include "catalogue/spotify_collections.h"
#include "engine/installer.h"

namespace kelvora::cli {

std::atomic<bool> gInterrupted{false};

namespace {
// Does no more than store the flag, since little else is allowed inside a signal handler.
void onInterrupt(int) { gInterrupted = true; }
}  // namespace

void installInterruptHandler() {
  struct sigaction sa {};
  // The flags stay zero, without SA_RESTART, so a signal can interrupt a blocking system call
  // instead of having it resumed.
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void loadAllTracks(catalogue::Collection& c, bool quiet) {
  const bool tty = !quiet && ::isatty(STDOUT_FILENO);
  bool shown = false;
  auto progress = [&](const app::TrackPagesProgress& p) {
    if (!tty) return;
    shown = true;
    // Returns to the line start and erases it, so each report overwrites the last; the flush is
    // needed because no newline follows.
    std::printf("\r\x1b[2K%s", app::formatMessage("gettingTracks",
                                                  {{"n", std::to_string(p.loaded)}, {"total", std::to_string(p.total)}})
                                   .c_str());
    std::fflush(stdout);
  };
  app::completeCollection(c, progress);
  if (shown) std::printf("\r\x1b[2K");
}

queue::EnqueueRequest requestFor(const catalogue::Collection& c, bool force, const std::optional<std::string>& format) {
  std::vector<catalogue::Track> tracks;
  std::optional<std::vector<queue::Placement>> placement;
  // A search stands for its first hit alone and gets no placement; without hits the request has no
  // tracks.
  if (c.kind == "search") {
    if (!c.tracks.empty()) tracks = {c.tracks.front()};
  } else {
    tracks = c.kind == "artist" ? c.topTracks : c.tracks;
    placement.emplace();
    // Order counts from 0 and the number from 1: the third track gets 2.0 and 3.
    for (size_t i = 0; i < tracks.size(); ++i)
      placement->push_back({static_cast<double>(i), static_cast<int>(i) + 1, std::nullopt});
  }
  queue::EnqueueRequest r = app::enqueueRequestFor(c, std::move(tracks), std::move(placement), force);
  r.format = format;
  return r;
}

// Answers nullopt when the gathering is cancelled, leaving *complete untouched. Otherwise
// *complete, if given, tells whether every page call succeeded.
std::optional<queue::EnqueueRequest> discographyRequestFor(const catalogue::Collection& artist, bool force,
                                                           const std::optional<std::string>& format, bool* complete,
                                                           bool quiet) {
  const bool tty = !quiet && ::isatty(STDOUT_FILENO);
  host::CancelToken stop;
  // Starts at -1 so that a first report with 0 fetched is still shown; later reports with an
  // unchanged count are skipped.
  int shownFetched = -1;
  int releases = 0;
  auto progress = [&](const app::DiscographyProgress& p) {
    // The signal flag becomes a cancellation only here, so an interrupt takes effect at the next
    // progress report.
    if (gInterrupted) stop.cancel();
    releases = p.releases;
    if (!tty || p.fetched == shownFetched) return;
    shownFetched = p.fetched;
    std::printf("\r\x1b[2K%s %d/%d", app::text("gathering").c_str(), p.fetched, p.releases);
    std::fflush(stdout);
  };
  // A release whose tracks cannot be had counts as empty in the gathering; note it.
  auto source = app::DiscographySource::of(catalogue::SpotifyCatalogue::shared());
  std::atomic<bool> failed{false};
  // The original function is copied before it is replaced; otherwise the wrapper would call
  // itself.
  auto pages = source.tracksPage;
  source.tracksPage = [pages, &failed](const std::string& albumId, int offset) {
    try {
      return pages(albumId, offset);
    } catch (...) {
      failed = true;
      // Rethrown so the gathering still handles the failure as before.
      throw;
    }
  };
  app::DiscographyDownload d;
  try {
    d = app::gatherDiscography(source, artist.id, artist.title, progress, stop);
  } catch (const host::CancelledError&) {
    if (tty) std::printf("\n");
    return std::nullopt;
  }
  if (complete) *complete = !failed;
  if (tty) std::printf("\r\x1b[2K");
  if (!quiet)
    std::printf("%s: %d release%s, %zu track%s\n", artist.title.c_str(), releases, releases == 1 ? "" : "s",
                d.tracks.size(), d.tracks.size() == 1 ? "" : "s");
  queue::EnqueueRequest r = app::enqueueRequestFor(artist, std::move(d.tracks), std::move(d.placements), force);
  r.format = format;
  return r;
}

void sayWhenNoRuntime(app::Application& app) {
  engine::EngineState s = app.engine().engineState();
  if (!s.runtime && s.runtimeError)
    std::fprintf(stderr, "%s\n", app::formatMessage("runtimeFailed", {{"message", *s.runtimeError}}).c_str());
}

// True means ensureEngine did not throw. A missing runtime is only reported on stderr and does not
// make this false.
bool ensureEngine(app::Application& app) {
  try {
    app.engine().ensureEngine();
    sayWhenNoRuntime(app);
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
}

}  // namespace kelvora::cli
