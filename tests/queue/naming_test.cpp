#include "queue/naming.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "support/temp_dir.h"

namespace kelvora::queue {
namespace {

catalogue::Track namedTrack(std::string title, std::vector<std::string> artists) {
  catalogue::Track t;
  t.id = "spotify:track:1";
  t.title = std::move(title);
  for (auto& a : artists) t.artists.push_back(catalogue::ArtistCredit{std::nullopt, a});
  return t;
}

// The number is padded to two digits but never cut, so 7 gives "07" and 104 stays "104". In the
// last case the slash becomes a hyphen, the colon becomes " - " and the final question mark goes.
TEST(TrackFileStem, NumberArtistsTitle) {
  EXPECT_EQ(trackFileStem(namedTrack("T", {"A", "B"}), 7), "07 A, B - T");
  EXPECT_EQ(trackFileStem(namedTrack("T", {}), 7), "07 Unknown Artist - T");
  EXPECT_EQ(trackFileStem(namedTrack("", {"A"}), 12), "12 A - Untitled");
  EXPECT_EQ(trackFileStem(namedTrack("T", {"A"}), 104), "104 A - T");
  EXPECT_EQ(trackFileStem(namedTrack("AC/DC: Live?", {"X"}), 3), "03 X - AC-DC - Live");
}

TEST(TrackFileStem, LimitIs140CodeUnits) {
  // The prefix "01 A - " takes 7 units, which leaves 133 of the 300 letters. In ASCII a unit is
  // one byte, so this limit is reached well before the byte limit does anything.
  std::string stem = trackFileStem(namedTrack(std::string(300, 't'), {"A"}), 1);
  EXPECT_EQ(stem.size(), 140u);
  EXPECT_EQ(stem.substr(0, 7), "01 A - ");
}

// 140 UTF-16 code units of Japanese, accented letters or emoji are far more than 255 bytes of
// UTF-8. The stem is cut between whole characters so that every name written from it fits the
// file system: the audio with uniquePath's time stamp, its lyrics, a download's partial file.
TEST(TrackFileStem, FitsTheFileSystemWithEverythingWrittenBesideIt) {
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // After 7 + 70 * 3 = 217 bytes the family would make 235, so it must go whole. Its first emoji
  // alone would still fit, and a cut between code points would leave that fragment behind.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, 18 bytes
  // The expected lengths pin the byte limit from both sides: 109 accented letters give 7 + 218 =
  // 225 bytes and are kept, while a 73rd Japanese character would give 7 + 219 = 226 and is
  // dropped.
  struct Case {
    const char* name;
    std::string title;
    std::string stem;
  } cases[] = {
      {"japanese", times("\u591C", 200), "01 A - " + times("\u591C", 72)},       // 3 bytes each
      {"accents", times("e\u0301", 200), "01 A - " + times("\u00E9", 109)},      // composed: 2 bytes
      {"emoji", times("\U0001F3B5", 100), "01 A - " + times("\U0001F3B5", 54)},  // 4 bytes, 2 units
      {"sequence", times("\u591C", 70) + family + times("\u591C", 20), "01 A - " + times("\u591C", 70)},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = trackFileStem(namedTrack(c.title, {"A"}), 1);
    EXPECT_EQ(stem, c.stem);
    EXPECT_LE(stem.size(), kStemMaxBytes);
    const std::string direct = directDownloadPath(dir.path(), c.title + ".m4a");
    // The 5 subtracted is the slash after the folder plus the four bytes of ".m4a".
    const std::string directStem = direct.substr(dir.path().size() + 1, direct.size() - dir.path().size() - 5);
    EXPECT_LE(directStem.size(), kStemMaxBytes);
    // The shortened stem has to be a prefix of the sanitised title: shortening may only drop the
    // end.
    EXPECT_EQ(catalogue::sanitizeName(c.title, kTrackStemLimit, 1000).rfind(directStem, 0), 0u) << directStem;
    for (const std::string& name : {stem + " 1780000000000.flac", stem + " (499).flac.part", stem + ".lrc",
                                    directStem + " 1780000000000.m4a.part"}) {
      // Creating the file lets the real file system judge the length. The longest suffix, "
      // 1780000000000.m4a.part", adds 23 bytes, so a 225-byte stem comes to 248.
      std::ofstream file(dir / name);
      EXPECT_TRUE(file.good()) << name.size() << " bytes: " << name;
    }
  }
}

TEST(ArtistLine, JoinsNames) {
  EXPECT_EQ(artistLine(namedTrack("T", {"A", "B", "C"})), "A, B, C");
  EXPECT_EQ(artistLine(namedTrack("T", {})), "Unknown Artist");
}

TEST(FolderName, DeduplicatesAgainstTheMapIgnoringCase) {
  // Maps a collection's source to the folder it was given; a source found here gets that folder
  // back before its title is considered.
  std::map<std::string, std::string> folders;
  EXPECT_EQ(folderName(std::string("spotify:playlist:1"), "Favourites", folders), "Favourites");
  EXPECT_EQ(folderName(std::string("spotify:playlist:2"), "Favourites", folders), "Favourites (2)");
  EXPECT_EQ(folderName(std::string("spotify:playlist:3"), "favourites", folders), "favourites (3)");
  // The same collection keeps its folder, even under a new title.
  EXPECT_EQ(folderName(std::string("spotify:playlist:2"), "Renamed", folders), "Favourites (2)");
  EXPECT_EQ(folders.size(), 3u);
  // Without a source nothing is recorded, but the map still counts.
  EXPECT_EQ(folderName(std::nullopt, "FAVOURITES", folders), "FAVOURITES (4)");
  EXPECT_EQ(folders.size(), 3u);
  // Letter case beyond ASCII is compared too.
  std::map<std::string, std::string> accents{{"k", "\u00c9t\u00e9"}};
  EXPECT_EQ(folderName(std::string("j"), "\u00e9t\u00e9", accents), "\u00e9t\u00e9 (2)");
}

TEST(FolderName, TitleIsSanitised) {
  std::map<std::string, std::string> folders;
  EXPECT_EQ(folderName(std::string("s"), "AC/DC: Live", folders), "AC-DC - Live");
  EXPECT_EQ(folderName(std::string("t"), "...", folders), "_");
}

// Without a year the count starts at 3, and once the year form has been tried it starts at 4. It
// takes the first free number, not the size of the set: "Live (3)" is given although "live (4)" is
// already taken.
TEST(AlbumSubfolderName, YearThenCount) {
  std::set<std::string> taken;
  EXPECT_EQ(albumSubfolderName("Live", 1999, taken), "Live");
  EXPECT_EQ(albumSubfolderName("Live", 2004, taken), "Live (2004)");
  EXPECT_EQ(albumSubfolderName("live", 2004, taken), "live (4)");
  EXPECT_EQ(albumSubfolderName("Live", std::nullopt, taken), "Live (3)");
  std::set<std::string> fresh;
  EXPECT_EQ(albumSubfolderName("Live", std::nullopt, fresh), "Live");
  EXPECT_EQ(albumSubfolderName("Live", std::nullopt, fresh), "Live (3)");
  EXPECT_EQ(albumSubfolderName("Live", std::nullopt, fresh), "Live (4)");
  // The set holds lower-case names, while the returned name keeps its capitals.
  EXPECT_TRUE(fresh.count("live (4)"));
}

TEST(UniquePath, CollisionSequence) {
  std::set<std::string> present = {"/m/x.mp3", "/m/x (2).mp3"};
  auto exists = [&](const std::string& p) { return present.count(p) > 0; };
  EXPECT_EQ(uniquePath("/m/y.mp3", exists), "/m/y.mp3");
  EXPECT_EQ(uniquePath("/m/x.mp3", exists), "/m/x (3).mp3");
  // Fills every number up to 499. "(500)" is still free, yet the name now takes the clock's
  // milliseconds, so the search is bounded.
  for (int n = 3; n <= 499; ++n) present.insert("/m/x (" + std::to_string(n) + ").mp3");
  EXPECT_EQ(uniquePath("/m/x.mp3", exists, [] { return int64_t{1767225600123}; }), "/m/x 1767225600123.mp3");
}

// Splitting at the last dot of the whole path would put the number inside the folder name "Vol.
// 2".
TEST(UniquePath, DotInAFolderIsNotAnExtension) {
  std::set<std::string> present = {"/m/Vol. 2/track", "/m/a.b/c.d.flac"};
  auto exists = [&](const std::string& p) { return present.count(p) > 0; };
  EXPECT_EQ(uniquePath("/m/Vol. 2/track", exists), "/m/Vol. 2/track (2)");
  EXPECT_EQ(uniquePath("/m/a.b/c.d.flac", exists), "/m/a.b/c.d (2).flac");
}

TEST(UniquePath, OnDisk) {
  testing::TempDir tmp;
  tmp.write("x.m4a", "a");
  // With no lookup passed, the disk itself is asked.
  EXPECT_EQ(uniquePath(tmp / "x.m4a"), tmp / "x (2).m4a");
  EXPECT_EQ(uniquePath(tmp / "new.m4a"), tmp / "new.m4a");
}

TEST(LrcPath, ReplacesTheLastExtension) {
  EXPECT_EQ(lrcPath("/m/01 A - T.m4a"), "/m/01 A - T.lrc");
  EXPECT_EQ(lrcPath("/m/01 A - T.x.flac"), "/m/01 A - T.x.lrc");
  EXPECT_EQ(lrcPath("/m/Vol. 2/track"), "/m/Vol. 2/track.lrc");  // never the audio file itself
  // A backslash ends a folder name too; otherwise the dot in "m.d" would be taken for the
  // extension's.
  EXPECT_EQ(lrcPath("C:\\m.d\\song"), "C:\\m.d\\song.lrc");
}

// A leading dot starts a name, not an extension, so ".hidden" is all stem and gets the default
// ".mp3", as a name without a dot does.
TEST(DirectDownload, SplitsAtTheLastDot) {
  EXPECT_EQ(splitDirectName("episode 12.m4a").stem, "episode 12");
  EXPECT_EQ(splitDirectName("episode 12.m4a").ext, ".m4a");
  EXPECT_EQ(splitDirectName("a.b.mp3").stem, "a.b");
  EXPECT_EQ(splitDirectName(".hidden").stem, ".hidden");
  EXPECT_EQ(splitDirectName(".hidden").ext, ".mp3");
  EXPECT_EQ(splitDirectName("noext").ext, ".mp3");
  EXPECT_EQ(directDownloadPath("/m/Show", "Ep: 1/2?.mp3"), "/m/Show/Ep - 1-2.mp3");
  EXPECT_EQ(directDownloadPath("/m/Show", ".hidden"), "/m/Show/.hidden.mp3");
}

// Characters other than ASCII letters, digits, hyphen and underscore each become one underscore,
// even "é" with its two bytes. Dots and slashes go the same way, so "../../etc" stays a single
// folder name under the work directory, and an empty key still gets a name of its own.
TEST(WorkDirectories, KeysBecomeSafeNames) {
  EXPECT_EQ(workDirName("spotify:track:4uLU6hMCjMI75M1A2tKUQC"), "spotify_track_4uLU6hMCjMI75M1A2tKUQC");
  EXPECT_EQ(workDirName("../../etc"), "______etc");
  EXPECT_EQ(workDirName("caf\u00e9-1_2"), "caf_-1_2");
  EXPECT_EQ(workDirName(""), "_");
  EXPECT_EQ(workDirFor("/tmp/work", "b1:0"), "/tmp/work/b1_0");
  EXPECT_EQ(playDir("/tmp/work"), "/tmp/work/play");
  EXPECT_EQ(fetchDirFor("/tmp/work", "spotify:track:1"), "/tmp/work/play/spotify_track_1");
  EXPECT_EQ(sourceFileName("webm"), "source.webm");
  EXPECT_EQ(outFileName("flac"), "out.flac");
}

}  // namespace
}  // namespace kelvora::queue
