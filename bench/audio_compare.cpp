// The audio writers against reference tools on the same PCM, side by side in one run:
//   FLAC: encodeFlac (in process, one thread) against `flac -2` — throughput and file size;
//   MP3:  `kelvora selftest` decoding a 48 kHz Opus source and writing a tagged MP3, against
//         `ffmpeg -i src -c:a libmp3lame -b:a 320k`;
//   memory: peak RSS of `kelvora selftest` encoding a 10-minute stereo source, against the size
//         of its decoded PCM (44.1 kHz float).
//
//   kelvora_audio_compare [flac-seconds=300] [mp3-seconds=300] [memory-seconds=600] [rounds=3]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/flac.h"
#include "audio/wav.h"
#include "bench_support.h"
#include "host/json.h"

namespace {

using kelvora::audio::Channels;
using Clock = std::chrono::steady_clock;

using kelvora::bench::cpuOf;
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
Run selfTestEncode(const std::string& kelvora, const std::string& dir, const std::string& source, const std::string& dest) {
  const std::string instructions = dir + "/encode.json";
  writeFile(instructions, kelvora::Json({{"encode", {{"source", source}, {"dest", dest}}}, {"out", dir + "/report.json"}}).dump());
  return timed({kelvora, "selftest", instructions});
}

void makeOpus(const std::string& dir, double seconds, const std::string& dest) {
  const std::string wav = dir + "/opus-src.wav";
  writeFile(wav, kelvora::audio::encodeWav(music(seconds, 48000), 48000, {}, ""));
  timed({"ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "libopus", "-b:a", "160k", dest});
  std::remove(wav.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const double flacSeconds = argc > 1 ? std::stod(argv[1]) : 300;
  const double mp3Seconds = argc > 2 ? std::stod(argv[2]) : 300;
  const double memorySeconds = argc > 3 ? std::stod(argv[3]) : 600;
  const int rounds = argc > 4 ? std::stoi(argv[4]) : 3;
  const std::string kelvora = std::string(KELVORA_BINARY_DIR) + "/kelvora";
  char tmpl[] = "/tmp/kelvora-audio-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);

  // ---- FLAC
  {
    Channels pcm = music(flacSeconds, 44100);
    const std::string wav = dir + "/music.wav";
    writeFile(wav, kelvora::audio::encodeWav(pcm, 44100, {}, ""));
    std::vector<double> refTimes, ourTimes, refCpu, ourCpu;
    size_t ourSize = 0;
    for (int i = 0; i < rounds; ++i) {
      Run r = timed({"flac", "-2", "-s", "-f", "-o", dir + "/ref.flac", wav});
      refTimes.push_back(r.seconds);
      refCpu.push_back(r.cpu);
      rusage before{}, after{};
      ::getrusage(RUSAGE_SELF, &before);
      auto start = Clock::now();
      std::string file = kelvora::audio::encodeFlac(pcm, 44100, {});
      writeFile(dir + "/ours.flac", file);
      ourTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      ::getrusage(RUSAGE_SELF, &after);
      ourCpu.push_back(cpuOf(after) - cpuOf(before));
      ourSize = file.size();
    }
    const double ref = median(refTimes), ours = median(ourTimes);
    const double refC = median(refCpu), oursC = median(ourCpu);
    const long refSize = fileSize(dir + "/ref.flac");
    std::printf("FLAC, %.0f s of stereo 44.1 kHz, %d rounds (median)\n", flacSeconds, rounds);
    std::printf("  flac -2          : %7.3f s wall %7.3f s cpu  %10ld bytes\n", ref, refC, refSize);
    std::printf("  encodeFlac       : %7.3f s wall %7.3f s cpu  %10zu bytes\n", ours, oursC, ourSize);
    std::printf("  throughput ratio : %.2fx flac -2 wall, %.2fx cpu (target >= 1.0)\n", ref / ours, refC / oursC);
    std::printf("  size ratio       : %.4fx flac -2 (target <= 1.01)\n", static_cast<double>(ourSize) / refSize);
    std::remove(wav.c_str());
  }

  // ---- MP3
  {
    const std::string opus = dir + "/source.webm";
    makeOpus(dir, mp3Seconds, opus);
    std::vector<double> refTimes, ourTimes, refCpu, ourCpu;
    for (int i = 0; i < rounds; ++i) {
      Run r = timed({"ffmpeg", "-nostdin", "-y", "-i", opus, "-c:a", "libmp3lame", "-b:a", "320k", dir + "/ref.mp3"});
      Run o = selfTestEncode(kelvora, dir, opus, dir + "/ours.mp3");
      refTimes.push_back(r.seconds);
      refCpu.push_back(r.cpu);
      ourTimes.push_back(o.seconds);
      ourCpu.push_back(o.cpu);
    }
    const double ref = median(refTimes), ours = median(ourTimes);
    const double refC = median(refCpu), oursC = median(ourCpu);
    std::printf("MP3 320k from %.0f s of 48 kHz Opus, %d rounds (median)\n", mp3Seconds, rounds);
    std::printf("  ffmpeg libmp3lame: %7.3f s wall %7.3f s cpu\n", ref, refC);
    std::printf("  kelvora selftest : %7.3f s wall %7.3f s cpu  (decode, resample to 44.1 kHz, encode, tag)\n", ours, oursC);
    std::printf("  time ratio       : %.2fx ffmpeg wall, %.2fx cpu (target <= 1.1)\n", ours / ref, oursC / refC);
  }

  // ---- memory
  {
    const std::string opus = dir + "/long.webm";
    makeOpus(dir, memorySeconds, opus);
    const double pcmBytes = memorySeconds * 44100 * 2 * 4;
    std::printf("Peak memory of one encode of %.0f s of stereo (decoded PCM %.1f MiB)\n", memorySeconds, pcmBytes / (1 << 20));
    for (const char* ext : {"mp3", "flac", "wav"}) {
      Run r = selfTestEncode(kelvora, dir, opus, dir + "/mem." + ext);
      const double peak = static_cast<double>(r.peakKb) * 1024;
      std::printf("  %-4s : peak RSS %7.1f MiB = %.2fx the PCM%s\n", ext, peak / (1 << 20), peak / pcmBytes,
                  std::string(ext) == "mp3" ? " (target < 3)" : "");
    }
  }
  const std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
