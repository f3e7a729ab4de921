// The release side of self-updates, the same on every system: the release manifest on the
// product's web site, the version comparison, the package download through the host's verified
// download, and the minisign check. Installing and restarting are the system's (PackageInstaller).
//
// Manifest (GET https://get.kelvora.app/downloads/latest.json):
//   {"version": "0.3.0", "notes": "…", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/kelvora-0.3.0-linux-x86_64.tar.gz",
//                                   "signature": "<the package's .minisig text>"}}}
// docs/updates.md describes it with the package layout.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/http.h"
#include "foundation/native.h"
#include "host/cancel.h"
#include "host/json.h"

namespace kelvora::update {

/// Where releases come from and the key they must be signed with. Built-in values below; a
/// different build (or a test) gives its own.
struct UpdateConfig {
  std::string endpoint;        ///< the manifest's address
  std::string publicKey;       ///< minisign public key (Base64 of the key file, 152 characters)
  std::string currentVersion;  ///< the running version
  std::string platform;        ///< the manifest's platform key for this machine
  std::string downloadDir;     ///< where packages are fetched to
};

inline constexpr std::string_view kProductHost = "get.kelvora.app";
inline constexpr std::string_view kManifestPath = "/downloads/latest.json";
/// The release key's public half (key id 30E2E364BF1ACFF0). The secret half never enters the
/// repository: releases are signed where it is kept.
inline constexpr std::string_view kReleasePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMzBFMkUzNjRCRjFBQ0ZGMApSV1R3enhxL1pPUGlNQS9ZTXY5YlNNYndU"
    "NTdpOUQxYmFxdGZqeG1xRU0yVjI3UURmb2NsTDRweAo=";
inline constexpr int kManifestTimeoutMs = 20'000;

/// "linux-x86_64", "linux-aarch64", "darwin-aarch64", "darwin-x86_64", "windows-x86_64" …
std::string platformKey();

/// The built-in configuration for `currentVersion`, fetching into `downloadDir`.
UpdateConfig defaultConfig(std::string currentVersion, std::string downloadDir);

/// A newer release for this machine.
struct AvailableUpdate {
  std::string currentVersion;
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};

/// Reads a manifest: none when it offers nothing newer than `current` for `platform` (a release
/// without this machine's package is not an update for it). Throws std::runtime_error with the
/// reason when the manifest is not of the documented shape.
std::optional<AvailableUpdate> readManifest(const Json& manifest, std::string_view current, std::string_view platform);

/// The system's part: put a verified package in place of the running installation, and start
/// the installed version in place of this process.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  /// Installs the package file (already verified) of `version`. Throws with the text for the
  /// user; the running installation stays as it was.
  virtual void install(const std::string& package, const std::string& version) = 0;
  /// Replaces this process with the installed version. Returns only by throwing.
  virtual void restart() = 0;
  /// Whether an install can succeed here: this copy is laid out to replace itself, in a folder
  /// the user can write, and is not the system's (a package under /usr, a build tree). Where it
  /// cannot, updates are never downloaded.
  virtual bool canInstall() const { return true; }
};

/// What the update model asks of the system: check, fetch, install, restart.
class Updater {
 public:
  virtual ~Updater() = default;
  /// Asks for a newer release; none when there is none. Throws when the check fails or the
  /// token fires.
  virtual std::optional<AvailableUpdate> check(const host::CancelToken& cancel) = 0;
  /// Fetches and verifies the package, reporting each received chunk's length; answers the
  /// path of the verified package. Throws when the download or the verification fails (nothing
  /// is left behind then).
  virtual std::string download(const AvailableUpdate& update, const std::function<void(uint64_t)>& onChunk,
                               const host::CancelToken& cancel) = 0;
  /// Verifies the package again and installs it (the package file is removed afterwards).
  virtual void install(const AvailableUpdate& update, const std::string& package) = 0;
  virtual void restart() = 0;
};

/// The Updater of every system: the manifest over HTTPS, the verified download, the signature
/// check, and the system's PackageInstaller (none: installing fails with a message).
class ReleaseUpdater final : public Updater {
 public:
  ReleaseUpdater(UpdateConfig config, foundation::Native& native, PackageInstaller* installer,
                 const foundation::Http* http = nullptr);
  std::optional<AvailableUpdate> check(const host::CancelToken& cancel = host::CancelToken::none()) override;
  std::string download(const AvailableUpdate& update, const std::function<void(uint64_t)>& onChunk,
                       const host::CancelToken& cancel) override;
  void install(const AvailableUpdate& update, const std::string& package) override;
  void restart() override;

  const UpdateConfig& config() const { return config_; }
  /// The file a release's package is fetched to.
  std::string packagePath(const AvailableUpdate& update) const;
  /// Tests shorten the pause between download attempts.
  void setDownloadPause(std::function<void(std::chrono::milliseconds)> pause) { pause_ = std::move(pause); }

 private:
  void verify(const AvailableUpdate& update, const std::string& package) const;

  UpdateConfig config_;
  foundation::Native& native_;
  PackageInstaller* installer_;
  const foundation::Http& http_;
  std::function<void(std::chrono::milliseconds)> pause_;
};

}  // namespace kelvora::update
