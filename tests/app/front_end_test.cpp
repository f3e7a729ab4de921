// What the application does by the front end that runs it: updates that are downloaded only
// where they can be installed, and the play folder emptied once per start.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/application.h"
#include "fakes/fake_server.h"
#include "fakes/product_host.h"
#include "host/files.h"
#include "support/temp_dir.h"
#include "update/release.h"

namespace kelvora::app {
namespace {

class FakeInstaller : public update::PackageInstaller {
 public:
  explicit FakeInstaller(bool can) : can_(can) {}
  void install(const std::string&, const std::string&) override { throw std::runtime_error("no installs here"); }
  void restart() override { throw std::runtime_error("no restarts here"); }
  bool canInstall() const override { return can_; }

 private:
  bool can_;
};

struct FrontEndTest : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedEnv data{"KELVORA_DATA_DIR", dir / "data"};
  fakes::ProductHost product;
  fakes::HostMapGuard map{product.hostMap()};
  std::string packageName = "kelvora-0.3.0-linux.tar.gz";

  FrontEndTest() {
    std::string url = product.publishPackage(packageName, "package bytes");
    product.setManifest(fakes::ProductHost::manifestFor("0.3.0", url, "untrusted comment: not checked here\n"));
  }
  std::string playFolder() const { return dir / "data/work/play"; }
  std::string errorOf(Application& app, const std::string& name) {
    try {
      app.commands().invoke(name, Json::object());
    } catch (const foundation::CommandError& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(FrontEndTest, ACheckDownloadsOnlyInTheWindowOfACopyThatCanInstall) {
  struct Case {
    const char* name;
    FrontEnd frontEnd;
    std::optional<bool> canInstall;  ///< none: no installer (a command)
    const char* from;                ///< none: downloaded
  };
  const Case cases[] = {
      {"serve, installable copy", FrontEnd::Serve, true, "window"},
      {"serve, system package", FrontEnd::Serve, false, "system"},
      {"window, system package or build tree", FrontEnd::Window, false, "system"},
      {"kelvora call", FrontEnd::Command, std::nullopt, "system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t manifests = product.server().count(fakes::ProductHost::manifestPath());
    Application app;
    if (c.frontEnd != FrontEnd::Command)
      app.startFrontEnd(c.frontEnd, c.canInstall ? std::make_unique<FakeInstaller>(*c.canInstall) : nullptr);
    Json started = std::get<Json>(app.commands().invoke("update_start", Json::object()));
    EXPECT_EQ(started["checked"], "idle") << "no timer check";
    Json state = std::get<Json>(app.commands().invoke("update_check", Json::object()));
    EXPECT_EQ(product.server().count(fakes::ProductHost::manifestPath()), manifests + 1);
    EXPECT_EQ(product.server().count(fakes::ProductHost::packagePath(packageName)), 0u) << "no package download";
    EXPECT_EQ(state["ready"], nullptr);
    EXPECT_EQ(state["downloading"], nullptr);
    EXPECT_EQ(state["available"], "0.3.0");
    EXPECT_EQ(state["availableFrom"], c.from);
    // No restart is offered, and none can be asked for.
    EXPECT_EQ(errorOf(app, "update_install"), "No update is ready to install");
  }
}

TEST_F(FrontEndTest, TheWindowOfAnInstallableCopyDownloads) {
  Application app;
  app.startFrontEnd(FrontEnd::Window, std::make_unique<FakeInstaller>(true));
  Json state = std::get<Json>(app.commands().invoke("update_check", Json::object()));
  EXPECT_EQ(product.server().count(fakes::ProductHost::packagePath(packageName)), 1u);
  // The package's signature is no good, so it is refused after the download.
  EXPECT_EQ(state["checked"], "failed");
  EXPECT_EQ(state["available"], nullptr);
}

TEST_F(FrontEndTest, ThePlayFolderIsEmptiedOncePerStartNeverOnAPageLoad) {
  for (FrontEnd frontEnd : {FrontEnd::Window, FrontEnd::Serve}) {
    SCOPED_TRACE(frontEnd == FrontEnd::Window ? "window" : "serve");
    const std::string earlier = dir.write("data/work/play/earlier/source.m4a", "an earlier run's");
    Application app;
    app.startFrontEnd(frontEnd, nullptr);
    EXPECT_FALSE(host::exists(earlier)) << "emptied at start";
    // This run's song, fetched for playing (or still being fetched) …
    const std::string played = dir.write("data/work/play/t1/source.m4a", "this run's");
    // … survives every page load (a reload in the browser under serve).
    for (int load = 0; load < 3; ++load) app.commands().invoke("clear_play_cache", Json::object());
    EXPECT_TRUE(host::exists(played));
    std::filesystem::remove_all(playFolder());
  }
}

TEST_F(FrontEndTest, ThePageEmptiesThePlayFolderOnceWhenNoFrontEndDid) {
  const std::string earlier = dir.write("data/work/play/earlier/source.m4a", "an earlier run's");
  Application app;
  app.commands().invoke("clear_play_cache", Json::object());
  EXPECT_FALSE(host::exists(earlier));
  const std::string played = dir.write("data/work/play/t1/source.m4a", "this run's");
  app.commands().invoke("clear_play_cache", Json::object());
  EXPECT_TRUE(host::exists(played));
}

TEST_F(FrontEndTest, AnotherKelvoraPlayingKeepsThePlayFolder) {
  Application window;
  window.startFrontEnd(FrontEnd::Window, nullptr);
  const std::string played = dir.write("data/work/play/t1/source.m4a", "the window's song");
  // `kelvora serve` started beside the window shares the data folder: it leaves the song alone.
  Application serve;
  serve.startFrontEnd(FrontEnd::Serve, nullptr);
  EXPECT_TRUE(host::exists(played));
}

}  // namespace
}  // namespace kelvora::app
