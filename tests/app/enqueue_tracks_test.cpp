/*
 * Checks both ends of adding tracks to the downloads: turning a page and the tracks picked on it
 * into a request, and turning the resulting counts into a notice. `enqueueRequestFor` chooses the
 * source, title and cover from the kind of page and the number of tracks, and passes tracks,
 * placements and the force flag through. `enqueueNotice` needs just the queued and skipped counts.
 * Both are called on plain values, so no queue or application is set up.
 */
#include "app/enqueue_tracks.h"

#include <gtest/gtest.h>

namespace kelvora::app {
namespace {

catalogue::Track track(const std::string& id, const std::string& title, std::optional<std::string> cover = {}) {
  catalogue::Track t;
  t.id = id;
  t.title = title;
  t.cover = std::move(cover);
  return t;
}

// A search page has neither title nor image, so a request made from it has to take its title from
// the query or a track, and its cover from a track.
catalogue::Collection page(const std::string& kind) {
  catalogue::Collection c;
  c.kind = kind;
  c.key = kind + ":K1";
  c.title = "Page title";
  c.image = "https://i.example/page.jpg";
  if (kind == "search") {
    c.key = "search:blue";
    c.query = "blue words";
    c.title = "";
    c.image.reset();
  }
  return c;
}

TEST(EnqueueTracks, SourceTitleAndCoverByPageKind) {
  auto one = track("t1", "First", "https://i.example/t1.jpg");
  auto two = track("t2", "Second", "https://i.example/t2.jpg");
  auto artistWithAvatar = page("artist");
  artistWithAvatar.avatar = "https://i.example/avatar.jpg";
  struct Case {
    const char* name;
    catalogue::Collection page;
    std::vector<catalogue::Track> tracks;
    std::string source, title;
    std::optional<std::string> cover;
  };
  // Only a search changes its source with the number of tracks: one gives "track:t1", two keep
  // "search:blue". The pair is passed as t2, t1 so that the expected t2 cover shows that the first
  // track in the list supplies it. For an artist, the avatar goes before the page image.
  const Case cases[] = {
      {"one song of a search is its own download", page("search"), {one}, "track:t1", "First", "https://i.example/t1.jpg"},
      {"two songs of a search go under the search", page("search"), {two, one}, "search:blue", "blue words",
       "https://i.example/t2.jpg"},
      {"an album", page("album"), {one, two}, "album:K1", "Page title", "https://i.example/page.jpg"},
      {"one song of an album stays with the album", page("album"), {two}, "album:K1", "Page title",
       "https://i.example/page.jpg"},
      {"a playlist", page("playlist"), {one}, "playlist:K1", "Page title", "https://i.example/page.jpg"},
      {"an artist without an avatar", page("artist"), {one}, "artist:K1", "Page title", "https://i.example/page.jpg"},
      {"an artist with an avatar", artistWithAvatar, {one}, "artist:K1", "Page title", "https://i.example/avatar.jpg"},
  };
  for (const auto& c : cases) {
    auto r = enqueueRequestFor(c.page, c.tracks, std::nullopt, false);
    EXPECT_EQ(r.source, c.source) << c.name;
    EXPECT_EQ(r.title, c.title) << c.name;
    EXPECT_EQ(r.cover, c.cover) << c.name;
    // The tracks must come through in the order given, with nothing added or dropped.
    EXPECT_EQ(r.tracks, c.tracks) << c.name;
    EXPECT_FALSE(r.force) << c.name;
  }
}

TEST(EnqueueTracks, KeepsPlacementsAndForce) {
  // The number 7 differs from the track's place in the list, so a request that renumbered its
  // tracks would fail.
  std::vector<queue::Placement> placements = {{1.0, 7, std::string("CD 2")}};
  auto r = enqueueRequestFor(page("album"), {track("t1", "First")}, placements, true);
  EXPECT_TRUE(r.force);
  ASSERT_TRUE(r.placement);
  ASSERT_EQ(r.placement->size(), 1u);
  EXPECT_EQ((*r.placement)[0].number, 7);
  EXPECT_EQ((*r.placement)[0].subfolder, "CD 2");
}

TEST(EnqueueTracks, NoticeAfterEnqueue) {
  struct Case {
    int queued, skipped;
    Json expected;
  };
  // The "already" notice needs both nothing queued and something skipped. With 1 queued and 2
  // skipped the text mentions just the 1, and with 0 and 0 it stays the plain "queued" notice with
  // n 0.
  const Case cases[] = {
      {3, 0, Json{{"key", "queued"}, {"n", 3}, {"text", "Added 3 to downloads"}}},
      {1, 2, Json{{"key", "queued"}, {"n", 1}, {"text", "Added 1 to downloads"}}},
      {0, 2,
       Json{{"key", "alreadyAll"}, {"text", "Already downloaded"}, {"action", "again"}, {"actionText", "Download again"}}},
      {0, 0, Json{{"key", "queued"}, {"n", 0}, {"text", "Added 0 to downloads"}}},
  };
  for (const auto& c : cases) {
    queue::EnqueueResult r;
    r.queued = c.queued;
    r.skipped = c.skipped;
    // The whole object is compared, so a stray "action" on a "queued" notice would fail too.
    EXPECT_EQ(enqueueNotice(r), c.expected) << c.queued << "/" << c.skipped;
  }
}

}  // namespace
}  // namespace kelvora::app
