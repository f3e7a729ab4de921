// The verified download against `curl -o`, side by side on one local server: throughput ratio
// and peak memory. The file is served from disk by an in-process server on 127.0.0.1.
//
//   kelvora_download_compare [megabytes=200] [rounds=3]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fakes/fake_server.h"
#include "host/download.h"
#include "host/json.h"

using kelvora::bench::median;
using kelvora::bench::Run;
using kelvora::bench::timed;

int main(int argc, char** argv) {
  size_t mb = argc > 1 ? std::stoul(argv[1]) : 200;
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  std::string kelvora = std::string(KELVORA_BINARY_DIR) + "/kelvora";
  char tmpl[] = "/tmp/kelvora-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The file is served from disk: a process forked from this one counts the pages this one
  // holds at that moment in its peak RSS, so the bench keeps none of the file in memory.
  const std::string source = dir + "/source.bin";
  std::string digest;
  {
    std::string body = kelvora::fakes::randomBytes(mb << 20, 3);
    digest = kelvora::host::sha256Hex(body);
    std::FILE* f = std::fopen(source.c_str(), "wb");
    if (!f || std::fwrite(body.data(), 1, body.size(), f) != body.size() || std::fclose(f) != 0) return 1;
  }
  kelvora::fakes::FakeServer server;
  const size_t total = mb << 20;
  server.get("/big.bin", [source, total](const httplib::Request&, httplib::Response& res) {
    auto fd = std::make_shared<int>(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    res.set_content_provider(
        total, "application/octet-stream",
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          char buf[1 << 16];
          ssize_t n = ::pread(*fd, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
          return n > 0 && sink.write(buf, static_cast<size_t>(n));
        },
        [fd](bool) { ::close(*fd); });
  });
  std::string url = server.base() + "/big.bin";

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
