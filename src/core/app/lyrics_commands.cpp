/*
 * Serves the `lyrics` command: the JSON arguments become a track, a key and an optional path, and
 * the shared lyrics service builds the view from them, which goes back as JSON.
 */
#include "app/lyrics_commands.h"

#include "app/application.h"
#include "catalogue/track.h"
#include "host/files.h"
#include "lyrics/lyrics.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandResult;

void registerLyricsCommands(Application& app) {
  // {track, path?, key?}: the key defaults to the track's id.
  app.commands().add("lyrics", [](const Json& a, const CallContext&) {
    Args args("lyrics", a);
    catalogue::Track track = args.object("track").get<catalogue::Track>();
    std::string key = args.optStr("key").value_or(track.id);
    // The service is handed file reading as a function, here host::readText.
    lyrics::LyricsView view = lyrics::LyricsService::shared().lyricsFor(
        key, track, args.optStr("path"), [](const std::string& p) { return host::readText(p); });
    return CommandResult(Json(view));
  });
}

}  // namespace kelvora::app
