// kelvora: the command-line front end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "app/application.h"
#include "call.h"
#include "follow.h"
#include "get.h"
#include "selftest.h"
#include "server/server.h"
#include "sync.h"
#include "terminal.h"

#if KELVORA_HAS_DESKTOP
#include <unistd.h>

#include <cerrno>
#include <climits>
#endif

namespace {

#if KELVORA_HAS_DESKTOP
// A macro holding a string literal, not a variable, because kUsage joins it to the literals around
// it at compile time. Whichever branch is built, the sentence has to agree with what main does
// when args is empty.
#define KELVORA_NO_COMMAND "With no command, Kelvora opens its window (and in it the link in KELVORA_OPEN, if set)."
#else
// Here main answers an empty command line with exit status 2, unless KELVORA_SELFTEST names an
// instruction file to run.
#define KELVORA_NO_COMMAND "This build has no window; use kelvora serve."
#endif

// Goes to standard output when help is asked for and to standard error after an unknown command.
// The command list is a raw string, so its line breaks and spaces are printed exactly as typed
// here, and a closing parenthesis directly followed by a double quote would end it early. A new
// command needs its entry here as well as its branch in main, since nothing ties the two together.
const char* kUsage = "Usage: kelvora [<command> [options]]\n\n" KELVORA_NO_COMMAND
                     "\n\n"
                     R"(Commands:
  call NAME [JSON]   Run one command of the command table with a JSON argument object and
                     print its JSON result (raw bytes for read_file). Events raised during the
                     call are printed as JSON lines on standard error.
                       --header NAME=VALUE   a request header (write_file takes x-path)
                       --body FILE           the raw request body, "-" for standard input
  get LINK...|WORDS  Download songs, albums, playlists, artists' top tracks (or whole
                     discographies) or podcasts into the download folder, with live progress.
                     Each link is its own download; words that are not all links are one
                     search.
                       -i, --input FILE             also each line of FILE (- for standard input)
                       --json                       one JSON object per line for scripts
                       --format mp3|m4a|flac|wav   output format (default: the setting)
                       --to DIR                     download folder for this run
                       --concurrency N              tracks at once, 1 to 8
                       --cookies-from-browser NAME  sign in with a browser's cookies (firefox,
                                                    chromium, chrome, brave, edge, opera,
                                                    vivaldi) for this run
                       --proxy URL                  reach the video site through a proxy
                                                    (http, https, socks4, socks5) for this run
                       --force                      download again what is already here
                       --discography                with an artist link: every release of
                                                    the artist (albums, singles and EPs,
                                                    compilations), each in its own sub-folder,
                                                    instead of the top tracks
  sync LINK --to DIR  Keep a folder in step with a playlist, album or artist (its whole
                     discography): download what is new, leave what is there, and print
                     what was added, kept and moved. The folder remembers the link and the
                     files the sync made in ".kelvora-sync.json".
                       --prune                      move files of tracks no longer listed to
                                                    the trash (never deleted; files put there
                                                    by hand are never moved)
                       --format mp3|m4a|flac|wav   format of new downloads (default: the
                                                    setting)
  follow LINK        Follow a playlist, album, artist (its whole discography) or podcast show:
                     its folder is brought in step now, and every check afterwards downloads
                     what is new (the window checks by itself; without a display run
                     `kelvora follow --check` from a timer).
                       --to DIR                     the folder (default: in the download folder)
                       --format mp3|m4a|flac|wav   format of new downloads
                       --prune                      move files of songs no longer listed to the
                                                    trash
                       --all-episodes               a podcast: its back catalogue too
  follow --list      List the followed collections and their last check.
  follow --check     Check every followed collection once, downloading what is new; exit
                     status 1 when a check or a download failed.
  unfollow LINK      Stop following; the files stay.
  serve [--port N] [--open]
                     Serve the Kelvora page on 127.0.0.1 for a browser on this machine; the
                     first line printed is the address to open (it carries a secret token).
  queue              List the downloads and finish the unfinished ones.
  commands           List the commands of the table.
  selftest FILE      Run the self test of an instruction file without a window (`kelvora`
                     without arguments runs it in its window when KELVORA_SELFTEST names
                     one, instead of the screens). The instructions' "run" is one scenario:
                     open:, open2:, play:, playlink:, reveal:, fetch:, match:, download:,
                     update:check, update, theme: (the window only).
  --help             Show this text.
  --version          Show the version.

Examples:
  kelvora call dirs
  kelvora call read_text '{"path":"/tmp/notes.txt"}'
)";

#if KELVORA_HAS_DESKTOP
/// Replaces this process with the window program beside this executable; answers only when
/// that fails.
int runWindow(char** argv) {
  // readlink does not write a terminating zero, so the string below is built from the returned
  // length and not by searching for an end.
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  // When the link cannot be read, n is -1 and the name the process was started with stands in for
  // it.
  std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv[0]);
  // Only the directory is kept: "/opt/k/bin/kelvora" becomes "/opt/k/bin/kelvora-window", and a
  // bare "kelvora" with no slash becomes "./kelvora-window", looked up in the current directory.
  auto slash = path.rfind('/');
  path = (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/kelvora-window";
  // execv wants a null-terminated array of writable pointers. The first one points into path, so
  // path must not change between here and the call. The window gets no arguments of its own; it
  // inherits the environment, which is how KELVORA_OPEN and KELVORA_SELFTEST reach it.
  std::vector<char*> args{path.data(), nullptr};
  ::execv(path.c_str(), args.data());
  // A successful execv never returns, so reaching this line means it failed. errno still holds its
  // reason, and a call placed in between could overwrite it.
  std::fprintf(stderr, "error while running Kelvora: %s: %s\n", path.c_str(), std::strerror(errno));
  return 1;
}
#endif

}  // namespace

// Picks the command by the first argument alone and hands the rest to its function, whose return
// value becomes the exit status of the process. The comparisons are exact and case-sensitive, and
// an unknown word ends with status 2.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
#if KELVORA_HAS_DESKTOP
    // The window runs the self test itself when KELVORA_SELFTEST names an instruction file.
    return runWindow(argv);
#else
    // A variable that is set but empty counts as not set, so it falls through to the message and
    // status 2.
    const char* selfTest = std::getenv("KELVORA_SELFTEST");
    if (selfTest && *selfTest) return kelvora::cli::runSelfTestCommand({selfTest});
    std::fputs("This build has no window; use kelvora serve.\n", stderr);
    return 2;
#endif
  }
  // Only the first word is tested, so `kelvora sync --help` is not caught here: it reaches
  // runSync, which prints its own help.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Answered, like the help, before an Application is constructed, so neither depends on one
  // starting up.
  if (args[0] == "--version") {
    std::printf("%s %s\n", kelvora::app::kProductName, kelvora::app::kVersion);
    return 0;
  }
  // The emptiness check above makes begin() + 1 valid. With nothing after the command the function
  // gets an empty vector and decides for itself whether that is a usage error. The same holds for
  // the commands below.
  if (args[0] == "call") return kelvora::cli::runCall(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "selftest")
    return kelvora::cli::runSelfTestCommand(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "get") return kelvora::cli::runGet(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "serve") return kelvora::server::runServe(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "sync") return kelvora::cli::runSync(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "follow") return kelvora::cli::runFollow(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "unfollow") return kelvora::cli::runUnfollow(std::vector<std::string>(args.begin() + 1, args.end()));
  if (args[0] == "queue") return kelvora::cli::runQueue(std::vector<std::string>(args.begin() + 1, args.end()));
  // The names are read from the table of a real Application instead of a list kept here, so a
  // command added to that table shows up without a change in this function. Words after `commands`
  // are ignored.
  if (args[0] == "commands") {
    kelvora::app::Application app;
    for (const auto& name : app.commands().names()) std::printf("%s\n", name.c_str());
    return 0;
  }
  // The word comes straight from the command line, so it goes through print, which makes text
  // arguments fit for the terminal, and not through fprintf. Both texts go to standard error,
  // which leaves standard output empty for a script reading it.
  kelvora::cli::print(stderr, "kelvora: unknown command '{}'\n\n", args[0]);
  std::fputs(kUsage, stderr);
  return 2;
}
