/*
 * Runs a child with its three standard streams on pipes, writes the input, collects output and
 * errors until both streams close, then reaps it. execve searches no PATH, so the helpers below
 * supply full paths.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kelvora::testing {

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::optional<std::string>& input) {
  int out[2], err[2], in[2];
  // Close-on-exec drops the child's spare pipe ends, while the dup2 copies survive. Otherwise the
  // child would hold the write end of its own input and never see its end.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(in, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // An inherited variable that env also names is left out, so the new value appears once.
    if (!env.count(kv.substr(0, kv.find('=')))) envStore.push_back(kv);
  }
  for (auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  for (auto& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  if (input) {
    ::signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < input->size()) {
      ssize_t n = ::write(in[1], input->data() + off, input->size() - off);
      // With SIGPIPE ignored, a child that stops reading early makes write fail here instead of
      // killing the caller.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  }
  ::close(in[1]);
  ProcessResult r;
  // Both streams are polled together, so a child that fills one pipe is not stuck while the other
  // is read.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A child killed by signal 9 gives 137; one whose execve failed gives 127.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::string kelvoraBinary() { return std::string(KELVORA_BINARY_DIR) + "/kelvora"; }

std::string programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // For "/a:/b" start goes 0, 3, 6; 6 is past the size of 5, which ends the search.
    start = end + 1;
  }
  return name;
}

}  // namespace kelvora::testing
