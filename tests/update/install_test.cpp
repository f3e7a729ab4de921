// Installing on this machine: unpacking beside the installation, the atomic switch, what a
// crash or a folder the user cannot write leaves behind, and what runs after the restart.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "foundation/scheduler.h"
#include "update/package_installer.h"
#include "update/update_service.h"
#include "update_fixture.h"

namespace kelvora::update::testing {
namespace {

namespace fs = std::filesystem;
using kelvora::testing::runProcess;

struct ChildResult {
  int status = -1;
  std::string message;
};

// Runs `fn` in a child process (as the unprivileged user "nobody" when asked); answers its exit
// status and the text of what it threw.
ChildResult inChild(const std::function<void()>& fn, bool asNobody) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string message;
    int code = 0;
    if (asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
      message = "could not become nobody";
      code = 2;
    } else {
      try {
        fn();
      } catch (const std::exception& e) {
        message = e.what();
        code = 1;
      }
    }
    if (!message.empty() && ::write(fds[1], message.data(), message.size()) < 0) code = 3;
    ::_exit(code);
  }
  ::close(fds[1]);
  ChildResult r;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.message.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The local installer, with a restart that runs the program it would execute and keeps its
// output (the test process itself cannot be replaced).
class RecordingInstaller final : public PackageInstaller {
 public:
  explicit RecordingInstaller(platform::LocalPackageInstaller::Options o) : local(std::move(o)) {}
  void install(const std::string& package, const std::string& version) override {
    if (installHook) return installHook(package, version);
    local.install(package, version);
  }
  void restart() override {
    auto [program, args] = local.restartCommand();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    ranAfterRestart = runProcess(argv).out;
  }
  platform::LocalPackageInstaller local;
  std::function<void(const std::string&, const std::string&)> installHook;
  std::string ranAfterRestart;
};

class InstallTest : public UpdateFixture {
 protected:
  InstallTest() {
    // The installation: ROOT/current -> kelvora-0.2.1, with bin/kelvora printing its version.
    root_ = tmp_ / "opt/kelvora";
    fs::create_directories(fs::path(root_) / "kelvora-0.2.1/bin");
    std::string program = tmp_.write("opt/kelvora/kelvora-0.2.1/bin/kelvora", "#!/bin/sh\necho \"kelvora 0.2.1 $*\"\n");
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    fs::create_symlink("kelvora-0.2.1", fs::path(root_) / "current");
    // Readable by the unprivileged user of the read-only case.
    fs::permissions(tmp_.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  }

  platform::LocalPackageInstaller::Options options() const {
    platform::LocalPackageInstaller::Options o;
    o.root = root_;
    o.arguments = std::vector<std::string>{"--after-update"};
    return o;
  }

  std::string runCurrent() const { return runProcess({root_ + "/current/bin/kelvora"}).out; }
  std::string currentTarget() const { return fs::read_symlink(fs::path(root_) / "current").string(); }

  std::string root_;
};

TEST_F(InstallTest, TheInstallationIsFoundFromTheProgramsPath) {
  // Started through the link, through the version folder, or through another link to either.
  fs::create_directories(tmp_ / "home/bin");
  fs::create_symlink(root_ + "/current/bin/kelvora", tmp_ / "home/bin/kelvora");
  for (const std::string& exe :
       {root_ + "/current/bin/kelvora", root_ + "/kelvora-0.2.1/bin/kelvora", tmp_ / "home/bin/kelvora"})
    EXPECT_EQ(platform::LocalPackageInstaller::installationRootOf(exe), fs::canonical(root_).string()) << exe;
  // A folder that `current` does not point at, or a build tree, is not an installation.
  tmp_.write("opt/kelvora/kelvora-0.1.0/bin/kelvora", "#!/bin/sh\n");
  tmp_.write("build/kelvora", "#!/bin/sh\n");
  for (const std::string& exe : {root_ + "/kelvora-0.1.0/bin/kelvora", tmp_ / "build/kelvora", tmp_ / "missing"})
    EXPECT_FALSE(platform::LocalPackageInstaller::installationRootOf(exe)) << exe;
  // And such a copy says that it cannot update itself.
  platform::LocalPackageInstaller::Options o;
  try {
    platform::LocalPackageInstaller(o).install(tmp_ / "none.tar.gz", "0.3.0");
    ADD_FAILURE() << "a build tree installed";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("was not installed in a way it can update by itself"), std::string::npos)
        << e.what();
  }
}

TEST_F(InstallTest, OnlyAnInstallationTheUserCanWriteOutsideUsrCanInstall) {
  EXPECT_TRUE(platform::LocalPackageInstaller(options()).canInstall());
  // This test program runs from a build tree: not an installation.
  EXPECT_FALSE(platform::LocalPackageInstaller().canInstall());
  // Under /usr a system package manager keeps it (even when laid out as an installation).
  for (const char* usr : {"/usr/lib/kelvora", "/usr", "/usr/local/lib/kelvora"}) {
    auto o = options();
    o.root = usr;
    EXPECT_FALSE(platform::LocalPackageInstaller(o).canInstall()) << usr;
  }
  // A root the user cannot write.
  if (::geteuid() == 0) {
    ChildResult r = inChild(
        [&] {
          if (platform::LocalPackageInstaller(options()).canInstall()) throw std::runtime_error("can install");
        },
        true);
    EXPECT_EQ(r.status, 0) << r.message;
  } else {
    fs::permissions(root_, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_FALSE(platform::LocalPackageInstaller(options()).canInstall());
    fs::permissions(root_, fs::perms::owner_write, fs::perm_options::add);
  }
}

TEST_F(InstallTest, AValidUpdateInstallsAndTheNewProgramRunsNext) {
  tmp_.write("opt/kelvora/kelvora-0.1.0/bin/kelvora", "#!/bin/sh\n");
  publish("0.3.0", makePackage(tmp_, "0.3.0"));
  RecordingInstaller installer(options());
  auto updater = makeUpdater(&installer);
  foundation::ManualScheduler scheduler;
  UpdateService service(*updater, {&scheduler, [] { return false; }, true});
  service.checkForUpdate().wait();
  ASSERT_EQ(service.state().ready, "0.3.0") << service.state().error.value_or("");
  EXPECT_EQ(service.installUpdate(), InstallRefusal::None);
  EXPECT_EQ(installer.ranAfterRestart, "kelvora 0.3.0 --after-update\n");
  EXPECT_EQ(currentTarget(), "kelvora-0.3.0");
  EXPECT_EQ(runCurrent(), "kelvora 0.3.0 \n");
  // The version that was running stays until the next update; older ones and anything
  // half-made are gone.
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(root_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"current", "kelvora-0.2.1", "kelvora-0.3.0"}));
}

TEST_F(InstallTest, AFolderTheUserCannotWriteFailsClearlyAndTheUpdateStaysReady) {
  publish("0.3.0", makePackage(tmp_, "0.3.0"));
  RecordingInstaller installer(options());
  const bool root = ::geteuid() == 0;
  if (root) {
    // Permission bits do not stop root: the install runs as an unprivileged user instead.
    installer.installHook = [&](const std::string& package, const std::string& version) {
      ChildResult r = inChild([&] { installer.local.install(package, version); }, true);
      if (r.status != 0) throw std::runtime_error(r.message);
    };
  } else {
    fs::permissions(root_, fs::perms::owner_write, fs::perm_options::remove);
  }
  auto updater = makeUpdater(&installer);
  foundation::ManualScheduler scheduler;
  UpdateService service(*updater, {&scheduler, [] { return false; }, true});
  service.checkForUpdate().wait();
  ASSERT_EQ(service.state().ready, "0.3.0");
  try {
    service.installUpdate();
    ADD_FAILURE() << "installed";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Kelvora can't install the update in " + root_ +
                                         ": Permission denied (os error 13). Install it again where you can write, "
                                         "or ask an administrator.");
  }
  EXPECT_EQ(service.state().ready, "0.3.0");
  EXPECT_FALSE(service.state().installing);
  EXPECT_EQ(installer.ranAfterRestart, "");
  EXPECT_EQ(currentTarget(), "kelvora-0.2.1");
  EXPECT_EQ(runCurrent(), "kelvora 0.2.1 \n");
  if (!root) fs::permissions(root_, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(InstallTest, ACrashBetweenUnpackingAndTheSwitchLeavesTheOldVersionRunnable) {
  std::string package = tmp_.write("kelvora-0.3.0.tar.gz", makePackage(tmp_, "0.3.0"));
  auto o = options();
  o.beforeSwitch = [] { ::_exit(42); };
  platform::LocalPackageInstaller crashing(o);
  ChildResult r = inChild([&] { crashing.install(package, "0.3.0"); }, false);
  ASSERT_EQ(r.status, 42) << r.message;
  EXPECT_TRUE(fs::exists(fs::path(root_) / "kelvora-0.3.0/bin/kelvora")) << "unpacked before the crash";
  EXPECT_EQ(currentTarget(), "kelvora-0.2.1");
  EXPECT_EQ(runCurrent(), "kelvora 0.2.1 \n");

  // The next attempt starts afresh and finishes.
  platform::LocalPackageInstaller(options()).install(package, "0.3.0");
  EXPECT_EQ(currentTarget(), "kelvora-0.3.0");
  EXPECT_EQ(runCurrent(), "kelvora 0.3.0 \n");
}

TEST_F(InstallTest, AManifestVersionWithALeadingVInstallsItsPackage) {
  // docs/updates.md allows "v0.3.0"; the package's folder is kelvora-0.3.0.
  publish("v0.3.0", makePackage(tmp_, "0.3.0"));
  RecordingInstaller installer(options());
  auto updater = makeUpdater(&installer);
  foundation::ManualScheduler scheduler;
  UpdateService service(*updater, {&scheduler, [] { return false; }, true});
  service.checkForUpdate().wait();
  ASSERT_EQ(service.state().ready, "v0.3.0") << service.state().error.value_or("");
  EXPECT_EQ(service.installUpdate(), InstallRefusal::None);
  EXPECT_EQ(currentTarget(), "kelvora-0.3.0");
  EXPECT_EQ(installer.ranAfterRestart, "kelvora 0.3.0 --after-update\n");
  // Build data is no part of the version either (another version is refused: see below).
  for (const char* same : {"0.4.0+build.7", "v0.4.0"}) {
    std::string package = tmp_.write(std::string("same-") + same + ".tar.gz", makePackage(tmp_, "0.4.0"));
    SCOPED_TRACE(same);
    fs::remove_all(fs::path(root_) / "kelvora-0.4.0");
    EXPECT_NO_THROW(platform::LocalPackageInstaller(options()).install(package, same));
    EXPECT_EQ(currentTarget(), "kelvora-0.4.0");
  }
}

TEST_F(InstallTest, ATruncatedOrForeignArchiveChangesNothing) {
  std::string whole = makePackage(tmp_, "0.3.0");
  tmp_.write("odd/kelvora-0.3.0/README", "no program here\n");
  std::string odd = tmp_ / "odd.tar.gz";
  ASSERT_EQ(
      runProcess({kelvora::testing::programOnPath("tar"), "-czf", odd, "-C", tmp_ / "odd", "kelvora-0.3.0"}).status, 0);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2), "The update could not be unpacked"},
      {"no program", kelvora::testing::TempDir::read(odd), "The update package has no bin/kelvora program"},
      {"not an archive", "<html>Not Found</html>", "The update could not be unpacked"},
      {"an older release", makePackage(tmp_, "0.1.9"), "The update package holds kelvora-0.1.9, not Kelvora 0.3.0"},
  };
  for (const Case& c : cases) {
    std::string package = tmp_.write(c.name + ".tar.gz", c.bytes);
    try {
      platform::LocalPackageInstaller(options()).install(package, "0.3.0");
      ADD_FAILURE() << c.name << " installed";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(currentTarget(), "kelvora-0.2.1");
    for (auto& e : fs::directory_iterator(root_)) EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
  }
}

}  // namespace
}  // namespace kelvora::update::testing
