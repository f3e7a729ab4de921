// The verified download against `curl -o`, side by side on one local server: throughput ratio
// and peak memory. The file is served from memory by an in-process server on 127.0.0.1.
//
//   kelvora_download_compare [megabytes=200] [rounds=3]
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "host/download.h"
#include "host/json.h"

namespace {

struct Run {
  double seconds;
  long peakKb;
};

Run timed(const std::vector<std::string>& argv) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return {s, usage.ru_maxrss};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::stoul(argv[1]) : 200;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::string kelvora = std::string(KELVORA_BINARY_DIR) + "/kelvora";
  std::string body = kelvora::fakes::randomBytes(mb << 20, 3);
  std::string digest = kelvora::host::sha256Hex(body);
  kelvora::fakes::FakeServer server;
  server.serveBytes("/big.bin", std::move(body));
  std::string url = server.base() + "/big.bin";
  char tmpl[] = "/tmp/kelvora-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);

  std::vector<double> curlTimes, ourTimes;
  long curlPeak = 0, ourPeak = 0;
  for (int i = 0; i < rounds; ++i) {
    Run c = timed({"curl", "-s", "-o", dir + "/curl.bin", url});
    kelvora::Json args{{"id", "dl-bench"}, {"url", url}, {"dest", dir + "/ours.bin"}, {"sha256", digest}};
    Run k = timed({kelvora, "call", "download", args.dump()});
    curlTimes.push_back(c.seconds);
    ourTimes.push_back(k.seconds);
    curlPeak = std::max(curlPeak, c.peakKb);
    ourPeak = std::max(ourPeak, k.peakKb);
  }
  double mbytes = static_cast<double>(mb);
  double curlRate = mbytes / median(curlTimes), ourRate = mbytes / median(ourTimes);
  std::printf("file: %zu MiB, %d rounds (median), served from 127.0.0.1\n", mb, rounds);
  std::printf("curl -o           : %8.1f MiB/s  peak RSS %6ld KiB\n", curlRate, curlPeak);
  std::printf("kelvora download  : %8.1f MiB/s  peak RSS %6ld KiB  (with SHA-256 check)\n", ourRate, ourPeak);
  std::printf("throughput ratio  : %.2fx curl (target >= 0.90)\n", ourRate / curlRate);
  std::string cmd = "rm -rf '" + dir + "'";
  return std::system(cmd.c_str()) == 0 ? 0 : 1;
}
