// A fake of the engine's release host: the latest-release query of the REST API, each release's
// SHA2-256SUMS, and the asset download (which redirects to a storage host, as the real one
// does). It also serves the script runtime's releases (QuickJS-ng): the latest-release query,
// whose assets carry their SHA-256 as "digest", and the downloads. Usable from tests and from
// small demo programs.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/fake_server.h"

namespace kelvora::fakes {

class ReleaseHost {
 public:
  /// A host whose latest release `tag` holds `asset` under `assetName`.
  explicit ReleaseHost(std::string asset, std::string tag = "2026.11.02", std::string assetName = "");

  /// "http://127.0.0.1:PORT".
  std::string base() const { return server_.base(); }
  FakeServer& server() { return server_; }
  /// Entries for api.github.com, github.com and the asset storage host, all pointing here.
  std::map<std::string, std::string> hostMap() const;
  /// hostMap() as the JSON text of KELVORA_HOST_MAP.
  std::string hostMapJson() const;

  /// Publishes (or replaces) a release with a checksum list naming its asset, and makes it
  /// the latest one unless `latest` is false.
  void publish(const std::string& tag, std::string asset, bool latest = true);
  /// The latest release; none makes the query answer 404.
  void setLatest(std::optional<std::string> tag);
  /// Replaces a release's checksum list with any text.
  void setSums(const std::string& tag, std::string text);
  /// The checksum list that publish() wrote for a release.
  std::string sums(const std::string& tag) const;

  /// Paths on this server, for counting requests and injecting faults.
  static std::string latestPath() { return "/repos/yt-dlp/yt-dlp/releases/latest"; }
  static std::string sumsPath(const std::string& tag) { return "/yt-dlp/yt-dlp/releases/download/" + tag + "/SHA2-256SUMS"; }
  std::string assetPath(const std::string& tag) const {
    return "/yt-dlp/yt-dlp/releases/download/" + tag + "/" + assetName_;
  }
  /// Where the asset download is redirected to (its bytes are served there).
  std::string storagePath(const std::string& tag) const;

  /// The whole file at `path` (for the stand-in engine's bytes).
  static std::string readFile(const std::string& path);

  // ---- the script runtime (QuickJS-ng) ----
  /// How the release list gives this system's asset's SHA-256.
  enum class Digest { Right, Wrong, None };
  /// Publishes (or replaces) runtime release `tag` with `qjs` as this system's asset and makes
  /// it the latest one. Until one is published the latest-release query answers 404.
  void publishRuntime(const std::string& tag, std::string qjs, Digest digest = Digest::Right);
  static std::string runtimeLatestPath() { return "/repos/quickjs-ng/quickjs/releases/latest"; }
  /// Where this system's runtime asset of `tag` is served (after the redirect), for counting.
  std::string runtimeStoragePath(const std::string& tag) const;

 private:
  struct Release {
    std::string sums;
    std::string storage;
    size_t size = 0;
  };
  FakeServer server_;
  std::string assetName_;
  mutable std::mutex mutex_;
  std::map<std::string, Release> releases_;
  std::optional<std::string> latest_;
  int generation_ = 0;
  struct RuntimeRelease {
    std::string storage;
    std::string sha256;
    size_t size = 0;
    Digest digest = Digest::Right;
  };
  std::map<std::string, RuntimeRelease> runtimes_;
  std::optional<std::string> latestRuntime_;
};

}  // namespace kelvora::fakes
