#include "playback/play_cache.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "foundation/paths.h"
#include "host/files.h"
#include "queue/naming.h"

namespace kelvora::playback {

PlayCache::PlayCache(std::string tempDir, Services services)
    : playDir_(foundation::join({tempDir, "play"})),
      lockPath_(foundation::join({tempDir, "play.lock"})),
      services_(std::move(services)) {
#ifndef _WIN32
  try {
    host::makeDir(tempDir);
  } catch (const std::exception&) {
  }
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Shared by every process that plays; one that is emptying the directory holds it alone for
  // a moment, and then this process does not wait for it.
  if (lockFd_ >= 0) ::flock(lockFd_, LOCK_SH | LOCK_NB);
#endif
}

PlayCache::~PlayCache() {
#ifndef _WIN32
  if (lockFd_ >= 0) ::close(lockFd_);  // lets the lock go
#endif
}

std::optional<PlayedFile> PlayCache::playedFile(const std::string& trackId) const {
  std::optional<PlayedFile> found;
  {
    std::lock_guard lock(mutex_);
    auto it = played_.find(trackId);
    if (it != played_.end()) found = it->second;
  }
  if (found && host::exists(found->path)) return found;
  return std::nullopt;
}

PlayedFile PlayCache::fetchForPlay(const catalogue::Track& track, const host::CancelToken& stop) {
  stop.throwIfCancelled();
  auto cancelThisFetch = stop.onCancel([this, id = track.id] {
    host::CancelToken fetch;
    {
      std::lock_guard lock(mutex_);
      auto it = inFlight_.find(id);
      if (it == inFlight_.end()) return;
      fetch = it->second.cancel;
    }
    fetch.cancel();
  });
  std::shared_future<PlayedFile> result;
  std::promise<PlayedFile> promise;
  host::CancelToken cancel;
  {
    std::lock_guard lock(mutex_);
    if (auto it = inFlight_.find(track.id); it != inFlight_.end()) {
      result = it->second.result;
      if (stop.cancelled()) it->second.cancel.cancel();  // the stop came before the fetch was found
    } else {
      inFlight_.emplace(track.id, InFlight{promise.get_future().share(), cancel});
      if (stop.cancelled()) cancel.cancel();
    }
  }
  if (result.valid()) return result.get();  // a fetch of this track is already under way
  {
    std::lock_guard lock(mutex_);
    result = inFlight_.at(track.id).result;
  }

  // This caller does the fetch; others wait on the shared result.
  try {
    std::optional<PlayedFile> file = playedFile(track.id);
    if (!file) {
      queue::SourceAnswer answer = services_.findSource(track, cancel);
      if (!answer.ok) throw PlayFetchError(answer.message);
      std::string dir = foundation::join({playDir_, queue::workDirName(track.id)});
      std::string path = services_.runEngine(answer.url, dir, cancel);
      file = PlayedFile{path, answer.url};
      std::lock_guard lock(mutex_);
      played_[track.id] = *file;
    }
    promise.set_value(*file);
  } catch (...) {
    promise.set_exception(std::current_exception());
  }
  {
    std::lock_guard lock(mutex_);
    inFlight_.erase(track.id);
  }
  return result.get();
}

void PlayCache::cancelOtherFetches(const std::set<std::string>& keep) {
  std::vector<host::CancelToken> toCancel;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, f] : inFlight_)
      if (!keep.count(id)) toCancel.push_back(f.cancel);
  }
  for (auto& t : toCancel) t.cancel();
}

std::optional<std::string> PlayCache::previewUrl(const catalogue::Track& track) const {
  if (track.preview && !track.preview->empty()) return track.preview;
  try {
    if (track.id.rfind("apple:", 0) == 0) return services_.applePreview ? services_.applePreview(track.id) : std::nullopt;
    if (!services_.spotifyTrackEntity) return std::nullopt;
    Json entity = services_.spotifyTrackEntity(track.id);
    auto preview = entity.is_object() ? entity.find("audioPreview") : entity.end();
    if (preview == entity.end() || !preview->is_object()) return std::nullopt;
    auto url = preview->find("url");
    if (url == preview->end() || !url->is_string() || url->get<std::string>().empty()) return std::nullopt;
    return url->get<std::string>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool PlayCache::clearPlayCache() {
#ifndef _WIN32
  // Alone with the lock or not at all: another process's fetch or song may be in there.
  if (lockFd_ >= 0 && ::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    ::flock(lockFd_, LOCK_SH | LOCK_NB);  // a refused conversion may have dropped the shared lock
    return false;
  }
#endif
  try {
    host::removePath(playDir_);
  } catch (const std::exception&) {
  }
#ifndef _WIN32
  if (lockFd_ >= 0) ::flock(lockFd_, LOCK_SH);
#endif
  return true;
}

}  // namespace kelvora::playback
