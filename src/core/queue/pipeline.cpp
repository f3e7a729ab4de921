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
  std::optional<QueueItem> item;
  std::optional<Batch> batch;
  {
    std::lock_guard lock(mutex_);
    if (auto it = items_.find(run->key); it != items_.end()) {
      if (auto b = batches_.find(it->second.batchId); b != batches_.end()) {
        item = it->second;
        batch = b->second;
      }
    }
  }
  // An item whose batch was removed just as it started stops here and frees its slot.
  if (item) {
    try {
      runPipeline(run, *item, *batch);
    } catch (...) {
      // Every outcome is written into the item; nothing reaches the thread that started it.
    }
  }
  try {
    endRun(run);
  } catch (...) {
  }
}

void DownloadQueue::runPipeline(const std::shared_ptr<Run>& run, const QueueItem& item, const Batch& batch) {
  const std::string& key = run->key;
  const host::CancelToken& signal = run->cancel;
  // Applies a change to the item if this run still owns it; answers false otherwise.
  auto update = [&](const std::function<void(QueueItem&)>& f) {
    std::set<std::string> batchIds;
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(key);
      if (it == items_.end() || !currentLocked(*run)) return false;
      f(it->second);
      batchIds.insert(it->second.batchId);
    }
    changed({key}, batchIds);
    return true;
  };
  // Progress counts only while the item is downloading: a report that comes in after a
  // cancel (or any other change of state) is dropped.
  auto progress = [&](const std::function<void(QueueItem&)>& f) {
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(key);
      if (it == items_.end() || !currentLocked(*run) || it->second.state != kStateDownloading) return;
      f(it->second);
    }
    changed({key}, {item.batchId});
  };

  Json settings = opt_.settings->load();
  const std::string downloadDir = foundation::Settings::downloadDir(settings);
  const std::string folder = batch.folder.empty() ? foundation::join({downloadDir, catalogue::sanitizeName(batch.title)})
                                                  : batch.folder;
  const std::string workDir = foundation::join({opt_.tempDir, workDirName(key)});
  ItemServices& svc = *opt_.services;

  // Records the target as the file this item replaces and saves it before anything is put
  // there: a run killed after the move but before its next save overwrites this same file
  // next time instead of making a copy. Answers false for a run that was replaced (a pick, a
  // retry, a new enqueue): such a run writes nothing.
  auto claim = [&](const std::string& target) {
    {
      std::lock_guard lock(mutex_);
      if (!currentLocked(*run)) return false;
      if (auto it = items_.find(key); it != items_.end()) it->second.replaces = target;
    }
    changed({key}, {item.batchId});
    store_.flush();
    return true;
  };
  // The file is in place. It goes into the library even when the batch was removed while the
  // file was being made (the queue's next save writes it with the rest).
  auto finish = [&](const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      auto it = items_.find(key);
      if (!currentLocked(*run)) {
        // Replaced while the file was being put in place: the next run overwrites it.
        if (it != items_.end() && !it->second.replaces) it->second.replaces = path;
      } else {
        library_[item.track.id] = path;
        const std::string ext = fileExtension(path);
        if (!ext.empty()) libraryFormats_[item.track.id][ext] = path;
        if (it != items_.end()) {
          it->second.path = path;
          if (!ext.empty()) it->second.files[ext] = path;
          it->second.replaces.reset();
          it->second.error.reset();
          markLocked(it->second, kStateDone);
        }
      }
    }
    changed({key}, {item.batchId});
  };
  auto fail = [&](const std::string& message, const std::string& cls) {
    update([&](QueueItem& it) {
      it.error = message;
      it.failureClass = cls;
      markLocked(it, kStateFailed);
    });
  };
  auto failed = [&](const std::string& message, std::string cls) {
    bool shuttingDown;
    {
      std::lock_guard lock(mutex_);
      shuttingDown = stopping_;
    }
    if (shuttingDown) {
      // The application is closing: the item stays unfinished and runs again at the next start.
      return;
    }
    if (signal.cancelled()) {
      update([&](QueueItem& it) {
        if (!isTerminal(it.state)) markLocked(it, kStateCancelled);
      });
      return;
    }
    int attempts = 0;
    {
      std::lock_guard lock(mutex_);
      if (auto it = items_.find(key); it != items_.end()) attempts = it->second.attempts;
    }
    if (!retryable(cls) || attempts >= kAttemptsPerItem) {
      fail(message, cls);
      return;
    }
    bool owned = update([&](QueueItem& it) {
      markLocked(it, kStateQueued);
      it.error = message + kRetrying;
      it.failureClass.reset();
    });
    if (!owned) return;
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
        if (it != items_.end() && it->second.state == kStateQueued && epochs_[key] == epoch) ready_.push_back(key);
      }
      idle_.notify_all();
      pump();
    }));
  };

  try {
    if (item.track.direct) {
      const auto& direct = *item.track.direct;
      std::string target = item.replaces ? *item.replaces : uniquePath(directDownloadPath(folder, direct.fileName));
      signal.throwIfCancelled();
      if (!claim(target)) return;
      update([&](QueueItem& it) { markLocked(it, kStateDownloading); });
      svc.download(direct.url, target,
                   [&](uint64_t received, std::optional<uint64_t> total) {
                     progress([&](QueueItem& it) {
                       if (total && *total > 0)
                         it.progress = static_cast<int>(std::lround(static_cast<double>(received) * 100.0 /
                                                                     static_cast<double>(*total)));
                     });
                   },
                   signal);
      finish(target);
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
                                 progress([&](QueueItem& it) {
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
        encoded = svc.encode(source, track, cover, lyrics.plain, item.format.empty() ? "mp3" : item.format, workDir);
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
      if (!claim(target)) return;
      host::moveFile(encoded.path, target);
      if (lyrics.synced) {
        // Staged in the work directory like the audio, so a run killed mid-write leaves
        // nothing half-written beside the music.
        std::string stagedLrc = foundation::join({workDir, "out.lrc"});
        host::writeText(stagedLrc, svc.formatLrc(track, *lyrics.synced));
        host::moveFile(stagedLrc, lrcPath(target));
      }
      finish(target);
    }();
  } catch (const engine::DownloadError& e) {
    failed(e.what(), e.failureClass);
  } catch (const std::exception& e) {
    failed(e.what(), "unknown");
  } catch (...) {
    failed("Download failed.", "unknown");
  }
  try {
    host::removePath(workDir);
  } catch (const std::exception&) {
    // A work directory that cannot be removed is left for the next start.
  }
}

}  // namespace kelvora::queue
