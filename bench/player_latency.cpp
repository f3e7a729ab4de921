// Time from `player_play` to the first `playing` state, through the application's command
// table and the GStreamer element on a silent sink:
//   - a file on disk (MP3, 10 s), several rounds, median and worst;
//   - a demo track that is not downloaded: fetched by the play cache through the stand-in engine
//     on the demo services (the full song), then played again (its fetched file);
//   - the demo's slow song, whose recording outlasts the 8 s wait: its preview, from the demo's
//     preview host, bridges it;
//   - CPU while playing: the share of one core that a `kelvora serve` process uses over N
//     seconds of playing a 30 s MP3 (silent sink, as the tests use), with a page's event
//     stream open, from its /proc CPU times against wall time.
//
//   kelvora_player_latency [rounds=7] [cpu-seconds=10]
//
// Needs kelvora-fakes and fake-yt-dlp of the same build tree, and ffmpeg.
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  if (o.ms < 0)
    std::printf("%-44s failed: %s\n", what, o.error.c_str());
  else
    std::printf("%-44s %9.1f ms%s\n", what, o.ms, o.preview ? "  (preview)" : "");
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

/// User plus system CPU seconds of a process so far, from /proc/PID/stat.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  auto close = line.rfind(')');  // the name may hold spaces
  if (close == std::string::npos) return -1;
  std::istringstream fields(line.substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

/// `kelvora serve` playing `mp3` for `seconds` with an event stream open: its CPU time over
/// that wall time, as a share of one core; negative when it could not be measured.
double servePlayingCpu(const std::string& dir, const std::string& mp3, int seconds, int& events) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  const std::string bin = std::string(KELVORA_BINARY_DIR) + "/kelvora";
  const std::string data = dir + "/data-serve";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::setenv("KELVORA_DATA_DIR", data.c_str(), 1);
    ::setenv("KELVORA_AUDIO_SINK", "fake", 1);
    ::unsetenv("KELVORA_OPEN");
    ::unsetenv("KELVORA_SELFTEST");
    ::execl(bin.c_str(), bin.c_str(), "serve", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string address;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
  };
  const auto hash = address.find("/#token=");
  if (address.rfind("http://127.0.0.1:", 0) != 0 || hash == std::string::npos) {
    std::fprintf(stderr, "kelvora serve printed \"%s\"\n", address.c_str());
    stop();
    return -1;
  }
  const std::string origin = address.substr(0, hash);
  const std::string token = address.substr(hash + 8);
  // A page's event stream, read until the measurement ends.
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  httplib::Client stream(origin);
  std::thread reader([&] {
    stream.Get("/events?token=" + token, [&](const char* d, size_t n) {
      std::string_view chunk(d, n);
      for (size_t at = chunk.find("event:"); at != std::string_view::npos; at = chunk.find("event:", at + 1)) ++seen;
      return !done;
    });
  });
  httplib::Client client(origin);
  httplib::Headers auth{{"Authorization", "Bearer " + token}};
  auto invoke = [&](const std::string& name, const Json& args) {
    auto res = client.Post("/invoke/" + name, auth, args.dump(), "application/json");
    return res && res->status == 200 ? Json::parse(res->body) : Json();
  };
  Json entry{{"id", "cpu"}, {"title", "Tone"}, {"artists", "Generator"}, {"path", mp3}};
  invoke("player_play", Json{{"entries", Json::array({entry})}, {"index", 0}});
  bool playing = false;
  for (int i = 0; i < 200 && !playing; ++i) {
    Json st = invoke("player_state", Json::object());
    playing = st.is_object() && st.value("playing", false);
    if (!playing) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double share = -1;
  if (playing) {
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = Clock::now();
    const int before = seen;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu1 = cpuSeconds(pid);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    events = seen - before;
    Json st = invoke("player_state", Json::object());
    if (st.is_object() && st.value("playing", false))
      share = (cpu1 - cpu0) / wall;
    else
      std::fprintf(stderr, "the MP3 stopped playing during the measurement\n");
  } else {
    std::fprintf(stderr, "kelvora serve did not start playing\n");
  }
  done = true;
  stop();  // ends the event stream too
  stream.stop();
  reader.join();
  return share;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int cpuSecondsOfPlay = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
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
      Outcome o = timePlay(
          *app,
          Json{
              {"id", "disk" + std::to_string(i)}, {"title", "Tone"}, {"artists", "Generator"}, {"path", files[i % 2]}});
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

  // The demo's slow song: its recording takes a minute, so its preview (from the demo's preview
  // host) bridges the fetch after the 8 s wait.
  {
    testing::DemoServices services;
    ::setenv("KELVORA_HOST_MAP", services.hostMap.c_str(), 1);
    host::HostMap::global().loadFromEnvironment();
    auto app = makeApp(dir + "/data-slow");
    app->engine().ensureEngine();
    print("demo slow track (preview after 8 s)", timePlay(*app, demoEntry(services.links["slow"])));
    app.reset();
  }

  // CPU while playing: `kelvora serve` with a page's event stream, a 30 s MP3 on disk.
  {
    std::string mp3 = dir + "/thirty.mp3";
    auto r = testing::runProcess({testing::programOnPath("ffmpeg"), "-v", "error", "-y", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=30", "-ac", "2", "-b:a", "320k", mp3});
    if (r.status != 0) {
      std::fprintf(stderr, "ffmpeg failed: %s\n", r.err.c_str());
      return 1;
    }
    int events = 0;
    double share = servePlayingCpu(dir, mp3, cpuSecondsOfPlay, events);
    if (share < 0) {
      std::printf("%-44s failed\n", "CPU while playing (kelvora serve)");
    } else {
      std::printf("%-44s %9.1f %% of one core over %d s of an MP3 (%d events sent)\n",
                  "CPU while playing (kelvora serve)", share * 100, cpuSecondsOfPlay, events);
    }
  }
  host::removePath(dir);
  return 0;
}
