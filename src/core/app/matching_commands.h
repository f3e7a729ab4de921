// Source matching commands: find the YouTube recording for a track.
#pragma once

#include "matching/match.h"

namespace kelvora::app {

class Application;

/// The real searches (through Http::shared()) with the Spotify artist identity check.
matching::MatchServices realMatchServices();

/// match {track, job?} -> MatchResult. With `job`, `cancel {id: job}` stops the search; the
/// command then fails with "cancelled".
void registerMatchingCommands(Application& app);

}  // namespace kelvora::app
