/*
 * Runs downloads from the command line, either from new links and searches or from what the queue
 * still holds. For new ones, the arguments and input file become a list of inputs; each is
 * resolved, turned into a request and queued in turn, leaving a job that holds either a batch id
 * or an error. A progress display then runs until the batches end or the person interrupts. The
 * summary reads the final states back from the queue and derives the exit status, both for new and
 * for resumed downloads. Settings given as options are applied before anything is resolved or
 * queued.
 */
#include "get.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "app/application.h"
#include "app/strings.h"
#include "app/time_left.h"
#include "catalogue/errors.h"
#include "catalogue/resolve.h"
#include "collection_request.h"
#include "engine/installer.h"
#include "foundation/settings.h"
#include "host/json.h"
#include "progress.h"
#include "queue/download_queue.h"

namespace kelvora::cli {

namespace {

// An unset optional means the option was not given, so applyOptions leaves that setting alone. The
// boolean flags can only switch something on for the run.
struct Options {
  std::vector<std::string> words;        ///< the arguments that are not options
  std::optional<std::string> inputFile;  ///< -i FILE: one link or search per line ("-": standard input)
  bool json = false;                     ///< one JSON object per line on standard output
  std::optional<std::string> format;
  std::optional<std::string> to;
  std::optional<int> concurrency;
  std::optional<std::string> cookiesFromBrowser;
  std::optional<std::string> proxy;
  bool force = false;
  bool discography = false;   ///< an artist link downloads every release, not the top tracks
  bool playlistFile = false;  ///< a finished album or playlist gets "<title>.m3u8" in its folder
  bool replayGain = false;    ///< MP3, FLAC and M4A files get the track's loudness gain and peak
  bool help = false;
};

const char* kGetHelp = R"(
Downloads songs, albums, playlists, artists or podcasts into the download folder.

Several links (arguments beginning with http://, https:// or spotify:) are each resolved and
queued in turn, each as its own download; when any argument is not a link, all the arguments
together are one search. A link that fails does not stop the others; the exit status is 1 when
any link or track failed.

  -i, --input FILE             also download each line of FILE: a link or search words per
                               line; blank lines and lines beginning with # are skipped;
                               "-" reads standard input
  --json                       print one JSON object per line on standard output (events
                               "resolved", "unresolved", "progress", "item", "summary")
                               instead of the progress display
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
                               into MP3, FLAC and M4A tags (default: the setting)
)";

const char* kGetUsage =
    "Usage: kelvora get <link...|search words> [-i FILE] [--json] [--format mp3|m4a|flac|wav] [--to DIR] "
    "[--concurrency N] [--cookies-from-browser NAME] [--proxy URL] [--force] [--discography] [--playlist-file] "
    "[--replay-gain]\n";

// Turns the arguments into options, or gives none when they cannot be used, in which case runGet
// prints the usage and answers 2. Options and words may be mixed in any order. Help returns at
// once, even if nothing to download was named.
std::optional<Options> parse(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument as the option's value and steps the loop index past it, so it is not
    // read again as a word. Gives none at the end of the arguments. Whatever comes next is taken,
    // even if it looks like an option.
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
      if (!v || !foundation::Settings::isFormat(*v)) {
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
      // `end` is read only when a value exists, since strtol has not set it otherwise. "4" leaves
      // `end` at the terminator and passes; "4x" stops at the x and is refused; an empty value
      // parses as 0 and fails the range. Numbers too large for a long are clamped by strtol and
      // fail the range as well.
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
    } else if (a == "-i" || a == "--input") {
      o.inputFile = value();
      if (!o.inputFile || o.inputFile->empty()) {
        std::fprintf(stderr, "kelvora get: %s takes a file of links (- for standard input)\n", a.c_str());
        return std::nullopt;
      }
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--replay-gain") {
      o.replayGain = true;
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr, "kelvora get: unknown option %s\n", a.c_str());
      return std::nullopt;
    } else {
      // Only arguments starting with two dashes are refused as unknown, so a search word such as
      // "-live" ends up here.
      o.words.push_back(a);
    }
  }
  // An input file alone is enough; whether it holds anything is found out when it is read.
  if (o.words.empty() && !o.inputFile) return std::nullopt;
  return o;
}

// Compares only the length of the prefix, ignoring case in `s`. The prefix itself must be given in
// lower case, because only the characters of `s` are lowered. The cast keeps tolower defined for
// bytes above 127.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// An address typed without its scheme is not a link here and is treated as search words.
bool isLink(std::string_view arg) {
  return startsWithNoCase(arg, "http://") || startsWithNoCase(arg, "https://") || startsWithNoCase(arg, "spotify:");
}

// Strips blanks at both ends, including the carriage return that getline leaves on files with
// Windows line endings. For " a b \r" the first kept index is 1 and the last 3, giving the 3
// characters "a b". Text made only of blanks gives an empty string.
std::string trimmed(const std::string& s) {
  auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  return s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1);
}

// What to download, in order: the arguments (each link its own download, or all the words one
// search), then the lines of the input file. None, with the reason printed, when the file
// cannot be read.
std::optional<std::vector<std::string>> inputsOf(const Options& o) {
  std::vector<std::string> inputs;
  // One argument that is not a link turns all of them into a single search, so two links and a
  // word make one input, not three. With no words the test holds too and the list starts empty,
  // which leaves just the lines of the input file.
  if (std::all_of(o.words.begin(), o.words.end(), [](const std::string& w) { return isLink(w); })) {
    inputs = o.words;
  } else {
    std::string text;
    for (const auto& w : o.words) text += (text.empty() ? "" : " ") + w;
    inputs.push_back(text);
  }
  if (o.inputFile) {
    std::ifstream file;
    if (*o.inputFile != "-") {
      file.open(*o.inputFile);
      if (!file) {
        std::fprintf(stderr, "kelvora get: cannot read %s\n", o.inputFile->c_str());
        return std::nullopt;
      }
    }
    // `file` is declared outside the branch that opens it so that it lives as long as this
    // reference. For "-" it stays unopened and standard input is read instead.
    std::istream& in = *o.inputFile == "-" ? std::cin : file;
    for (std::string line; std::getline(in, line);) {
      std::string text = trimmed(line);
      // Trimming comes first, so an indented # line is skipped too. Each line stands for itself:
      // words on separate lines are separate searches, unlike words given as arguments.
      if (!text.empty() && text[0] != '#') inputs.push_back(std::move(text));
    }
    // Reaching the end sets only the eof and fail bits, so bad() singles out a real read error.
    // The lines read so far are then dropped and nothing is downloaded.
    if (in.bad()) {
      std::fprintf(stderr, "kelvora get: cannot read %s\n", o.inputFile->c_str());
      return std::nullopt;
    }
  }
  return inputs;
}

// One link or search of the command and what became of it.
struct Job {
  std::string input;
  std::optional<std::string> batchId;  ///< when it was queued
  std::string error;                   ///< when it was not
  int status = 0;                      ///< 0, or the exit status its failure asks for
};

// Track counts over all batches of a run. Inputs that never became a batch are counted apart from
// these.
struct Tally {
  int done = 0, skipped = 0, failed = 0, unfinished = 0;
};

// Prints the outcome; answers the exit status.
int summary(queue::DownloadQueue& q, const std::vector<Job>& jobs, const Output& out, bool stopped = false) {
  Tally t;
  std::set<std::string> shown;
  int status = 0, inputsFailed = 0;
  for (const auto& job : jobs) {
    // The highest status wins, so a 2 from one input is not lowered by a later 1 or 0.
    status = std::max(status, job.status);
    if (!job.batchId) {
      ++inputsFailed;
      continue;
    }
    // Two inputs can lead to the same batch, for example a link given twice; its tracks are
    // counted and listed once.
    if (!shown.insert(*job.batchId).second) continue;
    auto b = q.batch(*job.batchId);
    if (!b) continue;
    out.say("{}\n  folder: {}\n", b->title, b->folder);
    for (const auto& it : q.batchItems(*job.batchId)) {
      if (it.state == queue::kStateDone) {
        ++t.done;
      } else if (it.state == queue::kStateSkipped) {
        ++t.skipped;
      } else if (queue::isTerminal(it.state)) {
        // Terminal but neither done nor skipped, so cancelled tracks count as failed too. A
        // cancelled track without an error text shows its state word as the reason.
        ++t.failed;
        out.say("  {}: {} — {}\n", app::stateWord(it.state), it.track.title,
                it.error.value_or(it.state == queue::kStateCancelled ? app::stateWord(it.state) : ""));
      } else {
        ++t.unfinished;
      }
    }
  }
  // A second pass, so that the inputs that failed come together after all the batches.
  for (const auto& job : jobs)
    if (!job.batchId) out.say("Not downloaded: {} — {}\n", job.input, job.error);
  std::string inputsText =
      inputsFailed ? fmt::format(", {} of {} links or searches not downloaded", inputsFailed, jobs.size()) : "";
  if (!stopped)
    out.say("{} done or already here, {} failed, {} unfinished{}\n", t.done + t.skipped, t.failed, t.unfinished,
            inputsText);
  if (stopped) {
    // An interruption overrides the other outcomes. Otherwise failed or unfinished tracks raise
    // the status to at least 1, while a 2 set by a job is kept.
    status = 130;
  } else if (t.failed || t.unfinished) {
    status = std::max(status, 1);
  }
  // `inputs` counts jobs and the other totals count tracks: three inputs, one unresolved and two
  // sharing a batch of 10 finished tracks, give inputs 3, inputsFailed 1 and done 10.
  out.event({{"event", "summary"},
             {"done", t.done},
             {"skipped", t.skipped},
             {"failed", t.failed},
             {"unfinished", t.unfinished},
             {"inputs", jobs.size()},
             {"inputsFailed", inputsFailed},
             {"stopped", stopped},
             {"status", status}});
  return status;
}

// Collects only the options that were given and lays them over the settings for this session.
// Format and --force are not among them; they travel with each request instead.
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

// Resolves one link or search and puts its tracks in the queue, filling in the job. Answers
// false when the person interrupted (the command stops there).
bool enqueueOne(app::Application& app, const Options& o, const Output& out, std::optional<bool>& engineReady,
                Job& job) {
  // Records the failure in the job, reports it and returns true, which tells runGet to go on with
  // the next input. The message goes to standard error, so standard output can carry only events
  // with --json.
  auto fail = [&](int status, const std::string& message) {
    job.status = status;
    job.error = message;
    std::fprintf(stderr, "%s\n", message.c_str());
    out.event({{"event", "unresolved"}, {"input", job.input}, {"error", message}});
    return true;
  };
  catalogue::Collection collection;
  queue::EnqueueRequest request;
  try {
    out.say("Resolving {}\n", job.input);
    collection = catalogue::resolveInput(job.input);
    // Needs the resolved kind, so it cannot be checked while parsing. It counts as a usage error,
    // hence status 2.
    if (o.discography && collection.kind != "artist") return fail(2, "kelvora get: --discography takes an artist link");
    if (o.discography) {
      auto whole = discographyRequestFor(collection, o.force, o.format, nullptr, out.json());
      // None means the person interrupted the gathering; a catalogue failure arrives as an
      // exception and is handled below.
      if (!whole) return false;
      request = std::move(*whole);
    } else {
      // A collection may come with only its first tracks, so the rest must be loaded before the
      // request is built from it.
      loadAllTracks(collection, out.json());
      request = requestFor(collection, o.force, o.format);
    }
  } catch (const catalogue::UnsupportedLinkError&) {
    return fail(1, app::text("unsupported"));
  } catch (const std::exception& e) {
    std::string msg = e.what();
    return fail(1, msg.empty() ? app::text("network") : msg);
  }
  // An empty request is reported as a failure and never reaches the queue.
  if (request.tracks.empty()) return fail(1, "Nothing to download for " + job.input);
  // Tracks marked `direct` do without the engine, so an input made only of those works even where
  // the engine cannot be installed.
  bool needsEngine =
      std::any_of(request.tracks.begin(), request.tracks.end(), [](const catalogue::Track& t) { return !t.direct; });
  if (needsEngine) {
    // Checked (or installed) once; without it every link that needs it fails.
    if (!engineReady) {
      try {
        app.engine().ensureEngine();
        sayWhenNoRuntime(app);
        engineReady = true;
      } catch (const std::exception& e) {
        engineReady = false;
        return fail(1, e.what());
      }
    }
    if (!*engineReady) return fail(1, "The download engine is not available");
  }
  queue::EnqueueResult result = app.queue().enqueue(request);
  // From here on the job counts as queued; summary() treats a job without a batch id as failed.
  job.batchId = result.batchId;
  out.say("{}: {} queued, {} already here\n", request.title, result.queued, result.skipped);
  auto batch = app.queue().batch(result.batchId);
  out.event({{"event", "resolved"},
             {"input", job.input},
             {"kind", collection.kind},
             {"title", request.title},
             {"batchId", result.batchId},
             {"folder", batch ? Json(batch->folder) : Json(nullptr)},
             {"tracks", request.tracks.size()},
             {"queued", result.queued},
             {"alreadyHere", result.skipped}});
  return true;
}

}  // namespace

// Arguments and input file are checked before the application is created, so a usage error or
// unreadable file starts nothing.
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
  auto inputs = inputsOf(*options);
  if (!inputs) return 2;
  // Possible only with an input file, since any word yields at least one input; that is why
  // `inputFile` can be read here.
  if (inputs->empty()) {
    std::fprintf(stderr, "kelvora get: no links or searches in %s\n", options->inputFile->c_str());
    return 2;
  }
  const Output out(options->json);
  installInterruptHandler();
  app::Application app;
  // Must come before the first input is queued, so that the folder, concurrency and other session
  // settings hold for all of them.
  applyOptions(app, *options);
  // The requested downloads go first; unfinished work of earlier runs follows them (or goes on
  // with `kelvora queue`).
  app.restoredWorkAfterFirstEnqueue();

  // Each link in turn is resolved and queued; the first ones download meanwhile.
  std::vector<Job> jobs;
  std::vector<std::string> batchIds;
  std::optional<bool> engineReady;
  bool stopped = false;
  for (const auto& input : *inputs) {
    if (gInterrupted) {
      stopped = true;
      break;
    }
    // The reference is used only within this pass, because the next emplace_back may move the jobs
    // elsewhere in memory.
    Job& job = jobs.emplace_back(Job{input});
    if (!enqueueOne(app, *options, out, engineReady, job)) {
      stopped = true;
      // The interrupted input was neither queued nor failed, so it is taken out and the summary
      // does not count it.
      jobs.pop_back();
      break;
    }
    if (job.batchId && std::find(batchIds.begin(), batchIds.end(), *job.batchId) == batchIds.end())
      batchIds.push_back(*job.batchId);
  }
  auto& q = app.queue();
  // The display watches all batches together, and run() answers false when interrupted. With
  // nothing queued there is nothing to wait for and it is skipped.
  if (!stopped && !batchIds.empty()) stopped = !Progress(q, batchIds, out).run();
  if (stopped) {
    out.say("\nStopped. Unfinished tracks continue with `kelvora queue`.\n");
    // A reader of the JSON lines still gets a closing summary event, with `stopped` true and
    // status 130; without --json the message above is the last word.
    if (out.json()) summary(q, jobs, out, /*stopped=*/true);
    return 130;  // the queue's destructor stops the running items and saves their place
  }
  // A single link that could not be queued has said why; there is nothing to sum up.
  if (jobs.size() == 1 && !jobs[0].batchId && !out.json()) return jobs[0].status;
  // Done before the summary reads the final states of the batches back from the queue.
  if (!batchIds.empty()) q.flush();
  return summary(q, jobs, out);
}

// Lists every batch with its finished count, then resumes those that still have open tracks. An
// empty queue or one with nothing open ends with 0 before the engine is touched. Failed and
// cancelled tracks count as finished here, so a batch holding only such tracks is not resumed.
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
    // A batch with 7 of 10 tracks in a terminal state is resumed; one with 10 of 10 is only
    // listed, as is a batch without tracks.
    if (done < total) unfinished.push_back(b.id);
  }
  if (ids.empty()) {
    std::printf("The queue is empty.\n");
    return 0;
  }
  if (unfinished.empty()) return 0;
  // Only open tracks matter: a finished track that once needed the engine does not cause an
  // installation now.
  bool needsEngine = false;
  for (const auto& id : unfinished)
    for (const auto& it : q.batchItems(id))
      if (!queue::isTerminal(it.state) && !it.track.direct) needsEngine = true;
  if (needsEngine && !ensureEngine(app)) return 1;
  std::printf("Resuming %zu unfinished download%s\n", unfinished.size(), unfinished.size() == 1 ? "" : "s");
  const Output out(false);
  if (!Progress(q, unfinished, out).run()) return 130;
  q.flush();
  std::vector<Job> jobs;
  // The summary works on jobs, so each resumed batch becomes one with its id as both input and
  // batch id. As the batch id is set, none of them is reported as an input that failed.
  for (const auto& id : unfinished) jobs.push_back(Job{id, id});
  return summary(q, jobs, out);
}

}  // namespace kelvora::cli
