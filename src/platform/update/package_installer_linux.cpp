/*
 * Installs an unpacked update as a version folder beside the others and moves the "current" link
 * to it, and builds the command that restarts the program through that link. Data goes from the
 * package through tar into a staging folder inside ROOT, is checked there, renamed to its version
 * folder, and comes into use when the link is replaced. All these steps stay under ROOT, so the
 * moves are plain renames. The helpers return or throw errors, and install() removes its staging
 * folder before passing a failure on as a message for the user.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "host/errors.h"
#include "shell/restart.h"
#include "update/package_installer.h"
#include "update/version.h"

extern char** environ;

namespace kelvora::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCurrent = "current";
constexpr const char* kProgram = "bin/kelvora";

// The folder name of a version: "kelvora-" and the version with anything unusual replaced.
std::string versionFolder(const std::string& version) {
  std::string out = "kelvora-";
  for (char c : version) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '+';
    // Replacing '/' keeps the result a single path component: "1/2" gives "kelvora-1_2", so the
    // staging folder built from it stays directly inside ROOT.
    out.push_back(ok ? c : '_');
  }
  return out;
}

// Whether a package's top folder ("kelvora-0.3.0") holds `version`, compared as versions.
bool isFolderOf(const std::string& name, const std::string& version) {
  constexpr std::string_view prefix = "kelvora-";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // does not scan the name.
  if (name.rfind(prefix, 0) != 0) return false;
  auto held = update::parseVersion(std::string_view(name).substr(prefix.size()));
  auto wanted = update::parseVersion(version);
  // A text on either side that does not parse as a version counts as no match, so the package is
  // refused.
  return held && wanted && update::compareVersions(*held, *wanted) == 0;
}

// Shared by both places in install() that meet a permission or read-only error, so the user gets
// the same advice whether mkdir or a later step failed.
std::string cannotWrite(const std::string& root, int err) {
  return fmt::format(
      "Kelvora can't install the update in {}: {}. Install it again where you can write, or ask "
      "an administrator.",
      root, host::osErrorText(err));
}

// Runs tar to unpack `package` into `into`; throws with the tail of its messages.
void unpack(const std::string& package, const std::string& into) {
  int pipeFds[2];
  // Close-on-exec keeps both ends out of tar; only the copy that the dup2 action puts on
  // descriptor 2 survives there, so the pipe ends when its writers are gone.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) host::throwOsError(errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"tar", "-xzf", package, "-C", into, "--no-same-owner"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number and need not set errno, hence rc is kept and reported.
  // It searches PATH for tar, and the child gets this process's environment.
  int rc = ::posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    throw std::runtime_error("The update could not be unpacked: tar did not start: " + host::osErrorText(rc));
  }
  std::string messages;
  char buf[4096];
  ssize_t n;
  // Reading goes on to the end of the pipe even when the 64 KiB limit has stopped the collecting;
  // otherwise tar could block on a full pipe and waitpid would not return. The write end must be
  // closed in this process first, or the end would not come.
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0 && messages.size() < 64 * 1024) messages.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tar ended by a signal has no exit status, so WIFEXITED is tested before the code is read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    while (!messages.empty() && (messages.back() == '\n' || messages.back() == ' ')) messages.pop_back();
    // Only the last line goes into the error. The trailing newlines had to go first: "a\nb\n"
    // becomes "a\nb" and then "b", where otherwise nothing would be left after the last newline.
    if (size_t nl = messages.rfind('\n'); nl != std::string::npos) messages = messages.substr(nl + 1);
    throw std::runtime_error("The update could not be unpacked: " + (messages.empty() ? "tar failed" : messages));
  }
}

// A rename is durable only once the directory holding the entry is synced. This is best effort: a
// folder that cannot be opened or synced is passed over.
void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// For cleanup, where a second error must not hide the first or stop an install. A missing path is
// no error, and a symbolic link is removed itself, not what it points to.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

LocalPackageInstaller::LocalPackageInstaller() : LocalPackageInstaller(Options{}) {}
LocalPackageInstaller::LocalPackageInstaller(Options options) : options_(std::move(options)) {}

std::optional<std::string> LocalPackageInstaller::installationRoot() { return installationRootOf("/proc/self/exe"); }

std::optional<std::string> LocalPackageInstaller::installationRootOf(const std::string& executable) {
  std::error_code ec;
  // Resolving links first gives the real version folder. For /opt/k/kelvora-0.2.1/bin/kelvora,
  // folder becomes /opt/k/kelvora-0.2.1 and root /opt/k.
  fs::path exe = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  fs::path folder = exe.parent_path().parent_path();
  if (exe.parent_path().filename() != "bin") return std::nullopt;
  fs::path root = folder.parent_path();
  fs::path current = root / kCurrent;
  // symlink_status looks at the entry itself, so a missing "current" or a real folder of that name
  // gives none.
  if (!fs::is_symlink(fs::symlink_status(current, ec))) return std::nullopt;
  // The link must lead to this executable's own folder; a copy in a version folder that the link
  // does not name gets none.
  fs::path target = fs::canonical(current, ec);
  if (ec || target != folder) return std::nullopt;
  return root.string();
}

bool LocalPackageInstaller::canInstall() const {
  std::optional<std::string> r = options_.root ? options_.root : installationRoot();
  if (!r) return false;
  std::error_code ec;
  // Links are resolved before the /usr test, so a root that only points into /usr is recognised
  // too.
  const fs::path real = fs::weakly_canonical(*r, ec);
  if (ec) return false;
  // The system's packages live under /usr: its package manager updates them.
  const std::string text = real.string();
  if (text == "/usr" || text.rfind("/usr/", 0) == 0) return false;
  return ::access(text.c_str(), W_OK) == 0;
}

std::string LocalPackageInstaller::root() const {
  if (options_.root) return *options_.root;
  if (auto r = installationRoot()) return *r;
  throw std::runtime_error(
      "This copy of Kelvora was not installed in a way it can update by itself (no \"current\" link beside its "
      "folder); download the new version from the Kelvora web site.");
}

void LocalPackageInstaller::install(const std::string& package, const std::string& version) {
  const fs::path rootDir = root();
  // This name only labels the staging folder; the final folder name is taken from the package once
  // it has been checked.
  std::string folder = versionFolder(version);
  const fs::path current = rootDir / kCurrent;

  // Unfinished installs of earlier runs (a crash before the switch) are cleared first.
  std::error_code ec;
  // Leftovers are matched by prefix alone, whatever process id they end in. If ROOT cannot be
  // listed the sweep is skipped, and the mkdir below has its own error handling.
  for (auto it = fs::directory_iterator(rootDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".unpacking-", 0) == 0 || name.rfind(".current-", 0) == 0) removeQuietly(it->path());
  }

  const fs::path staging = rootDir / fmt::format(".unpacking-{}-{}", folder, ::getpid());
  // mkdir fails on an existing folder, so unpacking starts in one that this call created. It is
  // also the first write to ROOT, where missing permission shows up before tar runs.
  if (::mkdir(staging.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EACCES || err == EPERM || err == EROFS) throw std::runtime_error(cannotWrite(rootDir.string(), err));
    throw std::runtime_error(
        fmt::format("Kelvora can't install the update in {}: {}", rootDir.string(), host::osErrorText(err)));
  }
  try {
    unpack(package, staging.string());
    // The package holds one folder with bin/kelvora inside.
    std::optional<fs::path> top;
    // Exactly one entry may be there, and it must be a directory: a second entry or a loose file
    // beside the folder is refused.
    for (auto& entry : fs::directory_iterator(staging)) {
      if (top || !entry.is_directory()) throw std::runtime_error("The update package holds more than one folder");
      top = entry.path();
    }
    if (!top || ::access((*top / kProgram).c_str(), X_OK) != 0)
      throw std::runtime_error("The update package has no bin/kelvora program");
    // The signature covers the package, not the manifest: an older signed package offered under
    // a newer version number must not install. The versions are compared, not their texts (a
    // manifest may write "v0.3.0" for the folder kelvora-0.3.0).
    if (!isFolderOf(top->filename().string(), version))
      throw std::runtime_error(fmt::format("The update package holds {}, not Kelvora {}",
                                           top->filename().string(), version));
    // The version folder takes the package's own name.
    folder = top->filename().string();

    const fs::path destination = rootDir / folder;
    // The version in use now (it keeps running until the restart).
    std::error_code noLink;
    // Read before the switch, since afterwards the link names the new folder. Without a link the
    // result is empty, and the cleanup at the end then keeps only the new version.
    const fs::path previous = fs::read_symlink(current, noLink);
    // symlink_status also sees a dangling link of that name, which a check that follows links
    // would miss.
    if (fs::exists(fs::symlink_status(destination))) {
      // A folder of this version that is not in use (an earlier attempt) is replaced.
      if (fs::exists(current) && fs::canonical(current) == fs::canonical(destination))
        throw std::runtime_error(fmt::format("Kelvora {} is already installed", version));
      fs::remove_all(destination);
    }
    // Staging lies in ROOT, so the complete folder appears under its final name in one step.
    fs::rename(*top, destination);
    removeQuietly(staging);
    syncDir(rootDir.string());

    // The new folder is in place but unused here. If the hook throws, that folder stays and a
    // later install of the same version replaces it.
    if (options_.beforeSwitch) options_.beforeSwitch();

    // The switch: a new link beside the old one, renamed over it in one step.
    const fs::path link = rootDir / fmt::format(".current-{}", ::getpid());
    removeQuietly(link);
    // The target is the bare folder name, so the link is relative and stays valid if ROOT is moved
    // as a whole.
    fs::create_symlink(folder, link);
    fs::rename(link, current);
    syncDir(rootDir.string());

    // Versions older than the one just replaced are no longer needed.
    for (auto it = fs::directory_iterator(rootDir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // The previous version stays because this process still runs from it. With 0.1.0 present,
      // 0.2.0 in use and 0.3.0 new, only 0.1.0 is removed.
      if (name.rfind("kelvora-", 0) == 0 && name != folder && name != previous.filename().string() &&
          it->is_directory()) {
        removeQuietly(it->path());
      }
    }
  } catch (const fs::filesystem_error& e) {
    // Only filesystem errors carry a code to turn into advice; the runtime errors thrown above
    // already have their final text and pass through the handler below unchanged.
    removeQuietly(staging);
    int err = e.code().value();
    if (err == EACCES || err == EPERM || err == EROFS) throw std::runtime_error(cannotWrite(rootDir.string(), err));
    throw std::runtime_error(
        fmt::format("Kelvora can't install the update in {}: {}", rootDir.string(), host::osErrorText(err)));
  } catch (...) {
    removeQuietly(staging);
    throw;
  }
}

std::pair<std::string, std::vector<std::string>> LocalPackageInstaller::restartCommand() const {
  // The path goes through the link and names no version folder, so the link's target at the time
  // of execv picks the version.
  const std::string program = (fs::path(root()) / kCurrent / kProgram).string();
  std::vector<std::string> args;
  if (options_.arguments) {
    args = *options_.arguments;
  } else {
    auto all = processArguments();
    // The first element is the old program name; restart() puts the new path in its place.
    if (!all.empty()) args.assign(all.begin() + 1, all.end());
  }
  return {program, args};
}

void LocalPackageInstaller::restart() {
  auto [program, args] = restartCommand();
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must not change or go away until execv has been
  // called.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // execv replaces the process without flushing stdio, so output still buffered would be lost.
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv fails, as it does not return on success.
  throw std::runtime_error("Kelvora could not restart: " + host::osErrorText(errno));
}

}  // namespace kelvora::platform
