#include "app/catalogue_commands.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/application.h"
#include "app/collection_tracks.h"
#include "app/discography.h"
#include "app/strings.h"
#include "catalogue/apple_links.h"
#include "catalogue/errors.h"
#include "catalogue/links.h"
#include "catalogue/resolve.h"
#include "catalogue/spotify_collections.h"
#include "foundation/http.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

namespace {

// Which service a failure to connect is told about.
enum class Service { spotify, apple };

// Runs a catalogue operation and turns its failure into the text the user sees. A request that
// got no answer at all (refused, reset, timed out), or an answer that is an HTTP failure, says so
// in a sentence; the transport's own text ("Failed to connect to 127.0.0.1 port …") is for the
// log, never the message.
template <typename Fn>
CommandResult userFacing(Fn fn, Service service = Service::spotify) {
  const bool apple = service == Service::apple;
  try {
    return fn();
  } catch (const CommandError&) {
    throw;
  } catch (const catalogue::UnsupportedLinkError&) {
    throw CommandError(catalogue::kUnsupportedLinkText);
  } catch (const foundation::NetworkError& e) {
    std::fprintf(stderr, "kelvora: catalogue request failed: %s\n", e.what());
    throw CommandError(text(apple ? "networkApple" : "network"));
  } catch (const foundation::HttpError& e) {
    std::fprintf(stderr, "kelvora: catalogue request failed: %s\n", e.what());
    throw CommandError(text(apple ? "notAnsweringApple" : "notAnswering"));
  } catch (const std::exception& e) {
    if (std::strlen(e.what()) == 0) throw CommandError(catalogue::kNoConnectionText);
    throw CommandError(e.what());
  }
}

// The service a pasted text goes to first: Apple Music for its links, Spotify for the rest.
Service serviceOf(const std::string& input) {
  return input.find("music.apple.com") != std::string::npos || catalogue::isAppleShortLink(input) ? Service::apple
                                                                                                  : Service::spotify;
}

// The same for an operation whose value the command shapes itself.
template <typename Fn>
auto userFacingValue(Fn fn) -> decltype(fn()) {
  decltype(fn()) value;
  userFacing([&] {
    value = fn();
    return CommandResult(Json());
  });
  return value;
}

int wholeNumber(const Args& args, const char* command, const char* key, std::optional<int> fallback) {
  std::optional<double> v = fallback ? args.optNumber(key) : std::optional(args.number(key));
  if (!v) return *fallback;
  if (!std::isfinite(*v) || *v < 0 || *v > 1e6 || *v != std::floor(*v))
    throw CommandError(fmt::format("invalid args `{}` for command `{}`: expected a whole number", key, command));
  return static_cast<int>(*v);
}

}  // namespace

void registerCatalogueCommands(Application& app) {
  auto& table = app.commands();

  table.add("resolve", [](const Json& a, const CallContext&) {
    Args args("resolve", a);
    std::string text = args.str("text");
    return userFacing([&] { return CommandResult(Json(catalogue::resolveInput(text))); }, serviceOf(text));
  });

  // The clipboard pick-up of the window: is this text a Spotify link? {kind, id} or null.
  table.add("spotify_link", [](const Json& a, const CallContext&) {
    auto link = catalogue::parseSpotifyLink(Args("spotify_link", a).str("text"));
    return CommandResult(link ? Json{{"kind", link->kind}, {"id", link->id}} : Json());
  });

  table.add("album_tracks_page", [](const Json& a, const CallContext&) {
    Args args("album_tracks_page", a);
    std::string id = args.str("id");
    int offset = wholeNumber(args, "album_tracks_page", "offset", std::nullopt);
    int limit = wholeNumber(args, "album_tracks_page", "limit", 100);
    return userFacing([&] { return CommandResult(Json(catalogue::albumTracksPage(id, offset, limit))); });
  });

  table.add("playlist_page", [](const Json& a, const CallContext&) {
    Args args("playlist_page", a);
    std::string id = args.str("id");
    int offset = wholeNumber(args, "playlist_page", "offset", std::nullopt);
    int limit = wholeNumber(args, "playlist_page", "limit", 100);
    return userFacing([&] { return CommandResult(Json(catalogue::playlistPage(id, offset, limit))); });
  });

  table.add("discography_page", [](const Json& a, const CallContext&) {
    Args args("discography_page", a);
    std::string id = args.str("id");
    int offset = wholeNumber(args, "discography_page", "offset", std::nullopt);
    int limit = wholeNumber(args, "discography_page", "limit", 30);
    return userFacing([&] { return CommandResult(Json(catalogue::discographyPage(id, offset, limit))); });
  });

  // Runs on the caller's thread for as long as the gathering takes (as `resolve` does); with a
  // `job` id, `cancel` of that id stops it.
  table.add("discography_gather", [&app](const Json& a, const CallContext&) {
    Args args("discography_gather", a);
    std::string artistId = args.str("artistId");
    std::string artistName = args.str("artistName");
    std::optional<std::string> job = args.optStr("job");
    host::Cancels& cancels = app.cancels();
    host::CancelToken token = job ? cancels.registerJob(*job) : host::CancelToken::none();
    auto progress = [&app, &artistId](const DiscographyProgress& p) {
      app.events().emit("discography", Json{{"artistId", artistId}, {"releases", p.releases}, {"fetched", p.fetched}});
    };
    try {
      DiscographyDownload d = userFacingValue([&] {
        return gatherDiscography(DiscographySource::of(catalogue::SpotifyCatalogue::shared()), artistId, artistName,
                                 progress, token);
      });
      if (job) cancels.unregister(*job, token);
      return CommandResult(Json{{"tracks", d.tracks}, {"placements", d.placements}});
    } catch (...) {
      if (job) cancels.unregister(*job, token);
      throw;
    }
  });

  // Runs on the caller's thread until the last page is in; with a `job` id, `cancel` of that id
  // stops it.
  table.add("collection_tracks", [&app](const Json& a, const CallContext&) {
    Args args("collection_tracks", a);
    catalogue::Collection page;
    try {
      page = args.object("page").get<catalogue::Collection>();
    } catch (const std::exception&) {
      throw CommandError("invalid args `page` for command `collection_tracks`: expected a collection");
    }
    auto source = tracksPageOf(page.kind, page.id);
    if (!source) throw CommandError("collection_tracks takes an album or a playlist");
    int offset = wholeNumber(args, "collection_tracks", "offset", page.nextOffset.value_or(0));
    std::optional<std::string> job = args.optStr("job");
    host::Cancels& cancels = app.cancels();
    host::CancelToken token = job ? cancels.registerJob(*job) : host::CancelToken::none();
    auto progress = [&app, &job](const TrackPagesProgress& p) {
      app.events().emit("collection-pages",
                        Json{{"job", job ? Json(*job) : Json()}, {"loaded", p.loaded}, {"total", p.total}});
    };
    try {
      RemainingTracks rest =
          userFacingValue([&] { return fetchRemainingTracks(*source, offset, page.total, offset, progress, token); });
      if (job) cancels.unregister(*job, token);
      Json tracks = Json::array();
      for (auto& t : rest.tracks) tracks.push_back(page.kind == "album" ? withAlbumDefaults(std::move(t), page) : t);
      return CommandResult(Json{{"tracks", std::move(tracks)}, {"next", rest.next ? Json(*rest.next) : Json()}});
    } catch (...) {
      if (job) cancels.unregister(*job, token);
      throw;
    }
  });

  table.add("album_names", [](const Json& a, const CallContext&) {
    Args args("album_names", a);
    std::vector<std::string> ids = args.strings("ids");
    return userFacing([&] {
      Json out = Json::object();
      for (auto& [id, name] : catalogue::albumNames(ids)) out[id] = name;
      return CommandResult(out);
    });
  });

  table.add("enrich_track", [](const Json& a, const CallContext&) {
    Args args("enrich_track", a);
    const Json& raw = args.object("track");
    catalogue::Track track;
    try {
      track = raw.get<catalogue::Track>();
    } catch (const std::exception&) {
      throw CommandError("invalid args `track` for command `enrich_track`: expected a track with an id");
    }
    return userFacing([&] { return CommandResult(Json(catalogue::enrichForDownload(track))); });
  });
}

}  // namespace kelvora::app
