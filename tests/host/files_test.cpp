/*
 * Checks the file helpers against a real temporary directory: text and binary reads and writes,
 * moves, removal, listing, permissions, path decoding, environment lookup and the standard
 * folders. Failures are HostError texts built from the system message and its number, and errorOf
 * turns them into strings for comparison. Tests that depend on the environment set it through
 * ScopedEnv before calling dirs() or envVar(). One recurring rule is that names holding a NUL are
 * refused before a system call could cut them short.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "host/errors.h"
#include "host/files.h"
#include "support/temp_dir.h"

namespace kelvora::host {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Runs the action and gives back the HostError text, or an empty string if it succeeded. Values
// returned by the action are dropped, and other exception types pass through.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const HostError& e) {
    return e.what();
  }
  return "";
}

TEST(Files, ReadTextAnswersNoneOnlyForAMissingFile) {
  TempDir dir;
  EXPECT_EQ(readText(dir / "missing.json"), std::nullopt);
  // Opening a directory for reading works on Linux and only the read fails, so this is an error
  // and must not be taken for a missing file.
  EXPECT_EQ(errorOf([&] { readText(dir.path()); }), "Is a directory (os error 21)");
  dir.write("bad.txt", std::string("ok\xff\xfe", 4));
  EXPECT_EQ(errorOf([&] { readText(dir / "bad.txt"); }), "stream did not contain valid UTF-8");
  // Root ignores permission bits, so the read would succeed and the check would fail there.
  if (::geteuid() != 0) {
    std::string locked = dir.write("locked.txt", "x");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(errorOf([&] { readText(locked); }), "Permission denied (os error 13)");
  }
}

TEST(Files, WriteTextCreatesParentsAndLeavesNoTemporaryFile) {
  TempDir dir;
  std::string target = dir / "a/b/settings.json";
  writeText(target, "{\"x\":1}");
  EXPECT_EQ(readText(target), "{\"x\":1}");
  // The second write is shorter than the first, so leftovers of the old text would show up in the
  // result.
  writeText(target, "{}");
  EXPECT_EQ(readText(target), "{}");
  // The listing must hold the target alone. A temporary file left beside it would appear as a
  // second name.
  EXPECT_EQ(listDir(dir / "a/b"), std::vector<std::string>{"settings.json"});
}

TEST(Files, WriteTextFailsWithTheSystemTextWhenAParentIsAFile) {
  TempDir dir;
  dir.write("file", "x");
  // The failure comes from creating the parent folder: "file" exists but is not a directory, so
  // the code is 17.
  EXPECT_EQ(errorOf([&] { writeText(dir / "file/inner.json", "{}"); }), "File exists (os error 17)");
}

// Only the last dot of the last path component counts. A leading dot belongs to the name, so
// ".hidden" gains an extension, and a dot in a folder name such as "/d.x" is left alone.
TEST(Files, TemporaryNamesReplaceOrAddTheExtension) {
  EXPECT_EQ(withExtension("/d/settings.json", "tmp"), "/d/settings.tmp");
  EXPECT_EQ(withExtension("/d/notes", "tmp"), "/d/notes.tmp");
  EXPECT_EQ(withExtension("/d/song.mp3", "part"), "/d/song.part");
  EXPECT_EQ(withExtension("/d/.hidden", "tmp"), "/d/.hidden.tmp");
  EXPECT_EQ(withExtension("/d.x/file", "tmp"), "/d.x/file.tmp");
}

// Valid escapes are decoded in either hex case, while broken ones such as "%zz" or a cut-off "%2"
// stay as they are. The decoded bytes are then read as UTF-8, so "%ff" becomes the replacement
// character.
TEST(Files, XPathDecodingTable) {
  struct Case {
    std::optional<std::string> header;
    std::string path;
  } cases[] = {
      {"%2FUsers%2Fa%2Fb%20c.bin", "/Users/a/b c.bin"},
      {"%2Fx%2Fa%zz.bin", "/x/a%zz.bin"},
      {"%2fx%2F%E6%97%A5.bin", "/x/\xE6\x97\xA5.bin"},
      {"/x/%ff.bin", "/x/\xEF\xBF\xBD.bin"},
      {"%2", "%2"},
      {"", ""},
  };
  // Dereferencing is fine because each row has a header. The absent one is tested separately
  // below.
  for (const auto& c : cases) EXPECT_EQ(decodeXPath(c.header), c.path) << *c.header;
  EXPECT_EQ(errorOf([] { decodeXPath(std::nullopt); }), "x-path header missing");
  // Raw bytes outside ASCII and control characters count as no header at all. Such characters have
  // to arrive percent-encoded, like the three-byte one in the table.
  EXPECT_EQ(errorOf([] { decodeXPath(std::string("/a/\xC3\xA9")); }), "x-path header missing");
  EXPECT_EQ(errorOf([] { decodeXPath(std::string("/a\nb")); }), "x-path header missing");
}

TEST(Files, WriteAndReadBinaryFiles) {
  TempDir dir;
  // The explicit length is needed because the first byte is a NUL, which would otherwise give an
  // empty string.
  std::string bytes("\x00\x01\xff\n", 4);
  writeFile(dir / "deep/er/x.bin", bytes);
  EXPECT_EQ(readFile(dir / "deep/er/x.bin"), bytes);
  EXPECT_EQ(errorOf([&] { readFile(dir / "none"); }), "No such file or directory (os error 2)");
  EXPECT_EQ(errorOf([&] { writeFile("", "x"); }), "No such file or directory (os error 2)");
}

TEST(Files, MoveFileRenamesAndCreatesTheTargetDirectory) {
  TempDir dir;
  std::string from = dir.write("w/song.mp3", "audio");
  moveFile(from, dir / "out/Album/song.mp3");
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(readFile(dir / "out/Album/song.mp3"), "audio");
}

TEST(Files, MoveFileAcrossVolumesCopiesThenRemovesTheSource) {
  // /dev/shm is a tmpfs on Linux; a rename from there into the temp folder crosses volumes
  // when the two differ. Skip where they are the same file system.
  TempDir dir;
  // The process id keeps test processes running at the same time from sharing this file.
  std::string shm = "/dev/shm/kelvora-move-" + std::to_string(::getpid());
  struct stat a, b;
  // Equal device numbers mean a plain rename would work and the copying path would not be reached.
  // The check comes before the file is written, so a skip leaves nothing behind.
  if (::stat("/dev/shm", &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at hand";
  writeFile(shm, std::string(300000, 'z'));
  ::chmod(shm.c_str(), 0750);
  moveFile(shm, dir / "to/x.bin");
  EXPECT_FALSE(exists(shm));
  EXPECT_EQ(readFile(dir / "to/x.bin"), std::string(300000, 'z'));
  // The copy uses a temporary name with the extension replaced, x.part for x.bin, and that must be
  // gone once the move is done.
  EXPECT_FALSE(exists(dir / "to/x.part"));
  struct stat st;
  ::stat((dir / "to/x.bin").c_str(), &st);
  // The mask drops the file type bits. A rename keeps the mode by itself, but a copy has to carry
  // 0750 over explicitly.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(Files, RemovePathHandlesFilesTreesLinksAndNothing) {
  TempDir dir;
  dir.write("tree/a/b/c.txt", "x");
  removePath(dir / "tree");
  EXPECT_FALSE(exists(dir / "tree"));
  removePath(dir / "never-was");  // not an error

  std::string target = dir.write("keep/file.txt", "keep");
  ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "link").c_str()), 0);
  removePath(dir / "link");
  // The folder "keep" still stands, so exists(), which follows links, can be false only because
  // the link itself is gone.
  EXPECT_FALSE(exists(dir / "link"));
  EXPECT_EQ(readFile(target), "keep");  // the link went, not what it pointed at
}

TEST(Files, ExistsFollowsLinksAndMakeDirAcceptsAnExistingDirectory) {
  TempDir dir;
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  EXPECT_FALSE(exists(dir / "dangling"));
  makeDir(dir / "x/y");
  // The second call finds the folder in place and must succeed, while a plain file of that name is
  // an error further down.
  makeDir(dir / "x/y");
  EXPECT_TRUE(exists(dir / "x/y"));
  dir.write("plain", "x");
  EXPECT_EQ(errorOf([&] { makeDir(dir / "plain"); }), "File exists (os error 17)");
}

TEST(Files, ListDirGivesNamesOnly) {
  TempDir dir;
  makeDir(dir / "empty");
  EXPECT_TRUE(listDir(dir / "empty").empty());
  dir.write("d/b.txt", "");
  dir.write("d/a.txt", "");
  auto names = listDir(dir / "d");
  // Directory order is up to the file system, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(errorOf([&] { listDir(dir / "missing"); }), "No such file or directory (os error 2)");
}

TEST(Files, MakeExecutableSetsExactly0755) {
  TempDir dir;
  std::string f = dir.write("tool", "#!/bin/sh\n");
  ::chmod(f.c_str(), 0600);
  makeExecutable(f);
  struct stat st;
  ::stat(f.c_str(), &st);
  // The wider mask also covers the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Files, EnvVarAnswersOnlyForTheApplicationsOwnNames) {
  ScopedEnv open("KELVORA_OPEN", "spotify:album:x");
  EXPECT_EQ(envVar("PATH"), std::nullopt);
  EXPECT_EQ(envVar("KELVORA_OPEN"), "spotify:album:x");
  // The prefix is matched with its exact case.
  EXPECT_EQ(envVar("kelvora_OPEN"), std::nullopt);
  EXPECT_EQ(envVar("KELVORA_NEVER_SET_ANYWHERE"), std::nullopt);
  ScopedEnv bad("KELVORA_BAD", "\xff");
  // The variable is set, but a value that is not valid UTF-8 is answered as if it were absent.
  EXPECT_EQ(envVar("KELVORA_BAD"), std::nullopt);
}

TEST(Files, DirsHonoursTheDataOverride) {
  ScopedEnv data("KELVORA_DATA_DIR", "/x");
  DirectoryRecord d = dirs();
  EXPECT_EQ(d.data, "/x");
  EXPECT_EQ(d.tools, "/x/tools");
  EXPECT_EQ(d.temp, "/x/work");
  Json j = d;
  // The 31 characters cover the first two members, which fixes their order in the output as well
  // as their values.
  EXPECT_EQ(j.dump().substr(0, 31), R"({"data":"/x","tools":"/x/tools")");
}

TEST(Files, DirsFollowsTheXdgLocations) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv dataHome("XDG_DATA_HOME", home / "data");
  ScopedEnv cacheHome("XDG_CACHE_HOME", home / "cache");
  ScopedEnv configHome("XDG_CONFIG_HOME", home / "config");
  ::unsetenv("KELVORA_DATA_DIR");
  DirectoryRecord d = dirs();
  EXPECT_EQ(d.data, home / "data/app.kelvora.desktop");
  EXPECT_EQ(d.temp, home / "cache/app.kelvora.desktop/work");
  EXPECT_EQ(d.music, home / "Music");
  home.write("config/user-dirs.dirs", "# comment\nXDG_MUSIC_DIR=\"$HOME/Tunes\"\n");
  // The file is read again on each call, so the new entry takes effect at once. $HOME is expanded
  // and the comment line is skipped.
  EXPECT_EQ(dirs().music, home / "Tunes");
}

TEST(Files, DirsTakesAMusicFolderSetToHomeAsNone) {
  TempDir home;
  ScopedEnv h("HOME", home.path());
  ScopedEnv configHome("XDG_CONFIG_HOME", home / "config");
  ScopedEnv data("KELVORA_DATA_DIR", home / "data");
  // The user-dirs format turns a folder off by setting it to the home directory itself.
  for (const char* off : {"XDG_MUSIC_DIR=\"$HOME/\"\n", "XDG_MUSIC_DIR=\"$HOME\"\n"}) {
    home.write("config/user-dirs.dirs", off);
    EXPECT_EQ(dirs().music, std::nullopt) << off;
  }
  home.write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  EXPECT_EQ(dirs().music, home / "Music");  // not configured: the usual place
}

TEST(Files, DirsWorksWithoutAHomeWhenTheDataFolderIsGiven) {
  ScopedEnv h("HOME", "");
  ScopedEnv dataHome("XDG_DATA_HOME", "");
  ScopedEnv cacheHome("XDG_CACHE_HOME", "");
  // Setting a variable to an empty value is not the same as removing it, so all three are unset
  // after their guards exist.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(name);
  {
    ScopedEnv data("KELVORA_DATA_DIR", "/x");
    DirectoryRecord d;
    // Without a home only the music folder is lost. Data and temp come from the override, so this
    // must not throw.
    EXPECT_EQ(errorOf([&] { d = dirs(); }), "");
    EXPECT_EQ(d.data, "/x");
    EXPECT_EQ(d.temp, "/x/work");
    EXPECT_EQ(d.music, std::nullopt);
  }
  ::unsetenv("KELVORA_DATA_DIR");
  EXPECT_EQ(errorOf([] { dirs(); }), "could not determine the home directory");
}

TEST(Files, PathsWithANulCharacterAreRefusedBeforeTheDiskIsTouched) {
  TempDir dir;
  std::string keep = dir.write("keep/sub/x", "precious");
  // Passed to a C call, this would be cut down to "keep", and removePath would then delete the
  // whole folder with its precious file.
  const std::string cut = dir / std::string("keep\0/sub/x", 12);
  const std::string refused = "path holds a NUL character";
  EXPECT_EQ(errorOf([&] { removePath(cut); }), refused);
  EXPECT_EQ(errorOf([&] { writeText(dir / std::string("a\0.json", 7), "{}"); }), refused);
  EXPECT_EQ(errorOf([&] { writeFile(cut, "x"); }), refused);
  // Both ends of a move are checked, and the source must still be there after a refused target.
  EXPECT_EQ(errorOf([&] { moveFile(keep, cut); }), refused);
  EXPECT_EQ(errorOf([&] { moveFile(cut, dir / "elsewhere"); }), refused);
  EXPECT_EQ(errorOf([&] { readText(cut); }), refused);
  EXPECT_EQ(errorOf([&] { readFile(cut); }), refused);
  EXPECT_EQ(errorOf([&] { makeDir(cut); }), refused);
  EXPECT_EQ(errorOf([&] { listDir(cut); }), refused);
  EXPECT_EQ(errorOf([&] { makeExecutable(cut); }), refused);
  EXPECT_EQ(errorOf([&] { exists(cut); }), refused);
  // Cut at the NUL, this would read KELVORA_OPEN, a different variable from the one asked for.
  EXPECT_EQ(errorOf([&] { envVar(std::string("KELVORA_OPEN\0X", 14)); }), "variable name holds a NUL character");
  EXPECT_EQ(readFile(keep), "precious");
  // A truncated "a\0.json" would have left a file named "a" here.
  EXPECT_FALSE(exists(dir / "a"));
  EXPECT_FALSE(exists(dir / "elsewhere"));
}

TEST(Files, XPathWithAnEncodedNulIsRefused) {
  // The check has to run on the decoded path, because the header itself holds only the harmless
  // characters "%00".
  EXPECT_EQ(errorOf([] { decodeXPath(std::string("/tmp/keep%00/sub/x")); }), "x-path holds a NUL character");
  EXPECT_EQ(decodeXPath(std::string("%2FUsers%2Fa%2Fb%20c.bin")), "/Users/a/b c.bin");
}

TEST(Utf8, LossyConversionReplacesEachBadSequence) {
  EXPECT_EQ(lossyUtf8("a\xffz"), "a\xEF\xBF\xBDz");
  // Two bytes of an unfinished three-byte character give one replacement, not two.
  EXPECT_EQ(lossyUtf8("\xE2\x82"), "\xEF\xBF\xBD");
  EXPECT_EQ(lossyUtf8("\xE2\x82\xAC"), "\xE2\x82\xAC");
  // These bytes would decode to U+D800, which is reserved for UTF-16 pairs and not allowed in
  // UTF-8.
  EXPECT_FALSE(isValidUtf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace kelvora::host
