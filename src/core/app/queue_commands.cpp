#include "app/queue_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "app/application.h"
#include "host/files.h"
#include "playback/play_cache.h"
#include "queue/download_queue.h"

namespace kelvora::app {

using foundation::Args;
using foundation::CallContext;
using foundation::CommandError;
using foundation::CommandResult;

namespace {

// A batch with what a list of batches shows beside it: its items counted by state, and the
// sum of the progress of its downloading items (the page weighs them into the batch's bar).
Json batchSummary(queue::DownloadQueue& q, const queue::Batch& b) {
  Json j = b;
  std::map<std::string, int> counts;
  int total = 0;
  int64_t downloading = 0;
  for (const auto& it : q.batchItems(b.id)) {
    ++counts[it.state];
    ++total;
    if (it.state == queue::kStateDownloading) downloading += it.progress;
  }
  j["total"] = total;
  j["counts"] = Json(counts);
  j["downloadingProgress"] = downloading;
  return j;
}

}  // namespace

void registerQueueCommands(Application& app) {
  auto& t = app.commands();
  t.add("enqueue", [&app](const Json& a, const CallContext&) {
    Args args("enqueue", a);
    queue::EnqueueRequest request;
    try {
      request = args.object("request").get<queue::EnqueueRequest>();
    } catch (const std::invalid_argument& e) {
      throw foundation::CommandError(std::string("invalid args `request` for command `enqueue`: ") + e.what());
    }
    return CommandResult(Json(app.queue().enqueue(request)));
  });
  t.add("retry", [&app](const Json& a, const CallContext&) {
    Args args("retry", a);
    app.queue().retry(args.str("key"), args.optStr("url"));
    return CommandResult(Json());
  });
  t.add("pick", [&app](const Json& a, const CallContext&) {
    Args args("pick", a);
    app.queue().pick(args.str("key"), args.object("candidate"));
    return CommandResult(Json());
  });
  t.add("retry_failed", [&app](const Json& a, const CallContext&) {
    app.queue().retryFailed(Args("retry_failed", a).str("batchId"));
    return CommandResult(Json());
  });
  t.add("cancel_batch", [&app](const Json& a, const CallContext&) {
    app.queue().cancelBatch(Args("cancel_batch", a).str("batchId"));
    return CommandResult(Json());
  });
  t.add("remove_batch", [&app](const Json& a, const CallContext&) {
    app.queue().removeBatch(Args("remove_batch", a).str("batchId"));
    return CommandResult(Json());
  });
  t.add("clear_finished", [&app](const Json&, const CallContext&) {
    app.queue().clearFinished();
    return CommandResult(Json());
  });
  t.add("queue_snapshot", [&app](const Json&, const CallContext&) {
    auto& q = app.queue();
    Json batches = Json::array();
    auto list = q.batches();
    std::stable_sort(list.begin(), list.end(),
                     [](const queue::Batch& x, const queue::Batch& y) { return x.createdAt > y.createdAt; });
    for (const auto& b : list) batches.push_back(batchSummary(q, b));
    return CommandResult(Json{{"version", q.version()}, {"busy", q.busy()}, {"batches", batches}});
  });
  // What the page asks for after a `queue` event: the summaries of the named batches and the
  // named items, only those that still exist (an absent one was removed).
  t.add("queue_records", [&app](const Json& a, const CallContext&) {
    Args args("queue_records", a);
    auto& q = app.queue();
    Json batches = Json::array();
    for (const auto& id : args.strings("batches"))
      if (auto b = q.batch(id)) batches.push_back(batchSummary(q, *b));
    Json items = Json::array();
    for (const auto& key : args.strings("items"))
      if (auto it = q.item(key)) items.push_back(*it);
    return CommandResult(Json{{"version", q.version()}, {"batches", batches}, {"items", items}});
  });
  t.add("batch_of_track", [&app](const Json& a, const CallContext&) {
    Args args("batch_of_track", a);
    auto id = app.queue().batchOfTrack(args.str("id"), args.optStr("path"));
    return CommandResult(id ? Json(*id) : Json());
  });
  // {batchId, offset?, limit?} → the batch's items in batch order; with `limit`, at most that
  // many from `offset` (0 by default), so a screen can draw a long batch's first rows early.
  t.add("batch_items", [&app](const Json& a, const CallContext&) {
    Args args("batch_items", a);
    auto all = app.queue().batchItems(args.str("batchId"));
    auto whole = [&](const char* key) -> std::optional<size_t> {
      auto v = args.optNumber(key);
      if (!v) return std::nullopt;
      if (!std::isfinite(*v) || *v < 0 || *v != std::floor(*v))
        throw CommandError(fmt::format("invalid args `{}` for command `batch_items`: expected a whole number", key));
      return static_cast<size_t>(std::min(*v, 1e9));
    };
    size_t from = std::min(whole("offset").value_or(0), all.size());
    size_t count = std::min(whole("limit").value_or(all.size()), all.size() - from);
    Json items = Json::array();
    for (size_t i = from; i < from + count; ++i) items.push_back(all[i]);
    return CommandResult(items);
  });
  t.add("in_library", [&app](const Json& a, const CallContext&) {
    Args args("in_library", a);
    auto found = app.queue().inLibrary(args.strings("ids"), args.optStr("format"));
    return CommandResult(Json(found));
  });
  // {trackIds} → {trackId: {key, state, progress, error}}: the newest queue item of each listed
  // track (the number cell of a track table); tracks never queued are left out.
  t.add("latest_items", [&app](const Json& a, const CallContext&) {
    Args args("latest_items", a);
    Json out = Json::object();
    for (const auto& [id, it] : app.queue().latestForEach(args.strings("trackIds"))) {
      Json j{{"key", it.key}, {"state", it.state}, {"progress", it.progress}};
      j["error"] = it.error ? Json(*it.error) : Json();
      out[id] = std::move(j);
    }
    return CommandResult(out);
  });
  // {ids, format?} → {id: file} for the songs whose downloaded file is still there: the file in
  // `format` when one is given, else the newest file of any format.
  t.add("library_files", [&app](const Json& a, const CallContext&) {
    Args args("library_files", a);
    std::optional<std::string> format = args.optStr("format");
    Json out = Json::object();
    for (const auto& id : args.strings("ids"))
      if (auto file = app.queue().libraryFile(id, format)) out[id] = *file;
    return CommandResult(out);
  });
  // With a `job` id, `cancel` of that id stops the fetch (and every caller waiting for it).
  t.add("play_fetch", [&app](const Json& a, const CallContext&) {
    Args args("play_fetch", a);
    auto track = args.object("track").get<catalogue::Track>();
    std::optional<std::string> job = args.optStr("job");
    host::Cancels& cancels = app.cancels();
    host::CancelToken token = job ? cancels.registerJob(*job) : host::CancelToken::none();
    try {
      auto file = app.playCache().fetchForPlay(track, token);
      if (job) cancels.unregister(*job, token);
      return CommandResult(Json{{"path", file.path}, {"sourceUrl", file.sourceUrl}});
    } catch (...) {
      if (job) cancels.unregister(*job, token);
      throw;
    }
  });
  t.add("cancel_other_fetches", [&app](const Json& a, const CallContext&) {
    auto ids = Args("cancel_other_fetches", a).strings("ids");
    app.playCache().cancelOtherFetches(std::set<std::string>(ids.begin(), ids.end()));
    return CommandResult(Json());
  });
  t.add("preview_url", [&app](const Json& a, const CallContext&) {
    Args args("preview_url", a);
    auto url = app.playCache().previewUrl(args.object("track").get<catalogue::Track>());
    return CommandResult(url ? Json(*url) : Json());
  });
  t.add("clear_play_cache", [&app](const Json&, const CallContext&) {
    // Once per application start: the page asks at every load (a reload under serve too).
    app.clearPlayFolderOnce();
    return CommandResult(Json());
  });
}

}  // namespace kelvora::app
