// The demo album end to end (resolve, match, fetch through the stand-in engine, encode, tag,
// file) against the demo services with a bandwidth limit, at concurrency 1, 3 and 8. For each
// it reports the wall time against the sum of every track's transfer time (downloading to
// encoding) and encode time (encoding to done): a ratio below 1 is what running tracks side by
// side buys.
//
//   kelvora_end_to_end_compare [bytes-per-second=2000000] [format=mp3]
//
// It runs twice: with each recording limited to that rate on its own (a throttling site), and
// with all recordings sharing it (a slow connection).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "app/application.h"
#include "catalogue/resolve.h"
#include "catalogue/spotify_collections.h"
#include "engine/installer.h"
#include "host/files.h"
#include "host/json.h"
#include "host/transport.h"
#include "queue/download_queue.h"
#include "support/demo_services.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace kelvora;

struct Times {
  double wall = 0, transfer = 0, encode = 0;
  int done = 0, total = 0;
};

// One run of the album at a concurrency, in a data folder of its own.
Times runAlbum(const std::string& link, int concurrency, const std::string& format, const std::string& root) {
  std::string data = root + "/data-" + std::to_string(concurrency);
  ::setenv("KELVORA_DATA_DIR", data.c_str(), 1);
  Times t;
  app::Application app;
  app.settings().overrideForSession(
      Json{{"downloadDir", root + "/music-" + std::to_string(concurrency)}, {"concurrency", concurrency}});
  app.engine().ensureEngine();

  auto collection = catalogue::resolveInput(link);
  queue::EnqueueRequest request;
  request.source = collection.key;
  request.title = collection.title;
  request.tracks = collection.tracks;
  request.format = format;

  // Per item: when it started downloading and when it started encoding.
  std::mutex mutex;
  std::map<std::string, std::string> lastState;
  std::map<std::string, Clock::time_point> since;
  auto& q = app.queue();
  auto off = q.subscribe([&] {
    auto now = Clock::now();
    Json snap = q.snapshot();
    std::lock_guard lock(mutex);
    for (const auto& item : snap["items"]) {
      std::string key = item["key"], state = item["state"];
      std::string& last = lastState[key];
      if (state == last) continue;
      if (last == "downloading") t.transfer += std::chrono::duration<double>(now - since[key]).count();
      if (last == "encoding") t.encode += std::chrono::duration<double>(now - since[key]).count();
      since[key] = now;
      last = state;
    }
  });
  auto start = Clock::now();
  auto result = q.enqueue(request);
  q.waitIdle();
  t.wall = std::chrono::duration<double>(Clock::now() - start).count();
  off();
  for (const auto& item : q.batchItems(result.batchId)) {
    ++t.total;
    if (item.state == "done") ++t.done;
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  long rate = argc > 1 ? std::atol(argv[1]) : 2000000;
  std::string format = argc > 2 ? argv[2] : "mp3";
  char root[] = "/tmp/kelvora-e2e-XXXXXX";
  if (!::mkdtemp(root)) return 1;
  for (bool shared : {false, true}) {
    std::vector<std::string> args = {"--rate", std::to_string(rate)};
    if (shared) args.push_back("--shared");
    testing::DemoServices services(args);
    if (services.hostMap.empty()) {
      std::fprintf(stderr, "the demo services did not start (build kelvora-fakes first)\n");
      return 1;
    }
    ::setenv("KELVORA_HOST_MAP", services.hostMap.c_str(), 1);  // for the engine
    host::HostMap::global().loadFromEnvironment();              // for this process
    std::printf("demo album, %s, %.2f MB/s %s\n", format.c_str(), rate / 1e6,
                shared ? "shared by all recordings" : "for each recording");
    std::printf("%-12s %9s %14s %12s %12s\n", "concurrency", "wall s", "transfer sum s", "encode sum s", "wall/sum");
    for (int c : {1, 3, 8}) {
      Times t = runAlbum(services.links["album"], c, format, std::string(root) + (shared ? "/shared" : "/own"));
      std::printf("%-12d %9.2f %14.2f %12.2f %11.2fx   (%d of %d done)\n", c, t.wall, t.transfer, t.encode,
                  t.wall / (t.transfer + t.encode), t.done, t.total);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  host::removePath(root);
  return 0;
}
