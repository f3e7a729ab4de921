// `kelvora selftest` on the command line: the scenarios that need the local machine's shell.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/files.h"
#include "host/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using testing::kelvoraBinary;
using testing::runProcess;
using testing::TempDir;

// A desktop whose default program for folders is a script that notes the address it was given.
struct FakeDesktop {
  explicit FakeDesktop(TempDir& dir) : opened(dir / "opened.txt") {
    const std::string script = dir.write("bin/open-folder", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    dir.write("share/applications/kelvora-test-files.desktop",
              "[Desktop Entry]\nType=Application\nName=Test Files\nExec=" + script +
                  " %u\nMimeType=inode/directory;\nNoDisplay=true\n");
    dir.write("config/mimeapps.list", "[Default Applications]\ninode/directory=kelvora-test-files.desktop\n");
    env = {{"XDG_DATA_HOME", dir / "share"},
           {"XDG_DATA_DIRS", dir / "share"},
           {"XDG_CONFIG_HOME", dir / "config"},
           {"XDG_CONFIG_DIRS", dir / "config"},
           {"XDG_CURRENT_DESKTOP", ""},
           {"HOME", dir / "home"},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir / "no-bus"},
           {"KELVORA_DATA_DIR", dir / "data"}};
  }
  // The launched script runs on its own; its note is waited for (the test's time-out bounds it).
  std::string waitForNote() const {
    for (int i = 0; i < 400 && !std::filesystem::exists(opened); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return host::readText(opened).value_or("");
  }
  std::string opened;
  std::map<std::string, std::string> env;
};

TEST(SelfTestCommand, RevealOpensTheFolderWithTheSystemsOpener) {
  TempDir dir;
  FakeDesktop desktop(dir);
  const std::string folder = dir / "Music/Quiet Harbour";
  const std::string report = dir / "report.json";
  dir.write("in.json", Json{{"run", "reveal:" + folder}, {"out", report}}.dump());
  auto r = runProcess({kelvoraBinary(), "selftest", dir / "in.json"}, desktop.env);
  ASSERT_EQ(r.status, 0) << r.err;
  Json j = Json::parse(host::readText(report).value_or("null"));
  EXPECT_EQ(j["scenario"], (Json{{"notices", Json::array()}})) << j.dump();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  // The system's opener hands a local folder to the program as its path.
  EXPECT_EQ(desktop.waitForNote(), folder + "\n");
}

}  // namespace
}  // namespace kelvora
