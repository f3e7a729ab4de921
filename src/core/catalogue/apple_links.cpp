/*
 * Turns pasted text into a kind, storefront and id, or into nothing when a check fails. The text
 * is trimmed and screened, split by libcurl's URL parser, and its scheme and host are compared
 * with fixed tables before the path and query are read. Short links take a separate route: they
 * are matched as plain text, then requested over the network, and the address that comes back must
 * pass the same parser. Nothing mutable is shared between calls.
 */
#include "catalogue/apple_links.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <curl/curl.h>

#include "catalogue/values.h"
#include "foundation/http.h"

namespace kelvora::catalogue {

namespace {

// The size is written out and must change with the list: too small does not compile, and too large
// leaves empty entries at the end, which would make an empty code count as a storefront.
constexpr std::array<std::string_view, 250> kStorefronts = {
    "ad", "ae", "af", "ag", "ai", "al", "am", "ao", "aq", "ar", "as", "at", "au", "aw", "ax", "az", "ba", "bb", "bd",
    "be", "bf", "bg", "bh", "bi", "bj", "bl", "bm", "bn", "bo", "bq", "br", "bs", "bt", "bv", "bw", "by", "bz", "ca",
    "cc", "cd", "cf", "cg", "ch", "ci", "ck", "cl", "cm", "cn", "co", "cr", "cu", "cv", "cw", "cx", "cy", "cz", "de",
    "dj", "dk", "dm", "do", "dz", "ec", "ee", "eg", "eh", "er", "es", "et", "fi", "fj", "fk", "fm", "fo", "fr", "ga",
    "gb", "gd", "ge", "gf", "gg", "gh", "gi", "gl", "gm", "gn", "gp", "gq", "gr", "gs", "gt", "gu", "gw", "gy", "hk",
    "hm", "hn", "hr", "ht", "hu", "id", "ie", "il", "im", "in", "io", "iq", "ir", "is", "it", "je", "jm", "jo", "jp",
    "ke", "kg", "kh", "ki", "km", "kn", "kp", "kr", "kw", "ky", "kz", "la", "lb", "lc", "li", "lk", "lr", "ls", "lt",
    "lu", "lv", "ly", "ma", "mc", "md", "me", "mf", "mg", "mh", "mk", "ml", "mm", "mn", "mo", "mp", "mq", "mr", "ms",
    "mt", "mu", "mv", "mw", "mx", "my", "mz", "na", "nc", "ne", "nf", "ng", "ni", "nl", "no", "np", "nr", "nu", "nz",
    "om", "pa", "pe", "pf", "pg", "ph", "pk", "pl", "pm", "pn", "pr", "ps", "pt", "pw", "py", "qa", "re", "ro", "rs",
    "ru", "rw", "sa", "sb", "sc", "sd", "se", "sg", "sh", "si", "sj", "sk", "sl", "sm", "sn", "so", "sr", "ss", "st",
    "sv", "sx", "sy", "sz", "tc", "td", "tf", "tg", "th", "tj", "tk", "tl", "tm", "tn", "to", "tr", "tt", "tv", "tw",
    "tz", "ua", "ug", "um", "us", "uy", "uz", "va", "vc", "ve", "vg", "vi", "vn", "vu", "wf", "ws", "xk", "ye", "yt",
    "za", "zm", "zw"};

// Compared with lower-cased input, so entries here and in kHosts must be lower case.
constexpr std::array<std::string_view, 7> kSchemes = {"http", "https", "music", "musics", "itms", "itmss", "applemusic"};
constexpr std::array<std::string_view, 4> kHosts = {"music.apple.com", "geo.music.apple.com", "itunes.apple.com",
                                                    "embed.music.apple.com"};
constexpr std::array<std::string_view, 4> kKinds = {"song", "album", "playlist", "artist"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The cast to unsigned char matters because std::tolower is undefined for negative values, which
// bytes above 0x7F can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The number of bytes of a white-space character (ASCII or Unicode) starting at `p`, else 0.
size_t spaceAt(std::string_view s, size_t p) {
  if (isSpace(s[p])) return 1;
  // Reads past the end give 0, so a multi-byte character cut off at the end of the text matches
  // none of the patterns below. `p` itself must be inside the text.
  auto byte = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned b0 = byte(p), b1 = byte(p + 1), b2 = byte(p + 2);
  if (b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0)) return 2;                    // U+0085, U+00A0
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                     // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;                                                              // U+2000-200A, 2028, 2029, 202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                     // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                     // U+3000
  if (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF) return 3;                     // U+FEFF
  return 0;
}

std::string_view trim(std::string_view s) { return trimUnicode(s); }

bool hasSpaceOrBackslash(std::string_view s) {
  // Stepping by bytes is enough for UTF-8: the lead bytes tested in spaceAt never occur as
  // continuation bytes, so no match can start in the middle of a character.
  for (size_t p = 0; p < s.size(); ++p) {
    if (s[p] == '\\' || spaceAt(s, p) > 0) return true;
  }
  return false;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

bool validNumericId(std::string_view s) {
  // The id stays text, so 20 digits cannot overflow. "123" passes; "0123", "0" and an empty id do
  // not.
  return !s.empty() && s.size() <= 20 && s.front() != '0' && std::all_of(s.begin(), s.end(), isDigit);
}

bool validPlaylistId(std::string_view s) {
  // The length test comes first because it makes s[3] readable. With at most 159 characters after
  // the first four, "pl.a" is the shortest id taken, while "pl.-a" fails on its fourth character.
  if (s.size() < 4 || s.size() > 4 + 159 || s.substr(0, 3) != "pl." || !isAlnum(s[3])) return false;
  return std::all_of(s.begin() + 4, s.end(), [](char c) { return isAlnum(c) || c == '.' || c == '-'; });
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  // libcurl allocates the text, so it is copied and then released with curl_free. With flags 0 the
  // part comes back still percent-encoded, and a port is reported just when the address spells one
  // out.
  char* out = nullptr;
  if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s = out;
  curl_free(out);
  return s;
}

// Keeps empty pieces: "a//b" gives "a", "" and "b", and empty text gives one empty piece. The
// pieces are views, so the text behind `s` must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

}  // namespace

bool isAppleStorefront(std::string_view code) { return contains(kStorefronts, code); }

std::optional<AppleLink> parseAppleLink(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty() || t.size() > 4096) return std::nullopt;
  if (hasSpaceOrBackslash(t)) return std::nullopt;
  // A bare "music.apple.com/us/..." gets a scheme here, since the scheme is checked below like
  // that of a full address.
  std::string address = t.find("://") == std::string_view::npos ? "https://" + std::string(t) : std::string(t);

  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  // Without CURLU_NON_SUPPORT_SCHEME, libcurl would refuse app schemes such as "itms".
  // CURLU_PATH_AS_IS keeps ".." segments as written instead of folding them away, so the checks
  // below see the path that was pasted.
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || !contains(kSchemes, lower(*scheme)) || !contains(kHosts, lower(*host))) return std::nullopt;
  if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD) || part(url.get(), CURLUPART_PORT)) {
    return std::nullopt;
  }

  std::string path = part(url.get(), CURLUPART_PATH).value_or("");
  // `segments` and `id` below are views into `path`, which therefore has to stay alive and
  // unchanged.
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return std::nullopt;
  auto segments = split(p, '/');
  // Slashes at either end were dropped above, but a doubled slash inside the path refuses the
  // link.
  if (std::any_of(segments.begin(), segments.end(), [](std::string_view s) { return s.empty(); })) return std::nullopt;

  AppleLink link;
  link.storefront = "us";
  size_t first = 0;
  // A path may start with the kind, which leaves the storefront at "us". Kinds must be lower case
  // while a storefront may be in either case: "/US/album/123" is taken, "/us/Album/123" is not.
  if (!contains(kKinds, segments[0])) {
    std::string sf = lower(segments[0]);
    if (!isAppleStorefront(sf)) return std::nullopt;
    link.storefront = sf;
    first = 1;
  }
  size_t rest = segments.size() - first;
  // Two segments are kind and id, three are kind, name and id; the name is not checked. For
  // "/us/album/x/123" there are 4 segments and `first` is 1, so `rest` is 3. This test also keeps
  // segments[first] in range when the path is just "/us".
  if (rest != 2 && rest != 3) return std::nullopt;
  if (!contains(kKinds, segments[first])) return std::nullopt;
  link.kind = std::string(segments[first]);
  std::string_view id = segments.back();
  if (link.kind == "playlist") {
    if (!validPlaylistId(id)) return std::nullopt;
  } else {
    // An id may carry an "id" prefix: "id123" becomes "123".
    if (id.substr(0, 2) == "id") id.remove_prefix(2);
    if (!validNumericId(id)) return std::nullopt;
  }
  link.id = std::string(id);

  if (auto query = part(url.get(), CURLUPART_QUERY)) {
    std::vector<std::string_view> values;
    for (auto pair : split(*query, '&')) {
      auto eq = pair.find('=');
      std::string_view key = pair.substr(0, eq);
      // An "i" without "=" is recorded as an empty value, so it fails the numeric check below
      // rather than being ignored. Other parameters are skipped.
      if (key == "i") values.push_back(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    }
    if (!values.empty()) {
      // A song parameter that is repeated, malformed or attached to something other than an album
      // refuses the whole link. Otherwise "/us/album/x/123?i=456" becomes song 456, and album id
      // 123 is dropped after having been validated.
      if (link.kind != "album" || values.size() != 1 || !validNumericId(values[0])) return std::nullopt;
      link.kind = "song";
      link.id = std::string(values[0]);
    }
  }
  return link;
}

bool isAppleShortLink(std::string_view text) {
  // Lower-casing affects this local copy alone; a caller must request the original text if the
  // case of the code matters.
  std::string t = lower(trim(text));
  std::string_view s = t;
  if (s.substr(0, 7) == "http://") {
    s.remove_prefix(7);
  } else if (s.substr(0, 8) == "https://") {
    s.remove_prefix(8);
  } else {
    return false;
  }
  std::string hostPrefix = std::string(kAppleShortLinkHost) + "/";
  if (s.substr(0, hostPrefix.size()) != hostPrefix) return false;
  s.remove_prefix(hostPrefix.size());
  // One closing slash is allowed. Since "/" is not among the accepted characters below, a second
  // slash or a further path segment gives false.
  if (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty() || s.size() > 160) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '_' || c == '-'; });
}

std::optional<std::string> resolveAppleShortLink(const std::string& url) {
  foundation::RequestOptions options;
  options.headers = {{"Accept", "text/html"}};
  auto response = foundation::request(url, options);
  // The response's status and body are not consulted; the address alone decides, and it is
  // returned whole, query included.
  if (parseAppleLink(response.url)) return response.url;
  return std::nullopt;
}

}  // namespace kelvora::catalogue
