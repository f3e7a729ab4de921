/*
 * Keeps the list of follows as a JSON file in the data directory and turns each record to and from
 * its C++ form. Reading is strict: the from_json functions throw on a value of the wrong type or
 * range, and the store catches that for each entry, so one bad entry doesn't cost the others. When
 * anything was unreadable, the old file is renamed aside, the readable entries are written back
 * and the caller gets a text saying so. Both public operations hold the same lock file for their
 * whole run, so a change always starts from what was last written.
 */
#include "app/follows.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <stdexcept>

#include "foundation/paths.h"
#include "foundation/settings.h"
#include "host/errors.h"
#include "host/files.h"

namespace kelvora::app {

namespace {

// The result refers into j, so it is valid only as long as j is.
const Json& member(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) throw std::invalid_argument(std::string("\"") + name + "\" is missing");
  return *it;
}

std::string text(const Json& j, const char* name) {
  const Json& v = member(j, name);
  if (!v.is_string()) throw std::invalid_argument(std::string("\"") + name + "\" is not a text");
  return v.get<std::string>();
}

// Missing and null both mean no value, which matches to_json writing null for an empty optional.
std::optional<std::string> optText(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::invalid_argument(std::string("\"") + name + "\" is not a text");
  return it->get<std::string>();
}

// A missing flag is false, but unlike optText a null is refused.
bool flag(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return false;
  if (!it->is_boolean()) throw std::invalid_argument(std::string("\"") + name + "\" is not true or false");
  return it->get<bool>();
}

int64_t integer(const Json& j, const char* name) {
  const Json& v = member(j, name);
  if (!v.is_number_integer()) throw std::invalid_argument(std::string("\"") + name + "\" is not a whole number");
  return v.get<int64_t>();
}

// Missing counts as 0. Both -1 and 2.0 are refused because neither is held as an unsigned number;
// 1000000 passes and 1000001 does not, so the cast to int always fits.
int count(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (!it->is_number_unsigned() || it->get<uint64_t>() > 1000000)
    throw std::invalid_argument(std::string("\"") + name + "\" is not a count");
  return static_cast<int>(it->get<uint64_t>());
}

bool isKind(const std::string& k) { return k == "playlist" || k == "album" || k == "artist" || k == "podcast"; }

// Holds an exclusive lock on "<data>/follows.lock" for its lifetime: one read-modify-write of
// the follows file at a time, across threads and processes.
class FileLock {
 public:
  explicit FileLock(const std::string& dataDir) {
    host::makeDir(dataDir);
    const std::string path = foundation::join({dataDir, "follows.lock"});
    // The lock is on a file of its own because the follows file itself gets renamed, and a lock
    // would move away with it. Each FileLock opens its own descriptor, which is what makes flock
    // exclude other threads of this process too.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) host::throwOsError(errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can interrupt the wait without the lock being held, so the call is made again.
      if (errno == EINTR) continue;
      // Saved first because close may change errno. The close is needed here since the destructor
      // does not run when a constructor throws.
      int err = errno;
      ::close(fd_);
      host::throwOsError(err);
    }
  }
  ~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// A free name beside the follows file for a damaged copy of it.
std::string asideName(const std::string& dataDir) {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  // The first try has no number and later ones count from 2, as in "-2.json". The name must be
  // free because rename would silently replace an earlier damaged copy made in the same second.
  for (int n = 1;; ++n) {
    std::string name = std::string("follows.damaged-") + stamp + (n > 1 ? "-" + std::to_string(n) : "") + ".json";
    std::string path = foundation::join({dataDir, name});
    if (!host::exists(path)) return path;
  }
}

}  // namespace

void to_json(Json& j, const FollowCheck& c) {
  j = Json{{"at", c.at},
           {"found", c.found},
           {"failed", c.failed},
           {"moved", c.moved},
           {"error", c.error ? Json(*c.error) : Json(nullptr)},
           {"batchId", c.batchId ? Json(*c.batchId) : Json(nullptr)}};
}

// Only "at" is required; missing counts become 0. A throw here makes the whole follow that holds
// this check unreadable.
void from_json(const Json& j, FollowCheck& c) {
  if (!j.is_object()) throw std::invalid_argument("\"lastCheck\" is not an object");
  c.at = integer(j, "at");
  c.found = count(j, "found");
  c.failed = count(j, "failed");
  c.moved = count(j, "moved");
  c.error = optText(j, "error");
  c.batchId = optText(j, "batchId");
}

void to_json(Json& j, const KnownEpisode& e) {
  j = Json{{"id", e.id}, {"title", e.title}, {"date", e.date ? Json(*e.date) : Json(nullptr)}};
}

void from_json(const Json& j, KnownEpisode& e) {
  if (!j.is_object()) throw std::invalid_argument("an episode is not an object");
  e.id = text(j, "id");
  e.title = text(j, "title");
  e.date = optText(j, "date");
}

void to_json(Json& j, const Follow& f) {
  j = Json{{"key", f.key},
           {"link", f.link},
           {"kind", f.kind},
           {"title", f.title},
           {"cover", f.cover ? Json(*f.cover) : Json(nullptr)},
           {"folder", f.folder},
           {"format", f.format},
           {"prune", f.prune},
           {"allEpisodes", f.allEpisodes},
           {"followedAt", f.followedAt},
           {"firstReadAt", f.firstReadAt ? Json(*f.firstReadAt) : Json(nullptr)},
           {"lastCheck", f.lastCheck ? Json(*f.lastCheck) : Json(nullptr)},
           {"backCatalogue", f.backCatalogue}};
}

void from_json(const Json& j, Follow& f) {
  if (!j.is_object()) throw std::invalid_argument("a follow is not an object");
  f.key = text(j, "key");
  if (f.key.empty()) throw std::invalid_argument("\"key\" is empty");
  f.link = text(j, "link");
  f.kind = text(j, "kind");
  if (!isKind(f.kind)) throw std::invalid_argument("\"kind\" is not playlist, album, artist or podcast");
  f.title = text(j, "title");
  f.cover = optText(j, "cover");
  f.folder = text(j, "folder");
  // A zero byte is refused because system calls would take the path as ending there.
  if (f.folder.empty() || f.folder.front() != '/' || f.folder.find('\0') != std::string::npos)
    throw std::invalid_argument("\"folder\" is not an absolute path");
  f.format = text(j, "format");
  if (!foundation::Settings::isFormat(f.format)) throw std::invalid_argument("\"format\" is not mp3, m4a, flac or wav");
  f.prune = flag(j, "prune");
  f.allEpisodes = flag(j, "allEpisodes");
  f.followedAt = integer(j, "followedAt");
  // Optional members are cleared first so that nothing stays from an earlier use of f.
  f.firstReadAt.reset();
  if (auto first = j.find("firstReadAt"); first != j.end() && !first->is_null())
    f.firstReadAt = integer(j, "firstReadAt");
  auto last = j.find("lastCheck");
  f.lastCheck.reset();
  if (last != j.end() && !last->is_null()) f.lastCheck = last->get<FollowCheck>();
  f.backCatalogue.clear();
  if (auto known = j.find("backCatalogue"); known != j.end()) {
    if (!known->is_array()) throw std::invalid_argument("\"backCatalogue\" is not a list");
    f.backCatalogue = known->get<std::vector<KnownEpisode>>();
  }
}

FollowStore::FollowStore(std::string dataDir)
    : dataDir_(std::move(dataDir)), path_(foundation::join({dataDir_, kFollowsFileName})) {}

// The caller must hold the FileLock, since this may rename and rewrite the file and not just read
// it.
FollowStore::Loaded FollowStore::readLocked() const {
  Loaded out;
  std::vector<std::string> problems;
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    // No file yet is an empty list, not a problem.
    if (errno == ENOENT) return out;
    problems.push_back(host::osErrorText(errno));
  } else if (static_cast<uint64_t>(st.st_size) > kFollowsFileLimit) {
    problems.push_back("it is larger than " + std::to_string(kFollowsFileLimit >> 20) + " MB");
  } else {
    try {
      auto content = host::readText(path_);
      if (!content) return out;  // gone meanwhile
      Json doc = parseJsonBounded(*content);
      if (!doc.is_object() || !doc.contains("follows") || !doc["follows"].is_array())
        throw std::invalid_argument("it holds no list of follows");
      std::set<std::string> keys;
      size_t n = 0;
      for (const auto& entry : doc["follows"]) {
        ++n;
        // With three entries of which the second is bad, the first and third are kept and the
        // problem reads "entry 2: ...".
        try {
          Follow f = entry.get<Follow>();
          // The first entry of a key wins. A key is noted only once its entry has parsed, so a
          // damaged entry does not block a good one after it.
          if (!keys.insert(f.key).second) throw std::invalid_argument("the collection " + f.key + " is listed twice");
          out.follows.push_back(std::move(f));
        } catch (const std::exception& e) {
          problems.push_back("entry " + std::to_string(n) + ": " + e.what());
        }
      }
    } catch (const std::exception& e) {
      out.follows.clear();
      problems.push_back(e.what());
    }
  }
  if (problems.empty()) return out;

  std::string what;
  for (const auto& p : problems) what += (what.empty() ? "" : "; ") + p;
  // The file as it was stays beside the new one; what could be read is written back.
  std::string aside = asideName(dataDir_);
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    // It cannot be moved: it is left alone and nothing is written over it.
    throw host::HostError(path_ + " cannot be read (" + what +
                          ") and cannot be set aside: " + host::osErrorText(errno));
  }
  out.problem = path_ + " could not be read in full (" + what + "); it was kept as " + aside;
  // With a readable file back in place, the next read finds no problem, so the same damage is
  // reported only once.
  writeLocked(out.follows);
  return out;
}

void FollowStore::writeLocked(const std::vector<Follow>& follows) const {
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them and the list
  // could not be saved.
  Json doc = {{"follows", follows}};
  host::writeText(path_, doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// Even a plain read takes the exclusive lock, because it may have to set a damaged file aside.
FollowStore::Loaded FollowStore::read() const {
  FileLock lock(dataDir_);
  return readLocked();
}

// The callback edits a copy: if it returns false or throws, its edits are dropped and not written.
// It must not call read or update for the same data directory, as the second lock would wait
// forever for the one held here.
FollowStore::Loaded FollowStore::update(const std::function<bool(std::vector<Follow>&)>& change) const {
  FileLock lock(dataDir_);
  Loaded loaded = readLocked();
  std::vector<Follow> next = loaded.follows;
  if (change(next)) {
    writeLocked(next);
    loaded.follows = std::move(next);
  }
  return loaded;
}

}  // namespace kelvora::app
