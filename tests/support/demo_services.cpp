/*
 * Forks kelvora-fakes with pipes on its standard input and output, and reads the host map and
 * links before the constructor returns. The write end of the input pipe stays open as long as the
 * object lives; the destructor closes it, sends SIGTERM and reaps the child.
 */
#include "support/demo_services.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace kelvora::testing {

DemoServices::DemoServices(const std::vector<std::string>& args) {
  int out[2], in[2];
  if (::pipe(out) != 0) return;
  if (::pipe(in) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return;
  }
  std::string bin = std::string(KELVORA_BINARY_DIR) + "/kelvora-fakes";
  std::vector<char*> argv{bin.data()};
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  // The host map, then "KIND LINK" lines ending with an empty line.
  FILE* f = ::fdopen(out[0], "r");
  char line[8192];
  if (std::fgets(line, sizeof line, f)) hostMap = line;
  while (!hostMap.empty() && hostMap.back() == '\n') hostMap.pop_back();
  while (std::fgets(line, sizeof line, f)) {
    std::string l = line;
    auto sp = l.find(' ');
    if (sp == std::string::npos) break;
    // For "album x:1\n" the size is 10 and sp is 5, so the value is the 3 characters from index 6,
    // without the newline.
    links[l.substr(0, sp)] = l.substr(sp + 1, l.size() - sp - 2);
  }
  std::fclose(f);
}

DemoServices::~DemoServices() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace kelvora::testing
