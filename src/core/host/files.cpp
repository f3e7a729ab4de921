/*
 * Wraps POSIX calls for whole-file reads, writes, moves and directory work, and turns a failed
 * call into a HostError with the system's text. Operations on a path refuse an embedded NUL first,
 * because c_str() would cut the path there, and then lean on the private helpers for parent
 * directories, descriptor ownership and complete writes. writeText, and moveFile when a plain
 * rename fails, build the new content under a sibling name and rename it over the target, so the
 * order of those steps matters.
 */
#include "host/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "host/errors.h"

namespace kelvora::host {

void to_json(Json& j, const DirectoryRecord& d) {
  j = Json{{"data", d.data},
                             {"tools", d.tools},
                             {"resources", d.resources},
                             {"music", d.music ? Json(*d.music) : Json()},
                             {"temp", d.temp}};
}

void from_json(const Json& j, DirectoryRecord& d) {
  d.data = j.at("data").get<std::string>();
  d.tools = j.at("tools").get<std::string>();
  d.resources = j.at("resources").get<std::string>();
  // Null or any other non-string value reads as no music directory, but the key itself must be
  // present because at() throws without it.
  d.music = j.at("music").is_string() ? std::optional(j.at("music").get<std::string>()) : std::nullopt;
  d.temp = j.at("temp").get<std::string>();
}

namespace {

std::string joinPath(const std::string& a, std::string_view b) {
  // Joining onto an empty path must not add a slash, which would turn a relative path into an
  // absolute one.
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership: the destructor sees -1 and leaves the descriptor alone.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throwOsError(errno);
    }
    // write may accept fewer bytes than it was given, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Reports a failed close, which the destructor would swallow. The descriptor is released first, so
// it cannot be closed a second time, when its number may already belong to another file.
void closeChecked(Fd& fd) {
  if (::close(fd.release()) != 0) throwOsError(errno);
}

void writeWhole(const std::string& path, std::string_view bytes, bool durable, mode_t mode = 0666) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) throwOsError(errno);
  writeAll(fd.get(), bytes);
  // For a durable write the data must be on disk before the caller renames the file into place.
  if (durable && ::fsync(fd.get()) != 0) throwOsError(errno);
  closeChecked(fd);
}

// Tries the directory itself first and climbs only on ENOENT. For /a/b/c with only /a present, the
// first mkdir fails, the recursive call makes /a/b, and the second mkdir makes /a/b/c.
void createDirAll(const std::string& path) {
  if (path.empty()) throwOsError(ENOENT);
  if (::mkdir(path.c_str(), 0777) == 0) return;
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    // stat follows links, so a link to a directory is accepted, while a plain file at this path
    // stays an error.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throwOsError(EEXIST);
  }
  if (err != ENOENT) throwOsError(err);
  auto parent = parentOf(path);
  if (!parent) throwOsError(err);
  createDirAll(*parent);
  if (::mkdir(path.c_str(), 0777) == 0) return;
  err = errno;
  struct stat st;
  // Another process may have created the directory since the first attempt; that counts as
  // success.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  throwOsError(err);
}

void createParent(const std::string& path) {
  if (auto parent = parentOf(path)) createDirAll(*parent);
}

// A rename changes the directory, which the file's own fsync does not cover. A bare name has its
// entry in the working directory, hence the dot.
void fsyncDirOf(const std::string& path) {
  auto parent = parentOf(path);
  int fd = ::open(parent ? parent->c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);  // best effort: the rename itself already happened
    ::close(fd);
  }
}

}  // namespace

// Works on the text alone and never looks at the disk. "a/b//" and "a//b" both give "a", and "/a"
// gives "/".
std::optional<std::string> parentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return std::nullopt;
  if (pos == 0) return p.size() > 1 ? std::optional<std::string>("/") : std::nullopt;
  std::string parent = p.substr(0, pos);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

// Only the last extension changes: "a.tar.gz" with "tmp" gives "a.tar.tmp". A dot in a directory
// name does not count, so "x.d/file" gives "x.d/file.tmp", and "name." gives "name.tmp" without a
// double dot.
std::string withExtension(const std::string& path, std::string_view ext) {
  auto slash = path.rfind('/');
  size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  // A leading dot starts a hidden name, not an extension (".bashrc" has none).
  bool hasExt = dot != std::string::npos && dot > nameStart && dot + 1 < path.size();
  std::string stem = hasExt ? path.substr(0, dot) : path;
  if (!hasExt && !stem.empty() && stem.back() == '.') stem.pop_back();
  return stem + "." + std::string(ext);
}

DirectoryRecord dirs() {
  const char* override = std::getenv("KELVORA_DATA_DIR");
  PlatformDirs p = platformDirs(/*needDataAndCache=*/override == nullptr);
  DirectoryRecord d;
  if (override) {
    d.data = lossyUtf8(override);
    d.temp = joinPath(d.data, "work");
  } else {
    d.data = p.data;
    d.temp = joinPath(p.cache, "work");
  }
  d.tools = joinPath(d.data, "tools");
  d.resources = p.resources;
  d.music = p.music;
  return d;
}

std::optional<std::string> envVar(std::string_view name) {
  refuseNul(name, "variable name");
  // To the caller, a name outside the prefix looks the same as an unset variable.
  if (name.substr(0, 8) != "KELVORA_") return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !isValidUtf8(v)) return std::nullopt;
  return std::string(v);
}

std::string readFile(const std::string& path) {
  refuseNul(path, "path");
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throwOsError(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throwOsError(errno);
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) throwOsError(EISDIR);
  std::string out;
  // The size is only a hint for the allocation. The loop reads to the end of the file, so one that
  // reports 0 or grows meanwhile is still read in full.
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwOsError(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> readText(const std::string& path) {
  refuseNul(path, "path");
  std::string bytes;
  try {
    bytes = readFile(path);
  } catch (const HostError&) {
    // HostError carries a text and no error number, so a second look at the path tells a missing
    // file from other failures, which are passed on unchanged.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    throw;
  }
  if (!isValidUtf8(bytes)) throw HostError("stream did not contain valid UTF-8");
  return bytes;
}

void writeText(const std::string& path, std::string_view text) {
  refuseNul(path, "path");
  createParent(path);
  // The temporary file sits in the target's directory, so the rename stays on one volume and
  // readers see either the old content or the new.
  std::string tmp = withExtension(path, "tmp");
  writeWhole(tmp, text, /*durable=*/true);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throwOsError(errno);
  fsyncDirOf(path);
}

void writeFile(const std::string& path, std::string_view bytes) {
  refuseNul(path, "path");
  createParent(path);
  writeWhole(path, bytes, /*durable=*/false);
}

void moveFile(const std::string& from, const std::string& to) {
  refuseNul(from, "path");
  refuseNul(to, "path");
  createParent(to);
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  // Different volumes (or anything else rename refuses): copy, then replace, then remove.
  std::string part = withExtension(to, "part");
  {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throwOsError(errno);
    struct stat st;
    if (::fstat(in.get(), &st) != 0) throwOsError(errno);
    // The umask may strip bits from this mode, which is why fchmod sets it again after the copy.
    Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
    if (out.get() < 0) throwOsError(errno);
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before unlink, which may overwrite errno.
        int err = errno;
        ::unlink(part.c_str());
        throwOsError(err);
      }
      if (n == 0) break;
      try {
        writeAll(out.get(), std::string_view(buf, static_cast<size_t>(n)));
      } catch (...) {
        ::unlink(part.c_str());
        throw;
      }
    }
    ::fchmod(out.get(), st.st_mode & 07777);
    // If fsync fails, close is skipped and the destructor of out closes the descriptor; otherwise
    // release() keeps it from being closed twice.
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
      int err = errno;
      ::unlink(part.c_str());
      throwOsError(err);
    }
  }
  if (::rename(part.c_str(), to.c_str()) != 0) throwOsError(errno);
  // The source goes last, so a failure in any earlier step leaves it in place.
  if (::unlink(from.c_str()) != 0) throwOsError(errno);
}

void removePath(const std::string& path) {
  refuseNul(path, "path");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  struct stat lst;
  // Only the link itself is removed, not the file or tree it points to.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (::unlink(path.c_str()) != 0) throwOsError(errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) throwOsError(ec.value());
    return;
  }
  if (::unlink(path.c_str()) != 0) throwOsError(errno);
}

bool exists(const std::string& path) {
  refuseNul(path, "path");
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void makeDir(const std::string& path) {
  refuseNul(path, "path");
  createDirAll(path);
}

std::vector<std::string> listDir(const std::string& path) {
  refuseNul(path, "path");
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) throwOsError(errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it must be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) throwOsError(errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(lossyUtf8(name));
  }
  return names;
}

void makeExecutable(const std::string& path) {
  refuseNul(path, "path");
  if (::chmod(path.c_str(), 0755) != 0) throwOsError(errno);
}

std::string decodeXPath(const std::optional<std::string>& header) {
  if (!header) throw HostError("x-path header missing");
  for (unsigned char c : *header) {
    // Bytes outside ASCII must arrive percent-encoded; raw ones are rejected.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) throw HostError("x-path header missing");
  }
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const std::string& v = *header;
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A percent sign without two hex digits after it stays as written: "a%20b" becomes "a b",
    // while "100%" is unchanged.
    if (v[i] == '%' && i + 2 < v.size() && hex(v[i + 1]) >= 0 && hex(v[i + 2]) >= 0) {
      out += static_cast<char>(hex(v[i + 1]) * 16 + hex(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  // Checked after decoding, because %00 becomes a NUL only then.
  refuseNul(out, "x-path");
  return lossyUtf8(out);
}

std::string canonicalPath(const std::string& path) {
  refuseNul(path, "path");
  char buf[PATH_MAX];
  // realpath needs every component to exist, so a missing path throws.
  if (!::realpath(path.c_str(), buf)) throwOsError(errno);
  return lossyUtf8(buf);
}

}  // namespace kelvora::host
