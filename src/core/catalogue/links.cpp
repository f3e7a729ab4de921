/*
 * Finds a Spotify item inside a piece of text, as a "spotify:" URI or a web address, and gives its
 * kind and id. Matching runs on a lower-cased copy while the id is cut from the original, because
 * its case must survive; both strings share the same offsets. Short links are recognised by prefix
 * and resolved by a request, first through the final address and then by searching the returned
 * page.
 */
#include "catalogue/links.h"

#include <array>

#include <fmt/format.h>

#include "catalogue/spotify_client.h"
#include "catalogue/values.h"
#include "foundation/http.h"

namespace kelvora::catalogue {

namespace {

constexpr std::array<std::string_view, 6> kKinds = {"track", "album", "playlist", "artist", "show", "episode"};
constexpr size_t kIdLength = 22;

// Changes ASCII letters alone, one byte for one byte. That keeps offsets in the lowered copy valid
// in the original text.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A kind at `pos` of the lower-cased text followed by `sep`; the kind and the position after it.
std::optional<std::pair<std::string_view, size_t>> kindAt(std::string_view low, size_t pos, char sep) {
  // `pos` may equal the text's length but not exceed it, or substr would throw. For "album/..." at
  // 0 with '/', the result is "album" and 6.
  for (auto kind : kKinds) {
    if (startsWith(low.substr(pos), kind) && pos + kind.size() < low.size() && low[pos + kind.size()] == sep)
      return std::pair{kind, pos + kind.size() + 1};
  }
  return std::nullopt;
}

// The first 22 characters of a run of at least 22 letters and digits at `pos` of the original.
std::optional<std::string> idAt(std::string_view text, size_t pos) {
  // A longer run is accepted and cut at 22 characters, unlike in the page search below, which
  // wants exactly 22.
  size_t end = pos;
  while (end < text.size() && end - pos < kIdLength && isAlnum(text[end])) ++end;
  if (end - pos < kIdLength) return std::nullopt;
  return std::string(text.substr(pos, kIdLength));
}

std::optional<SpotifyLink> uriIn(std::string_view text, std::string_view low) {
  constexpr std::string_view kScheme = "spotify:";
  // A failed candidate does not end the search: in "spotify:spotify:track:<id>" the first hit has
  // no kind after it and the second one matches.
  for (size_t at = low.find(kScheme); at != std::string_view::npos; at = low.find(kScheme, at + 1)) {
    auto kind = kindAt(low, at + kScheme.size(), ':');
    if (!kind) continue;
    if (auto id = idAt(text, kind->second)) return SpotifyLink{std::string(kind->first), *id};
  }
  return std::nullopt;
}

std::optional<SpotifyLink> webLinkIn(std::string_view text, std::string_view low) {
  const std::string host = std::string(kSpotifyWebHost) + "/";
  for (size_t at = low.find(host); at != std::string_view::npos; at = low.find(host, at + 1)) {
    size_t pos = at + host.size();
    // Optional "intl-<letters and hyphens>/".
    if (startsWith(low.substr(pos), "intl-")) {
      // For "intl-de/track/", `j` stops at the slash and `pos` moves 8 characters on. If the form
      // is incomplete, `pos` stays put and the kind test then fails.
      size_t j = pos + 5;
      while (j < low.size() && ((low[j] >= 'a' && low[j] <= 'z') || low[j] == '-')) ++j;
      if (j > pos + 5 && j < low.size() && low[j] == '/') pos = j + 1;
    }
    // Tested after the language part, so "intl-de/embed/track/" is taken but the reverse order is
    // not.
    if (startsWith(low.substr(pos), "embed/")) pos += 6;
    auto kind = kindAt(low, pos, '/');
    if (!kind) continue;
    if (auto id = idAt(text, kind->second)) return SpotifyLink{std::string(kind->first), *id};
  }
  return std::nullopt;
}

}  // namespace

std::optional<SpotifyLink> parseSpotifyLink(std::string_view text) {
  text = trimUnicode(text);
  const std::string low = lowered(text);
  // A URI wins over a web address even when it stands later in the text.
  if (auto link = uriIn(text, low)) return link;
  return webLinkIn(text, low);
}

bool isSpotifyShortLink(std::string_view text) {
  const std::string low = lowered(trimUnicode(text));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWith(low, fmt::format("{}{}/", scheme, kSpotifyShortLinkHost))) return true;
  }
  return false;
}

std::optional<std::string> resolveSpotifyShortLink(const std::string& url) {
  foundation::RequestOptions options;
  options.headers = {{"Accept", "text/html"}};
  foundation::Response response = foundation::request(url, std::move(options));
  if (parseSpotifyLink(response.url)) return response.url;

  // The first https://<web host>/<lower-case letters and hyphens>/<22-character id> of the page.
  const std::string prefix = fmt::format("https://{}/", kSpotifyWebHost);
  // A view into `response`, which must stay alive until the match has been copied out.
  std::string_view body = response.body;
  for (size_t at = body.find(prefix); at != std::string_view::npos; at = body.find(prefix, at + 1)) {
    size_t seg = at + prefix.size();
    size_t j = seg;
    while (j < body.size() && ((body[j] >= 'a' && body[j] <= 'z') || body[j] == '-')) ++j;
    if (j == seg || j >= body.size() || body[j] != '/') continue;
    size_t idStart = j + 1;
    size_t k = idStart;
    while (k < body.size() && isAlnum(body[k])) ++k;
    // The run was measured to its end, so 21 or 23 characters skip this candidate instead of being
    // cut.
    if (k - idStart != kIdLength) continue;
    // Ends right after the id, leaving out a query or anything else that follows in the page.
    return std::string(body.substr(at, k - at));
  }
  return std::nullopt;
}

}  // namespace kelvora::catalogue
