#include <gtest/gtest.h>

#include "foundation/paths.h"

namespace kelvora::foundation {

TEST(Paths, JoinDropsEmptyPartsAndTrimsSeparators) {
  EXPECT_EQ(join({"a", "", "b"}), "a/b");
  EXPECT_EQ(join({"/Users/me/", "Music"}), "/Users/me/Music");
  EXPECT_EQ(join({"/", "a"}), "/a");
  EXPECT_EQ(joinWith({"C:\\x\\", "\\y\\"}, "\\"), "C:\\x\\y");
  EXPECT_EQ(join({"/data", "/tools/", "yt-dlp"}), "/data/tools/yt-dlp");
}

TEST(Paths, DirnameKeepsRootAndBareNames) {
  EXPECT_EQ(dirname("/a"), "/a");
  EXPECT_EQ(dirname("/a/b.mp3"), "/a");
  EXPECT_EQ(dirname("b.mp3"), "b.mp3");
  EXPECT_EQ(dirname("C:\\x\\y.txt"), "C:\\x");
}

}  // namespace kelvora::foundation
