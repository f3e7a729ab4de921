/*
 * Pins down which texts count as Apple Music links and what is read from them. parseAppleLink and
 * isAppleShortLink are pure text checks, run over tables of accepted and refused inputs.
 * resolveAppleShortLink goes over HTTP, so its test maps the real host names to local fake servers
 * first. The two kinds of link meet there: a short link is resolved to a full address, which has
 * the form that parseAppleLink reads.
 */
#include <gtest/gtest.h>

#include "catalogue/apple_links.h"
#include "fakes/apple_music.h"

namespace kelvora::catalogue {
namespace {

// want holds the kind, storefront and id together, and is empty where the text must be refused.
struct LinkCase {
  std::string text;
  std::optional<AppleLink> want;
};

TEST(ParseAppleLink, RecognisesAndRefuses) {
  // Twenty digits is the longest numeric id accepted here; the same id with one more digit is
  // refused.
  const std::string long20 = "12345678901234567890";
  // An album link with a single valid i parameter becomes a song link with that id, while i on a
  // playlist or song link refuses the whole text. A missing storefront means "us". Host and
  // storefront match in either case, but "Album" in the path does not. An "id" prefix is dropped
  // from numeric ids and refused before "pl.". Whitespace around the link is trimmed, including
  // U+3000 and U+00A0, but inside it refuses the link.
  const std::vector<LinkCase> cases = {
      {"https://music.apple.com/us/album/abbey-road-remastered/1441164426",
       AppleLink{"album", "us", "1441164426"}},
      // A song of an album.
      {"https://music.apple.com/gb/album/come-together/1441164426?i=1441164430",
       AppleLink{"song", "gb", "1441164430"}},
      {"https://music.apple.com/us/album/x/1441164426?i=1&i=2", std::nullopt},
      {"https://music.apple.com/us/playlist/x/pl.u-abc?i=1441164430", std::nullopt},
      {"https://music.apple.com/us/song/x/1441164430?i=1441164431", std::nullopt},
      {"https://music.apple.com/us/album/x/1441164426?i=0123", std::nullopt},
      {"https://music.apple.com/us/album/x/1441164426?l=fr&i=77", AppleLink{"song", "us", "77"}},
      {"https://music.apple.com/us/album/x/1441164426?l=fr", AppleLink{"album", "us", "1441164426"}},
      // Storefronts.
      {"https://music.apple.com/album/abbey-road/1441164426", AppleLink{"album", "us", "1441164426"}},
      {"https://music.apple.com/US/album/abbey-road/1441164426", AppleLink{"album", "us", "1441164426"}},
      {"https://music.apple.com/xx/album/abbey-road/1441164426", std::nullopt},
      {"https://music.apple.com/jp/song/1441164430", AppleLink{"song", "jp", "1441164430"}},
      // Scheme, host and authority.
      {"music.apple.com/de/album/x/1441164426", AppleLink{"album", "de", "1441164426"}},
      {"itmss://itunes.apple.com/us/album/x/id1441164426", AppleLink{"album", "us", "1441164426"}},
      {"music://music.apple.com/us/album/x/1441164426", AppleLink{"album", "us", "1441164426"}},
      {"https://geo.music.apple.com/fr/album/x/1441164426", AppleLink{"album", "fr", "1441164426"}},
      {"https://embed.music.apple.com/us/album/x/1441164426", AppleLink{"album", "us", "1441164426"}},
      {"https://MUSIC.APPLE.COM/us/album/x/1441164426", AppleLink{"album", "us", "1441164426"}},
      {"ftp://music.apple.com/us/album/x/1441164426", std::nullopt},
      {"https://music.apple.com.evil.example/us/album/x/1441164426", std::nullopt},
      {"https://podcasts.apple.com/us/album/x/1441164426", std::nullopt},
      {"https://music.apple.com:443/us/album/x/1441164426", std::nullopt},
      {"https://user@music.apple.com/us/album/x/1441164426", std::nullopt},
      {"https://user:pw@music.apple.com/us/album/x/1441164426", std::nullopt},
      {"https://music.apple.com/us//album/x/1441164426", std::nullopt},
      {"https://music.apple.com/us/album/x/1441164426/", AppleLink{"album", "us", "1441164426"}},
      // Ids.
      {"https://music.apple.com/us/song/come-together/id1441164430", AppleLink{"song", "us", "1441164430"}},
      {"https://music.apple.com/us/playlist/todays-hits/pl.f4d106fed2bd41149aaacabb233eb5eb",
       AppleLink{"playlist", "us", "pl.f4d106fed2bd41149aaacabb233eb5eb"}},
      {"https://music.apple.com/us/playlist/mine/pl.u-76oNN1ZtvDegq3", AppleLink{"playlist", "us", "pl.u-76oNN1ZtvDegq3"}},
      {"https://music.apple.com/us/playlist/x/pl.", std::nullopt},
      {"https://music.apple.com/us/playlist/x/pl.-abc", std::nullopt},
      {"https://music.apple.com/us/playlist/x/idpl.abc", std::nullopt},
      {"https://music.apple.com/us/album/x/0441164426", std::nullopt},
      {"https://music.apple.com/us/album/x/abc", std::nullopt},
      {"https://music.apple.com/us/album/x/" + long20, AppleLink{"album", "us", long20}},
      {"https://music.apple.com/us/album/x/" + long20 + "1", std::nullopt},
      {"https://music.apple.com/us/artist/the-beatles/136975", AppleLink{"artist", "us", "136975"}},
      // Shapes.
      {"https://music.apple.com/us/Album/x/1441164426", std::nullopt},
      {"https://music.apple.com/us/album/1441164426/extra/1", std::nullopt},
      {"https://music.apple.com/us/album", std::nullopt},
      {"https://music.apple.com/", std::nullopt},
      {"https://music.apple.com/us/browse/x/1", std::nullopt},
      // Text around it.
      {"  https://music.apple.com/us/album/x/1441164426 \n", AppleLink{"album", "us", "1441164426"}},
      {"look https://music.apple.com/us/album/x/1441164426", std::nullopt},
      {"https://music.apple.com/us/album/x\\y/1441164426", std::nullopt},
      {"https://music.apple.com/us/album/x\u00a0y/1441164426", std::nullopt},
      {"https://music.apple.com/us/album/x\u2003y/1441164426", std::nullopt},
      {"\u3000https://music.apple.com/us/album/x/1441164426\u00a0", AppleLink{"album", "us", "1441164426"}},
      {"", std::nullopt},
      {"radiohead", std::nullopt},
      {"https://open.spotify.com/album/1DFixLWuPkv3KT3TnV35m3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseAppleLink(c.text), c.want) << c.text;
  }
  // The shape is the accepted one of storefront, kind, slug and id, so it is the length of 4135
  // characters that gets this refused.
  EXPECT_EQ(parseAppleLink("https://music.apple.com/us/album/" + std::string(4100, 'a') + "/1"), std::nullopt);
}

TEST(ParseAppleLink, EveryListedStorefrontIsTakenAndOthersAreNot) {
  int taken = 0;
  for (char a = 'a'; a <= 'z'; ++a) {
    for (char b = 'a'; b <= 'z'; ++b) {
      std::string sf{a, b};
      auto link = parseAppleLink("https://music.apple.com/" + sf + "/album/x/123");
      // Tries all 676 two-letter codes, so the parser and isAppleStorefront cannot drift apart on
      // one of them.
      EXPECT_EQ(link.has_value(), isAppleStorefront(sf)) << sf;
      if (link) {
        EXPECT_EQ(link->storefront, sf);
        ++taken;
      }
    }
  }
  // The total is fixed on purpose: a storefront added to or removed from the list must change this
  // number too. "uk" is not on the list, as the United Kingdom is "gb".
  EXPECT_EQ(taken, 250);
  EXPECT_TRUE(isAppleStorefront("xk"));
  EXPECT_FALSE(isAppleStorefront("uk"));
}

TEST(IsAppleShortLink, ExactShapeOnly) {
  // Unlike a full link, a short link needs its scheme. The code may hold letters, digits, "_" and
  // "-", up to 160 characters, with one slash after it at most; a query, a second path part or a
  // dot makes it something else.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://apple.co/3xYzAbC", true},
      {"http://apple.co/3xYz_-9", true},
      {"HTTPS://APPLE.CO/ABC/", true},
      {"  https://apple.co/abc  ", true},
      {"https://apple.co/" + std::string(160, 'a'), true},
      {"https://apple.co/" + std::string(161, 'a'), false},
      {"https://apple.co/", false},
      {"https://apple.co/abc//", false},
      {"https://apple.co/abc?x=1", false},
      {"https://apple.co/abc/def", false},
      {"https://apple.co/a.b", false},
      {"apple.co/abc", false},
      {"https://apple.com/abc", false},
      {"https://apple.co.evil.example/abc", false},
      {"https://music.apple.com/us/album/x/1", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isAppleShortLink(text), want) << text;
}

TEST(ResolveAppleShortLink, FollowsRedirectsToAnAppleMusicAddress) {
  fakes::FakeAppleShortLinks shortLinks;
  fakes::FakeAppleMusic music;
  shortLinks.add("abc", "https://music.apple.com/us/album/abbey-road/1441164426?i=1441164430");
  shortLinks.add("elsewhere", "https://example.org/landing");
  // example.org is mapped as well, so the redirect that leaves Apple stays on a local server. The
  // guard is declared after both servers and is therefore destroyed before them.
  fakes::HostMapGuard map(
      {{"apple.co", shortLinks.base()}, {"music.apple.com", music.base()}, {"example.org", music.base()}});

  // The address comes back with its query, because i is what makes it a song link and not an album
  // link.
  EXPECT_EQ(resolveAppleShortLink("https://apple.co/abc"),
            std::optional<std::string>("https://music.apple.com/us/album/abbey-road/1441164426?i=1441164430"));
  auto sent = shortLinks.server().requestsTo("/abc");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("accept"), std::optional<std::string>("text/html"));
  // A redirect that ends on another site and a code the fake does not know both give an empty
  // result, not an exception.
  EXPECT_EQ(resolveAppleShortLink("https://apple.co/elsewhere"), std::nullopt);
  EXPECT_EQ(resolveAppleShortLink("https://apple.co/unknown"), std::nullopt);
}

}  // namespace
}  // namespace kelvora::catalogue
