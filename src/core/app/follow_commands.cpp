/*
 * Puts the follow service behind commands: each handler reads its arguments, calls the service and
 * shapes the reply. Checks run in the background, so their futures are dropped and the replies do
 * not wait for them. Exceptions while adding a follow become command errors with words for the
 * person.
 */
#include "app/follow_commands.h"

#include "app/application.h"
#include "app/follow_service.h"
#include "app/strings.h"
#include "catalogue/errors.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

void registerFollowCommands(Application& app) {
  auto& t = app.commands();
  t.add("follows_list", [&app](const Json&, const CallContext&) { return CommandResult(app.follows().listJson()); });
  t.add("follow_add", [&app](const Json& a, const CallContext&) {
    Args args("follow_add", a);
    FollowRequest request;
    request.link = args.str("link");
    request.folder = args.optStr("folder");
    request.format = args.optStr("format");
    request.prune = args.optBool("prune");
    request.allEpisodes = args.optBool("allEpisodes");
    // Refused before the service tries to resolve the link.
    if (request.link.empty() || request.link.size() > 4096) throw CommandError("follow_add takes a link");
    try {
      Json follow = app.follows().follow(request);
      // The list of old episodes can be long and is the service's own bookkeeping, so the reply
      // leaves it out.
      follow.erase("backCatalogue");
      return CommandResult(follow);
    } catch (const catalogue::UnsupportedLinkError&) {
      throw CommandError(text("unsupported"));
    } catch (const CommandError&) {
      throw;
    } catch (const std::exception& e) {
      // An exception without words is told as a network problem rather than as an empty message.
      throw CommandError(*e.what() ? e.what() : text("network"));
    }
  });
  t.add("follow_remove", [&app](const Json& a, const CallContext&) {
    return CommandResult(Json{{"removed", app.follows().unfollow(Args("follow_remove", a).str("key"))}});
  });
  t.add("follow_check", [&app](const Json& a, const CallContext&) {
    std::string key = Args("follow_check", a).str("key");
    // An unknown key is answered here, since check would tell it only through the dropped future.
    if (!app.follows().find(key)) throw CommandError(text("followNotFollowed"));
    app.follows().check(key);
    return CommandResult(Json());
  });
  t.add("follow_check_all", [&app](const Json&, const CallContext&) {
    app.follows().checkAll();
    return CommandResult(Json());
  });
}

}  // namespace kelvora::app
