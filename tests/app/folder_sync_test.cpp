// The record a synced folder keeps, and the plan of one sync run.
#include "app/folder_sync.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"

namespace kelvora::app {
namespace {

using testing::TempDir;

// Covers the variations a record can have: non-ASCII text, a track with two files and no hash, and
// a track in a subfolder with a 64-character hash. The tests below edit its JSON text, so changing
// a name or size here can break their search strings.
SyncRecord sampleRecord() {
  return SyncRecord{"https://open.spotify.com/playlist/abc?si=1",
                    "playlist:abc",
                    "Evening Mix ✨",
                    {{"t1", "Café", {{"01 A - Café.flac", 1234567}, {"01 A - Café.lrc", 88}}},
                     {"t2", "Second", {{"Night Drive/02 A - Second.mp3", 42, std::string(64, 'c')}}}}};
}

TEST(SyncRecordTest, ARecordReadsBackAsItWasWritten) {
  TempDir dir;
  const SyncRecord r = sampleRecord();
  saveSyncRecord(dir.path(), r);
  LoadedSyncRecord loaded = loadSyncRecord(dir.path());
  EXPECT_FALSE(loaded.problem);
  ASSERT_TRUE(loaded.record);
  // Comparing as JSON would miss a field left out of the written form on both sides, so the fields
  // below are also checked one by one.
  EXPECT_EQ(Json(*loaded.record), Json(r));
  EXPECT_EQ(loaded.record->tracks[0].files[1].path, "01 A - Café.lrc");
  EXPECT_EQ(loaded.record->tracks[0].files[0].size, 1234567u);
  EXPECT_FALSE(loaded.record->tracks[0].files[0].sha256);  // as records of earlier versions have it
  EXPECT_EQ(loaded.record->tracks[1].files[0].sha256, std::string(64, 'c'));
  // Written whole and renamed into place: nothing else is left in the folder.
  std::set<std::string> names;
  // The listing includes hidden files, so a leftover temporary file would show up here.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, std::set<std::string>{".kelvora-sync.json"});

  // Saving again replaces it.
  SyncRecord changed = r;
  // One of the two tracks is removed, so a count of 1 shows that the old record was neither kept
  // nor merged with the new one.
  changed.tracks.pop_back();
  saveSyncRecord(dir.path(), changed);
  EXPECT_EQ(loadSyncRecord(dir.path()).record->tracks.size(), 1u);
}

// With both fields empty, a caller can tell a folder that has no record from one whose record is
// unreadable, where `problem` is set.
TEST(SyncRecordTest, AFolderWithoutARecordHasNoneAndNoProblem) {
  TempDir dir;
  LoadedSyncRecord loaded = loadSyncRecord(dir.path());
  EXPECT_FALSE(loaded.record);
  EXPECT_FALSE(loaded.problem);
}

TEST(SyncRecordTest, ARecordThatCannotBeTrustedIsAProblemAndNoRecord) {
  const std::string good = Json(sampleRecord()).dump();
  // Replaces the first match only. The text must occur in the dumped JSON, compact spacing
  // included; otherwise `find` returns npos and `replace` throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The wrong-type and "trucks" cases remain valid JSON, so they get past the parser and test the
  // check of the fields. The byte 0xff cannot occur in UTF-8, and the 300 brackets are balanced,
  // so that text is not merely cut short.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not JSON", "{\"link\": 3"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"not an object", "[1, 2]"},
      {"link of the wrong type", with("\"link\":\"https", "\"link\":7,\"x\":\"https")},
      {"no tracks", with("\"tracks\"", "\"trucks\"")},
      {"not UTF-8", with("Evening", "Even\xff")},
      {"nested too deep", std::string(300, '[') + std::string(300, ']')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // A new folder for each case, so no earlier record can affect the result.
    TempDir dir;
    dir.write(kSyncRecordName, text);
    LoadedSyncRecord loaded = loadSyncRecord(dir.path());
    EXPECT_FALSE(loaded.record);
    ASSERT_TRUE(loaded.problem);
    EXPECT_NE(loaded.problem->find(".kelvora-sync.json cannot be read"), std::string::npos) << *loaded.problem;
  }
}

// One entry that is not well formed, or names a path outside the folder, is left out alone
// (with a note): the rest of the record still counts. A track whose audio file is left out goes
// whole; a bad lyrics entry goes alone.
TEST(SyncRecordTest, ABadEntryIsLeftOutAloneWithANote) {
  const std::string good = Json(sampleRecord()).dump();
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string what, text;
    std::vector<std::vector<std::string>> left;  ///< the paths of each track that is left
  };
  const std::vector<std::string> t1 = {"01 A - Café.flac", "01 A - Café.lrc"};
  const std::vector<std::string> t2 = {"Night Drive/02 A - Second.mp3"};
  // As the first match is replaced, the "files" and size edits hit t1, and t2 survives. Emptying
  // the lyrics path costs t1 just that file, while a bad audio path costs it both. The last case
  // inserts a bare 7 between two good tracks; its search text requires `id` to be the first key
  // written in a track.
  const std::vector<Case> cases = {
      {"a track without files", with("\"files\"", "\"filez\""), {t2}},
      {"a negative size", with("1234567", "-1"), {t2}},
      {"a path out of the folder", with("01 A - Café.flac", "../../.bashrc"), {t2}},
      {"an absolute path", with("01 A - Café.flac", "/home/me/.bashrc"), {t2}},
      {"a path through ..", with("Night Drive/02", "Night Drive/../../02"), {t1}},
      {"an empty lyrics path", with("01 A - Café.lrc", ""), {{"01 A - Café.flac"}, t2}},
      {"a track that is not an object", with("{\"id\":\"t2\"", "7,{\"id\":\"t2\""), {t1, t2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.write(kSyncRecordName, c.text);
    LoadedSyncRecord loaded = loadSyncRecord(dir.path());
    EXPECT_FALSE(loaded.problem);
    ASSERT_TRUE(loaded.record);
    EXPECT_EQ(loaded.record->key, "playlist:abc");
    std::vector<std::vector<std::string>> left;
    for (const auto& t : loaded.record->tracks) {
      std::vector<std::string> paths;
      for (const auto& f : t.files) paths.push_back(f.path);
      left.push_back(paths);
    }
    // Compares order as well as content: the remaining tracks and files keep their recorded
    // sequence.
    EXPECT_EQ(left, c.left);
    // One note per bad entry, even when a track with two files goes whole.
    EXPECT_EQ(loaded.dropped.size(), 1u);
  }
}

TEST(SyncPlanTest, ListedTracksAreKeptOrFetchedAndTheRestAreUnlisted) {
  auto track = [](const std::string& id) {
    catalogue::Track t;
    t.id = id;
    t.title = "Song " + id;
    return t;
  };
  const std::vector<SyncedTrack> recorded = {
      {"a", "Song a", {{"01 a.mp3", 1}, {"01 a.lrc", 1}}},
      {"b", "Song b", {{"02 b.mp3", 1}}},      // its file was deleted: fetched again
      {"c", "Song c", {{"03 c.mp3", 1}}},      // no longer listed
      {"d", "Song d", {}},                     // nothing recorded: fetched
      {"e", "Song e", {{"sub/05 e.mp3", 1}}},  // no longer listed
  };
  // Plays the part of the disk: "02 b.mp3" is missing, so b is recorded but has no file.
  const std::set<std::string> present = {"01 a.mp3", "01 a.lrc", "03 c.mp3", "sub/05 e.mp3"};
  // The list names a twice, at 0 and 4, to show that a repeat is neither kept a second time nor
  // fetched.
  SyncPlan plan = planSync({track("a"), track("b"), track("new"), track("d"), track("a")}, recorded,
                           [&](const std::string& rel) { return present.count(rel) > 0; });
  // These are positions in the listed tracks, not in the record: b at 1 lost its file, "new" at 2
  // was never recorded, and d at 3 has no files recorded.
  EXPECT_EQ(plan.fetch, (std::vector<size_t>{1, 2, 3}));
  ASSERT_EQ(plan.kept.size(), 1u);
  EXPECT_EQ(plan.kept[0].id, "a");
  // Recorded tracks missing from the list come back in recorded order with their file paths.
  ASSERT_EQ(plan.unlisted.size(), 2u);
  EXPECT_EQ(plan.unlisted[0].id, "c");
  EXPECT_EQ(plan.unlisted[1].files[0].path, "sub/05 e.mp3");

  // A first run fetches everything once.
  SyncPlan first = planSync({track("x"), track("y"), track("x")}, {}, [](const std::string&) { return true; });
  EXPECT_EQ(first.fetch, (std::vector<size_t>{0, 1}));
  EXPECT_TRUE(first.kept.empty());
  EXPECT_TRUE(first.unlisted.empty());
}

}  // namespace
}  // namespace kelvora::app
