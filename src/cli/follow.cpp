/*
 * Parses the follow and unfollow commands, hands the work to the application's follow service and
 * reports the outcome as text and an exit status. Following a link and checking everything share
 * one loop: it subscribes to check events, starts the checks, then polls their futures while
 * printing what the events brought and drawing download progress. Events only fill containers
 * under a mutex; the polling thread does the printing. The interrupt handler goes in before the
 * application is built, and the trash function before any check starts. Exit status 2 means
 * unusable arguments, 1 a failure and 130 an interruption.
 */
#include "follow.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/application.h"
#include "app/follow_service.h"
#include "app/strings.h"
#include "catalogue/errors.h"
#include "collection_request.h"
#include "foundation/settings.h"
#include "progress.h"
#include "terminal.h"
#include "trash/trash.h"

namespace kelvora::cli {

namespace {

namespace fs = std::filesystem;

const char* kFollowUsage =
    "Usage: kelvora follow <playlist, album, artist or podcast link> [--to DIR] [--format mp3|m4a|flac|wav] "
    "[--prune] [--all-episodes]\n"
    "       kelvora follow --list\n"
    "       kelvora follow --check\n"
    "       kelvora unfollow <link>\n";

const char* kFollowHelp = R"(
Follows a playlist, album, artist (its whole discography, one sub-folder per release) or podcast
show: its folder is brought in step now, and every check afterwards downloads what is new.

  --to DIR                     the folder (default: one named after it in the download folder)
  --format mp3|m4a|flac|wav    format of new downloads (default: the setting)
  --prune                      move the files of songs no longer listed to the trash
  --all-episodes               a podcast: every episode (default: the newest one, then only those
                               published since following)
  --list                       list the followed collections and their last check
  --check                      check every followed collection once and download what is new;
                               exit status 0 when all are in step, 1 when a check or a download
                               failed

kelvora unfollow LINK stops following; the files stay. The window checks the followed
collections by itself (every 6 hours by default); `kelvora follow --check` run by a timer does
the same without a display.
)";

// After a successful parse without `help`, exactly one of `link`, `list` and `check` is set. `to`
// and `format` stay unset unless given, so the follow service can tell "not asked for" from a
// chosen value.
struct Options {
  std::string link;
  std::optional<std::string> to;
  std::optional<std::string> format;
  bool prune = false;
  bool allEpisodes = false;
  bool list = false;
  bool check = false;
  bool help = false;
};

// Turns the arguments into options, or gives none when they cannot be used; the caller then prints
// the usage. Help returns at once, so whatever follows it is not looked at and the final
// combination checks are skipped.
std::optional<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a == "--to") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
      o.to = args[++i];
    } else if (a == "--format") {
      // A missing value becomes an empty string, so it goes through the same format check and
      // message as a wrong one.
      std::string v = i + 1 < args.size() ? args[++i] : "";
      if (!foundation::Settings::isFormat(v)) {
        std::fprintf(stderr, "kelvora follow: --format takes mp3, m4a, flac or wav\n");
        return std::nullopt;
      }
      o.format = v;
    } else if (a == "--prune") {
      o.prune = true;
    } else if (a == "--all-episodes") {
      o.allEpisodes = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--check") {
      o.check = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "kelvora follow: unknown option %s\n", a.c_str());
      return std::nullopt;
    } else if (o.link.empty()) {
      o.link = a;
    } else {
      std::fprintf(stderr, "kelvora follow: one link at a time\n");
      return std::nullopt;
    }
  }
  const bool follows = !o.link.empty();
  // The three modes exclude each other. A link with --check adds up to 2 and no arguments at all
  // to 0; both are refused.
  if (int(follows) + int(o.list) + int(o.check) != 1) return std::nullopt;
  // These options shape a new follow, so with --list or --check they are refused rather than
  // silently ignored.
  if (!follows && (o.to || o.format || o.prune || o.allEpisodes)) return std::nullopt;
  return o;
}

// Gives the application its way of moving files to the trash, translating the platform's outcome
// into the application's own answer type. runFollow calls it before any check, since a check may
// have to prune.
void useTheTrash(app::Application& app) {
  app.setTrash([](const std::string& path) {
    auto outcome = platform::moveToTrash(path);
    return app::TrashAnswer{outcome.moved, outcome.message};
  });
}

// Formats milliseconds since the epoch in the local time zone, dropping seconds. For example
// 90061000 becomes 90061 seconds, which is "1970-01-02 01:01" where local time is UTC. The text
// has 16 characters for a four-digit year, well within the buffer.
std::string localTime(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
  return text;
}

// Runs checks with the live progress of their downloads; prints what each found. Answers the
// exit status.
int runChecks(app::Application& app, const std::function<std::vector<std::shared_future<app::CheckResult>>()>& start) {
  auto& q = app.queue();
  const Output out(false);
  Progress progress(q, {}, out);
  // Guards `lines` and `batches`, which the event callback fills and the loop below empties.
  std::mutex mutex;
  std::deque<std::string> lines;  // printed by this thread, between draws
  std::vector<std::string> batches;
  // Subscribed before start() so that the first events of a check are not missed. The callback
  // captures locals by reference, which is why off() has to run before this function returns.
  auto off = app.events().subscribe([&](const std::string& name, const Json& p) {
    if (name != "follow-check") return;
    const std::string state = p.value("state", "");
    std::lock_guard l(mutex);
    if (state == "found") {
      lines.push_back(terminalText(p.value("text", "")) + "\n");
      // Not every find comes with a batch; without a batch id there is text to print but no
      // download to follow.
      if (p.contains("batchId") && p["batchId"].is_string()) batches.push_back(p["batchId"].get<std::string>());
    } else if (state == "started") {
      lines.push_back("Checking " + terminalText(p.value("title", "")) + "\n");
    }
  });
  // For a new follow this call also resolves the link, so the loop, and with it the look at the
  // interrupt flag, begins only afterwards.
  auto checks = start();
  bool stopped = false, drawing = false;
  const bool tty = ::isatty(STDOUT_FILENO);
  for (;;) {
    // Sampled before the lines are drained: when every check is ready, this pass still prints what
    // had been collected by then before the loop ends. With no checks at all this is true at once,
    // and the loop runs a single time.
    bool ended = std::all_of(checks.begin(), checks.end(), [](const auto& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    {
      std::lock_guard l(mutex);
      // The progress display is wiped first so that the text lines do not land in the middle of
      // it; draw() below puts it back.
      if (!lines.empty()) progress.clear();
      for (; !lines.empty(); lines.pop_front()) std::fputs(lines.front().c_str(), stdout);
      for (const auto& b : batches) progress.add(b);
      // Stays true once a batch has been seen, because `batches` is emptied on each pass.
      drawing = drawing || !batches.empty();
      batches.clear();
    }
    if (drawing) progress.draw();  // the bar appears once something downloads
    // Tested before the interrupt flag, so a signal that arrives when all checks are already
    // finished still gets the results printed.
    if (ended) break;
    if (gInterrupted) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(tty ? 150 : 250));
  }
  off();
  if (stopped) {
    std::printf("\nStopped. The next check goes on where this one ended.\n");
    // 130 is the shell convention for ending by SIGINT, 128 plus signal number 2. The futures are
    // not read on this path, as some may still be pending.
    return 130;  // the follow service and the queue stop their work as the application ends
  }
  progress.clear();
  q.flush();

  int status = 0;
  for (auto& f : checks) {
    // Does not wait, since the loop ended only when every future was ready. The results are
    // printed in the order the checks were started.
    const app::CheckResult r = f.get();
    if (r.error) {
      status = 1;
      print(stdout, "{} — {}\n", r.title, app::formatMessage("followFailed", {{"reason", *r.error}}));
    } else {
      print(stdout, "{}: {} new, {} already here", r.title, r.found, r.kept);
      if (r.failed) std::printf(", %d not downloaded", r.failed);
      if (r.moved) std::printf(", %d moved to the trash", r.moved);
      std::printf("\n");
      // Tracks that failed to download make the command fail even though the check itself
      // succeeded; the remaining results are still printed.
      if (r.failed) status = 1;
    }
    for (const auto& note : r.notes) print(stdout, "  {}\n", note);
    // Shown only when songs dropped from the list and none of them was moved: 2 unlisted and 0
    // moved prints "2 no longer listed stay in the folder."
    if (!r.error && r.unlisted > r.moved && r.moved == 0)
      std::printf("  %d no longer listed stay%s in the folder.\n", r.unlisted, r.unlisted == 1 ? "s" : "");
  }
  return status;
}

// Prints each follow with the outcome of its last check: not checked yet, failed with a reason, or
// the number of new tracks. A problem reported by the service goes to standard error and does not
// stop the listing. The status is 0 even when a last check had failed, because listing checks
// nothing.
int listFollows(app::Application& app) {
  auto follows = app.follows().list();
  if (auto problem = app.follows().problem()) print(stderr, "kelvora follow: {}\n", *problem);
  if (follows.empty()) {
    std::printf("Nothing is followed. kelvora follow LINK follows a playlist, album, artist or podcast.\n");
    return 0;
  }
  for (const auto& f : follows) {
    print(stdout, "{} ({})\n  link:   {}\n  folder: {}\n  format: {}{}\n", f.title, f.kind, f.link, f.folder, f.format,
          f.prune ? ", songs no longer listed go to the trash" : "");
    if (!f.lastCheck) {
      std::printf("  %s\n", app::text("followNotChecked").c_str());
    } else if (f.lastCheck->error) {
      print(stdout, "  checked {}: {}\n", localTime(f.lastCheck->at),
            app::formatMessage("followFailed", {{"reason", *f.lastCheck->error}}));
    } else {
      std::printf("  checked %s: %s", localTime(f.lastCheck->at).c_str(),
                  f.lastCheck->found > 0
                      ? app::formatMessage("followNew", {{"n", std::to_string(f.lastCheck->found)}}).c_str()
                      : "nothing new");
      if (f.lastCheck->failed) std::printf(", %d not downloaded", f.lastCheck->failed);
      std::printf("\n");
    }
  }
  return 0;
}

}  // namespace

int runFollow(const std::vector<std::string>& args) {
  auto options = parse(args);
  if (!options) {
    std::fputs(kFollowUsage, stderr);
    return 2;
  }
  if (options->help) {
    std::fputs(kFollowUsage, stdout);
    std::fputs(kFollowHelp, stdout);
    return 0;
  }
  installInterruptHandler();
  app::Application app;
  useTheTrash(app);
  auto& follows = app.follows();
  // Comes before the problem report below because listFollows prints the problem itself; the other
  // order would show it twice.
  if (options->list) return listFollows(app);
  if (auto problem = follows.problem()) print(stderr, "kelvora follow: {}\n", *problem);
  if (options->check) {
    if (follows.list().empty()) {
      std::printf("Nothing is followed. kelvora follow LINK follows a playlist, album, artist or podcast.\n");
      return 0;
    }
    return runChecks(app, [&] { return follows.checkAll(); });
  }

  app::FollowRequest request;
  request.link = options->link;
  if (options->to) {
    std::error_code ec;
    // Made absolute now, so the folder does not depend on the directory a later check is run from.
    // From /home/u, "../Music/./x" becomes /home/Music/x.
    request.folder = fs::absolute(*options->to, ec).lexically_normal().string();
    if (ec) {
      std::fprintf(stderr, "kelvora follow: cannot use the folder %s: %s\n", options->to->c_str(),
                   ec.message().c_str());
      return 2;
    }
  }
  request.format = options->format;
  if (options->prune) request.prune = true;
  if (options->allEpisodes) request.allEpisodes = true;
  // Filled in by the lambda below and read after runChecks; still empty there means the follow was
  // not set up.
  std::optional<app::Follow> followed;
  int status = runChecks(app, [&] {
    print(stdout, "Resolving {}\n", options->link);
    try {
      // The link is resolved inside runChecks' start step, so the subscription already exists when
      // the first check begins. Both handlers return no checks, which ends the loop after one
      // pass.
      followed = follows.follow(request);
    } catch (const catalogue::UnsupportedLinkError&) {
      std::fprintf(stderr, "%s\n", app::text("unsupported").c_str());
      return std::vector<std::shared_future<app::CheckResult>>{};
    } catch (const std::exception& e) {
      print(stderr, "kelvora follow: {}\n", *e.what() ? std::string(e.what()) : app::text("network"));
      return std::vector<std::shared_future<app::CheckResult>>{};
    }
    print(stdout, "{}\n",
          app::formatMessage("followStarted", {{"title", followed->title}, {"folder", followed->folder}}));
    return std::vector{follows.check(followed->key)};
  });
  // With no checks runChecks answers 0, so a follow that could not be set up is turned into status
  // 1 here.
  return followed ? status : 1;
}

int runUnfollow(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0].empty() || args[0].rfind("--", 0) == 0) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      std::fputs(kFollowUsage, stdout);
      return 0;
    }
    std::fputs(kFollowUsage, stderr);
    return 2;
  }
  app::Application app;
  // The argument is looked up first because unfollow() works on the stored key, and the closing
  // message needs the title.
  auto follow = app.follows().find(args[0]);
  if (!follow || !app.follows().unfollow(follow->key)) {
    print(stderr, "kelvora unfollow: {} is not followed\n", args[0]);
    return 1;
  }
  print(stdout, "{}\n", app::formatMessage("followStopped", {{"title", follow->title}}));
  return 0;
}

}  // namespace kelvora::cli
