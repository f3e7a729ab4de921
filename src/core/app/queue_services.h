// The real subsystems behind the queue's item pipeline: catalogue enrichment, the play cache,
// the matcher, the engine, lyrics, cover art, the encoder and the host's downloads.
#pragma once

#include <functional>

#include "audio/encoder.h"
#include "engine/installer.h"
#include "engine/runner.h"
#include "foundation/native.h"
#include "matching/match.h"
#include "queue/services.h"

namespace kelvora::app {

class PlayCache;

/// TagSet of a track as the queue fills it.
audio::TagSet tagSetFor(const catalogue::Track& track, const std::optional<std::string>& coverBytes,
                        const std::optional<std::string>& lyrics);

class AppItemServices final : public queue::ItemServices {
 public:
  struct Wiring {
    foundation::Native* native = nullptr;
    engine::EngineInstaller* engine = nullptr;
    audio::EncodePipeline* encoder = nullptr;
    const matching::Matcher* matcher = nullptr;
    /// The cookie browser and proxy of the settings, read at the start of every engine run.
    std::function<engine::NetworkOptions()> network;
    /// The encode options of the settings (the loudness tags), read at the start of every encode.
    std::function<audio::EncodeOptions()> encodeOptions;
    std::function<std::optional<queue::PlayedFile>(const std::string&)> playedFile;
    std::function<queue::FoundLyrics(const catalogue::Track&, const host::CancelToken&)> lyrics;
    std::function<std::string(const catalogue::Track&, const std::string&)> formatLrc;
  };
  explicit AppItemServices(Wiring w) : w_(std::move(w)) {}

  catalogue::Track enrich(const catalogue::Track& track) override;
  std::optional<queue::PlayedFile> playedFile(const std::string& trackId) override;
  queue::SourceAnswer findSource(const catalogue::Track& track, const host::CancelToken& signal) override;
  std::string runEngine(const std::string& url, const std::string& workDir, const queue::EngineProgress& onProgress,
                        const host::CancelToken& signal) override;
  queue::FoundLyrics lookupLyrics(const catalogue::Track& track, const host::CancelToken& signal) override;
  std::optional<std::string> fetchCover(const std::string& url) override;
  queue::EncodedFile encode(const std::string& sourcePath, const catalogue::Track& track,
                            const std::optional<std::string>& coverBytes, const std::optional<std::string>& lyrics,
                            const std::string& format, const std::string& workDir) override;
  std::string formatLrc(const catalogue::Track& track, const std::string& synced) override;
  uint64_t download(const std::string& url, const std::string& dest, const queue::DownloadProgress& onProgress,
                    const host::CancelToken& signal) override;

 private:
  Wiring w_;
};

/// The answer of the matcher in the queue's terms.
queue::SourceAnswer toSourceAnswer(const matching::MatchResult& r);

}  // namespace kelvora::app
