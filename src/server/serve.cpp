// `kelvora serve [--port N] [--open]`
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "media/media.h"
#include "playback/player.h"
#include "server/serve_shell.h"
#include "server/server.h"
#include "trash/trash.h"

extern char** environ;

namespace kelvora::server {

namespace {

const char* kServeUsage = R"(Usage: kelvora serve [--port N] [--open]

Serves the Kelvora page and its commands on 127.0.0.1 for a browser on this machine. The first
line printed is the address to open; it carries a secret token that every request needs.
  --port N   listen on port N (default: a free port)
  --open     open the address in the default browser
)";

// Opens an address with the desktop's default program without waiting for it.
void openInBrowser(const std::string& url) {
  std::vector<std::string> argv_s = {"xdg-open", url};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "kelvora: couldn’t open a browser; open the address above yourself.\n");
    return;
  }
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

int runServe(const std::vector<std::string>& args) {
  ServerOptions options;
  bool open = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--open") {
      open = true;
    } else if (args[i] == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      long port = std::strtol(args[++i].c_str(), &end, 10);
      if (*end != '\0' || port < 1 || port > 65535) {
        std::fprintf(stderr, "kelvora serve: --port takes a number from 1 to 65535\n");
        return 2;
      }
      options.port = static_cast<int>(port);
    } else if (args[i] == "--help" || args[i] == "-h") {
      std::fputs(kServeUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "kelvora serve: unknown option '%s'\n\n%s", args[i].c_str(), kServeUsage);
      return 2;
    }
  }

  // Every thread started from here on leaves SIGINT and SIGTERM to the wait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  app::Application app;
  app.startFrontEnd(app::FrontEnd::Serve, makeLocalUpdateInstaller());
  auto shell = makeServeShell();
  if (shell) app::registerShellCommands(app.commands(), *shell);
  app.setTrash([](const std::string& path) {
    auto outcome = platform::moveToTrash(path);
    return app::TrashAnswer{outcome.moved, outcome.message};
  });
  // Playback is native: the songs play on this machine, the page only shows the player. The
  // audio system starts after the address is out (below), or at the page's first use of the
  // player if that comes first.
  app.setAudioOutputMaker([]() -> std::unique_ptr<playback::AudioOutput> {
    try {
      return media::makeAudioOutput();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvora serve: no audio output (%s); the player stays silent.\n", e.what());
      return nullptr;
    }
  });
  options.cover = [&app](const std::string& url) { return app.covers().get(url); };
  Server server(app.commands(), app.events(), options);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvora serve: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", server.address().c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "Kelvora is serving its page on 127.0.0.1:%d. Press Ctrl+C to stop.\n", server.port());
  // The browser's command line is readable by every user of the machine: it gets an address
  // with a one-time code instead of the token.
  if (open) openInBrowser(server.oneTimeAddress());
  // The player and the desktop's media controls, on a thread of their own.
  std::unique_ptr<media::MediaKeys> mediaKeys;
  std::thread mediaKeysStart([&] { mediaKeys = media::startMediaKeys(app.player()); });

  int signal = 0;
  sigwait(&stopSignals, &signal);
  server.stop();
  mediaKeysStart.join();
  mediaKeys.reset();
  return 0;
}

}  // namespace kelvora::server
