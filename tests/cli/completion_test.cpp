// The shell completion of packaging/completions, run in the shells themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "host/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using testing::programOnPath;
using testing::runProcess;
using testing::TempDir;

// Runs the Bash and Zsh completions in real shell processes and compares what they offer with
// tables of expected words. Bash is started once per case, with its completion variables set by
// hand and the reply printed one candidate per line. Zsh is started once for the whole table, and
// its output is split back into cases at header lines. Both tests first make a folder and a file
// with a space in their names, so a path that falls apart into two candidates shows up as a
// mismatch.
const std::string kCompletions = std::string(KELVORA_SOURCE_DIR) + "/packaging/completions";

// Sorting makes the comparison independent of the order in which the shell offers its candidates.
// Empty text gives no lines, while a lone newline gives one empty line.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(BashCompletion, CompletesCommandsOptionsAndTheirValues) {
  TempDir dir;
  std::filesystem::create_directories(dir / "My Music");
  host::writeText(dir / "My links.txt", "");
  struct Case {
    std::vector<std::string> words;  // the last one is the word being completed
    std::vector<std::string> reply;
  };
  // The replies can stand in any order, since both sides are sorted before the comparison. "--to
  // My" must offer the folder alone and "-i My" the file as well.
  const std::vector<Case> cases = {
      {{""},
       {"call", "get", "serve", "queue", "commands", "selftest", "sync", "follow", "unfollow", "--help", "--version"}},
      {{"s"}, {"serve", "selftest", "sync"}},
      {{"get", "--format", ""}, {"mp3", "m4a", "flac", "wav"}},
      {{"get", "spotify:album:x", "--format", "f"}, {"flac"}},
      {{"get", "--cookies-from-browser", "ch"}, {"chromium", "chrome"}},
      {{"get", "--concurrency", ""}, {"1", "2", "3", "4", "5", "6", "7", "8"}},
      {{"get", "--co"}, {"--concurrency", "--cookies-from-browser"}},
      {{"get", "--re"}, {"--replay-gain"}},
      {{"get", "--j"}, {"--json"}},
      {{"get", "--in"}, {"--input"}},
      {{"get", "--to", "My"}, {"My Music"}},
      {{"get", "-i", "My"}, {"My Music", "My links.txt"}},
      {{"get", "--proxy", ""}, {}},
      {{"get", "spotify:album:x", ""}, {}},  // links and search words are the person's own
      {{"sync", "--"}, {"--to", "--prune", "--format", "--help"}},
      {{"sync", "--to", "My"}, {"My Music"}},
      {{"sync", "--format", "f"}, {"flac"}},
      {{"serve", "--"}, {"--port", "--open"}},
      {{"follow", "--"}, {"--to", "--format", "--prune", "--all-episodes", "--list", "--check", "--help"}},
      {{"follow", "--to", "My"}, {"My Music"}},
      {{"follow", "spotify:playlist:x", "--format", "w"}, {"wav"}},
      {{"unfollow", "--"}, {"--help"}},
      {{"queue", "--concurrency", "8"}, {"8"}},
      {{"call", "--"}, {"--header", "--body"}},
      {{"unknown", "--"}, {}},
  };
  // After the shift only the typed words are left, and "kelvora" takes index 0 of COMP_WORDS, so
  // $# is the index of the last word: for get, --format and "" that is 3. Status 9 marks a failed
  // source or cd, and the cd lets "My" match relative paths.
  const std::string script = R"(source "$1" && cd "$2" || exit 9
shift 2
COMP_WORDS=(kelvora "$@")
COMP_CWORD=$#
_kelvora
printf '%s\n' "${COMPREPLY[@]}"
)";
  for (const auto& c : cases) {
    std::string line = "kelvora";
    for (const auto& w : c.words) line += " " + w;
    SCOPED_TRACE(line);
    // The "bash" after the script becomes $0, which makes the completion file $1 and the folder
    // $2.
    std::vector<std::string> argv = {programOnPath("bash"),          "-c",      script, "bash",
                                     kCompletions + "/kelvora.bash", dir.path()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    auto r = runProcess(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto expected = c.reply;
    std::sort(expected.begin(), expected.end());
    auto got = sortedLines(r.out);
    // With an empty COMPREPLY printf still prints one newline, so a case that expects nothing
    // arrives as one empty line.
    got.erase(std::remove(got.begin(), got.end(), ""), got.end());
    EXPECT_EQ(got, expected);
  }
  // The cases above call the function directly; this shows that sourcing the file also binds it to
  // the command.
  auto registered = runProcess(
      {programOnPath("bash"), "-c", "source \"$1\" && complete -p kelvora", "bash", kCompletions + "/kelvora.bash"});
  EXPECT_EQ(registered.out, "complete -F _kelvora kelvora\n");
}

TEST(ZshCompletion, CompletesCommandsOptionsAndTheirValues) {
  const std::string zsh = programOnPath("zsh");
  if (!std::filesystem::exists(zsh)) GTEST_SKIP() << "zsh is not installed (scripts/bootstrap.sh installs it)";
  TempDir dir;
  std::filesystem::create_directories(dir / "My Music");
  host::writeText(dir / "My links.txt", "");
  struct Case {
    std::string line;  // what is typed before the tab
    std::vector<std::string> offered;
  };
  // These lists are compared unsorted, so they must stand in the order the zsh script prints. Each
  // typed line must also be unique, because it is the key under which its candidates are looked
  // up.
  const std::vector<Case> cases = {
      {"kelvora ", {"call", "commands", "follow", "get", "queue", "selftest", "serve", "sync", "unfollow"}},
      {"kelvora get --format ", {"flac", "m4a", "mp3", "wav"}},
      {"kelvora get --cookies-from-browser ch", {"chrome", "chromium"}},
      {"kelvora get spotify:album:x --co", {"--concurrency", "--cookies-from-browser"}},
      {"kelvora get --to My", {"My Music"}},
      {"kelvora get -i My", {"My Music", "My links.txt"}},
      {"kelvora get --proxy ", {}},
      {"kelvora sync --", {"--format", "--prune", "--to"}},
      {"kelvora queue --concurrency 8", {"8"}},
      {"kelvora follow spotify:playlist:x --", {"--all-episodes", "--format", "--prune", "--to"}},
      {"kelvora follow --format ", {"flac", "m4a", "mp3", "wav"}},
  };
  // One shell types every line in turn.
  std::vector<std::string> argv = {zsh, "-f", std::string(KELVORA_SOURCE_DIR) + "/tests/cli/zsh_complete.zsh",
                                   kCompletions, dir.path()};
  for (const auto& c : cases) argv.push_back(c.line);
  auto r = runProcess(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::vector<std::string>> offered;
  std::istringstream in(r.out);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("== ")) {
      current = line.substr(3);
      // The lookup alone creates the entry, so a line with no candidates, such as the one for
      // --proxy, still counts in the size check below.
      offered[current];
    } else {
      offered[current].push_back(line);
    }
  }
  // Without this check a line that was never reported would pass wherever nothing is expected, as
  // the lookup below would create an empty list for it.
  ASSERT_EQ(offered.size(), cases.size()) << r.out;
  for (const auto& c : cases) EXPECT_EQ(offered[c.line], c.offered) << c.line;
}

}  // namespace
}  // namespace kelvora
