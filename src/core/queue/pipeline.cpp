// The road of one queued item: enrich, find the source, fetch it, fetch cover and lyrics
// alongside, encode with tags, file it under its final name, write the lyrics side file,
// record it in the library. Failures of the retryable classes get one more attempt.
#include <cmath>
#include <future>

#include "engine/runner.h"
#include "foundation/paths.h"
#include "host/errors.h"
#include "host/files.h"
#include "queue/download_queue.h"
#include "queue/naming.h"

namespace kelvora::queue {

using catalogue::Track;

namespace {

constexpr int kAttemptsPerItem = 2;
constexpr const char* kRetrying = " Retrying\u2026";

bool retryable(const std::string& cls) {
  return cls == "network" || cls == "download_refused" || cls == "rate_limited" || cls == "unknown" ||
         cls == "missing_file" || cls == "decode";
}

}  // namespace

void DownloadQueue::process(std::shared_ptr<Run> run) {
  const std::string& key = run->key;
  const host::CancelToken& signal = run->cancel;
  // Applies a change to the item if this run still owns it; answers false otherwise.
  auto update = [&](const std::function<void(QueueItem&)>& f) {
    std::set<std::string> batch;
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(key);
      if (it == items_.end() || epochs_[key] != run->epoch) return false;
      f(it->second);
      batch.insert(it->second.batchId);
    }
    changed({key}, batch);
    return true;
  };

  QueueItem item;
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    item = items_.at(key);
    batch = batches_.at(item.batchId);
  }
  Json settings = opt_.settings->load();
  const std::string downloadDir = foundation::Settings::downloadDir(settings);
  const std::string folder = batch.folder.empty() ? foundation::join({downloadDir, catalogue::sanitizeName(batch.title)})
                                                  : batch.folder;
  const std::string workDir = foundation::join({opt_.tempDir, workDirName(key)});
  ItemServices& svc = *opt_.services;

  auto finish = [&](const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = items_.find(key);
    if (it == items_.end() || epochs_[key] != run->epoch) return;
    it->second.path = path;
    it->second.replaces.reset();
    it->second.error.reset();
    library_[it->second.track.id] = path;
    markLocked(it->second, kStateDone);
  };
  auto finishAndSave = [&](const std::string& path) {
    finish(path);
    changed({key}, {item.batchId});
    store_.flush();
  };
  auto fail = [&](const std::string& message, const std::string& cls) {
    update([&](QueueItem& it) {
      it.error = message;
      it.failureClass = cls;
      markLocked(it, kStateFailed);
    });
  };

  try {
    if (item.track.direct) {
      const auto& direct = *item.track.direct;
      std::string target = item.replaces ? *item.replaces : uniquePath(directDownloadPath(folder, direct.fileName));
      signal.throwIfCancelled();
      update([&](QueueItem& it) { it.replaces = target; });
      store_.flush();
      update([&](QueueItem& it) { markLocked(it, kStateDownloading); });
      svc.download(direct.url, target,
                   [&](uint64_t received, std::optional<uint64_t> total) {
                     update([&](QueueItem& it) {
                       if (total && *total > 0)
                         it.progress = static_cast<int>(std::lround(static_cast<double>(received) * 100.0 /
                                                                     static_cast<double>(*total)));
                     });
                   },
                   signal);
      finishAndSave(target);
    } else [&] {
      signal.throwIfCancelled();
      update([&](QueueItem& it) { markLocked(it, kStateMatching); });
      Track track = svc.enrich(item.track);
      update([&](QueueItem& it) { it.track = track; });

      std::optional<PlayedFile> played;
      std::optional<std::string> sourceUrl = item.sourceUrl;
      if (!sourceUrl) {
        played = svc.playedFile(track.id);
        if (played) {
          sourceUrl = played->sourceUrl;
          update([&](QueueItem& it) {
            it.sourceUrl = played->sourceUrl;
            it.matchedBy = "played";
          });
        }
      }
      if (!sourceUrl) {
        SourceAnswer answer = svc.findSource(track, signal);
        if (!answer.ok) {
          update([&](QueueItem& it) { it.candidates = answer.candidates; });
          fail(answer.message, answer.failureClass.empty() ? "no_match" : answer.failureClass);
          return;
        }
        sourceUrl = answer.url;
        update([&](QueueItem& it) {
          it.sourceUrl = answer.url;
          it.matchedBy = answer.matchedBy;
          it.candidates.reset();
        });
      }

      signal.throwIfCancelled();
      update([&](QueueItem& it) { markLocked(it, kStateDownloading); });
      const bool wantLyrics = foundation::Settings::lyrics(settings);
      auto lyricsTask = std::async(std::launch::async, [&]() -> FoundLyrics {
        return wantLyrics ? svc.lookupLyrics(track, signal) : FoundLyrics{};
      });
      auto coverTask = std::async(std::launch::async, [&]() -> std::optional<std::string> {
        return track.cover ? svc.fetchCover(*track.cover) : std::nullopt;
      });

      std::string source;
      if (played) {
        source = played->path;
      } else {
        source = svc.runEngine(*sourceUrl, workDir,
                               [&](double percent, const std::optional<std::string>& speed) {
                                 update([&](QueueItem& it) {
                                   it.progress = std::max(it.progress, static_cast<int>(std::lround(percent)));
                                   it.speed = speed;
                                 });
                               },
                               signal);
      }
      update([&](QueueItem& it) { markLocked(it, kStateEncoding); });
      FoundLyrics lyrics = lyricsTask.get();
      std::optional<std::string> cover = coverTask.get();

      EncodedFile encoded;
      try {
        encoded = svc.encode(source, track, cover, lyrics.plain, item.format.empty() ? "mp3" : item.format);
      } catch (const std::exception& e) {
        throw engine::DownloadError(std::string("Could not decode the audio: ") + e.what(), "decode");
      }

      std::string target;
      if (item.replaces && item.replaces->size() > encoded.ext.size() + 1 &&
          item.replaces->compare(item.replaces->size() - encoded.ext.size() - 1, std::string::npos,
                                 "." + encoded.ext) == 0) {
        target = *item.replaces;
      } else {
        int number = item.number.value_or(static_cast<int>(item.index) + 1);
        target = uniquePath(foundation::join({folder, item.subfolder.value_or(""), trackFileStem(track, number)}) +
                            "." + encoded.ext);
      }
      // Remember the target before the file goes there: a run that is killed after the move
      // but before its save overwrites this same file next time instead of making a copy.
      update([&](QueueItem& it) { it.replaces = target; });
      store_.flush();
      std::string staged = foundation::join({workDir, "out." + encoded.ext});
      host::writeFile(staged, encoded.bytes);
      host::moveFile(staged, target);
      if (lyrics.synced) {
        // Staged in the work directory like the audio, so a run killed mid-write leaves
        // nothing half-written beside the music.
        std::string stagedLrc = foundation::join({workDir, "out.lrc"});
        host::writeText(stagedLrc, svc.formatLrc(track, *lyrics.synced));
        host::moveFile(stagedLrc, lrcPath(target));
      }
      finishAndSave(target);
    }();
  } catch (const std::exception& e) {
    bool shuttingDown;
    {
      std::lock_guard lock(mutex_);
      shuttingDown = stopping_;
    }
    if (shuttingDown) {
      // The application is closing: the item stays unfinished and runs again at the next start.
    } else if (signal.cancelled()) {
      update([&](QueueItem& it) {
        if (!isTerminal(it.state)) markLocked(it, kStateCancelled);
      });
    } else {
      std::string message = e.what();
      std::string cls = "unknown";
      if (auto* d = dynamic_cast<const engine::DownloadError*>(&e)) cls = d->failureClass;
      int attempts = 0;
      {
        std::lock_guard lock(mutex_);
        if (auto it = items_.find(key); it != items_.end()) attempts = it->second.attempts;
      }
      if (retryable(cls) && attempts < kAttemptsPerItem) {
        bool owned = update([&](QueueItem& it) {
          markLocked(it, kStateQueued);
          it.error = message + kRetrying;
          it.failureClass.reset();
        });
        if (owned) {
          {
            std::lock_guard lock(mutex_);
            ++pendingRetries_;
          }
          uint64_t epoch = run->epoch;
          opt_.scheduler->after(opt_.retryDelay, life_.wrap([this, key, epoch] {
            {
              std::lock_guard lock(mutex_);
              --pendingRetries_;
              auto it = items_.find(key);
              if (it != items_.end() && it->second.state == kStateQueued && epochs_[key] == epoch)
                ready_.push_back(key);
            }
            idle_.notify_all();
            pump();
          }));
        }
      } else {
        fail(message, cls);
      }
    }
  }
  try {
    host::removePath(workDir);
  } catch (const std::exception&) {
    // A work directory that cannot be removed is left for the next start.
  }
  endRun(run);
}

}  // namespace kelvora::queue
