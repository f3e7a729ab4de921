/*
 * Checks how a Spotify address is found in text and how a short link is turned into a full
 * address. Parsing and recognising work on text alone, while following a short link makes HTTP
 * requests, which a fake server answers through a host map. Results are optional, so input without
 * a usable kind and identifier gives an empty value rather than an exception. The fake has to
 * exist before the guard that maps hosts to it.
 */
#include <gtest/gtest.h>

#include "catalogue/links.h"
#include "fakes/spotify_fake.h"

namespace kelvora::catalogue {
namespace {

// Exactly 22 characters long, so the cases built with substr(0, 21) fall one short and must be
// refused.
const std::string kId = "4aawyAB9vmqN3uQ7FjRGTy";

// Kinds come back in lower case however they were written, while the identifier keeps its case.
TEST(ParseSpotifyLink, RecognisesUrisAndWebLinksAnywhere) {
  struct Case {
    std::string text;
    std::optional<SpotifyLink> want;
  };
  const std::vector<Case> cases = {
      {"spotify:track:" + kId, SpotifyLink{"track", kId}},
      {"SPOTIFY:TRACK:" + kId, SpotifyLink{"track", kId}},
      {"  spotify:Album:" + kId + "  ", SpotifyLink{"album", kId}},
      {"listen to this spotify:episode:" + kId + " now", SpotifyLink{"episode", kId}},
      {"spotify:show:" + kId + "XYZ", SpotifyLink{"show", kId}},  // first 22 of a longer run
      {"spotify:user:someone:playlist:" + kId, std::nullopt},       // old user-scoped URI
      {"spotify:track:" + kId.substr(0, 21), std::nullopt},
      {"spotify:single:" + kId, std::nullopt},
      {"https://open.spotify.com/playlist/" + kId, SpotifyLink{"playlist", kId}},
      {"https://open.spotify.com/intl-pt-br/embed/album/" + kId + "?si=abc123&nd=1", SpotifyLink{"album", kId}},
      {"HTTPS://OPEN.SPOTIFY.COM/Artist/" + kId, SpotifyLink{"artist", kId}},
      {"open.spotify.com/embed/show/" + kId, SpotifyLink{"show", kId}},
      {"look: https://open.spotify.com/track/" + kId + " (great)", SpotifyLink{"track", kId}},
      {"https://open.spotify.com/intl-/track/" + kId, std::nullopt},
      {"https://open.spotify.com/album/" + kId.substr(0, 21), std::nullopt},
      {"https://open.spotify.com/user/someone", std::nullopt},
      {"https://example.com/album/" + kId, std::nullopt},
      {"Radiohead", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSpotifyLink(c.text), c.want) << c.text;
}

TEST(ParseSpotifyLink, UriIsPreferredOverAnEarlierWebLink) {
  // Also 22 characters, so either link would be accepted by itself and only the preference for the
  // URI decides.
  const std::string other = "0123456789abcdefghijkl";
  // The parentheses around the expected value keep the comma inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ(parseSpotifyLink("https://open.spotify.com/album/" + kId + " spotify:track:" + other),
            (SpotifyLink{"track", other}));
}

TEST(SpotifyShortLinks, RecognisedByHostOnly) {
  EXPECT_TRUE(isSpotifyShortLink("https://spotify.link/AbC123"));
  EXPECT_TRUE(isSpotifyShortLink("  HTTP://Spotify.Link/x"));
  EXPECT_FALSE(isSpotifyShortLink("https://spotify.link"));
  // A slash must follow the host directly, which is what tells spotify.link from a longer name
  // that starts the same way.
  EXPECT_FALSE(isSpotifyShortLink("https://spotify.linked/x"));
  EXPECT_FALSE(isSpotifyShortLink("see https://spotify.link/x"));
  // C2 A0 is the no-break space in UTF-8, so trimming has to cover more than ASCII blanks.
  EXPECT_TRUE(isSpotifyShortLink("\xC2\xA0https://spotify.link/x\xC2\xA0"));
}

TEST(SpotifyShortLinks, FollowedToTheirAddressOrToTheFirstAddressInThePage) {
  fakes::FakeSpotify fake;
  fakes::HostMapGuard guard(fake.hostMap());
  const std::string target = "https://open.spotify.com/album/" + kId + "?si=share";
  fake.addShortLink("redirected", target);
  // The search of a page respects case: /Album/ is passed over, and /my-track/ is returned because
  // it comes before the third link.
  fake.addShortLinkPage("paged", "<html><a href=\"https://open.spotify.com/Album/" + kId +
                                     "\">x</a><a href=\"https://open.spotify.com/my-track/" + kId +
                                     "\">y</a><a href=\"https://open.spotify.com/album/" + kId + "\">z</a></html>");
  fake.addShortLinkPage("short-id", "<a href=\"https://open.spotify.com/track/" + kId.substr(0, 21) + "\"></a>");
  // The redirect itself works, but its address has no kind with an identifier, so the result is
  // empty.
  fake.addShortLink("elsewhere", "https://open.spotify.com/user/someone");

  EXPECT_EQ(resolveSpotifyShortLink("https://spotify.link/redirected"), target);
  EXPECT_EQ(fake.server().requestsTo("/redirected").at(0).header("accept"), "text/html");
  EXPECT_EQ(resolveSpotifyShortLink("https://spotify.link/paged"), "https://open.spotify.com/my-track/" + kId);
  EXPECT_EQ(resolveSpotifyShortLink("https://spotify.link/short-id"), std::nullopt);
  EXPECT_EQ(resolveSpotifyShortLink("https://spotify.link/elsewhere"), std::nullopt);
  EXPECT_EQ(resolveSpotifyShortLink("https://spotify.link/unknown"), std::nullopt);  // a 404 page
}

}  // namespace
}  // namespace kelvora::catalogue
