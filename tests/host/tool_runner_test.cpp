#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host/errors.h"
#include "host/files.h"
#include "host/tool_runner.h"
#include "support/temp_dir.h"

namespace kelvora::host {
namespace {

using testing::TempDir;

struct Runner {
  TempDir dir;
  Cancels cancels;
  std::vector<std::pair<Stream, std::string>> lines;
  std::vector<std::pair<Stream, bool>> cuts;  ///< whether each line was cut, in the order of `lines`
  std::mutex mutex;

  std::string tool(const std::string& name, const std::string& script) {
    std::string path = dir.write("tools/" + name, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  RunResult run(const std::string& program, std::vector<std::string> args = {}, const std::string& id = "run-1") {
    return runTool(cancels, {id, program, std::move(args)}, {dir / "tools", dir / "resources"},
                   LineFn([this](Stream s, const std::string& line, bool cut) {
                     std::lock_guard lock(mutex);
                     lines.emplace_back(s, line);
                     cuts.emplace_back(s, cut);
                   }));
  }
  std::string failure(const std::string& program) {
    try {
      run(program);
    } catch (const HostError& e) {
      return e.what();
    }
    return "";
  }
  std::vector<bool> cutsOf(Stream s) {
    std::lock_guard lock(mutex);
    std::vector<bool> v;
    for (auto& [k, c] : cuts)
      if (k == s) v.push_back(c);
    return v;
  }
  std::vector<std::string> out(Stream s) {
    std::lock_guard lock(mutex);
    std::vector<std::string> v;
    for (auto& [k, l] : lines)
      if (k == s) v.push_back(l);
    return v;
  }
};

TEST(ToolRunner, EmitsLinesInOrderAndReportsTheExitCode) {
  Runner r;
  auto result = r.run(r.tool("abc", "printf 'a\\nb\\r\\nc'\nexit 3\n"));
  EXPECT_EQ(r.out(Stream::Out), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(result.code, 3);
  EXPECT_EQ(result.stderrTail, "");
  EXPECT_FALSE(result.killed);
  Json j = result;
  EXPECT_EQ(j.dump(), R"({"code":3,"stderr":"","killed":false})");
}

TEST(ToolRunner, ArgumentsPassWithoutAShell) {
  Runner r;
  r.run(r.tool("echo", "for a in \"$@\"; do echo \"[$a]\"; done\n"), {"a b", "$HOME", "';rm -rf /'"});
  EXPECT_EQ(r.out(Stream::Out), (std::vector<std::string>{"[a b]", "[$HOME]", "[';rm -rf /']"}));
}

TEST(ToolRunner, KeepsTheLast20000BytesOfStandardError) {
  Runner r;
  // 1000 lines of 29 characters + newline = 30000 bytes.
  auto result = r.run(r.tool("noisy", "i=0; while [ $i -lt 1000 ]; do printf 'err %025d\\n' $i >&2; i=$((i+1)); done\n"));
  EXPECT_EQ(result.stderrTail.size(), 20000u);
  EXPECT_EQ(result.stderrTail.substr(result.stderrTail.size() - 30), "err 0000000000000000000000999\n");
  EXPECT_EQ(r.out(Stream::Err).size(), 1000u);
}

// A program that prints megabytes without a line feed: each line is cut at kLineMaxBytes (to a
// whole character) and marked, the rest up to its line feed is dropped, and the next line is
// whole again. A line of exactly the limit, before a CR LF, is not cut.
TEST(ToolRunner, LongLinesAreCutAndMarked) {
  Runner r;
  auto result = r.run(r.tool("long",
                             "printf a; yes \xc3\xa9 | head -n 1048576 | tr -d '\\n'; printf '\\nnext\\n'\n"
                             "head -c 1048576 /dev/zero | tr '\\0' x; printf '\\r\\n'\n"
                             "head -c 1048577 /dev/zero | tr '\\0' y; printf '\\n'\n"
                             "head -c 5000000 /dev/zero | tr '\\0' z\n"));
  EXPECT_EQ(result.code, 0);
  std::string accents;
  for (size_t i = 0; i < (kLineMaxBytes - 1) / 2; ++i) accents += "\u00e9";
  const std::vector<std::string> want = {"a" + accents, "next", std::string(kLineMaxBytes, 'x'),
                                         std::string(kLineMaxBytes, 'y'), std::string(kLineMaxBytes, 'z')};
  const std::vector<bool> cut = {true, false, false, true, true};
  auto lines = r.out(Stream::Out);
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lines[i].size(), want[i].size()) << i;
    EXPECT_TRUE(lines[i] == want[i]) << i;
  }
  EXPECT_EQ(r.cutsOf(Stream::Out), cut);
  EXPECT_EQ(runLinePayload("run-1", "l", true).dump(), R"({"id":"run-1","line":"l","cut":true})");
  EXPECT_EQ(runLinePayload("run-1", "l", false).dump(), R"({"id":"run-1","line":"l"})");
}

TEST(ToolRunner, TailCutMovesToACharacterBoundary) {
  std::string tail;
  // Six two-byte characters and a newline are 13 bytes: a cut after 3 bytes would split one.
  appendTail(tail, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 10);
  EXPECT_EQ(tail, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n");
}

TEST(ToolRunner, StopsEmittingAStreamAfterALineThatIsNotUtf8) {
  Runner r;
  auto result = r.run(r.tool("bad", "echo ok\nprintf 'bad \\377\\n'\necho later\necho err >&2\n"));
  EXPECT_EQ(r.out(Stream::Out), std::vector<std::string>{"ok"});
  EXPECT_EQ(result.stderrTail, "err\n");
  EXPECT_EQ(result.code, 0);
}

TEST(ToolRunner, CancelKillsTheProgram) {
  Runner r;
  std::string program = r.tool("sleeper", "echo started\nexec sleep 30\n");
  std::thread canceller([&] {
    while (r.out(Stream::Out).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(r.cancels.cancel("run-9"));
  });
  auto result = r.run(program, {}, "run-9");
  canceller.join();
  EXPECT_TRUE(result.killed);
  EXPECT_EQ(result.code, std::nullopt);
  EXPECT_FALSE(r.cancels.cancel("run-9"));  // finished jobs are gone
}

TEST(ToolRunner, ReplacingAJobsIdCancelsTheFirstJob) {
  Runner r;
  std::string program = r.tool("sleeper", "echo started\nexec sleep 30\n");
  std::thread second([&] {
    while (r.out(Stream::Out).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    CancelToken replacement = r.cancels.registerJob("run-dup");
    r.cancels.unregister("run-dup", replacement);
  });
  auto result = r.run(program, {}, "run-dup");
  second.join();
  EXPECT_TRUE(result.killed);
}

TEST(ToolRunner, DoesNotWaitForGrandchildrenHoldingThePipes) {
  Runner r;
  // The program leaves a background child with its output open, then exits.
  auto start = std::chrono::steady_clock::now();
  auto result = r.run(r.tool("forker", "sleep 20 &\necho parent done\nexit 0\n"));
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(r.out(Stream::Out), std::vector<std::string>{"parent done"});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(ToolRunner, AnswersAlthoughAGrandchildKeepsWritingAfterTheProgramExited) {
  Runner r;
  // The background writer never stops by itself; it ends when its pipe is closed (or below).
  std::string pidFile = r.dir / "writer.pid";
  std::string program = r.tool("spammer", "yes > /dev/stderr &\necho $! > '" + pidFile + "'\necho bye\nexit 0\n");
  // A listener slower than the writer (as one that forwards every line to a page is), so the
  // pipe never runs empty.
  auto done = std::async(std::launch::async, [&] {
    return runTool(r.cancels, {"run-g", program, {}}, {r.dir / "tools"}, [&](Stream s, const std::string& line) {
      if (s == Stream::Err) std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::lock_guard lock(r.mutex);
      r.lines.emplace_back(s, line);
    });
  });
  bool answered = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Ends the writer if it still runs (it ends a hung run too); it dies by itself once the pipe
  // is closed, so look at what the pid names before signalling it.
  if (auto pid = readText(pidFile)) {
    auto comm = readText("/proc/" + std::to_string(std::stoi(*pid)) + "/comm");
    if (comm && *comm == "yes\n") ::kill(std::stoi(*pid), SIGKILL);
  }
  ASSERT_TRUE(answered);
  RunResult result = done.get();
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.killed);
  EXPECT_EQ(r.out(Stream::Out), std::vector<std::string>{"bye"});
}

TEST(ToolRunner, AFailingWaitFailsTheRunWithTheSystemsText) {
  Runner r;
  std::string program = r.tool("quick", "echo hi\nexit 0\n");
  // With SIGCHLD ignored the system reaps children itself, and waiting for one fails.
  struct sigaction ignore{}, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  std::string error;
  try {
    RunResult result = r.run(program, {}, "run-w");
    error = "answered with code " + (result.code ? std::to_string(*result.code) : std::string("null"));
  } catch (const HostError& e) {
    error = e.what();
  }
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(error, "No child processes (os error 10)");
  EXPECT_FALSE(r.cancels.cancel("run-w"));  // the job is gone
}

TEST(ToolRunner, ArgumentsWithANulCharacterAreRefused) {
  Runner r;
  std::string marker = r.dir / "ran";
  std::string program = r.tool("touch", "touch '" + marker + "'\n");
  EXPECT_EQ(r.failure(program + std::string("\0x", 2)), "program holds a NUL character");
  try {
    r.run(program, {"ok", std::string("a\0b", 3)});
    ADD_FAILURE() << "expected a refusal";
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "argument holds a NUL character");
  }
  EXPECT_FALSE(exists(marker));
  EXPECT_EQ(r.run(program).code, 0);
  EXPECT_TRUE(exists(marker));
}

TEST(ToolRunner, RefusesProgramsOutsideItsDirectories) {
  Runner r;
  std::string inside = r.tool("ok", "exit 0\n");
  std::string sibling = r.dir.write("tools2/evil", "#!/bin/sh\nexit 0\n");
  ::chmod(sibling.c_str(), 0755);
  EXPECT_EQ(r.failure(sibling), sibling + " is not one of the app's tools");
  // A link inside the tools folder that points elsewhere is refused ...
  ASSERT_EQ(::symlink(sibling.c_str(), (r.dir / "tools/link-out").c_str()), 0);
  EXPECT_EQ(r.failure(r.dir / "tools/link-out"), r.dir / "tools/link-out is not one of the app's tools");
  // ... and a link from elsewhere that points inside runs.
  ASSERT_EQ(::symlink(inside.c_str(), (r.dir / "link-in").c_str()), 0);
  EXPECT_EQ(r.run(r.dir / "link-in").code, 0);
  EXPECT_EQ(r.failure("/bin/sh"), "/bin/sh is not one of the app's tools");
}

TEST(ToolRunner, ReportsMissingAndUnstartablePrograms) {
  Runner r;
  std::string missing = r.dir / "tools/none";
  EXPECT_EQ(r.failure(missing), missing + ": No such file or directory (os error 2)");
  std::string plain = r.dir.write("tools/plain", "not a program");
  ::chmod(plain.c_str(), 0644);
  EXPECT_EQ(r.failure(plain), "could not start " + plain + ": Permission denied (os error 13)");
}

TEST(ToolRunner, PathInsideComparesWholeComponents) {
  EXPECT_TRUE(isInside("/a/tools/x", "/a/tools"));
  EXPECT_TRUE(isInside("/a/tools/x", "/a/tools/"));
  EXPECT_FALSE(isInside("/a/tools2/x", "/a/tools"));
  EXPECT_FALSE(isInside("/a/tool", "/a/tools"));
}

TEST(Cancels, CancelAnswersWhetherAJobWasListening) {
  Cancels cancels;
  EXPECT_FALSE(cancels.cancel("nobody"));
  CancelToken t = cancels.registerJob("a");
  EXPECT_TRUE(cancels.cancel("a"));
  EXPECT_TRUE(t.cancelled());
  EXPECT_FALSE(cancels.cancel("a"));
}

TEST(CancelToken, ChildFollowsItsParentButNotTheOtherWay) {
  CancelToken parent;
  CancelToken child = parent.child();
  child.cancel();
  EXPECT_FALSE(parent.cancelled());
  CancelToken child2 = parent.child();
  int calls = 0;
  auto sub = child2.onCancel([&] { ++calls; });
  parent.cancel();
  EXPECT_TRUE(child2.cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(parent.waitFor(std::chrono::milliseconds(0)));
}

TEST(CancelToken, ResettingASubscriptionWaitsForItsCallbackRunningElsewhere) {
  CancelToken token;
  std::atomic<bool> entered{false}, resetReturned{false}, overlapped{false};
  std::mutex m;
  std::condition_variable cv;
  auto sub = std::make_unique<CancelToken::Subscription>(token.onCancel([&] {
    entered = true;
    // Stay inside the callback for a while; the reset on the other thread must not return
    // meanwhile, because the owner may destroy what the callback uses right after it.
    std::unique_lock lock(m);
    if (cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return resetReturned.load(); })) overlapped = true;
  }));
  std::thread canceller([&] { token.cancel(); });
  while (!entered) std::this_thread::yield();
  sub->reset();
  {
    std::lock_guard lock(m);
    resetReturned = true;
  }
  cv.notify_all();
  canceller.join();
  EXPECT_FALSE(overlapped);
}

TEST(CancelToken, ACallbackMayResetItsOwnSubscription) {
  CancelToken token;
  CancelToken::Subscription sub;
  int calls = 0;
  sub = token.onCancel([&] {
    ++calls;
    sub.reset();  // on the firing thread: must not wait for itself
  });
  token.cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kelvora::host
