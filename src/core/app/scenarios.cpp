/*
 * Runs one text command against the live application and answers a JSON record of the outcome and
 * its timing. The command's prefix picks a handler; several handlers resolve the text after it
 * through the command table, take the tracks from the result and hand them to a further command
 * such as `player_play`, `match` or `enqueue`. `fetch:` uses the transport directly, while updates
 * and the progress of a download are read from the application's own objects. Playback and
 * downloads are followed by polling. An exception leaves the runner unless a handler turns it into
 * part of its record.
 */
#include "app/scenarios.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "app/application.h"
#include "app/strings.h"
#include "foundation/command_table.h"
#include "host/files.h"
#include "host/transport.h"
#include "queue/download_queue.h"
#include "update/release.h"

namespace kelvora::app {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Rounds to the nearest millisecond, so 1.6 ms gives 2. The steady clock keeps a change of the
// system time out of the result.
int64_t msSince(Clock::time_point since) {
  return static_cast<int64_t>(std::llround(std::chrono::duration<double, std::milli>(Clock::now() - since).count()));
}

// Splits at each bar and keeps empty pieces: "a||b" gives "a", "" and "b", and an empty text gives
// one empty piece. The list has at least one element, so callers read the first without a check.
std::vector<std::string> splitBar(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t bar = text.find('|', from);
    // After a bar at the very end, `from` equals the length; substr accepts that and gives the
    // last, empty piece.
    parts.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
    if (bar == std::string::npos) return parts;
    from = bar + 1;
  }
}

// "3" gives 3; an empty, zero or unreadable count gives the fallback.
size_t countOr(const std::vector<std::string>& parts, size_t index, size_t fallback) {
  if (parts.size() <= index) return fallback;
  try {
    // stol stops at the first character that is no digit, so "3x" counts as 3. Text without a
    // number, or a number too large for long, throws and ends in the fallback.
    long n = std::stol(parts[index]);
    return n > 0 ? static_cast<size_t>(n) : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

// Keeps references to the application and the options, so it must not outlive either; runScenario
// uses it as a temporary within a single expression.
class Runner {
 public:
  Runner(Application& app, const ScenarioOptions& options) : app_(app), options_(options) {}

  Json run(const std::string& command) {
    // Call this only after `starts` has matched the same prefix: substr throws when the command is
    // shorter than the prefix.
    auto arg = [&](const char* prefix) { return command.substr(std::string(prefix).size()); };
    auto starts = [&](const char* prefix) { return command.rfind(prefix, 0) == 0; };
    // The colon belongs to the prefix, so "open:" cannot match "open2:A|B", nor "play:" match
    // "playlink:A"; the order of these tests does not matter.
    if (starts("open2:")) return open2(arg("open2:"));
    if (starts("open:")) return open(arg("open:"));
    if (starts("playlink:")) return playlink(arg("playlink:"));
    if (starts("play:")) return play(arg("play:"));
    if (starts("reveal:")) return reveal(arg("reveal:"));
    if (starts("fetch:")) return fetch(arg("fetch:"));
    if (command == "update:check") return update(false);
    if (command == "update") return update(true);
    if (starts("theme:")) return theme(arg("theme:"));
    if (starts("match:")) return match(arg("match:"));
    if (starts("download:")) return download(arg("download:"));
    return Json{{"ok", false}, {"error", "unknown scenario " + command}};
  }

 private:
  Json call(const std::string& name, const Json& args = Json::object()) {
    // Works only for commands that answer JSON: std::get throws when the result holds another
    // alternative. Exceptions of the command itself pass through to the handler.
    return std::get<Json>(app_.commands().invoke(name, args));
  }
  void wait(milliseconds ms) {
    // Without a replacement the calling thread really sleeps. The polling loops add up the nominal
    // milliseconds, not the clock, so a shorter replacement leaves the number of polls unchanged.
    if (options_.wait)
      options_.wait(ms);
    else
      std::this_thread::sleep_for(ms);
  }
  Json resolve(const std::string& text) { return call("resolve", {{"text", text}}); }
  // The tracks of a result: the top tracks of an artist, else its tracks.
  static Json tracksOf(const Json& r) {
    const char* member = r.value("kind", std::string()) == "artist" ? "topTracks" : "tracks";
    Json t = r.value(member, Json::array());
    // A member of another type, null included, counts as no tracks, so callers can take the size
    // and loop without a check.
    return t.is_array() ? t : Json::array();
  }

  Json open(const std::string& text) {
    const auto start = Clock::now();
    Json r = resolve(text);
    return Json{{"kind", r.value("kind", std::string())},
                {"title", r.value("title", std::string())},
                {"tracks", tracksOf(r).size()},
                {"ms", msSince(start)}};
  }

  // Resolves the texts one after another, each with its own start time. A failure becomes the
  // title of its entry ("FAIL ..."), so a bad first text does not hide the outcome of the second.
  Json open2(const std::string& texts) {
    Json list = Json::array();
    for (const auto& text : splitBar(texts)) {
      const auto start = Clock::now();
      std::string title;
      try {
        title = resolve(text).value("title", std::string());
      } catch (const std::exception& e) {
        title = std::string("FAIL ") + e.what();
      }
      list.push_back(Json{{"title", title}, {"ms", msSince(start)}});
    }
    return list;
  }

  // Plays one file as a list of a single entry and reads the state twice: 2.5 s after the start
  // and 1.2 s after a seek to 30 s. In a longer recording, a seek that worked and kept playing
  // shows `afterSeek` near 31. `playing`, `duration` and `error` come from the second reading.
  Json play(const std::string& path) {
    Json entry = {{"id", "x"}, {"title", "test"}, {"artists", "test"}, {"path", path}};
    call("player_play", {{"entries", Json::array({entry})}, {"index", 0}});
    wait(milliseconds(2500));
    Json s = call("player_state");
    const double timeAfter = s.value("time", 0.0);
    call("player_seek", {{"seconds", 30}});
    wait(milliseconds(1200));
    Json after = call("player_state");
    return Json{{"playing", after.value("playing", false)},
                {"timeAfter2s", timeAfter},
                {"duration", after.value("duration", 0.0)},
                {"afterSeek", after.value("time", 0.0)},
                {"error", after.contains("error") ? after["error"] : Json()}};
  }

  Json playlink(const std::string& text) {
    Json r = resolve(text);
    Json entries = Json::array();
    for (const Json& t : tracksOf(r)) {
      std::string artists;
      for (const Json& a : t.value("artists", Json::array())) {
        if (!artists.empty()) artists += ", ";
        artists += a.value("name", std::string());
      }
      Json e = {{"id", t.value("id", std::string())},
                {"title", t.value("title", std::string())},
                {"artists", artists},
                {"track", t}};
      // A string thumbnail wins over the cover. An entry with neither gets no `cover` member at
      // all instead of a null one.
      Json cover = t.contains("thumbnail") && t["thumbnail"].is_string() ? t["thumbnail"] : t.value("cover", Json());
      if (cover.is_string()) e["cover"] = cover;
      entries.push_back(e);
    }
    if (entries.empty()) throw std::runtime_error("no tracks to play");
    const auto start = Clock::now();
    call("player_play", {{"entries", entries}, {"index", 0}});
    Json startedAfter;
    Json s;
    // Reads the state at 0, 250, ... 20000 ms, which makes 81 readings with 80 waits between them.
    // The loop goes on after the song has started, so `time`, `preview` and `error` describe the
    // playback at the end of the span and not its first moment.
    for (int elapsed = 0;; elapsed += 250) {
      s = call("player_state");
      // Set by the first reading that shows playback and then left alone; it stays null when the
      // song never plays. The polling makes it up to one interval late.
      if (startedAfter.is_null() && s.value("playing", false)) startedAfter = msSince(start);
      if (elapsed >= 20'000) break;
      wait(milliseconds(250));
    }
    // Paused whatever the state: a song still loading is held, so it does not start later.
    call("player_toggle", {{"play", false}});
    // `s` was read before the pause above, so `playing` tells whether the song was running when
    // the watch ended.
    return Json{{"title", r.value("title", std::string())},
                {"playing", s.value("playing", false)},
                {"preview", s.value("preview", false)},
                {"time", std::llround(s.value("time", 0.0))},
                {"duration", std::llround(s.value("duration", 0.0))},
                {"error", s.contains("error") ? s["error"] : Json()},
                {"startedAfter", startedAfter}};
  }

  // Opens the folder of a finished batch, made when missing, as the downloads panel does;
  // each problem becomes a notice.
  Json reveal(const std::string& folder) {
    Json notices = Json::array();
    try {
      if (folder.empty()) {
        // An empty path is answered here, before makeDir or the shell could receive it.
        notices.push_back(text("fileGone"));
      } else {
        if (!host::exists(folder)) host::makeDir(folder);
        call("shell_open", {{"path", folder}});
      }
    } catch (const std::exception& e) {
      notices.push_back(formatMessage("revealFailed", {{"message", e.what()}}));
    }
    return Json{{"notices", notices}};
  }

  // The first piece is the address and each further piece a JSON object of headers; the address is
  // requested once per set, so the answers can be compared. "U|{}|{"Accept":"text/html"}" makes
  // two requests to U. A bar inside the address or a header value would split it too. One failed
  // request throws, and the records gathered before it are lost.
  Json fetch(const std::string& spec) {
    std::vector<std::string> parts = splitBar(spec);
    const std::string url = parts.front();
    std::vector<std::string> sets(parts.begin() + 1, parts.end());
    if (sets.empty()) sets.push_back(R"({"Accept":"text/html"})");
    Json list = Json::array();
    for (const auto& set : sets) {
      Json headers = parseJsonBounded(set);
      if (!headers.is_object()) throw std::runtime_error("a header set must be a JSON object: " + set);
      host::Exchange ex;
      ex.url = url;
      // A header value that is no string is sent as its JSON text: 5 becomes "5" and true becomes
      // "true".
      for (auto& [name, value] : headers.items())
        ex.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
      ex.totalTimeout = milliseconds(20000);
      const auto start = Clock::now();
      int64_t headersMs = 0;
      Clock::time_point headAt = start;
      std::string body;
      // Marks where the wait for the head ends and the body's time begins: a head after 120 ms and
      // an end after 300 ms give `headersMs` 120 and `bodyMs` 180.
      ex.onHead = [&](const host::ResponseHead&) {
        headAt = Clock::now();
        headersMs = msSince(start);
        return true;
      };
      ex.onData = [&](const char* data, size_t n) {
        body.append(data, n);
        return true;
      };
      host::ExchangeResult r = host::perform(ex);  // one attempt, no retries
      // No head at all and a body that broke off are told apart, and the transport's own text is
      // preferred for both. The status is not tested, so a 404 with a complete body is an ordinary
      // record.
      if (!r.gotHead) throw std::runtime_error(r.error.empty() ? "the request failed" : r.error);
      if (!r.completed) throw std::runtime_error(r.error.empty() ? "the body was cut short" : r.error);
      list.push_back(Json{{"headers", set},
                          {"status", r.head.status},
                          {"headersMs", headersMs},
                          {"bodyMs", msSince(headAt)},
                          {"bytes", body.size()}});
    }
    return list;
  }

  // Checks for a release and, with `install`, downloads and installs it in that order. Neither the
  // check nor the download can be cancelled from here, and an exception from any step reaches the
  // caller.
  Json update(bool install) {
    const auto start = Clock::now();
    app_.updates();  // the updater is made with the update model
    update::ReleaseUpdater& updater = app_.updater();
    std::optional<update::AvailableUpdate> found = updater.check(host::CancelToken::none());
    if (!found) return Json{{"available", false}, {"ms", msSince(start)}};
    Json answer = {{"available", true}, {"current", kVersion}, {"version", found->version}};
    if (install) {
      uint64_t received = 0;
      std::string package = updater.download(
          *found, [&received](uint64_t n) { received += n; }, host::CancelToken::none());
      updater.install(*found, package);
      answer["downloaded"] = received;
      answer["installed"] = true;
    }
    // Read last, so with `install` the time covers the download and the installation as well as
    // the check.
    answer["ms"] = msSince(start);
    return answer;
  }

  Json theme(const std::string& value) {
    if (!app_.commands().has("shell_set_theme"))
      return Json{{"ok", false}, {"error", "The theme needs the desktop window."}};
    try {
      // Only "light" and "dark" stay strings; everything else becomes null, the shell's value for
      // following the system.
      Json wanted = value == "light" || value == "dark" ? Json(value) : Json();
      // "system" and an empty value mean null on purpose. Another word, such as "blue", has become
      // null as well and must be stopped here, or it would quietly switch to the system's theme.
      if (!wanted.is_string() && value != "system" && !value.empty())
        throw std::runtime_error("unknown theme " + value + " (light, dark or system)");
      call("shell_set_theme", {{"theme", wanted}});
      // `now` is asked back from the shell instead of repeating the request, so it shows what the
      // shell holds after the change.
      return Json{{"ok", true}, {"now", call("shell_theme")}};
    } catch (const std::exception& e) {
      return Json{{"ok", false}, {"error", e.what()}};
    }
  }

  // Matches the first tracks of a result one at a time: "TEXT|5" takes up to five, "TEXT" alone up
  // to three, and a count beyond the list takes the whole list.
  Json match(const std::string& spec) {
    std::vector<std::string> parts = splitBar(spec);
    Json tracks = tracksOf(resolve(parts[0]));
    const size_t count = countOr(parts, 1, 3);
    Json list = Json::array();
    for (size_t i = 0; i < tracks.size() && i < count; ++i) {
      const auto start = Clock::now();
      Json r = call("match", {{"track", tracks[i]}});
      const bool ok = r.value("ok", false);
      Json entry = {{"title", tracks[i].value("title", std::string())}, {"ok", ok}};
      // `by` and `url` serve both outcomes: a match gives its method and address, a failure its
      // class and message. `ok` tells which reading applies.
      entry["by"] = ok ? r.value("matchedBy", Json()) : r.value("failureClass", Json());
      entry["url"] = ok ? r.value("url", Json()) : r.value("message", Json());
      entry["ms"] = msSince(start);
      list.push_back(entry);
    }
    return list;
  }

  // Enqueues the first COUNT tracks (one by default) as a batch, waits until it is done or the
  // time runs out, and reports each item. An optional third piece gives a source address.
  Json download(const std::string& spec) {
    const auto start = Clock::now();
    std::vector<std::string> parts = splitBar(spec);
    Json r = resolve(parts[0]);
    Json all = tracksOf(r);
    const size_t count = countOr(parts, 1, 1);
    Json tracks = Json::array();
    for (size_t i = 0; i < all.size() && i < count; ++i) tracks.push_back(all[i]);
    if (tracks.empty()) throw std::runtime_error("no tracks to download");
    const std::string key = r.value("key", std::string());
    Json request = {{"source", key}, {"title", r.value("title", std::string())}, {"tracks", tracks}, {"force", true}};
    // The address is filed under the id of the first track alone; with a count above one, the
    // other tracks go without an address.
    if (parts.size() > 2 && !parts[2].empty())
      request["sources"] = Json{{tracks[0].value("id", std::string()), parts[2]}};
    call("enqueue", {{"request", request}});

    auto& q = app_.queue();
    auto findBatch = [&]() -> std::optional<queue::Batch> {
      std::optional<queue::Batch> found;
      // Several batches can share a source, so the newest is taken. With `>=`, the later one in
      // the list wins a tie: creation times 100, 200, 200 give the third. The result is a copy,
      // which is why the loop below searches again after each wait to see `done` change.
      for (const auto& b : q.batches())
        if (b.source == key && (!found || b.createdAt >= found->createdAt)) found = b;
      return found;
    };
    std::optional<queue::Batch> batch = findBatch();
    // Gives up after 480 waits of one second, eight minutes, and also ends when the batch is no
    // longer found. Running out of time is no error: the items are then reported in whatever state
    // they have reached.
    for (int waited = 0; batch && !batch->done && waited < 480'000; waited += 1000) {
      wait(milliseconds(1000));
      batch = findBatch();
    }
    Json items = Json::array();
    if (batch) {
      for (const auto& it : q.batchItems(batch->id)) {
        Json j = it;
        const Json& t = j["track"];
        items.push_back(Json{{"title", t.value("title", std::string())},
                             {"state", j.value("state", std::string())},
                             {"error", j.value("error", Json())},
                             {"failureClass", j.value("failureClass", Json())},
                             {"matchedBy", j.value("matchedBy", Json())},
                             {"source", j.value("sourceUrl", Json())},
                             {"path", j.value("path", Json())},
                             {"album", t.value("album", Json())},
                             {"number", t.value("trackNumber", Json())},
                             {"year", t.value("year", Json())}});
      }
    }
    // `folder` and `source` are null when no batch with this key was found, and `items` is then
    // empty.
    return Json{{"items", items},
                {"batches", q.batches().size()},
                {"folder", batch ? Json(batch->folder) : Json()},
                {"source", batch && batch->source ? Json(*batch->source) : Json()},
                {"tools", call("engine_state")},
                {"ms", msSince(start)}};
  }

  Application& app_;
  const ScenarioOptions& options_;
};

}  // namespace

Json runScenario(Application& app, const std::string& command, const ScenarioOptions& options) {
  return Runner(app, options).run(command);
}

}  // namespace kelvora::app
