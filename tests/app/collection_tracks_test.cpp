// The rest of an album's or a playlist's tracks: pages a few at a time, joined in order, with
// progress, a plan that follows the service's `next`, and cancel.
#include "app/collection_tracks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

namespace kelvora::app {
namespace {

using catalogue::Page;
using catalogue::Track;

Track numbered(int i) {
  Track t;
  t.id = "t" + std::to_string(i);
  t.title = "Track " + std::to_string(i);
  return t;
}

/**
 * A list of `count` tracks served a page at a time, as the service does. It remembers the
 * offsets asked for and how many pages were in flight at most; the first `hold` requests wait
 * (up to a second) until that many are in flight together, so overlap is seen, not hoped for.
 */
struct FakeList {
  int count = 0;
  int hold = 0;
  std::mutex mutex;
  std::condition_variable changed;
  int inFlight = 0;
  int mostInFlight = 0;
  bool released = false;  ///< `hold` requests were in flight together once
  int started = 0;
  int finished = 0;
  std::vector<int> asked;
  std::vector<int> finishedBefore;  ///< per request, how many had finished when it started
  std::function<void(int offset, Page<Track>&)> shape;

  TracksPage source() {
    return [this](int offset, int limit) {
      {
        std::unique_lock lock(mutex);
        asked.push_back(offset);
        finishedBefore.push_back(finished);
        ++inFlight;
        ++started;
        mostInFlight = std::max(mostInFlight, inFlight);
        if (inFlight >= hold) released = true;
        changed.notify_all();
        if (started <= hold) changed.wait_for(lock, std::chrono::seconds(1), [&] { return released; });
      }
      Page<Track> p;
      for (int i = offset; i < std::min(count, offset + limit); ++i) p.items.push_back(numbered(i));
      if (offset + limit < count) p.next = offset + limit;
      p.total = count;
      if (shape) shape(offset, p);
      std::lock_guard lock(mutex);
      --inFlight;
      ++finished;
      return p;
    };
  }
};

std::vector<std::string> ids(const std::vector<Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks) out.push_back(t.id);
  return out;
}

std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("t" + std::to_string(i));
  return out;
}

TEST(CollectionTracks, PagesComeAFewAtATimeAndJoinInOrderWithTheirProgress) {
  FakeList list;
  list.count = 1050;
  list.hold = kParallelTrackPages;
  std::vector<TrackPagesProgress> seen;
  auto rest =
      fetchRemainingTracks(list.source(), 100, 1050, 100, [&](const TrackPagesProgress& p) { seen.push_back(p); });
  EXPECT_EQ(ids(rest.tracks), range(100, 1050));
  EXPECT_FALSE(rest.next);
  EXPECT_EQ(list.mostInFlight, kParallelTrackPages);
  std::multiset<int> asked(list.asked.begin(), list.asked.end());
  EXPECT_EQ(asked, (std::multiset<int>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000})) << "each page once";
  ASSERT_EQ(seen.size(), 10u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].loaded, std::min(1050, 200 + 100 * static_cast<int>(i)));
    EXPECT_EQ(seen[i].total, 1050);
  }
}

TEST(CollectionTracks, WithoutATotalTheFirstPageGoesAloneAndTellsIt) {
  FakeList list;
  list.count = 450;
  auto rest = fetchRemainingTracks(list.source(), 0, 0);
  EXPECT_EQ(ids(rest.tracks), range(0, 450));
  ASSERT_EQ(list.asked.size(), 5u);
  EXPECT_EQ(list.asked[0], 0);
  EXPECT_EQ(list.finishedBefore[1], 1) << "the second page is planned from the first one's total";
  std::multiset<int> asked(list.asked.begin(), list.asked.end());
  EXPECT_EQ(asked, (std::multiset<int>{0, 100, 200, 300, 400}));
}

TEST(CollectionTracks, APageThatEndsEarlyMovesThePlanToItsNext) {
  // The page at 200 holds only 50 tracks and says the list goes on at 250: the pages asked for
  // beyond it are dropped and the list goes on from 250, nothing lost and nothing twice.
  FakeList list;
  list.count = 600;
  list.shape = [](int offset, Page<Track>& p) {
    if (offset == 200) {
      p.items.resize(50);
      p.next = 250;
    }
  };
  auto rest = fetchRemainingTracks(list.source(), 100, 600);
  EXPECT_EQ(ids(rest.tracks), range(100, 600));
  EXPECT_FALSE(rest.next);
}

TEST(CollectionTracks, AnEmptyPageBeforeTheEndStopsAndSaysWhereTheListGoesOn) {
  FakeList list;
  list.count = 500;
  list.shape = [](int offset, Page<Track>& p) {
    if (offset == 300) p.items.clear();
  };
  auto rest = fetchRemainingTracks(list.source(), 100, 500);
  EXPECT_EQ(ids(rest.tracks), range(100, 300));
  EXPECT_EQ(rest.next, 400);
}

TEST(CollectionTracks, AFailedPageIsRaised) {
  FakeList list;
  list.count = 800;
  list.shape = [](int offset, Page<Track>&) {
    if (offset == 400) throw std::runtime_error("Spotify isn’t answering right now.");
  };
  EXPECT_THROW(fetchRemainingTracks(list.source(), 100, 800), std::runtime_error);
}

TEST(CollectionTracks, CancelStopsBeforeTheNextRequest) {
  FakeList list;
  list.count = 10000;
  host::CancelToken stop;
  int calls = 0;
  auto progress = [&](const TrackPagesProgress&) {
    if (++calls == 2) stop.cancel();
  };
  EXPECT_THROW(fetchRemainingTracks(list.source(), 100, 10000, 100, progress, stop), host::CancelledError);
  EXPECT_EQ(calls, 2);
  EXPECT_LE(list.started, 2 + kParallelTrackPages) << "no page is asked for after the cancel";
}

TEST(CollectionTracks, CompletingAnAlbumGivesItsDefaultsAndSkipsWhatItHas) {
  catalogue::Collection album;
  album.kind = "album";
  album.id = "a1";
  album.title = "Long Tide";
  album.subtitle = "Tidal Choir";
  album.image = "https://i.example/a1.jpg";
  album.year = 2022;
  album.total = 3;
  album.tracks = {numbered(0)};
  album.nextOffset = 1;
  // completeCollection asks the shared catalogue; the defaults are checked on their own here.
  Track later = numbered(1);
  later.year = 1999;
  Track t = withAlbumDefaults(later, album);
  EXPECT_EQ(t.album, "Long Tide");
  EXPECT_EQ(t.albumId, "a1");
  EXPECT_EQ(t.albumArtist, "Tidal Choir");
  EXPECT_EQ(t.cover, "https://i.example/a1.jpg");
  EXPECT_EQ(t.year, 1999) << "the track's own field wins";
  EXPECT_EQ(t.tracksCount, 3);
  catalogue::Collection song;
  song.kind = "track";
  song.nextOffset = 5;
  completeCollection(song);
  EXPECT_EQ(song.nextOffset, 5) << "only albums and playlists are completed";
  EXPECT_FALSE(tracksPageOf("artist", "x"));
}

}  // namespace
}  // namespace kelvora::app
