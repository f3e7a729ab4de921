// Moving files to the desktop's trash: the per-user trash in a temporary XDG_DATA_HOME, the
// info file beside each trashed file, name clashes, and files that must stay where they are.
#include "trash/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace kelvora::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::time_t kDeletedAt = 1772600767;  // 2026-03-04 05:06:07 UTC

struct TrashTest : ::testing::Test {
  TempDir home, music;
  std::string trash() { return home / "data/Trash"; }
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::string info(const std::string& name) { return TempDir::read(trash() + "/info/" + name + ".trashinfo"); }
};

TEST_F(TrashTest, MovesTheFileAndRecordsWhereItCameFromAndWhen) {
  struct Case {
    std::string name, encoded;
  };
  const Case cases[] = {
      {"song.mp3", "song.mp3"},
      {"Café Ü #1 100%.mp3", "Caf%C3%A9%20%C3%9C%20%231%20100%25.mp3"},
      {"日本 (live) & more?.flac", "%E6%97%A5%E6%9C%AC%20%28live%29%20%26%20more%3F.flac"},
      {"a+b=c;d,e'f\".wav", "a%2Bb%3Dc%3Bd%2Ce%27f%22.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = music.write("sub dir/" + c.name, "audio of " + c.name);
    TrashOutcome out = moveToTrash(path, kDeletedAt);
    ASSERT_TRUE(out.moved) << out.message;
    EXPECT_EQ(out.trashedAs, trash() + "/files/" + c.name);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(TempDir::read(out.trashedAs), "audio of " + c.name);
    EXPECT_EQ(info(c.name), "[Trash Info]\nPath=" + music.path() + "/sub%20dir/" + c.encoded +
                                "\nDeletionDate=2026-03-04T05:06:07\n");
  }
  // The trash's folders belong to this user alone.
  for (const char* sub : {"", "/files", "/info"}) {
    struct stat st {};
    ASSERT_EQ(::stat((trash() + sub).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << sub;
  }
}

TEST_F(TrashTest, NameClashesGetANewNameAndNothingInTheTrashIsOverwritten) {
  fs::create_directories(trash() + "/files");
  fs::create_directories(trash() + "/info");
  // A file in the trash without its info file still takes its name.
  home.write("data/Trash/files/track (2).mp3", "stray");
  const std::string a = music.write("A/track.mp3", "first"), b = music.write("B/track.mp3", "second"),
                    c = music.write("C/track.mp3", "third");
  EXPECT_EQ(moveToTrash(a, kDeletedAt).trashedAs, trash() + "/files/track.mp3");
  EXPECT_EQ(moveToTrash(b, kDeletedAt).trashedAs, trash() + "/files/track (3).mp3");
  EXPECT_EQ(moveToTrash(c, kDeletedAt).trashedAs, trash() + "/files/track (4).mp3");
  EXPECT_EQ(TempDir::read(trash() + "/files/track (2).mp3"), "stray");
  EXPECT_FALSE(fs::exists(trash() + "/info/track (2).mp3.trashinfo"));
  EXPECT_EQ(TempDir::read(trash() + "/files/track.mp3"), "first");
  EXPECT_EQ(TempDir::read(trash() + "/files/track (3).mp3"), "second");
  EXPECT_NE(info("track (3).mp3").find("Path=" + music.path() + "/B/track.mp3\n"), std::string::npos);
  EXPECT_NE(info("track (4).mp3").find("Path=" + music.path() + "/C/track.mp3\n"), std::string::npos);
}

TEST_F(TrashTest, ALongNameIsShortenedSoItsInfoFileFits) {
  std::string utf8;
  for (int i = 0; i < 60; ++i) utf8 += "é";                            // 120 bytes
  const std::string longName = std::string(128, 'x') + utf8 + ".mp3";  // 252 bytes
  ASSERT_EQ(longName.size(), 252u);
  const std::string path = music.write(longName, "long");
  TrashOutcome out = moveToTrash(path, kDeletedAt);
  ASSERT_TRUE(out.moved) << out.message;
  const std::string trashed = fs::path(out.trashedAs).filename();
  EXPECT_LE(trashed.size() + std::string(".trashinfo").size(), 255u);
  EXPECT_EQ(trashed.substr(trashed.size() - 4), ".mp3");
  EXPECT_EQ(trashed.substr(0, 128), std::string(128, 'x'));
  EXPECT_TRUE(fs::exists(trash() + "/info/" + trashed + ".trashinfo"));
}

TEST_F(TrashTest, ASymbolicLinkGoesItselfAndItsTargetStays) {
  const std::string target = music.write("real.mp3", "real");
  const std::string link = music / "link.mp3";
  fs::create_symlink(target, link);
  TrashOutcome out = moveToTrash(link, kDeletedAt);
  ASSERT_TRUE(out.moved) << out.message;
  EXPECT_TRUE(fs::is_symlink(out.trashedAs));
  EXPECT_EQ(TempDir::read(target), "real");
}

// The trash at the top of a filesystem: a shared ".Trash" counts only with the sticky bit
// (without it another user could remove or swap what is in it) and never as a link; this
// user's own ".Trash-UID" is used otherwise.
TEST_F(TrashTest, ASharedTrashCountsOnlyAsARealFolderWithTheStickyBit) {
  const std::string uid = std::to_string(::getuid());
  TempDir top, elsewhere;
  ASSERT_EQ(::mkdir((elsewhere / "sticky").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((elsewhere / "sticky").c_str(), 01777), 0);
  fs::create_directory_symlink(elsewhere / "sticky", top / ".Trash");
  EXPECT_EQ(topTrashFolder(top.path()), top / (".Trash-" + uid)) << "a link";
  fs::remove(top / ".Trash");
  ASSERT_EQ(::mkdir((top / ".Trash").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((top / ".Trash").c_str(), 0777), 0);
  EXPECT_EQ(topTrashFolder(top.path()), top / (".Trash-" + uid)) << "no sticky bit";
  EXPECT_FALSE(fs::exists(top / (".Trash/" + uid)));
  ASSERT_EQ(::chmod((top / ".Trash").c_str(), 01777), 0);
  EXPECT_EQ(topTrashFolder(top.path()), top / (".Trash/" + uid));
  EXPECT_TRUE(fs::is_directory(top / (".Trash/" + uid + "/files")));
}

// A trash folder of this user's that is a symbolic link would send the files anywhere: it is
// not used, and the file stays where it is.
TEST_F(TrashTest, ATrashFolderThatIsALinkIsNotUsed) {
  TempDir elsewhere;
  fs::create_directories(home / "data");
  fs::create_directory_symlink(elsewhere.path(), trash());
  const std::string path = music.write("song.mp3", "song");
  TrashOutcome out = moveToTrash(path, kDeletedAt);
  EXPECT_FALSE(out.moved);
  EXPECT_NE(out.message.find("cannot be used"), std::string::npos) << out.message;
  EXPECT_EQ(TempDir::read(path), "song");
  EXPECT_FALSE(fs::exists(elsewhere / "files"));

  TempDir top;
  fs::create_directory_symlink(elsewhere.path(), top / (".Trash-" + std::to_string(::getuid())));
  EXPECT_FALSE(topTrashFolder(top.path()));
}

TEST_F(TrashTest, WhatCannotBeTrashedStaysWhereItIs) {
  TrashOutcome missing = moveToTrash(music / "nothing.mp3", kDeletedAt);
  EXPECT_FALSE(missing.moved);
  EXPECT_FALSE(missing.message.empty());

  fs::create_directories(music / "folder");
  TrashOutcome folder = moveToTrash(music / "folder", kDeletedAt);
  EXPECT_FALSE(folder.moved);
  EXPECT_TRUE(fs::is_directory(music / "folder"));

  // The trash cannot be made (its place is a file): the file is neither moved nor copied.
  home.write("blocked", "a file where a folder should be");
  ::setenv("XDG_DATA_HOME", (home / "blocked/data").c_str(), 1);
  const std::string path = music.write("keep.mp3", "keep");
  TrashOutcome out = moveToTrash(path, kDeletedAt);
  EXPECT_FALSE(out.moved);
  EXPECT_NE(out.message.find("cannot be used"), std::string::npos) << out.message;
  EXPECT_EQ(TempDir::read(path), "keep");
}

// A file on another filesystem than the per-user trash goes to the trash at the top of its own
// filesystem, with its path relative to that top. /dev/shm is such a filesystem on most Linux
// machines; the test cleans up what it made there.
TEST_F(TrashTest, AFileOnAnotherFilesystemGoesToThatFilesystemsTrash) {
  struct stat shm {
  }, tmp{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(home.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
      ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable filesystem at /dev/shm";
  std::string top = "/dev/shm";
  // The top is where that filesystem is mounted (normally /dev/shm itself).
  while (fs::path(top).has_parent_path() && fs::path(top).parent_path() != fs::path(top)) {
    struct stat up {};
    if (::stat(fs::path(top).parent_path().c_str(), &up) != 0 || up.st_dev != shm.st_dev) break;
    top = fs::path(top).parent_path();
  }
  const std::string own = top + "/.Trash-" + std::to_string(::getuid());
  const bool ownExisted = fs::exists(own);
  char tmpl[] = "/dev/shm/kelvora-trash-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/away song.mp3";
  { std::ofstream(path) << "away"; }

  TrashOutcome out = moveToTrash(path, kDeletedAt);
  ASSERT_TRUE(out.moved) << out.message;
  EXPECT_FALSE(fs::exists(path));
  const fs::path trashedAs = out.trashedAs;
  const std::string root = trashedAs.parent_path().parent_path();
  EXPECT_TRUE(root == own || root == top + "/.Trash/" + std::to_string(::getuid())) << root;
  const std::string infoPath = root + "/info/" + trashedAs.filename().string() + ".trashinfo";
  const std::string rel = fs::path(dir).lexically_relative(top).string();
  EXPECT_EQ(TempDir::read(infoPath),
            "[Trash Info]\nPath=" + rel + "/away%20song.mp3\nDeletionDate=2026-03-04T05:06:07\n");
  EXPECT_FALSE(fs::exists(home / "data/Trash/files/away song.mp3"));

  std::error_code ec;
  fs::remove(trashedAs, ec);
  fs::remove(infoPath, ec);
  fs::remove_all(dir, ec);
  if (!ownExisted) fs::remove_all(own, ec);
}

}  // namespace
}  // namespace kelvora::platform
