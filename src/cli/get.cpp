#include "get.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/application.h"
#include "app/discography.h"
#include "app/enqueue_tracks.h"
#include "app/strings.h"
#include "catalogue/errors.h"
#include "catalogue/resolve.h"
#include "catalogue/spotify_collections.h"
#include "engine/installer.h"
#include "foundation/settings.h"
#include "queue/download_queue.h"

namespace kelvora::cli {

namespace {

std::atomic<bool> gInterrupted{false};

void onInterrupt(int) { gInterrupted = true; }

struct Options {
  std::string text;
  std::optional<std::string> format;
  std::optional<std::string> to;
  std::optional<int> concurrency;
  std::optional<std::string> cookiesFromBrowser;
  std::optional<std::string> proxy;
  bool force = false;
  bool discography = false;  ///< an artist link downloads every release, not the top tracks
  bool playlistFile = false;  ///< a finished album or playlist gets "<title>.m3u8" in its folder
  bool replayGain = false;    ///< MP3 and FLAC files get the track's loudness gain and peak
  bool help = false;
};

const char* kGetHelp = R"(
Downloads a song, album, playlist, artist or podcast into the download folder.

  --format mp3|m4a|flac|wav   output format (default: the setting)
  --to DIR                     download folder for this run
  --concurrency N              tracks at once, 1 to 8
  --cookies-from-browser NAME  sign in to the video site with this browser's cookies (firefox,
                               chromium, chrome, brave, edge, opera, vivaldi) for this run
  --proxy URL                  reach the video site through this proxy for this run
                               (http://, https://, socks4:// or socks5://host:port)
  --force                      download again what is already here
  --discography                with an artist link: every release of the artist (albums,
                               singles and EPs, compilations), each in its own sub-folder of
                               the artist's folder, instead of the top tracks
  --playlist-file              with an album or playlist: also write "<title>.m3u8" into its
                               folder (default: the setting)
  --replay-gain                measure each track's loudness and write its gain and peak
                               into MP3 and FLAC tags (default: the setting)
)";

const char* kGetUsage =
    "Usage: kelvora get <link or search words> [--format mp3|m4a|flac|wav] [--to DIR] [--concurrency N] "
    "[--cookies-from-browser NAME] [--proxy URL] [--force] [--discography] [--playlist-file] "
    "[--replay-gain]\n";

std::optional<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a == "--format") {
      auto v = value();
      if (!v || (*v != "mp3" && *v != "m4a" && *v != "flac" && *v != "wav")) {
        std::fprintf(stderr, "kelvora get: --format takes mp3, m4a, flac or wav\n");
        return std::nullopt;
      }
      o.format = v;
    } else if (a == "--to") {
      o.to = value();
      if (!o.to || o.to->empty()) return std::nullopt;
    } else if (a == "--concurrency") {
      auto v = value();
      char* end = nullptr;
      long n = v ? std::strtol(v->c_str(), &end, 10) : 0;
      if (!v || *end || n < 1 || n > 8) {
        std::fprintf(stderr, "kelvora get: --concurrency takes a number from 1 to 8\n");
        return std::nullopt;
      }
      o.concurrency = static_cast<int>(n);
    } else if (a == "--cookies-from-browser") {
      auto v = value();
      if (!v || !foundation::Settings::isCookieBrowser(*v)) {
        std::fprintf(stderr,
                     "kelvora get: --cookies-from-browser takes firefox, chromium, chrome, brave, edge, opera or "
                     "vivaldi\n");
        return std::nullopt;
      }
      o.cookiesFromBrowser = v;
    } else if (a == "--proxy") {
      auto v = value();
      if (!v || !foundation::Settings::isProxyAddress(*v)) {
        std::fprintf(stderr,
                     "kelvora get: --proxy takes an address like http://host:port, https://, socks4:// or "
                     "socks5://\n");
        return std::nullopt;
      }
      o.proxy = v;
    } else if (a == "--force") {
      o.force = true;
    } else if (a == "--discography") {
      o.discography = true;
    } else if (a == "--playlist-file") {
      o.playlistFile = true;
    } else if (a == "--replay-gain") {
      o.replayGain = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "kelvora get: unknown option %s\n", a.c_str());
      return std::nullopt;
    } else {
      if (!o.text.empty()) o.text += " ";
      o.text += a;
    }
  }
  if (o.text.empty()) return std::nullopt;
  return o;
}

// Loads every page of an album or playlist that came with only its first tracks.
void loadAllTracks(catalogue::Collection& c) {
  while (c.nextOffset && (c.kind == "album" || c.kind == "playlist")) {
    auto page = c.kind == "album" ? catalogue::albumTracksPage(c.id, *c.nextOffset)
                                  : catalogue::playlistPage(c.id, *c.nextOffset);
    if (page.items.empty()) break;
    for (auto& t : page.items) c.tracks.push_back(std::move(t));
    c.nextOffset = page.next;
  }
}

queue::EnqueueRequest requestFor(const catalogue::Collection& c, const Options& o) {
  // Search words download the best track hit, as its own single-song download; a link
  // downloads all its tracks (an artist's top tracks) in their order.
  std::vector<catalogue::Track> tracks;
  std::optional<std::vector<queue::Placement>> placement;
  if (c.kind == "search") {
    if (!c.tracks.empty()) tracks = {c.tracks.front()};
  } else {
    tracks = c.kind == "artist" ? c.topTracks : c.tracks;
    placement.emplace();
    for (size_t i = 0; i < tracks.size(); ++i)
      placement->push_back({static_cast<double>(i), static_cast<int>(i) + 1, std::nullopt});
  }
  queue::EnqueueRequest r = app::enqueueRequestFor(c, std::move(tracks), std::move(placement), o.force);
  r.format = o.format;
  return r;
}

// The artist's whole discography, with a progress line while it is gathered; none when the
// person interrupted it. Catalogue failures are raised.
std::optional<queue::EnqueueRequest> discographyRequestFor(const catalogue::Collection& artist, const Options& o) {
  const bool tty = ::isatty(STDOUT_FILENO);
  host::CancelToken stop;
  int shownFetched = -1;
  int releases = 0;
  auto progress = [&](const app::DiscographyProgress& p) {
    if (gInterrupted) stop.cancel();
    releases = p.releases;
    if (!tty || p.fetched == shownFetched) return;
    shownFetched = p.fetched;
    std::printf("\r\x1b[2K%s %d/%d", app::text("gathering").c_str(), p.fetched, p.releases);
    std::fflush(stdout);
  };
  app::DiscographyDownload d;
  try {
    d = app::gatherDiscography(app::DiscographySource::of(catalogue::SpotifyCatalogue::shared()), artist.id,
                               artist.title, progress, stop);
  } catch (const host::CancelledError&) {
    if (tty) std::printf("\n");
    return std::nullopt;
  }
  if (tty) std::printf("\r\x1b[2K");
  std::printf("%s: %d release%s, %zu track%s\n", artist.title.c_str(), releases, releases == 1 ? "" : "s",
              d.tracks.size(), d.tracks.size() == 1 ? "" : "s");
  queue::EnqueueRequest r = app::enqueueRequestFor(artist, std::move(d.tracks), std::move(d.placements), o.force);
  r.format = o.format;
  return r;
}

std::string bar(double fraction, int width) {
  int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * width));
  return std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(width - filled), '-');
}

std::string shorten(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = n - 1;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "~";
}

// Shows the items of some batches until they are all finished (or the user interrupts).
class Progress {
 public:
  Progress(queue::DownloadQueue& q, std::vector<std::string> batchIds)
      : q_(q), batches_(std::move(batchIds)), tty_(::isatty(STDOUT_FILENO)) {}

  /// Answers true when every item finished, false when interrupted.
  bool run() {
    for (;;) {
      bool finished = draw();
      if (finished) return true;
      if (gInterrupted) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(tty_ ? 150 : 250));
    }
  }

 private:
  bool draw() {
    std::vector<queue::QueueItem> items;
    for (const auto& id : batches_)
      for (auto& it : q_.batchItems(id)) items.push_back(std::move(it));
    int finished = 0;
    std::vector<std::string> lines;
    for (const auto& it : items) {
      if (queue::isTerminal(it.state)) ++finished;
      std::string name = shorten(it.track.title, 40);
      if (tty_) {
        if (it.state == queue::kStateMatching || it.state == queue::kStateDownloading ||
            it.state == queue::kStateEncoding) {
          lines.push_back(fmt::format("  {:<11} {:>3}% {:>11}  {}", app::stateWord(it.state), it.progress, it.speed.value_or(""), name));
        }
      } else {
        // Plain output: one line whenever an item's state changes.
        auto& seen = lastState_[it.key];
        if (seen != it.state) {
          seen = it.state;
          std::string extra = it.state == queue::kStateFailed ? " — " + it.error.value_or("") : "";
          std::printf("%s %s%s\n", app::stateWord(it.state).c_str(), it.track.title.c_str(), extra.c_str());
        }
      }
    }
    bool done = !items.empty() && finished == static_cast<int>(items.size());
    bool batchesDone = true;
    for (const auto& id : batches_) {
      auto b = q_.batch(id);
      if (b && !b->done) batchesDone = false;
    }
    if (tty_) {
      std::string out;
      for (int i = 0; i < drawn_; ++i) out += "\x1b[1A\x1b[2K";
      double fraction = items.empty() ? 1.0 : static_cast<double>(finished) / static_cast<double>(items.size());
      for (const auto& l : lines) out += l + "\n";
      out += fmt::format("  [{}] {}/{} tracks\n", bar(fraction, 30), finished, items.size());
      std::fputs(out.c_str(), stdout);
      drawn_ = static_cast<int>(lines.size()) + 1;
    }
    std::fflush(stdout);
    return (done || items.empty()) && batchesDone;
  }

  queue::DownloadQueue& q_;
  std::vector<std::string> batches_;
  bool tty_;
  int drawn_ = 0;
  std::map<std::string, std::string> lastState_;
};

// Prints the outcome; answers the exit status.
int summary(queue::DownloadQueue& q, const std::vector<std::string>& batchIds) {
  int ok = 0, failed = 0, unfinished = 0;
  for (const auto& id : batchIds) {
    auto b = q.batch(id);
    if (!b) continue;
    std::printf("%s\n  folder: %s\n", b->title.c_str(), b->folder.c_str());
    for (const auto& it : q.batchItems(id)) {
      if (it.state == queue::kStateDone || it.state == queue::kStateSkipped) {
        ++ok;
      } else if (queue::isTerminal(it.state)) {
        ++failed;
        std::printf("  %s: %s — %s\n", app::stateWord(it.state).c_str(), it.track.title.c_str(),
                    it.error.value_or(it.state == queue::kStateCancelled ? app::stateWord(it.state) : "").c_str());
      } else {
        ++unfinished;
      }
    }
  }
  std::printf("%d done or already here, %d failed, %d unfinished\n", ok, failed, unfinished);
  return failed == 0 && unfinished == 0 ? 0 : 1;
}

void installInterruptHandler() {
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// Installs or checks the download engine; false (with the reason printed) when it cannot.
bool ensureEngine(app::Application& app) {
  try {
    app.engine().ensureEngine();
    return true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return false;
  }
}

void applyOptions(app::Application& app, const Options& o) {
  Json session = Json::object();
  if (o.to) session["downloadDir"] = *o.to;
  if (o.concurrency) session["concurrency"] = *o.concurrency;
  if (o.cookiesFromBrowser) session["cookiesFromBrowser"] = *o.cookiesFromBrowser;
  if (o.proxy) session["proxy"] = *o.proxy;
  if (o.playlistFile) session["playlistFile"] = true;
  if (o.replayGain) session["replayGain"] = true;
  if (!session.empty()) app.settings().overrideForSession(session);
}

}  // namespace

int runGet(const std::vector<std::string>& args) {
  auto options = parse(args);
  if (!options) {
    std::fputs(kGetUsage, stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(kGetUsage, stdout);
    std::fputs(kGetHelp, stdout);
    return 0;
  }
  installInterruptHandler();
  app::Application app;
  applyOptions(app, *options);
  // The requested download goes first; unfinished work of earlier runs follows it (or goes on
  // with `kelvora queue`).
  app.restoredWorkAfterFirstEnqueue();

  catalogue::Collection collection;
  queue::EnqueueRequest request;
  try {
    std::printf("Resolving %s\n", options->text.c_str());
    collection = catalogue::resolveInput(options->text);
    if (options->discography && collection.kind != "artist") {
      std::fprintf(stderr, "kelvora get: --discography takes an artist link\n");
      return 2;
    }
    if (options->discography) {
      auto whole = discographyRequestFor(collection, *options);
      if (!whole) {
        std::printf("Stopped.\n");
        return 130;
      }
      request = std::move(*whole);
    } else {
      loadAllTracks(collection);
      request = requestFor(collection, *options);
    }
  } catch (const catalogue::UnsupportedLinkError&) {
    std::fprintf(stderr, "%s\n", app::text("unsupported").c_str());
    return 1;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    std::fprintf(stderr, "%s\n", msg.empty() ? app::text("network").c_str() : msg.c_str());
    return 1;
  }
  if (request.tracks.empty()) {
    std::fprintf(stderr, "Nothing to download for %s\n", options->text.c_str());
    return 1;
  }
  bool needsEngine = std::any_of(request.tracks.begin(), request.tracks.end(),
                                 [](const catalogue::Track& t) { return !t.direct; });
  if (needsEngine && !ensureEngine(app)) return 1;
  auto& q = app.queue();
  queue::EnqueueResult result = q.enqueue(request);
  std::printf("%s: %d queued, %d already here\n", request.title.c_str(), result.queued, result.skipped);
  bool complete = Progress(q, {result.batchId}).run();
  if (!complete) {
    std::printf("\nStopped. Unfinished tracks continue with `kelvora queue`.\n");
    return 130;  // the queue's destructor stops the running items and saves their place
  }
  q.flush();
  return summary(q, {result.batchId});
}

int runQueue(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--concurrency" && i + 1 < args.size()) o.concurrency = std::atoi(args[++i].c_str());
  }
  installInterruptHandler();
  app::Application app;
  applyOptions(app, o);
  auto& q = app.queue();
  std::vector<std::string> ids, unfinished;
  for (const auto& b : q.batches()) {
    ids.push_back(b.id);
    int done = 0, total = 0;
    for (const auto& it : q.batchItems(b.id)) {
      ++total;
      if (queue::isTerminal(it.state)) ++done;
    }
    std::printf("%-40s %d/%d finished  %s\n", shorten(b.title, 40).c_str(), done, total, b.folder.c_str());
    if (done < total) unfinished.push_back(b.id);
  }
  if (ids.empty()) {
    std::printf("The queue is empty.\n");
    return 0;
  }
  if (unfinished.empty()) return 0;
  bool needsEngine = false;
  for (const auto& id : unfinished)
    for (const auto& it : q.batchItems(id))
      if (!queue::isTerminal(it.state) && !it.track.direct) needsEngine = true;
  if (needsEngine && !ensureEngine(app)) return 1;
  std::printf("Resuming %zu unfinished download%s\n", unfinished.size(), unfinished.size() == 1 ? "" : "s");
  if (!Progress(q, unfinished).run()) return 130;
  q.flush();
  return summary(q, unfinished);
}

}  // namespace kelvora::cli
