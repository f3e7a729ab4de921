/*
 * Turns the tracks a front end chose on a page into one queue request and reports the outcome in
 * words. The command first reads and checks its arguments as a whole, then builds the request,
 * enqueues it and adds the notice to the queue's result. Nothing reaches the queue while an
 * argument is still unchecked.
 */
#include "app/enqueue_tracks.h"

#include "app/application.h"
#include "app/strings.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

queue::EnqueueRequest enqueueRequestFor(const catalogue::Collection& page, std::vector<catalogue::Track> tracks,
                                        std::optional<std::vector<queue::Placement>> placements, bool force) {
  queue::EnqueueRequest r;
  r.force = force;
  const bool search = page.kind == "search";
  // One track with id "7" picked from a search gives the source "track:7"; two picked from the
  // same search share the page's key and are titled with the query.
  if (search && tracks.size() == 1) {
    r.source = "track:" + tracks.front().id;
    r.title = tracks.front().title;
  } else {
    r.source = page.key;
    r.title = search ? page.query : page.title;
  }
  if (search) {
    if (!tracks.empty()) r.cover = tracks.front().cover;
  } else if (page.kind == "artist") {
    r.cover = page.avatar ? page.avatar : page.image;
  } else {
    r.cover = page.image;
  }
  // The tracks are moved only now, because the title and cover above are read from the first one.
  r.tracks = std::move(tracks);
  r.placement = std::move(placements);
  return r;
}

Json enqueueNotice(const queue::EnqueueResult& result) {
  // A result with neither queued nor skipped tracks takes the other branch and says "queued" with
  // n 0.
  if (result.queued == 0 && result.skipped > 0) {
    return Json{{"key", "alreadyAll"}, {"text", text("alreadyAll")}, {"action", "again"}, {"actionText", text("again")}};
  }
  return Json{{"key", "queued"},
              {"n", result.queued},
              {"text", formatMessage("queued", {{"n", std::to_string(result.queued)}})}};
}

void registerEnqueueTracksCommand(Application& app) {
  app.commands().add("enqueue_tracks", [&app](const Json& a, const CallContext&) {
    Args args("enqueue_tracks", a);
    catalogue::Collection page;
    std::vector<catalogue::Track> tracks;
    std::optional<std::vector<queue::Placement>> placements;
    try {
      page = args.object("page").get<catalogue::Collection>();
      const Json& list = args.value("tracks");
      if (!list.is_array()) throw std::invalid_argument("tracks must be a list of tracks");
      for (const auto& t : list) {
        if (!t.is_object() || !t.contains("id") || !t["id"].is_string() || t["id"].get<std::string>().empty())
          throw std::invalid_argument("every track needs an id");
        tracks.push_back(t.get<catalogue::Track>());
      }
      // Anything but a list, such as null, counts as no placements.
      if (args.has("placements") && args.value("placements").is_array()) {
        placements.emplace();
        // An entry that is not an object still takes its position as an empty placement, so entry
        // i goes on belonging to track i.
        for (const auto& p : args.value("placements"))
          placements->push_back(p.is_object() ? p.get<queue::Placement>() : queue::Placement{});
        if (placements->size() != tracks.size()) throw std::invalid_argument("one placement per track");
      }
    } catch (const CommandError&) {
      // Errors from `Args` already name the command, so they pass without the prefix added below.
      throw;
    } catch (const std::exception& e) {
      throw CommandError(std::string("invalid args for command `enqueue_tracks`: ") + e.what());
    }
    if (tracks.empty()) return CommandResult(Json{{"queued", 0}, {"skipped", 0}, {"batchId", nullptr}, {"notice", nullptr}});
    queue::EnqueueRequest request =
        enqueueRequestFor(page, std::move(tracks), std::move(placements), args.optBool("force").value_or(false));
    request.format = args.optStr("format");
    queue::EnqueueResult result = app.queue().enqueue(request);
    Json out = result;
    out["notice"] = enqueueNotice(result);
    return CommandResult(out);
  });
}

}  // namespace kelvora::app
