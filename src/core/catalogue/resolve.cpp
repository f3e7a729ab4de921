/*
 * Routes text to the catalogue that can answer it, and a track back to its source for enrichment.
 * Short links are expanded first, then Apple links are tried, then Spotify ones; a web address
 * left over is refused and anything else is searched as words. The order matters, because later
 * steps work on the text the expansion left.
 */
#include "catalogue/resolve.h"

#include "catalogue/apple.h"
#include "catalogue/apple_links.h"
#include "catalogue/errors.h"
#include "catalogue/links.h"
#include "catalogue/podcast.h"
#include "catalogue/spotify_collections.h"
#include "catalogue/values.h"

namespace kelvora::catalogue {

namespace {


// Only s is folded, so the prefix must be given in lower case.
bool startsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

Collection resolveInput(const std::string& input, SpotifyCatalogue& spotify) {
  std::string text(trimUnicode(input));
  // If following the link yields nothing, text keeps the short address; unless a parser recognises
  // it, it ends in UnsupportedLinkError, not in a search.
  if (isSpotifyShortLink(text)) {
    if (auto full = resolveSpotifyShortLink(text)) text = *full;
  }
  if (isAppleShortLink(text)) {
    if (auto full = resolveAppleShortLink(text)) text = *full;
  }
  if (auto apple = parseAppleLink(text)) return appleCollection(*apple);
  if (auto link = parseSpotifyLink(text)) {
    if (link->kind == "artist") return spotify.artistCollection(link->id);
    if (link->kind == "album") return spotify.albumCollection(link->id);
    if (link->kind == "playlist") return spotify.playlistCollection(link->id);
    if (link->kind == "track") return spotify.trackCollection(link->id);
    return podcastCollection(link->kind, link->id);  // show, episode
  }
  if (startsWithNoCase(text, "http://") || startsWithNoCase(text, "https://")) throw UnsupportedLinkError();
  return spotify.searchCollection(text);
}

Collection resolveInput(const std::string& text) { return resolveInput(text, SpotifyCatalogue::shared()); }

Track enrichForDownload(const Track& track, SpotifyCatalogue& spotify) {
  try {
    if (track.id.starts_with("apple:")) return enrichAppleTrack(track);
    return spotify.enrichTrack(track);
  } catch (const std::exception&) {
    return track;
  }
}

Track enrichForDownload(const Track& track) { return enrichForDownload(track, SpotifyCatalogue::shared()); }

}  // namespace kelvora::catalogue
