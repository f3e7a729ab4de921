/*
 * Imitates the GitHub release pages of yt-dlp and QuickJS-ng on one server. Publishing stores the
 * bytes under a fresh storage path and records their size and checksum; a client then asks for the
 * latest release, follows a download address and is redirected to that storage path. The addresses
 * handed out name the real hosts, so the client must apply hostMap to stay on the fake. One mutex
 * guards both release tables, the latest tags and the generation counter shared by the storage
 * paths.
 */
#include "fakes/release_host.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "engine/installer.h"
#include "host/download.h"
#include "host/json.h"

namespace kelvora::fakes {

namespace {

constexpr const char* kStorageHost = "release-assets.githubusercontent.com";

// The runtime release's assets, as QuickJS-ng lists them.
constexpr const char* kRuntimeAssets[] = {"qjs-darwin",          "qjs-linux-aarch64",      "qjs-linux-riscv64",
                                          "qjs-linux-x86",       "qjs-linux-x86_64",       "qjs-wasi.wasm",
                                          "qjs-windows-x86.exe", "qjs-windows-x86_64.exe", "qjsc-linux-x86_64"};

// The fallback gives a machine for which the engine names no runtime asset a listed name, so
// publishing and serving still agree on one file.
std::string runtimeAsset() { return std::string(engine::runtimeAssetName().value_or("qjs-linux-x86_64")); }

}  // namespace

std::string ReleaseHost::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty assetName selects the engine's own asset name for this machine; a given name lets a
// test play another platform.
ReleaseHost::ReleaseHost(std::string asset, std::string tag, std::string assetName)
    : assetName_(assetName.empty() ? std::string(engine::assetName()) : std::move(assetName)) {
  server_.get(latestPath(), [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // A latest tag that was never published answers 404 just like no tag at all, so the at() below
    // always finds its release.
    if (!latest_ || !releases_.count(*latest_)) {
      res.status = 404;
      res.set_content(R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest/releases/releases#get-the-latest-release","status":"404"})",
                      "application/json");
      return;
    }
    const std::string& t = *latest_;
    const std::string download = "https://github.com/yt-dlp/yt-dlp/releases/download/" + t + "/";
    Json assets = Json::array();
    for (const char* name : {"SHA2-256SUMS", "yt-dlp", "yt-dlp.exe", "yt-dlp_linux", "yt-dlp_macos"}) {
      std::string n = name;
      // Only the asset under test carries its true size; the others, the checksum list included,
      // are given a nominal 1000.
      assets.push_back(Json{{"name", n},
                            {"content_type", "application/octet-stream"},
                            {"state", "uploaded"},
                            {"size", n == assetName_ ? releases_.at(t).size : 1000},
                            {"browser_download_url", download + n}});
    }
    Json body{{"url", "https://api.github.com/repos/yt-dlp/yt-dlp/releases/1"},
              {"html_url", "https://github.com/yt-dlp/yt-dlp/releases/tag/" + t},
              {"id", 1},
              {"tag_name", t},
              {"target_commitish", "master"},
              {"name", "yt-dlp " + t},
              {"draft", false},
              {"prerelease", false},
              {"created_at", "2026-11-02T00:00:00Z"},
              {"published_at", "2026-11-02T00:10:00Z"},
              {"assets", assets},
              {"body", "Changelog"}};
    res.set_content(body.dump(), "application/json; charset=utf-8");
  });
  server_.get(R"(/yt-dlp/yt-dlp/releases/download/([^/]+)/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                const std::string tag = req.matches[1];
                const std::string file = req.matches[2];
                std::lock_guard lock(mutex_);
                auto it = releases_.find(tag);
                // Only the checksum list and assetName_ can be fetched, although the latest answer
                // names more files.
                if (it == releases_.end() || (file != "SHA2-256SUMS" && file != assetName_)) {
                  res.status = 404;
                  res.set_content("Not Found", "text/plain");
                  return;
                }
                if (file == "SHA2-256SUMS") {
                  res.set_content(it->second.sums, "application/octet-stream");
                  return;
                }
                // The checksum list is answered directly, but the asset takes a redirect to the
                // storage host, so a client has to follow redirects across hosts.
                res.status = 302;
                res.set_header("Location", std::string("https://") + kStorageHost + it->second.storage);
              });
  server_.get(runtimeLatestPath(), [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!latestRuntime_ || !runtimes_.count(*latestRuntime_)) {
      res.status = 404;
      res.set_content(
          R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest/releases/releases#get-the-latest-release","status":"404"})",
          "application/json");
      return;
    }
    const std::string& t = *latestRuntime_;
    const RuntimeRelease& r = runtimes_.at(t);
    const std::string download = "https://github.com/quickjs-ng/quickjs/releases/download/" + t + "/";
    Json assets = Json::array();
    int id = 200000000;
    for (const char* name : kRuntimeAssets) {
      const std::string n = name;
      const bool ours = n == runtimeAsset();
      // Braced initialisers are evaluated from left to right, so the increment in the url comes
      // before the id is read, and both show the same number: 200000001 for the first asset.
      Json a{{"url", "https://api.github.com/repos/quickjs-ng/quickjs/releases/assets/" + std::to_string(++id)},
             {"id", id},
             {"name", n},
             {"label", ""},
             {"content_type", "application/octet-stream"},
             {"state", "uploaded"},
             {"size", ours ? r.size : 1500000},
             {"download_count", 42},
             {"created_at", "2025-10-01T10:00:00Z"},
             {"updated_at", "2025-10-01T10:00:01Z"},
             {"browser_download_url", download + n}};
      // Foreign assets get a well-formed digest made from their name and tag, since they have no
      // bytes here. For our own asset, Right gives the hash of the published bytes, Wrong gives 64
      // letters a, which has the right form but does not match, and any other value leaves the
      // field out.
      if (!ours) {
        a["digest"] = "sha256:" + host::sha256Hex(n + t);
      } else if (r.digest == Digest::Right) {
        a["digest"] = "sha256:" + r.sha256;
      } else if (r.digest == Digest::Wrong) {
        a["digest"] = "sha256:" + std::string(64, 'a');
      }
      assets.push_back(a);
    }
    Json body{{"url", "https://api.github.com/repos/quickjs-ng/quickjs/releases/2"},
              {"html_url", "https://github.com/quickjs-ng/quickjs/releases/tag/" + t},
              {"id", 2},
              {"tag_name", t},
              {"target_commitish", "master"},
              {"name", t},
              {"draft", false},
              {"prerelease", false},
              {"created_at", "2025-10-01T09:00:00Z"},
              {"published_at", "2025-10-01T10:00:00Z"},
              {"assets", assets},
              {"tarball_url", "https://api.github.com/repos/quickjs-ng/quickjs/tarball/" + t},
              {"body", "What's changed"}};
    res.set_content(body.dump(), "application/json; charset=utf-8");
  });
  server_.get(R"(/quickjs-ng/quickjs/releases/download/([^/]+)/([^/]+))",
              [this](const httplib::Request& req, httplib::Response& res) {
                const std::string tag = req.matches[1];
                const std::string file = req.matches[2];
                std::lock_guard lock(mutex_);
                auto it = runtimes_.find(tag);
                if (it == runtimes_.end() || file != runtimeAsset()) {
                  res.status = 404;
                  res.set_content("Not Found", "text/plain");
                  return;
                }
                res.status = 302;
                res.set_header("Location", std::string("https://") + kStorageHost + it->second.storage);
              });
  // The constructor publishes only the yt-dlp asset, so runtime requests answer 404 until
  // publishRuntime is called.
  publish(tag, std::move(asset), true);
}

// Publishing a runtime always makes it the latest. Repeating a tag replaces its record, and its
// download address then redirects to the new storage path.
void ReleaseHost::publishRuntime(const std::string& tag, std::string qjs, Digest digest) {
  std::lock_guard lock(mutex_);
  const std::string storage =
      "/github-production-release-asset/" + std::to_string(++generation_) + "/" + runtimeAsset();
  RuntimeRelease& r = runtimes_[tag];
  // Hash and size must be taken before the bytes are moved into the server below.
  r.sha256 = host::sha256Hex(qjs);
  r.size = qjs.size();
  r.storage = storage;
  r.digest = digest;
  server_.serveBytes(storage, std::move(qjs));
  latestRuntime_ = tag;
}

std::string ReleaseHost::runtimeStoragePath(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  auto it = runtimes_.find(tag);
  return it == runtimes_.end() ? std::string() : it->second.storage;
}

std::map<std::string, std::string> ReleaseHost::hostMap() const {
  return {{"api.github.com", base()}, {"github.com", base()}, {kStorageHost, base()}};
}

std::string ReleaseHost::hostMapJson() const {
  Json j = Json::object();
  for (auto& [k, v] : hostMap()) j[k] = v;
  return j.dump();
}

// With latest false the release can be downloaded by its tag, but the latest answer stays as it
// was. Repeating a tag overwrites its size, checksum list and storage path, including a list put
// there by setSums.
void ReleaseHost::publish(const std::string& tag, std::string asset, bool latest) {
  // Other assets are listed first, as in the real list; their digests are of their names.
  std::string sums;
  for (const char* other : {"yt-dlp", "yt-dlp.exe", "yt-dlp_linux", "yt-dlp_macos", "yt-dlp_x86.exe"}) {
    // The asset's own name is skipped so that it has a single line, the one with its true hash.
    // For "yt-dlp_linux" that makes four other lines and then its own.
    if (other == assetName_) continue;
    sums += host::sha256Hex(std::string(other) + tag) + "  " + other + "\n";
  }
  // Hash, two spaces and name is the line format of sha256sum.
  sums += host::sha256Hex(asset) + "  " + assetName_ + "\n";
  const size_t size = asset.size();
  std::lock_guard lock(mutex_);
  // Each publication gets its own storage path, so a replaced release serves its new bytes.
  const std::string storage = "/github-production-release-asset/" + std::to_string(++generation_) + "/" + assetName_;
  server_.serveBytes(storage, std::move(asset));
  Release& r = releases_[tag];
  r.size = size;
  r.sums = sums;
  r.storage = storage;
  if (latest) latest_ = tag;
}

// Passing no tag makes the latest request answer 404, while downloads by tag go on working.
void ReleaseHost::setLatest(std::optional<std::string> tag) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(tag);
}

// Changes only the checksum text; the asset's bytes and size stay, so a test can serve a list that
// disagrees with the file.
void ReleaseHost::setSums(const std::string& tag, std::string text) {
  std::lock_guard lock(mutex_);
  releases_[tag].sums = std::move(text);
}

// Returns a copy taken under the lock, empty for an unknown tag. A test can alter this text and
// hand it back through setSums.
std::string ReleaseHost::sums(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  auto it = releases_.find(tag);
  return it == releases_.end() ? std::string() : it->second.sums;
}

// Gives the path of the tag's most recent publication, so it has to be asked for again after the
// tag is republished.
std::string ReleaseHost::storagePath(const std::string& tag) const {
  std::lock_guard lock(mutex_);
  auto it = releases_.find(tag);
  return it == releases_.end() ? std::string() : it->second.storage;
}

}  // namespace kelvora::fakes
