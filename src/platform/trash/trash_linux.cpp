#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/percent.h"
#include "trash/trash.h"

namespace kelvora::platform {

namespace {

namespace fs = std::filesystem;

// File names longer than this many bytes are refused by the common Linux filesystems.
constexpr size_t kNameMax = 255;
constexpr const char* kInfoExt = ".trashinfo";

std::string errorText(int err) { return std::strerror(err); }

// A trash folder with its "files" and "info" folders, and where the paths in its info files
// are counted from (empty: they are absolute).
struct TrashDir {
  std::string root;
  std::string relativeTo;
};

// The directory exists (created with mode 0700 when missing), is no symbolic link and belongs
// to this user.
bool ownDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

bool withSubfolders(const std::string& root) { return ownDirectory(root + "/files") && ownDirectory(root + "/info"); }

std::optional<std::string> homeDataDir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home && home[0] == '/' ? home : "";
  if (h.empty())
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') h = pw->pw_dir;
  if (h.empty()) return std::nullopt;
  return h + "/.local/share";
}

// The device of the path, or of the nearest folder above it that exists.
std::optional<dev_t> deviceOf(fs::path path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st.st_dev;
    if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
    path = path.parent_path();
  }
}

// The top directory of the filesystem that holds `dir`: the highest folder above it that is on
// the same device.
std::string topOf(const fs::path& dir, dev_t device) {
  fs::path top = dir;
  while (top.has_parent_path() && top.parent_path() != top) {
    struct stat st {};
    if (::stat(top.parent_path().c_str(), &st) != 0 || st.st_dev != device) break;
    top = top.parent_path();
  }
  return top.string();
}

// The name's first `n` bytes, cut before a UTF-8 continuation byte.
std::string cutUtf8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The n-th name tried for a file called `name` in the trash: the name itself, then
// "stem (2).ext", "stem (3).ext" …, short enough that its info file's name fits.
std::string candidateName(const std::string& name, int n) {
  const fs::path p(name);
  std::string stem = p.stem().string(), ext = p.extension().string();
  if (stem.empty()) {  // ".hidden": no extension
    stem = name;
    ext.clear();
  }
  const std::string suffix = n > 1 ? " (" + std::to_string(n) + ")" : "";
  const size_t room = kNameMax - std::strlen(kInfoExt);
  if (stem.size() + suffix.size() + ext.size() > room) {
    if (ext.size() > 16) ext.clear();  // an "extension" that long is part of the name
    stem = cutUtf8(stem, room - suffix.size() - ext.size());
  }
  return stem + suffix + ext;
}

std::string infoText(const std::string& originalPath, std::time_t deletedAt) {
  std::tm local{};
  ::localtime_r(&deletedAt, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + foundation::percentEncode(originalPath, "/") + "\nDeletionDate=" + date + "\n";
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return ::fsync(fd) == 0;
}

}  // namespace

std::optional<std::string> topTrashFolder(const std::string& top) {
  const std::string uid = std::to_string(::getuid());
  const std::string base = top == "/" ? "" : top;
  // A shared ".Trash" made by the administrator counts only as a real folder with the sticky
  // bit; anything else there is ignored.
  struct stat st {};
  const std::string shared = base + "/.Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    const std::string own = shared + "/" + uid;
    if (ownDirectory(own) && withSubfolders(own)) return own;
  }
  const std::string own = base + "/.Trash-" + uid;
  if (ownDirectory(own) && withSubfolders(own)) return own;
  return std::nullopt;
}

TrashOutcome moveToTrash(const std::string& path, std::time_t deletedAt) {
  TrashOutcome out;
  std::error_code ec;
  const fs::path file = fs::absolute(path, ec).lexically_normal();
  if (ec || !file.has_filename()) {
    out.message = "not a file: " + path;
    return out;
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    out.message = errorText(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    out.message = "only files are put in the trash";
    return out;
  }

  // The trash on the file's own filesystem: a rename never crosses filesystems.
  std::optional<TrashDir> trash;
  std::optional<std::string> data = homeDataDir();
  std::string homeProblem;
  if (data) {
    std::error_code made;
    fs::create_directories(*data, made);
    const std::string home = *data + "/Trash";
    struct stat hs {};
    if (!ownDirectory(home) || !withSubfolders(home) || ::stat(home.c_str(), &hs) != 0) {
      homeProblem = "the trash folder " + home + " cannot be used";
    } else if (hs.st_dev == st.st_dev) {
      trash = TrashDir{home, ""};
    }
  }
  if (!trash) {
    std::string top = topOf(file.parent_path(), st.st_dev);
    // A file on the per-user trash's filesystem belongs in that trash and nowhere else, even
    // when that trash cannot be made.
    if (!data || deviceOf(*data) != st.st_dev)
      if (auto root = topTrashFolder(top)) trash = TrashDir{*root, top};
    if (!trash) {
      out.message =
          !homeProblem.empty() ? homeProblem : "there is no trash on the drive " + top + " that this user can use";
      return out;
    }
  }

  std::string original = file.string();
  if (!trash->relativeTo.empty()) original = file.lexically_relative(trash->relativeTo).string();

  const std::string text = infoText(original, deletedAt);
  const std::string name = file.filename().string();
  for (int n = 1; n <= 10000; ++n) {
    const std::string candidate = candidateName(name, n);
    const std::string info = trash->root + "/info/" + candidate + kInfoExt;
    const std::string target = trash->root + "/files/" + candidate;
    // The info file is made first and exclusively: it claims the name.
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      out.message = "cannot write " + info + ": " + errorText(errno);
      return out;
    }
    bool written = writeAll(fd, text);
    int writeErr = errno;
    ::close(fd);
    if (!written) {
      ::unlink(info.c_str());
      out.message = "cannot write " + info + ": " + errorText(writeErr);
      return out;
    }
    // Never over a file already in the trash.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      out.moved = true;
      out.trashedAs = target;
      return out;
    }
    int err = errno;
    ::unlink(info.c_str());
    if (err == EEXIST) continue;
    out.message = "cannot move it to " + trash->root + ": " + errorText(err);
    return out;
  }
  out.message = "the trash has too many files called " + name;
  return out;
}

}  // namespace kelvora::platform
