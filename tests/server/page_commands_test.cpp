// The page's channels carry only the commands the page calls. The page's sources are scanned for
// every command name they hold, so a command the page starts to call fails here until it is
// added to app/page_commands.cpp (a one-line change).
#include "app/page_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/application.h"
#include "app/shell.h"
#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every quoted word that could be a command name ('name', "name" or `name`), except the keys of
// the text table given to t(…) and formatMessage(…), which never reach the host.
std::set<std::string> quotedWords(const std::string& text) {
  static const std::regex word(R"((\b(?:t|formatMessage)\(\s*)?(['"`])([a-z][a-z0-9_]*)\2)");
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), word); it != std::sregex_iterator(); ++it)
    if (!(*it)[1].matched) out.insert((*it)[3]);
  return out;
}

// native.ts, cut at its top-level statements: a statement starts on a line that begins with
// neither white space nor a closing brace.
std::vector<std::string> topLevelStatements(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    bool starts = !line.empty() && line[0] != ' ' && line[0] != '}' && line[0] != ')' && line[0] != '/';
    if (starts || out.empty()) out.emplace_back();
    out.back() += line + "\n";
  }
  return out;
}

class NoShell : public Shell {
 public:
  void openPath(const std::string&) override {}
  void revealPath(const std::string&) override {}
  std::optional<std::string> pickFolder(const std::string&) override { return std::nullopt; }
  std::string clipboardText() override { return ""; }
  void setTheme(const std::optional<std::string>&) override {}
  std::optional<std::string> theme() override { return std::nullopt; }
  void setFullScreen(bool) override {}
  bool fullScreen() override { return false; }
  void restart() override {}
};

// The command names the page's sources call:
//  - in every file but native.ts, every quoted word that names a command;
//  - in native.ts, a word inside an exported helper counts when another file uses that helper;
//    the host-less fallback (`function fallback`) answers without any host and does not count;
//    a word anywhere else in it counts.
std::set<std::string> commandsThePageCalls(const std::set<std::string>& table) {
  const fs::path src = fs::path(KELVORA_SOURCE_DIR) / "ui" / "src";
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    auto ext = entry.path().extension();
    if (entry.is_regular_file() && (ext == ".ts" || ext == ".tsx")) files[entry.path()] = readAll(entry.path());
  }
  EXPECT_GT(files.size(), 20u) << "the page's sources are at " << src;
  std::set<std::string> called;
  auto keep = [&](const std::string& text) {
    for (const auto& w : quotedWords(text))
      if (table.count(w)) called.insert(w);
  };
  const fs::path native = src / "native.ts";
  for (const auto& [path, text] : files)
    if (path != native) keep(text);
  static const std::regex exported(R"(^export (?:const|function|async function) ([A-Za-z0-9_]+))");
  for (const auto& statement : topLevelStatements(files[native])) {
    std::smatch m;
    if (statement.rfind("function fallback(", 0) == 0) continue;
    if (std::regex_search(statement, m, exported)) {
      const std::regex use("\\b" + m[1].str() + "\\b");
      bool used = false;
      for (const auto& [path, text] : files) used = used || (path != native && std::regex_search(text, use));
      if (!used) continue;
    }
    keep(statement);
  }
  return called;
}

class PageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KELVORA_DATA_DIR", (dir_ / "data").c_str(), 1);
    app_ = std::make_unique<Application>();
    registerShellCommands(app_->commands(), shell_);
    for (const auto& name : app_->commands().names()) table_.insert(name);
  }

  testing::TempDir dir_;
  NoShell shell_;
  std::unique_ptr<Application> app_;
  std::set<std::string> table_;
};

TEST_F(PageCommands, EveryCommandThePageCallsIsListed) {
  auto called = commandsThePageCalls(table_);
  // The scan finds the page's calls at all (a few it is known to make, through each kind of call).
  for (const char* known : {"resolve", "enqueue_tracks", "player_toggle", "settings_update", "exists", "playlist_page"})
    EXPECT_TRUE(called.count(known)) << known;
  for (const auto& name : called) EXPECT_TRUE(isPageCommand(name)) << name << " is called by the page but not listed";
}

TEST_F(PageCommands, TheListNamesCommandsOfTheTableAndNoRawFileOrToolCommand) {
  for (auto name : pageCommands()) EXPECT_TRUE(table_.count(std::string(name))) << name << " is no command";
  for (const char* kept :
       {"write_file", "read_file", "write_text", "read_text", "make_executable", "run_tool", "move_file", "remove_path",
        "list_dir", "download", "env_var", "dirs", "engine_run", "enqueue", "app_restart"})
    EXPECT_FALSE(isPageCommand(kept)) << kept;
}

}  // namespace
}  // namespace kelvora::app
