// Time from `player_play` to the first `playing` state, through the application's command
// table and the GStreamer element on a silent sink:
//   - a file on disk (MP3, 10 s), several rounds, median and worst;
//   - a demo track that is not downloaded: fetched by the play cache through the stand-in engine
//     on the demo services (the full song), then played again (its fetched file);
//   - the same with the recordings throttled so that the fetch outlasts the 8 s wait: the
//     preview (served here) bridges it.
//
//   kelvora_player_latency [rounds=7]
//
// Needs kelvora-fakes and fake-yt-dlp of the same build tree, and ffmpeg.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/application.h"
#include "catalogue/resolve.h"
#include "engine/installer.h"
#include "host/files.h"
#include "host/transport.h"
#include "media/media.h"
#include "playback/player.h"
#include "support/demo_services.h"
#include "support/process.h"

namespace {

using namespace kelvora;
using Clock = std::chrono::steady_clock;

struct Outcome {
  double ms = -1;  // -1: never played
  bool preview = false;
  std::string error;
};

// Plays `entry` through the command table and waits (up to 60 s) for the first `playing`.
Outcome timePlay(app::Application& app, const Json& entry) {
  std::mutex m;
  std::condition_variable cv;
  Outcome o;
  bool finished = false;
  auto start = Clock::now();
  auto off = app.player().subscribe([&] {
    auto s = app.player().state();
    std::lock_guard lock(m);
    if (finished) return;
    if (s.playing) {
      o.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      o.preview = s.preview;
      finished = true;
    } else if (s.error) {
      o.error = *s.error;
      finished = true;
    }
    cv.notify_all();
  });
  app.commands().invoke("player_play", Json{{"entries", Json::array({entry})}, {"index", 0}});
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) o.error = "timed out";
  }
  off();
  app.player().toggle(false);
  return o;
}

void print(const char* what, const Outcome& o) {
  if (o.ms < 0) std::printf("%-44s failed: %s\n", what, o.error.c_str());
  else std::printf("%-44s %9.1f ms%s\n", what, o.ms, o.preview ? "  (preview)" : "");
  std::fflush(stdout);
}

Json demoEntry(const std::string& link) {
  auto c = catalogue::resolveInput(link);
  const auto& t = c.tracks.at(0);
  Json e{{"id", t.id}, {"title", t.title}, {"artists", catalogue::artistNames(t)}, {"track", t}};
  return e;
}

std::unique_ptr<app::Application> makeApp(const std::string& data) {
  ::setenv("KELVORA_DATA_DIR", data.c_str(), 1);
  auto app = std::make_unique<app::Application>();
  app->setAudioOutput(media::makeAudioOutput());
  return app;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  ::setenv("KELVORA_AUDIO_SINK", "fake", 1);
  char root[] = "/tmp/kelvora-player-XXXXXX";
  if (!::mkdtemp(root)) return 1;
  std::string dir = root;

  // A file on disk.
  std::vector<std::string> files;
  for (int i = 0; i < 2; ++i) {
    std::string f = dir + "/tone" + std::to_string(i) + ".mp3";
    auto r = testing::runProcess({testing::programOnPath("ffmpeg"), "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=" + std::to_string(440 + 110 * i) + ":duration=10", "-ac", "2", f});
    if (r.status != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
      return 1;
    }
    files.push_back(f);
  }
  {
    auto app = makeApp(dir + "/data-disk");
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
      Outcome o = timePlay(*app, Json{{"id", "disk" + std::to_string(i)}, {"title", "Tone"}, {"artists", "Generator"},
                                      {"path", files[i % 2]}});
      if (o.ms < 0) {
        print("file on disk", o);
        return 1;
      }
      ms.push_back(o.ms);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s %9.1f ms median, %.1f ms worst of %d (target < 150 ms)\n", "file on disk (MP3)",
                ms[ms.size() / 2], ms.back(), rounds);
  }

  // A demo track that is not downloaded, at full speed.
  {
    testing::DemoServices services;
    if (services.hostMap.empty()) {
      std::fprintf(stderr, "the demo services did not start (build kelvora-fakes first)\n");
      return 1;
    }
    ::setenv("KELVORA_HOST_MAP", services.hostMap.c_str(), 1);
    host::HostMap::global().loadFromEnvironment();
    auto app = makeApp(dir + "/data-demo");
    app->engine().ensureEngine();
    Json entry = demoEntry(services.links["track"]);
    print("demo track, not downloaded (fetch)", timePlay(*app, entry));
    print("demo track again (fetched file)", timePlay(*app, entry));
  }

  // Throttled recordings: the preview bridges the fetch after the 8 s wait.
  {
    httplib::Server previews;
    std::string mp3 = host::readFile(files[0]);
    previews.Get("/preview.mp3", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(mp3, "audio/mpeg");
    });
    int port = previews.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { previews.listen_after_bind(); });
    testing::DemoServices services({"--rate", "20000"});
    ::setenv("KELVORA_HOST_MAP", services.hostMap.c_str(), 1);
    host::HostMap::global().loadFromEnvironment();
    auto app = makeApp(dir + "/data-slow");
    app->engine().ensureEngine();
    Json entry = demoEntry(services.links["track"]);
    entry["track"]["preview"] = "http://127.0.0.1:" + std::to_string(port) + "/preview.mp3";
    print("demo track, slow fetch (preview after 8 s)", timePlay(*app, entry));
    app.reset();
    previews.stop();
    serving.join();
  }
  host::removePath(dir);
  return 0;
}
