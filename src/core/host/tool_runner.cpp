#include "host/tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "host/errors.h"
#include "host/files.h"

extern char** environ;

namespace kelvora::host {

void to_json(Json& j, const RunResult& r) {
  j = Json{{"code", r.code ? Json(*r.code) : Json()},
                             {"stderr", r.stderrTail},
                             {"killed", r.killed}};
}

Json runLinePayload(const std::string& id, const std::string& line, bool cut) {
  Json j = Json::object({{"id", id}, {"line", line}});
  if (cut) j["cut"] = true;
  return j;
}

bool isInside(const std::string& path, const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (path == d) return true;
  if (d == "/") return !path.empty() && path.front() == '/';
  return path.size() > d.size() && path.compare(0, d.size(), d) == 0 && path[d.size()] == '/';
}

void appendTail(std::string& tail, std::string_view line, size_t limit) {
  tail.append(line);
  tail.push_back('\n');
  if (tail.size() <= limit) return;
  size_t cut = tail.size() - limit;
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0) == 0x80) ++cut;
  tail.erase(0, cut);
}

namespace {

// Splits one stream into lines. Stops emitting at the first line that is not UTF-8 but keeps
// draining, so the program never blocks on a full pipe. Each byte read is looked at once, and
// a line never holds more than kLineMaxBytes (+1 for a carriage return before its line feed).
class LineReader {
 public:
  LineReader(int fd, Stream stream, const LineFn& onLine, std::mutex& tailMutex, std::string* tail)
      : fd_(fd), stream_(stream), onLine_(onLine), tailMutex_(tailMutex), tail_(tail) {}

  // Reads until end of stream. Once `exited` is set, reads only what is there already, and at
  // most kDrainAfterExit / kDrainBytesAfterExit of it: a grandchild may hold the write end open,
  // and keep writing, long after the program itself is gone. A cancel ends that drain at once.
  void run(const std::atomic<bool>& exited, const CancelToken& token) {
    char buf[8192];
    std::optional<std::chrono::steady_clock::time_point> drainUntil;
    size_t drained = 0;
    for (;;) {
      const bool gone = exited.load();
      if (gone) {
        auto now = std::chrono::steady_clock::now();
        if (!drainUntil) drainUntil = now + kDrainAfterExit;
        if (now >= *drainUntil || drained >= kDrainBytesAfterExit || token.cancelled()) break;
      }
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, gone ? 0 : 50);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) {
        if (gone) break;
        continue;
      }
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      if (gone) drained += static_cast<size_t>(n);
      feed(buf, static_cast<size_t>(n));
    }
    if (!pending_.empty() || cut_) finishLine(/*atLineFeed=*/false);
  }

 private:
  void feed(const char* p, size_t n) {
    const char* end = p + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (!cut_) {
        size_t room = kLineMaxBytes + 1 - pending_.size();
        size_t take = static_cast<size_t>(stop - p);
        if (take > room) {
          take = room;
          cut_ = true;  // the rest, up to the line feed, is dropped
        }
        pending_.append(p, take);
      }
      if (!nl) break;
      finishLine(/*atLineFeed=*/true);
      p = nl + 1;
    }
  }
  void finishLine(bool atLineFeed) {
    if (atLineFeed && !cut_ && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    if (pending_.size() > kLineMaxBytes) cut_ = true;
    if (cut_) cutToCharacter(pending_, kLineMaxBytes);
    emit(pending_, cut_);
    pending_.clear();
    cut_ = false;
  }
  // Keeps at most `limit` bytes, never half of a UTF-8 character.
  static void cutToCharacter(std::string& s, size_t limit) {
    if (s.size() > limit) s.resize(limit);
    size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) return;
    unsigned char lead = static_cast<unsigned char>(s[start - 1]);
    size_t want = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (s.size() - (start - 1) < want) s.resize(start - 1);
  }
  void emit(const std::string& line, bool cut) {
    if (broken_) return;
    if (!isValidUtf8(line)) {
      broken_ = true;
      return;
    }
    if (stream_ == Stream::Err) {
      std::lock_guard lock(tailMutex_);
      appendTail(*tail_, line);
    }
    try {
      if (onLine_) onLine_(stream_, line, cut);
    } catch (...) {
      // A listener that fails does not end the run.
    }
  }

  int fd_;
  Stream stream_;
  const LineFn& onLine_;
  std::mutex& tailMutex_;
  std::string* tail_;
  std::string pending_;
  bool cut_ = false;
  bool broken_ = false;
};

}  // namespace

RunResult runTool(Cancels& cancels, const RunRequest& req, const std::vector<std::string>& allowedDirs,
                  const std::function<void(Stream, const std::string&)>& onLine) {
  return runTool(cancels, req, allowedDirs, LineFn([&onLine](Stream s, const std::string& line, bool) {
                   if (onLine) onLine(s, line);
                 }));
}

RunResult runTool(Cancels& cancels, const RunRequest& req, const std::vector<std::string>& allowedDirs,
                  const LineFn& onLine) {
  // execv would read every argument only up to a NUL: refuse rather than run something else.
  refuseNul(req.id, "id");
  refuseNul(req.program, "program");
  for (const auto& a : req.args) refuseNul(a, "argument");
  for (const auto& [name, value] : req.environment) {
    refuseNul(name, "environment variable");
    if (name.empty() || name.find('=') != std::string::npos)
      throw HostError(fmt::format("invalid environment variable name {}", name));
    if (value) refuseNul(*value, "environment variable");
  }
  std::string program;
  try {
    program = canonicalPath(req.program);
  } catch (const HostError& e) {
    throw HostError(fmt::format("{}: {}", req.program, e.what()));
  }
  bool allowed = false;
  for (const auto& dir : allowedDirs) {
    try {
      if (isInside(program, canonicalPath(dir))) allowed = true;
    } catch (const HostError&) {
      // A directory that cannot be resolved is skipped.
    }
  }
  if (!allowed) throw HostError(fmt::format("{} is not one of the app's tools", req.program));

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), req.args.begin(), req.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The environment: this process's, with the request's changes.
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool changed = std::any_of(req.environment.begin(), req.environment.end(),
                               [&](const auto& change) { return change.first == name; });
    if (!changed) envStore.emplace_back(entry);
  }
  for (const auto& [name, value] : req.environment)
    if (value) envStore.push_back(name + "=" + *value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2], execPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throwOsError(errno);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    throwOsError(e);
  }
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
    throwOsError(e);
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t parentPid = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parentPid) ::_exit(127);
#endif
    ::dup2(devNull >= 0 ? devNull : 0, 0);
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    ssize_t ignored = ::write(execPipe[1], &err, sizeof err);
    (void)ignored;
    ::_exit(127);
  }
  int forkErr = errno;
  if (devNull >= 0) ::close(devNull);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(execPipe[1]);
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ::close(execPipe[0]);
    throw HostError(fmt::format("could not start {}: {}", program, osErrorText(forkErr)));
  }
  int execErr = 0;
  ssize_t got;
  do {
    got = ::read(execPipe[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    ::waitpid(pid, nullptr, 0);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw HostError(fmt::format("could not start {}: {}", program, osErrorText(execErr)));
  }

  // The kill goes through a descriptor of this very process, so a pid that the system has given
  // to another process after ours ended is never signalled.
  int pidfd = -1;
#ifdef __linux__
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  auto killProgram = [&] {
#ifdef __linux__
    if (pidfd >= 0) {
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      return;
    }
#endif
    ::kill(pid, SIGKILL);  // not reaped yet (the waiter has not reported): still our child
  };

  CancelToken token = cancels.registerJob(req.id);
  std::mutex tailMutex;
  std::string tail;
  std::atomic<bool> exited{false};
  RunResult result;

  {
    LineReader outReader(outPipe[0], Stream::Out, onLine, tailMutex, &tail);
    LineReader errReader(errPipe[0], Stream::Err, onLine, tailMutex, &tail);
    std::jthread outThread([&] { outReader.run(exited, token); });
    std::jthread errThread([&] { errReader.run(exited, token); });

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    int waitErr = 0;
    std::jthread waiter([&] {
      int st = 0;
      int err = 0;
      while (::waitpid(pid, &st, 0) < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      {
        std::lock_guard lock(m);
        status = st;
        waitErr = err;
        done = true;
      }
      cv.notify_all();
    });
    auto sub = token.onCancel([&] {
      std::lock_guard lock(m);
      cv.notify_all();
    });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done || token.cancelled(); });
      if (!done) {
        result.killed = true;
        killProgram();
        cv.wait(lock, [&] { return done; });
      }
    }
    sub.reset();  // waits for a callback that is running on the cancelling thread
    waiter.join();
    exited = true;
    outThread.join();
    errThread.join();
    if (waitErr != 0) {
      // Without a status the run cannot be reported: code 0 would claim a success.
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      if (pidfd >= 0) ::close(pidfd);
      cancels.unregister(req.id, token);
      throwOsError(waitErr);
    }
    if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  }
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (pidfd >= 0) ::close(pidfd);
  cancels.unregister(req.id, token);
  result.stderrTail = std::move(tail);
  return result;
}

}  // namespace kelvora::host
