// The fake product host, a key pair made for the test, packages built with tar, and a
// ReleaseUpdater wired to them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "fakes/fake_server.h"
#include "fakes/product_host.h"
#include "foundation/command_table.h"
#include "foundation/native.h"
#include "host/cancel.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "update/release.h"

namespace kelvora::update::testing {

/// A package as releases ship it: kelvora-VERSION/bin/kelvora (a script printing the version).
inline std::string makePackage(const kelvora::testing::TempDir& tmp, const std::string& version) {
  namespace fs = std::filesystem;
  fs::path work = fs::path(tmp.path()) / ("build-" + version);
  fs::path bin = work / ("kelvora-" + version) / "bin";
  fs::create_directories(bin);
  tmp.write(fs::relative(bin / "kelvora", tmp.path()).string(), "#!/bin/sh\necho \"kelvora " + version + " $*\"\n");
  fs::permissions(bin / "kelvora", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  std::string out = (fs::path(tmp.path()) / ("kelvora-" + version + ".tar.gz")).string();
  auto r = kelvora::testing::runProcess(
      {kelvora::testing::programOnPath("tar"), "-czf", out, "-C", work.string(), "kelvora-" + version});
  if (r.status != 0) throw std::runtime_error("tar failed: " + r.err);
  return kelvora::testing::TempDir::read(out);
}

class UpdateFixture : public ::testing::Test {
 protected:
  UpdateFixture() : map_(host_.hostMap()) {}

  UpdateConfig config() const {
    UpdateConfig c = defaultConfig("0.2.1", tmp_ / "downloads");
    c.publicKey = key_.publicKeyConfig();
    return c;
  }

  std::unique_ptr<ReleaseUpdater> makeUpdater(PackageInstaller* installer = nullptr) {
    auto u = std::make_unique<ReleaseUpdater>(config(), native_, installer);
    u->setDownloadPause([](std::chrono::milliseconds) {});
    return u;
  }

  /// Publishes `bytes` as the package of `version` with `signature` (none: signed by the key).
  std::string publish(const std::string& version, const std::string& bytes,
                      std::optional<std::string> signature = std::nullopt) {
    // Each publication has its own address (the fake keeps the first bytes of an address).
    std::string url = host_.publishPackage(
        std::to_string(++published_) + "/kelvora-" + version + "-" + platformKey() + ".tar.gz", bytes);
    host_.setManifest(fakes::ProductHost::manifestFor(version, url, signature.value_or(key_.sign(bytes))));
    return url;
  }

  int published_ = 0;
  kelvora::testing::TempDir tmp_;
  fakes::ProductHost host_;
  fakes::HostMapGuard map_;
  fakes::MinisignKey key_;
  host::Cancels cancels_;
  foundation::Events events_;
  foundation::Native native_{cancels_, events_};
};

}  // namespace kelvora::update::testing
