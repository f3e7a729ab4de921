/*
 * Exercises the path from a Spotify show or episode to a list of podcast episodes with direct
 * addresses. The first tests cover title scoring, clock values, file extensions and feed parsing,
 * which need no server. The fixture tests then run the whole path: an entity supplies the show's
 * name, a directory search finds the show by title, its feed is fetched and parsed, and for an
 * episode link the best match moves to the front. Fake servers answer the HTTP requests through a
 * host map, which must be in place before anything is resolved.
 */
#include <gtest/gtest.h>

#include "catalogue/errors.h"
#include "catalogue/podcast.h"
#include "catalogue/resolve.h"
#include "fakes/podcast_directory.h"
#include "fakes/spotify_fake.h"
#include "support/no_wait_http.h"

namespace kelvora::catalogue {
namespace {

using fakes::FakePodcastDirectory;
using fakes::PodcastEpisodeDef;
using fakes::PodcastShowDef;

using kelvora::testing::noWaitHttp;

// Titles are compared after folding case, width and punctuation. Equal titles score 100, one
// contained in the other scores 86, and otherwise the share of common characters is scaled to at
// most 75, so a mere overlap cannot outrank containment.
TEST(TitleSimilarity, Scores) {
  EXPECT_EQ(titleSimilarity("The Daily", "the daily!"), 100);
  EXPECT_EQ(titleSimilarity("Ｔｈｅ Ｄａｉｌｙ", "the daily"), 100);  // NFKC folds full-width letters
  EXPECT_EQ(titleSimilarity("ÉTÉ", "été"), 100);
  EXPECT_EQ(titleSimilarity("Daily", "The Daily Podcast"), 86);
  EXPECT_EQ(titleSimilarity("", "x"), 0);
  // Nothing is left of "!!!" once punctuation goes. An empty title is a substring of every other,
  // so it needs its own zero to stay clear of the containment score.
  EXPECT_EQ(titleSimilarity("!!!", "x"), 0);
  // abcd / abxy: 2 shared of 8 characters.
  EXPECT_DOUBLE_EQ(titleSimilarity("abcd", "abxy"), 2.0 * 2 / 8 * 75);
  // Multisets: "aab" and "abb" share a and b once each beyond the first pair: a,b,(a|b) → 2.
  EXPECT_DOUBLE_EQ(titleSimilarity("aab", "abb"), 2.0 * 2 / 6 * 75);
  EXPECT_LT(titleSimilarity("abc", "cba"), 86);
  // Order does not count among shared characters: all three match, giving 2 * 3 / 6 * 75 = 75, the
  // top of that scale.
  EXPECT_DOUBLE_EQ(titleSimilarity("abc", "cba"), 75);
}

// Parts are read in base 60 from the right, so 1:02:03 is 3600 + 120 + 3 = 3723 seconds. An empty
// part counts as zero, which makes "1::5" 3605 seconds, but text with no digits at all has no
// value. Signs and exponents are refused although a general number parser would take them.
TEST(ClockValue, Reads) {
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"3600", 3600000},   {"45:30", 2730000}, {"1:02:03", 3723000}, {" 1:02:03 ", 3723000}, {":30", 30000},
      {"1::5", 3605000},   {"12.5", 12500},    {"", std::nullopt},   {"abc", std::nullopt},  {"1:x", std::nullopt},
      {"-5", std::nullopt}, {"1e3", std::nullopt}, {"   ", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(clockValueMs(text), want) << text;
}

// The address wins over the type when its path ends in a plausible extension, which is put in
// lower case. Query and fragment are cut off first, so the dot in token=a.b does not matter, and
// so are parameters after the type's semicolon. One letter or a very long run is not taken as an
// extension. Dots in the host do not count either: ".org" never comes out, and .mp3 is the last
// resort.
TEST(EpisodeExtension, FromAddressElseType) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://cdn.example/ep/42.M4A", "audio/mpeg", ".m4a"},
      {"https://cdn.example/ep/42.mp3?token=a.b", "", ".mp3"},
      {"https://cdn.example/ep/42.opus#t=1", "", ".opus"},
      {"https://cdn.example/ep/42", "audio/ogg", ".ogg"},
      {"https://cdn.example/ep/42", "audio/x-m4a; codecs=mp4a", ".m4a"},
      {"https://cdn.example/ep/42", "audio/mp4", ".m4a"},
      {"https://cdn.example/ep/42.toolongext", "audio/ogg", ".ogg"},
      {"https://cdn.example/ep/42.a", "audio/mpeg", ".mp3"},
      {"https://cdn.example.org/ep", "", ".mp3"},
      {"https://cdn.example.org", "video/mp4", ".mp3"},
  };
  for (const auto& [url, type, want] : cases) EXPECT_EQ(episodeExtension(url, type), want) << url;
}

// Of the seven items three are kept. The second repeats the first one's enclosure address, the
// fourth has only media:content, and the file and ftp addresses are not HTTP.
TEST(PodcastFeed, EpisodesFromNamespacedElements) {
  const std::string xml = R"(<?xml version="1.0"?>
<rss xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" xmlns:media="http://search.yahoo.com/mrss/">
<channel><title>Show</title>
<item><title>  Episode Two  </title><pubDate>Tue, 02 Apr 2024 23:30:00 -0500</pubDate>
  <ITUNES:DURATION>1:02:03</ITUNES:DURATION><itunes:image href="https://img/2.jpg"/>
  <enclosure url="https://cdn.example/two.M4A" type="audio/x-m4a" length="1"/></item>
<item><title><![CDATA[Two & a <half>]]></title><enclosure url="https://cdn.example/two.M4A"/></item>
<item><title></title><pubDate>not a date</pubDate><enclosure url="https://cdn.example/x" type="audio/ogg"/></item>
<item><title>No enclosure</title><media:content url="https://cdn.example/m.mp3"/></item>
<item><title>Local</title><enclosure url="file:///etc/passwd"/></item>
<item><title>Ftp</title><enclosure url="ftp://cdn.example/f.mp3"/></item>
<item><title>One: the "start"</title><enclosure url="http://cdn.example/one"/><itunes:duration>45:30</itunes:duration></item>
</channel></rss>)";
  auto eps = parsePodcastFeed(xml, "777", "Show Name", "Host Person", std::string("https://img/show.jpg"));
  ASSERT_EQ(eps.size(), 3u);

  EXPECT_EQ(eps[0].id, "pod:777:0:27");
  EXPECT_EQ(eps[0].title, "Episode Two");
  // 23:30 at five hours behind UTC is 04:30 on the next day.
  EXPECT_EQ(eps[0].date, std::optional<std::string>("2024-04-03"));  // the UTC day
  EXPECT_EQ(eps[0].year, 2024);
  ASSERT_EQ(eps[0].artists.size(), 1u);
  // The artist slot carries the date when there is one; the undated episode below shows the show's
  // author there instead.
  EXPECT_EQ(eps[0].artists[0].name, "2024-04-03");
  EXPECT_EQ(eps[0].album, std::optional<std::string>("Show Name"));
  // The duration element is written in upper case in the feed, so element names have to match
  // without regard to case.
  EXPECT_EQ(eps[0].durationMs, 3723000);
  EXPECT_EQ(eps[0].cover, std::optional<std::string>("https://img/2.jpg"));
  ASSERT_TRUE(eps[0].direct);
  EXPECT_EQ(eps[0].direct->url, "https://cdn.example/two.M4A");
  EXPECT_EQ(eps[0].direct->fileName, "Episode Two.m4a");

  EXPECT_EQ(eps[1].id, "pod:777:1:21");  // positions count kept episodes only
  EXPECT_EQ(eps[1].title, "Untitled episode");
  EXPECT_EQ(eps[1].date, std::nullopt);
  EXPECT_EQ(eps[1].artists[0].name, "Host Person");
  // Without an itunes:image of its own an episode takes the picture passed in for the show.
  EXPECT_EQ(eps[1].cover, std::optional<std::string>("https://img/show.jpg"));
  EXPECT_EQ(eps[1].durationMs, std::nullopt);
  EXPECT_EQ(eps[1].direct->fileName, "Untitled episode.ogg");

  EXPECT_EQ(eps[2].id, "pod:777:2:22");
  EXPECT_EQ(eps[2].durationMs, 2730000);
  // The title is made fit for a file name: the colon becomes " -" and double quotes become single
  // ones. Neither address nor type gives an extension here, hence .mp3.
  EXPECT_EQ(eps[2].direct->fileName, "One - the 'start'.mp3");
}

// Feeds write the date in RFC 822 or in ISO 8601; both give the UTC day.
TEST(PodcastFeed, PublicationDateInEitherForm) {
  // An empty day means that the text must be refused as a date.
  struct Case {
    const char* pubDate;
    std::optional<std::string> day;
  };
  // An offset can move the day either way: 23:30 at -05:00 falls on the 3rd, and 00:30 at +02:00
  // on the 1st. A date that does not exist or an hour of 25 voids the whole value, even where the
  // day part alone could be read.
  const Case cases[] = {
      {"Tue, 02 Apr 2024 09:00:00 GMT", "2024-04-02"},
      {"2024-04-02T10:00:00Z", "2024-04-02"},
      {"2024-04-02", "2024-04-02"},
      {" 2024-04-02T23:30:00-05:00 ", "2024-04-03"},
      {"2024-04-02T00:30:00+02:00", "2024-04-01"},
      {"2024-04-02T10:00:00.123Z", "2024-04-02"},
      {"2024-04-02 10:00", "2024-04-02"},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-04-02T25:00:00Z", std::nullopt},
      {"2024-4-2", std::nullopt},
      {"not a date", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string xml = std::string("<rss><channel><item><title>E</title><pubDate>") + c.pubDate +
                            "</pubDate><enclosure url=\"https://cdn.example/e.mp3\"/></item></channel></rss>";
    auto eps = parsePodcastFeed(xml, "1", "Show", "Host", std::nullopt);
    // An unreadable date costs only the date; the episode itself stays in the list.
    ASSERT_EQ(eps.size(), 1u) << c.pubDate;
    EXPECT_EQ(eps[0].date, c.day) << c.pubDate;
  }
}

TEST(PodcastFeed, NotXmlGivesNoEpisodes) {
  // The explicit length keeps the leading NUL byte, which would otherwise end the string at once
  // and repeat the empty case.
  for (const std::string& text : {std::string(""), std::string("{\"json\":true}"), std::string("<rss><channel><item>"),
                                  std::string("\x00\xff<item>", 7)}) {
    EXPECT_TRUE(parsePodcastFeed(text, "1", "S", "A", std::nullopt).empty()) << text;
  }
}

TEST(PodcastFeed, LongTitleIsCutForTheFileName) {
  std::string title(300, 'x');
  std::string xml = "<rss><channel><item><title>" + title + "</title><enclosure url=\"https://a/b.mp3\"/></item></channel></rss>";
  auto eps = parsePodcastFeed(xml, "1", "S", "A", std::nullopt);
  ASSERT_EQ(eps.size(), 1u);
  EXPECT_EQ(eps[0].title, title);
  // The limit of 140 applies to the name before its extension is added, and the title shown to the
  // user stays whole.
  EXPECT_EQ(eps[0].direct->fileName, std::string(140, 'x') + ".mp3");
}

// A feed may list any number of items within its byte ceiling: the first kMaxFeedEpisodes are
// kept, in order, and the rest cost nothing more.
TEST(PodcastFeed, KeepsAtMostTheFirstTenThousandEpisodes) {
  std::string xml = "<rss><channel>";
  // Each item gets its own address because repeated enclosures are dropped, and its number as
  // title so that the first and last kept items can be told apart.
  for (size_t i = 0; i < kMaxFeedEpisodes + 5; ++i)
    xml += "<item><title>" + std::to_string(i) + "</title><enclosure url=\"https://a/" + std::to_string(i) +
           ".mp3\"/></item>";
  xml += "</channel></rss>";
  auto eps = parsePodcastFeed(xml, "1", "S", "A", std::nullopt);
  ASSERT_EQ(eps.size(), kMaxFeedEpisodes);
  EXPECT_EQ(eps.front().title, "0");
  EXPECT_EQ(eps.back().title, std::to_string(kMaxFeedEpisodes - 1));
}

// ---- shows and episodes through the directory and the feed -------------------------------

Json showEntity(const std::string& name) {
  return {{"type", "show"}, {"name", name}, {"uri", "spotify:show:4rOoJ6Egrf8K2IrywzwOMk"}, {"subtitle", "Publisher"}};
}

// In an episode entity the subtitle holds the show's name, which becomes the search term; in a
// show entity it holds the publisher. The duration is in milliseconds and is left out when not
// given.
Json episodeEntity(const std::string& title, const std::string& show, std::optional<int64_t> ms) {
  Json e = {{"type", "episode"}, {"title", title}, {"subtitle", show}, {"uri", "spotify:episode:512ojhOuo1ktJprKbVcKyQ"}};
  if (ms) e["duration"] = *ms;
  return e;
}

// Sets up a directory with two shows, of which only the second matches the names most tests ask
// for. The other is registered first, so a correct result cannot come from taking the earliest
// entry.
class PodcastTest : public ::testing::Test {
 protected:
  PodcastTest() {
    PodcastShowDef decoy;
    decoy.collectionId = 1111;
    decoy.name = "Weekly Science Digest";
    decoy.artist = "Someone";
    directory.addShow(decoy);

    PodcastShowDef show;
    show.collectionId = 1535809341;
    show.name = "The Science Hour";
    show.artist = "Radio Collective";
    show.artwork600 = "https://is1-ssl.mzstatic.com/image/thumb/Podcasts/600x600bb.jpg";
    show.artwork100 = "https://is1-ssl.mzstatic.com/image/thumb/Podcasts/100x100bb.jpg";
    PodcastEpisodeDef a{.title = "Black Holes Explained", .duration = "45:30"};
    // The blank pubDate makes this the one undated episode, and "3600" is a duration in plain
    // seconds, an hour.
    PodcastEpisodeDef b{.title = "The Ocean Floor", .pubDate = "", .duration = "3600"};
    PodcastEpisodeDef c{.title = "Volcanoes, Part 1", .duration = "1:02:03"};
    show.episodes = {a, b, c};
    directory.addShow(show);
  }

  // Runs the podcast lookup with a callback that hands back the given entity, so no Spotify server
  // is needed. The callback also checks that the kind arrives unchanged. It captures by reference,
  // which holds because it is used only within this call.
  Collection resolve(const std::string& kind, const Json& entity) {
    Podcasts podcasts(noWaitHttp(), [&](const std::string& k, const std::string&) {
      EXPECT_EQ(k, kind);
      return entity;
    });
    return podcasts.collection(kind, "4rOoJ6Egrf8K2IrywzwOMk");
  }

  // Must be declared before map, whose initialiser calls directory.base(). Members are destroyed
  // in reverse, so the mapping also goes before the server it points to.
  FakePodcastDirectory directory;
  fakes::HostMapGuard map{{{"itunes.apple.com", directory.base()}}};
};

TEST_F(PodcastTest, ShowLinkGivesEveryEpisodeOfTheBestMatchingShow) {
  Collection c = resolve("show", showEntity("The Science Hour"));
  EXPECT_EQ(c.kind, "podcast");
  // The key is built from the directory's number for the show and not from the Spotify identifier.
  EXPECT_EQ(c.key, "podcast:1535809341");
  EXPECT_EQ(c.title, "The Science Hour");
  EXPECT_EQ(c.author, std::optional<std::string>("Radio Collective"));
  // The 600 pixel artwork is preferred to the 100 pixel one.
  EXPECT_EQ(c.image, std::optional<std::string>("https://is1-ssl.mzstatic.com/image/thumb/Podcasts/600x600bb.jpg"));
  EXPECT_EQ(c.total, 3);
  EXPECT_EQ(c.nextOffset, std::nullopt);
  EXPECT_EQ(c.requested, std::nullopt);
  ASSERT_EQ(c.tracks.size(), 3u);
  EXPECT_EQ(c.tracks[0].title, "Black Holes Explained");
  EXPECT_EQ(c.tracks[0].artists[0].name, "2024-04-02");
  EXPECT_EQ(c.tracks[1].artists[0].name, "Radio Collective");  // no date: the show's author
  EXPECT_EQ(c.tracks[1].durationMs, 3600000);
  EXPECT_EQ(c.tracks[2].direct->fileName, "Volcanoes, Part 1.mp3");
  EXPECT_EQ(c.tracks[2].cover, c.image);
  std::string url = directory.base() + FakePodcastDirectory::episodePath(1535809341, 2);
  EXPECT_EQ(c.tracks[2].direct->url, url);
  EXPECT_EQ(c.tracks[2].id, "pod:1535809341:2:" + std::to_string(url.size()));

  auto searches = directory.server().requestsTo("/search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].target, "/search?term=The%20Science%20Hour&media=podcast&entity=podcast&limit=8");
}

TEST_F(PodcastTest, EpisodeLinkPutsTheMatchingEpisodeFirst) {
  // The spaces around the show name must be trimmed before the search, and the length is 3 seconds
  // off the feed's 3600.
  Collection c = resolve("episode", episodeEntity("The Ocean Floor", " The Science Hour ", 3603000));
  EXPECT_EQ(directory.searchTerms(), std::vector<std::string>{"The Science Hour"});
  ASSERT_EQ(c.tracks.size(), 3u);
  EXPECT_EQ(c.tracks[0].title, "The Ocean Floor");
  // The episode asked for is named by its id, so a caller can find it without relying on its place
  // in the list.
  EXPECT_EQ(c.requested, std::optional<std::string>(c.tracks[0].id));
  EXPECT_EQ(c.tracks[0].id.rfind("pod:1535809341:1:", 0), 0u);  // its feed position
  // The remaining episodes keep their feed order behind the one that was moved.
  EXPECT_EQ(c.tracks[1].title, "Black Holes Explained");
  EXPECT_EQ(c.tracks[2].title, "Volcanoes, Part 1");
}

TEST_F(PodcastTest, EpisodeThatOnlyResemblesIsNotPicked) {
  // "Ocean Flows" against "The Ocean Floor" scores 52.2: with the 3 of a length 40 s apart it
  // stays below 60 and nothing moves; with the 8 of a length within 5 s it reaches 60.2.
  Collection c = resolve("episode", episodeEntity("Ocean Flows", "The Science Hour", 3640000));
  // Spaces do not count: ten letters against thirteen with eight in common give 2 * 8 / 23 * 75 =
  // 52.2. Adding 3 makes 55.2, short of 60.
  EXPECT_EQ(c.requested, std::nullopt);
  EXPECT_EQ(c.tracks[0].title, "Black Holes Explained");
  Collection close = resolve("episode", episodeEntity("Ocean Flows", "The Science Hour", 3600000));
  EXPECT_EQ(close.tracks[0].title, "The Ocean Floor");
  EXPECT_EQ(close.requested, std::optional<std::string>(close.tracks[0].id));
  // An equal title whose length is far off still wins: 100 - 12.
  Collection far = resolve("episode", episodeEntity("Volcanoes, Part 1", "The Science Hour", 100));
  EXPECT_EQ(far.tracks[0].title, "Volcanoes, Part 1");
}

TEST_F(PodcastTest, ShowsWithoutFeedOrOutsideTheDirectoryAreRefused) {
  PodcastShowDef noFeed;
  noFeed.collectionId = 2222;
  noFeed.name = "Feedless Wonders";
  noFeed.listFeed = false;
  directory.addShow(noFeed);
  for (const std::string& name : {std::string("Feedless Wonders"), std::string("Nothing Matches Here")}) {
    // Each try block reports a failure after the call, since a lookup that wrongly succeeds would
    // otherwise pass unnoticed.
    try {
      resolve("show", showEntity(name));
      ADD_FAILURE() << name;
    } catch (const PodcastError& e) {
      EXPECT_STREQ(e.what(), "This podcast isn't in the public podcast directory.");
    }
  }
  // An answer that is not JSON ends like a show that was not found, although the show is in the
  // directory.
  directory.setSearchBody("<html>maintenance</html>");
  EXPECT_THROW(resolve("show", showEntity("The Science Hour")), PodcastError);
}

TEST_F(PodcastTest, DirectoryAndFeedFailuresPassOnWithTheirMessages) {
  directory.server().alwaysFault("/search", fakes::Fault::withStatus(503));
  try {
    resolve("show", showEntity("The Science Hour"));
    ADD_FAILURE();
  } catch (const foundation::HttpError& e) {
    EXPECT_EQ(e.status, 503);
    // The message names the real host even though the map sent the request to the fake server.
    EXPECT_STREQ(e.what(), "HTTP 503 for itunes.apple.com");
  }
  // The search has to work again, or the lookup would stop there and never reach the feed.
  directory.server().clearFaults();
  directory.server().injectFaults("/feeds/1535809341.xml", {fakes::Fault::withStatus(404)});
  EXPECT_THROW(resolve("show", showEntity("The Science Hour")), foundation::HttpError);
}

// A feed larger than any show needs (48 MB) is refused before it is read, with the reason.
TEST_F(PodcastTest, AFeedOverTheCeilingIsRefused) {
  // One byte over the ceiling is enough. The status is 200, so the size alone causes the refusal.
  directory.server().injectFaults("/feeds/1535809341.xml",
                                  {fakes::Fault::withStatus(200, std::string(foundation::kFeedMaxBytes + 1, ' '))});
  try {
    resolve("show", showEntity("The Science Hour"));
    ADD_FAILURE() << "read";
  } catch (const foundation::TooLargeError& e) {
    EXPECT_STREQ(e.what(), "The answer from 127.0.0.1 is larger than 48 MB.");
  }
}

TEST_F(PodcastTest, DuplicateEnclosuresAndBrokenFeeds) {
  PodcastShowDef dup;
  dup.collectionId = 3333;
  dup.name = "Repeats Radio";
  dup.artist = "R";
  PodcastEpisodeDef first{.title = "Same", .url = "https://cdn.example/same.mp3"};
  PodcastEpisodeDef again{.title = "Same again", .url = "https://cdn.example/same.mp3"};
  PodcastEpisodeDef other{.title = "Other", .url = "https://cdn.example/other.mp3"};
  dup.episodes = {first, again, other};
  directory.addShow(dup);
  Collection c = resolve("show", showEntity("Repeats Radio"));
  ASSERT_EQ(c.tracks.size(), 2u);
  EXPECT_EQ(c.tracks[1].title, "Other");
  // Dropping the repeat leaves no gap in the positions: the third item in the feed gets 1. Its
  // address has 29 characters.
  EXPECT_EQ(c.tracks[1].id, "pod:3333:1:29");

  PodcastShowDef broken;
  broken.collectionId = 4444;
  broken.name = "Broken Feed Hour";
  broken.rawFeed = "<html><body>Moved</body>";
  directory.addShow(broken);
  // A feed that can be fetched but not parsed gives an empty collection with the directory's
  // title, whereas a show without a feed is an error.
  Collection empty = resolve("show", showEntity("Broken Feed Hour"));
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(empty.tracks.empty());
  EXPECT_EQ(empty.title, "Broken Feed Hour");
}

// Values of the wrong type count as absent: the number 5 is no title, and "long" is no duration.
TEST_F(PodcastTest, EntityOfOddShapeStillSearches) {
  // No title and no name: the search term is empty and nothing is found.
  EXPECT_THROW(resolve("show", Json{{"uri", "spotify:show:x"}, {"title", 5}}), PodcastError);
  // An episode without subtitle searches by its own title.
  Collection c = resolve("episode", Json{{"uri", "spotify:episode:x"}, {"name", "The Science Hour"}, {"duration", "long"}});
  EXPECT_EQ(c.title, "The Science Hour");
}

TEST_F(PodcastTest, SpotifyShowAndEpisodeLinksResolveThroughTheEmbedEntity) {
  fakes::FakeSpotify spotify;
  // Added to the fixture's map instead of a new one, because resolving needs the Spotify hosts and
  // the podcast directory together.
  for (const auto& [host, base] : spotify.hostMap()) map.add(host, base);
  const std::string showId = fakes::FakeSpotify::makeId("science-show");
  const std::string episodeId = fakes::FakeSpotify::makeId("ocean-episode");
  spotify.setEntity("show", showId,
                    {{"type", "show"}, {"name", "The Science Hour"}, {"uri", "spotify:show:" + showId},
                     {"subtitle", "Radio Collective"}});
  spotify.setEntity("episode", episodeId,
                    {{"type", "episode"}, {"name", "The Ocean Floor"}, {"uri", "spotify:episode:" + episodeId},
                     {"subtitle", "The Science Hour"}, {"duration", 3601000}});

  // The show link names no single episode, so nothing is marked as requested and the query string
  // plays no part.
  Collection show = resolveInput("https://open.spotify.com/show/" + showId + "?si=abc");
  EXPECT_EQ(show.key, "podcast:1535809341");
  EXPECT_EQ(show.tracks.size(), 3u);
  EXPECT_EQ(show.requested, std::nullopt);

  Collection episode = resolveInput("spotify:episode:" + episodeId);
  EXPECT_EQ(episode.key, "podcast:1535809341");
  ASSERT_EQ(episode.tracks.size(), 3u);
  EXPECT_EQ(episode.tracks[0].title, "The Ocean Floor");
  EXPECT_EQ(episode.requested, std::optional<std::string>(episode.tracks[0].id));
  // The entity is fetched once and serves both the choice of show and the match of the episode.
  EXPECT_EQ(spotify.embedRequests("episode", episodeId), 1u);

  // A show the embed page does not know ends as Spotify's own message.
  try {
    resolveInput("spotify:show:" + fakes::FakeSpotify::makeId("nobody"));
    ADD_FAILURE();
  } catch (const SpotifyError& e) {
    // An unknown show fails at the entity, before any directory search, so the error is a
    // SpotifyError and not a PodcastError.
    EXPECT_EQ(e.code, "not_found");
    EXPECT_STREQ(e.what(), "No such show on Spotify.");
  }
}

}  // namespace
}  // namespace kelvora::catalogue
