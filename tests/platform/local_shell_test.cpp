// The local machine's shell (kelvora serve): what needs the window fails with a text the page
// shows, the rest works here.
#include <gtest/gtest.h>

#include "app/application.h"
#include "app/shell.h"
#include "shell/local_shell.h"
#include "shell/restart.h"

namespace kelvora::platform {
namespace {

using foundation::CommandError;

// Sends each test through the command table instead of calling the shell directly, so the command
// names and the reading of their JSON arguments are tested as well. The launcher captures this and
// only records the URI it gets, so a copied or moved Fixture would leave it writing to the wrong
// object.
struct Fixture {
  std::vector<std::string> launched;
  LocalShell shell{OpenerOptions{[this](const std::string& uri) { launched.push_back(uri); }, 100}};
  foundation::CommandTable table;
  Fixture() { app::registerShellCommands(table, shell); }
  // Gives the text of a CommandError, or an empty string when the command succeeds. Any other
  // exception type passes through and fails the test.
  std::string errorOf(const std::string& name, const Json& args) {
    try {
      table.invoke(name, args);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "";
  }
};

TEST(LocalShell, WindowServicesFailWithATextForThePage) {
  Fixture f;
  EXPECT_EQ(f.errorOf("shell_pick_folder", {{"start", "/tmp"}}), "The folder picker needs the Kelvora window.");
  EXPECT_EQ(f.errorOf("shell_set_full_screen", {{"on", true}}), "Full screen needs the Kelvora window.");
  // Unlike the two commands above, these queries answer with a neutral value (false, empty text)
  // and do not throw.
  EXPECT_EQ(std::get<Json>(f.table.invoke("shell_full_screen", Json::object())), Json(false));
  EXPECT_EQ(std::get<Json>(f.table.invoke("shell_clipboard_text", Json::object())), Json(""));
}

TEST(LocalShell, ThemeIsRememberedForThePage) {
  Fixture f;
  EXPECT_EQ(std::get<Json>(f.table.invoke("shell_theme", Json::object())), Json(nullptr));
  f.table.invoke("shell_set_theme", {{"theme", "dark"}});
  EXPECT_EQ(std::get<Json>(f.table.invoke("shell_theme", Json::object())), Json("dark"));
  // A null theme clears the remembered one, so the next read is null again, as it was before any
  // theme was set.
  f.table.invoke("shell_set_theme", {{"theme", nullptr}});
  EXPECT_EQ(std::get<Json>(f.table.invoke("shell_theme", Json::object())), Json(nullptr));
}

TEST(LocalShell, OpenGoesThroughTheLauncher) {
  Fixture f;
  f.table.invoke("shell_open", {{"path", "/tmp"}});
  EXPECT_EQ(f.launched, std::vector<std::string>{"file:///tmp"});
}

TEST(Restart, ReadsThisProcesssArguments) {
  auto args = processArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("kelvora_platform_tests"), std::string::npos) << args[0];
}

}  // namespace
}  // namespace kelvora::platform
