/*
 * Answers `match` by passing the track from the arguments to a matcher built on the real services.
 * A search with a job id registers a cancel token first and must unregister it however the search
 * ends.
 */
#include "app/matching_commands.h"

#include <fmt/format.h>

#include "app/application.h"
#include "catalogue/spotify_collections.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

matching::MatchServices realMatchServices() {
  return matching::realServices([](const std::string& name, const std::set<std::string>& ids) {
    return catalogue::confirmArtistIdentity(name, ids);
  });
}

void registerMatchingCommands(Application& app) {
  // One matcher serves every call of the command; the shared_ptr captured by the handler keeps it
  // alive after this function returns.
  auto matcher = std::make_shared<matching::Matcher>(realMatchServices());
  host::Cancels& cancels = app.cancels();
  app.commands().add("match", [matcher, &cancels](const Json& a, const CallContext&) {
    Args args("match", a);
    catalogue::Track track;
    try {
      track = args.object("track").get<catalogue::Track>();
    } catch (const Json::exception& e) {
      throw CommandError(fmt::format("invalid args `track` for command `match`: {}", e.what()));
    }
    std::optional<std::string> job = args.optStr("job");
    host::CancelToken token = job ? cancels.registerJob(*job) : host::CancelToken::none();
    try {
      matching::MatchResult r = matcher->findSource(track, token);
      if (job) cancels.unregister(*job, token);
      return CommandResult(Json(r));
    } catch (...) {
      // The error path must release the job as well, or a failed or cancelled search would leave
      // its id registered.
      if (job) cancels.unregister(*job, token);
      throw;
    }
  });
}

}  // namespace kelvora::app
