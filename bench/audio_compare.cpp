// Whole processes against reference tools on the same source, side by side in one run, medians
// of `rounds` rounds (each round runs every contender once, in turn):
//   Opus to FLAC: `kelvora selftest` on a 5-minute 48 kHz Opus source against
//         `ffmpeg -i SRC -f wav - | flac -2 -` and `ffmpeg -i SRC -c:a flac -compression_level 2`;
//   WAV to FLAC: `kelvora selftest` on a 3-minute 44.1 kHz WAV against `flac -2`, throughput,
//         size and the spread of the times;
//   MP3:  `kelvora selftest` on the 5-minute Opus source against ffmpeg's libmp3lame at 320k;
//   memory: peak RSS of one encode of a 10-minute and a long (60-minute) Opus source to MP3,
//         FLAC and WAV, ours against ffmpeg's.
//
//   kelvora_audio_compare [--only opus|wav|mp3|memory] [rounds=3] [long-minutes=60] [memory-rounds=rounds]
// Each figure is printed as soon as it is measured; the long MP3 encode comes last. --only runs
// one comparison (and makes only its sources), for a quick look while working on one path.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "audio/wav.h"
#include "bench_support.h"
#include "host/json.h"

namespace {

using kelvora::audio::Channels;
using kelvora::bench::median;
using kelvora::bench::Run;
using kelvora::bench::timed;

/// Something like music: plucked notes with harmonics over a bass line, a little noise, and
/// channels that differ.
Channels music(double seconds, double rate) {
  const auto n = static_cast<size_t>(seconds * rate);
  Channels ch(2, std::vector<float>(n));
  const double scale[] = {220.0, 246.9, 277.2, 329.6, 370.0, 440.0, 493.9, 554.4, 659.3};
  std::mt19937 gen(11);
  std::uniform_int_distribution<int> pick(0, 8);
  std::normal_distribution<double> hiss(0.0, 0.002);
  const auto noteLen = static_cast<size_t>(0.25 * rate);
  double f = scale[0], bass = 110.0;
  for (size_t i = 0; i < n; ++i) {
    if (i % noteLen == 0) {
      f = scale[pick(gen)];
      if (i % (noteLen * 8) == 0) bass = scale[pick(gen)] / 4;
    }
    const double t = static_cast<double>(i) / rate;
    const double local = static_cast<double>(i % noteLen) / rate;
    const double env = std::exp(-6.0 * local);
    double note = 0;
    for (int h = 1; h <= 4; ++h) note += std::sin(2 * M_PI * f * h * t) / (h * h);
    const double low = 0.25 * std::sin(2 * M_PI * bass * t);
    ch[0][i] = static_cast<float>(0.35 * env * note + low + hiss(gen));
    ch[1][i] = static_cast<float>(0.25 * env * note + 0.9 * low + hiss(gen));
  }
  return ch;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

long fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return static_cast<long>(in.tellg());
}

/// Runs `kelvora selftest` encoding `source` into `dest`.
Run selfTestEncode(const std::string& kelvora, const std::string& dir, const std::string& source,
                   const std::string& dest) {
  const std::string instructions = dir + "/encode.json";
  writeFile(instructions,
            kelvora::Json({{"encode", {{"source", source}, {"dest", dest}}}, {"out", dir + "/report.json"}}).dump());
  return timed({kelvora, "selftest", instructions});
}

void makeOpus(const std::string& dir, double seconds, const std::string& dest) {
  const std::string wav = dir + "/opus-src.wav";
  writeFile(wav, kelvora::audio::encodeWav(music(seconds, 48000), 48000, {}, ""));
  timed({"ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "libopus", "-b:a", "160k", dest});
  std::remove(wav.c_str());
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

/// Medians of the wall time, CPU time and peak memory of several contenders over `rounds`
/// rounds, each round running every contender once in turn.
struct Contender {
  std::string name;
  std::function<Run()> run;
  std::vector<double> wall, cpu, peakMb;
  double medWall() const { return median(wall); }
  double medCpu() const { return median(cpu); }
  double medPeak() const { return median(peakMb); }
  double minWall() const { return *std::min_element(wall.begin(), wall.end()); }
  double maxWall() const { return *std::max_element(wall.begin(), wall.end()); }
};

void race(std::vector<Contender>& cs, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    for (auto& c : cs) {
      Run r = c.run();
      c.wall.push_back(r.seconds);
      c.cpu.push_back(r.cpu);
      c.peakMb.push_back(static_cast<double>(r.peakKb) / 1024.0);
    }
  }
}

void print(const std::vector<Contender>& cs) {
  for (const auto& c : cs) {
    std::printf("  %-34s: %7.3f s wall (%.3f-%.3f) %7.3f s cpu  peak %7.1f MiB\n", c.name.c_str(), c.medWall(),
                c.minWall(), c.maxWall(), c.medCpu(), c.medPeak());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--only") {
    only = args[1];
    args.erase(args.begin(), args.begin() + 2);
    if (only != "opus" && only != "wav" && only != "mp3" && only != "memory") {
      std::fprintf(stderr, "--only takes opus, wav, mp3 or memory\n");
      return 2;
    }
  }
  auto wanted = [&only](const char* part) { return only.empty() || only == part; };
  const int rounds = args.size() > 0 ? std::stoi(args[0]) : 3;
  const double longMinutes = args.size() > 1 ? std::stod(args[1]) : 60;
  const int memoryRounds = args.size() > 2 ? std::stoi(args[2]) : rounds;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string kelvora = std::string(KELVORA_BINARY_DIR) + "/kelvora";
  char tmpl[] = "/tmp/kelvora-audio-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  // ---- sources (the PCM is freed before any process is measured: a forked child would count
  // the benchmark's own pages in its peak)
  const std::string opus5 = dir + "/five.webm";
  const std::string opus10 = dir + "/ten.webm";
  const std::string opusLong = dir + "/long.webm";
  const std::string wav3 = dir + "/three.wav";
  if (wanted("opus") || wanted("mp3")) makeOpus(dir, 300, opus5);
  if (wanted("memory")) {
    makeOpus(dir, 600, opus10);
    // The long source: the 10-minute one over and over, its packets copied.
    const int loops = static_cast<int>(std::ceil(longMinutes / 10.0));
    timed(
        {"ffmpeg", "-nostdin", "-y", "-stream_loop", std::to_string(loops - 1), "-i", opus10, "-c", "copy", opusLong});
  }
  if (wanted("wav")) writeFile(wav3, kelvora::audio::encodeWav(music(180, 44100), 44100, {}, ""));

  // ---- Opus to FLAC
  if (wanted("opus")) {
    std::vector<Contender> cs;
    cs.push_back({"kelvora selftest", [&] { return selfTestEncode(kelvora, dir, opus5, dir + "/ours.flac"); }});
    cs.push_back({"ffmpeg -f wav - | flac -2 -", [&] {
                    return timed({"sh", "-c",
                                  "ffmpeg -nostdin -v error -i " + quoted(opus5) + " -f wav - | flac -2 -s -f -o " +
                                      quoted(dir + "/pipe.flac") + " -"});
                  }});
    cs.push_back({"ffmpeg -c:a flac -compression_level 2", [&] {
                    return timed({"ffmpeg", "-nostdin", "-y", "-i", opus5, "-c:a", "flac", "-compression_level", "2",
                                  dir + "/ff.flac"});
                  }});
    race(cs, rounds);
    std::printf("Opus to FLAC, 300 s of 48 kHz stereo Opus, %d rounds (median, min-max)\n", rounds);
    print(cs);
    std::printf("  throughput: %.2fx the pipe (target >= 1.0), %.2fx ffmpeg's flac (target >= 1.3)\n",
                cs[1].medWall() / cs[0].medWall(), cs[2].medWall() / cs[0].medWall());
  }

  // ---- WAV to FLAC
  if (wanted("wav")) {
    std::vector<Contender> cs;
    cs.push_back({"kelvora selftest", [&] { return selfTestEncode(kelvora, dir, wav3, dir + "/ours3.flac"); }});
    cs.push_back({"flac -2", [&] { return timed({"flac", "-2", "-s", "-f", "-o", dir + "/ref3.flac", wav3}); }});
    const int n = std::max(rounds, 5);
    race(cs, n);
    std::printf("WAV to FLAC, 180 s of 44.1 kHz stereo WAV, %d rounds (median, min-max)\n", n);
    print(cs);
    std::printf("  throughput: %.2fx flac -2 (target >= 1.2), size %.4fx (target <= 1.01)\n",
                cs[1].medWall() / cs[0].medWall(),
                static_cast<double>(fileSize(dir + "/ours3.flac")) / static_cast<double>(fileSize(dir + "/ref3.flac")));
  }

  // ---- MP3
  if (wanted("mp3")) {
    std::vector<Contender> cs;
    cs.push_back({"kelvora selftest", [&] { return selfTestEncode(kelvora, dir, opus5, dir + "/ours.mp3"); }});
    cs.push_back({"ffmpeg libmp3lame 320k", [&] {
                    return timed({"ffmpeg", "-nostdin", "-y", "-i", opus5, "-c:a", "libmp3lame", "-b:a", "320k",
                                  dir + "/ref.mp3"});
                  }});
    race(cs, rounds);
    std::printf("MP3 320k from 300 s of 48 kHz Opus, %d rounds (median, min-max)\n", rounds);
    print(cs);
    std::printf("  time: %.2fx ffmpeg's (target <= 1.0)\n", cs[0].medWall() / cs[1].medWall());
  }

  // ---- memory
  auto memory = [&](const std::string& source, double minutes, const std::string& ext) {
    std::vector<Contender> cs;
    cs.push_back({"kelvora selftest", [&] { return selfTestEncode(kelvora, dir, source, dir + "/mem." + ext); }});
    std::vector<std::string> ff = {"ffmpeg", "-nostdin", "-y", "-i", source};
    if (ext == "mp3") ff.insert(ff.end(), {"-c:a", "libmp3lame", "-b:a", "320k"});
    ff.push_back(dir + "/ffmem." + ext);
    cs.push_back({"ffmpeg", [ff] { return timed(ff); }});
    race(cs, memoryRounds);
    std::printf(
        "Peak memory, %3.0f min of 48 kHz stereo Opus to %-4s (%d rounds, median): kelvora %6.1f MiB (%.1f s), "
        "ffmpeg %6.1f MiB (%.1f s)  (target < 100 MiB)\n",
        minutes, ext.c_str(), memoryRounds, cs[0].medPeak(), cs[0].medWall(), cs[1].medPeak(), cs[1].medWall());
    std::remove((dir + "/mem." + ext).c_str());
    std::remove((dir + "/ffmem." + ext).c_str());
  };
  if (wanted("memory")) {
    for (const char* ext : {"mp3", "flac", "wav"}) memory(opus10, 10, ext);
    for (const char* ext : {"flac", "wav", "mp3"}) memory(opusLong, longMinutes, ext);
  }
  const std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
