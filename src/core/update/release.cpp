/*
 * Finds a newer release, fetches its package and hands it to the system's installer. check loads
 * the manifest and readManifest turns it into an AvailableUpdate, which the caller passes on to
 * download and then to install. Both of these verify the package file against the configured key
 * and the update's signature, so the same update has to accompany the package through both steps.
 * Failures are thrown; having nothing to offer is an empty result. Installing and restarting need
 * a PackageInstaller, while checking and downloading work without one.
 */
#include "update/release.h"

#include <fmt/format.h>

#include <stdexcept>

#include "foundation/paths.h"
#include "host/files.h"
#include "update/minisign.h"
#include "update/version.h"

namespace kelvora::update {

namespace {

// A version as one file-name component: anything but letters, digits, '.', '-', '_' and '+'
// becomes '_', so a manifest can never name a path outside the download folder.
std::string fileComponent(std::string_view v) {
  std::string out;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == '+';
    // Replaces byte by byte, so the length stays the same: "1.0/2" becomes "1.0_2", and a two-byte
    // UTF-8 character becomes two underscores.
    out.push_back(ok ? c : '_');
  }
  // An empty result or a leading dot gets an underscore in front, so ".." becomes "_..".
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

// Reads a required string member; an empty string passes. The last argument only words the error.
std::string member(const Json& j, const char* name, const char* where) {
  if (!j.is_object() || !j.contains(name) || !j[name].is_string())
    throw std::runtime_error(fmt::format("The release manifest has no {} {}", where, name));
  return j[name].get<std::string>();
}

}  // namespace

std::string platformKey() {
#if defined(_WIN32)
  std::string os = "windows";
#elif defined(__APPLE__)
  std::string os = "darwin";
#else
  std::string os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  return os + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return os + "-aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return os + "-i686";
#else
  // On any other processor the key ends in "-unknown"; if the manifest has no entry of that name,
  // readManifest answers none rather than failing.
  return os + "-unknown";
#endif
}

UpdateConfig defaultConfig(std::string currentVersion, std::string downloadDir) {
  UpdateConfig c;
  c.endpoint = "https://" + std::string(kProductHost) + std::string(kManifestPath);
  c.publicKey = std::string(kReleasePublicKey);
  c.currentVersion = std::move(currentVersion);
  c.platform = platformKey();
  c.downloadDir = std::move(downloadDir);
  return c;
}

std::optional<AvailableUpdate> readManifest(const Json& manifest, std::string_view current, std::string_view platform) {
  if (!manifest.is_object()) throw std::runtime_error("The release manifest is not a JSON object");
  std::string version = member(manifest, "version", "release");
  if (!parseVersion(version))
    throw std::runtime_error(fmt::format("The release manifest's version \"{}\" is not a version", version));
  // Decided before the platforms are looked at, so a manifest for the current or an older version
  // gives none even when its platforms are missing or malformed.
  if (!isNewer(version, current)) return std::nullopt;
  if (!manifest.contains("platforms") || !manifest["platforms"].is_object())
    throw std::runtime_error("The release manifest has no platforms");
  const Json& platforms = manifest["platforms"];
  auto it = platforms.find(std::string(platform));
  // A platform that isn't listed is a normal answer; one that is listed but lacks its url or
  // signature throws below.
  if (it == platforms.end()) return std::nullopt;
  AvailableUpdate u;
  u.currentVersion = std::string(current);
  u.version = version;
  if (manifest.contains("notes") && manifest["notes"].is_string()) u.notes = manifest["notes"].get<std::string>();
  u.url = member(*it, "url", "package");
  u.signature = member(*it, "signature", "package");
  if (u.url.rfind("https://", 0) != 0 && u.url.rfind("http://", 0) != 0)
    throw std::runtime_error(fmt::format("The release manifest's package address \"{}\" is not a web address", u.url));
  return u;
}

// The Native and Http objects are held by reference and the installer by plain pointer, so they
// must outlive the updater. A null http selects the shared client, and a null installer makes
// install and restart throw.
ReleaseUpdater::ReleaseUpdater(UpdateConfig config, foundation::Native& native, PackageInstaller* installer,
                               const foundation::Http* http)
    : config_(std::move(config)),
      native_(native),
      installer_(installer),
      http_(http ? *http : foundation::Http::shared()) {
  // A key that does not parse is a build error: say so at once rather than at the first update.
  parsePublicKey(config_.publicKey);
}

std::optional<AvailableUpdate> ReleaseUpdater::check(const host::CancelToken& cancel) {
  foundation::RequestOptions ro;
  ro.signal = cancel;
  ro.timeoutMs = kManifestTimeoutMs;
  ro.maxBytes = kManifestMaxBytes;
  ro.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
  // Request errors pass through unchanged; only a parse failure is reworded below.
  std::string text = http_.getText(config_.endpoint, ro);
  Json manifest;
  try {
    manifest = parseJsonBounded(text);
  } catch (const std::exception&) {
    throw std::runtime_error("The release manifest is not JSON");
  }
  return readManifest(manifest, config_.currentVersion, config_.platform);
}

// The name depends on the version alone, so version 0.3.0 gives "kelvora-0.3.0.package" each time
// and a repeated download aims at the same file.
std::string ReleaseUpdater::packagePath(const AvailableUpdate& update) const {
  return foundation::join({config_.downloadDir, "kelvora-" + fileComponent(update.version) + ".package"});
}

// Returns quietly when the signature holds and throws SignatureError otherwise; callers rely on
// the exception to stop.
void ReleaseUpdater::verify(const AvailableUpdate& update, const std::string& package) const {
  verifyFileSignature(parsePublicKey(config_.publicKey), update.signature, package);
}

std::string ReleaseUpdater::download(const AvailableUpdate& update, const std::function<void(uint64_t)>& onChunk,
                                     const host::CancelToken& cancel) {
  const std::string path = packagePath(update);
  foundation::Native::DownloadOptions dl;
  dl.signal = cancel;
  dl.pause = pause_;
  dl.maxBytes = kPackageMaxBytes;
  uint64_t reported = 0;
  dl.onProgress = [&](uint64_t received, std::optional<uint64_t>) {
    // A resumed download may start again from zero: only growth counts as received chunks.
    if (received > reported && onChunk) onChunk(received - reported);
    // Follows the count downwards too. Received counts of 100, 250, 0 and 80 report 100, 150,
    // nothing and 80, so after a restart the reported chunks can add up to more than the package's
    // size.
    reported = received;
  };
  native_.download(update.url, path, dl);
  try {
    verify(update, path);
  } catch (...) {
    // A package that fails verification never stays where it could be installed from.
    try {
      // A failed removal is swallowed, so that the rethrow below still delivers the reason the
      // verification failed.
      host::removePath(path);
    } catch (const std::exception&) {
    }
    throw;
  }
  return path;
}

void ReleaseUpdater::install(const AvailableUpdate& update, const std::string& package) {
  if (!installer_) throw std::runtime_error("Updates are installed by the Kelvora window");
  // Checked again: the file sat on disk since its download.
  verify(update, package);
  // If this throws, the removal below is skipped and the package stays on disk.
  installer_->install(package, update.version);
  try {
    host::removePath(package);
  } catch (const std::exception&) {
    // a package left in the temporary folder does no harm
  }
}

void ReleaseUpdater::restart() {
  if (!installer_) throw std::runtime_error("Updates are installed by the Kelvora window");
  installer_->restart();
}

}  // namespace kelvora::update
