/*
 * Parses version text strictly and ranks the results. parseVersion cuts the text from the back,
 * build data first, then the pre-release, and leaves three numbers; a flaw in one part rejects the
 * whole text. compareVersions relies on that strictness when it compares numeric identifiers as
 * text.
 */
#include "update/version.h"

#include <charconv>

namespace kelvora::update {

namespace {

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<unsigned long long> number(std::string_view s) {
  // "0" passes and "01" does not. A number too large for unsigned long long is refused below by
  // from_chars instead of wrapping.
  if (!isDigits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifierOk(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
  }
  return true;
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and empty text gives one empty part. The
// callers' checks then reject stray dots.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::optional<Version> parseVersion(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  // Build data goes first because it may hold a dash: in "1.0.0+a-b" the dash starts no
  // pre-release.
  if (size_t plus = text.find('+'); plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifierOk(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool hasPre = false;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    hasPre = true;
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  Version v{*major, *minor, *patch, {}};
  // hasPre tells "1.0.0-", rejected for its empty identifier, from plain "1.0.0".
  if (hasPre) {
    for (auto id : split(pre, '.')) {
      if (!identifierOk(id)) return std::nullopt;
      if (isDigits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.prerelease.emplace_back(id);
    }
  }
  return v;
}

int compareVersions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release of the same numbers.
  if (a.prerelease.empty() != b.prerelease.empty()) return a.prerelease.empty() ? 1 : -1;
  // The first differing identifier decides: beta.2 ranks below beta.11 because "2" is shorter than
  // "11". A numeric identifier ranks below one with letters.
  for (size_t i = 0; i < a.prerelease.size() && i < b.prerelease.size(); ++i) {
    const std::string& x = a.prerelease[i];
    const std::string& y = b.prerelease[i];
    const bool xNum = isDigits(x), yNum = isDigits(y);
    if (xNum && yNum) {
      // Numeric identifiers compare as numbers: by length first (no leading zeros), then text.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xNum != yNum) {
      return xNum ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list wins: alpha ranks below alpha.1.
  if (a.prerelease.size() != b.prerelease.size()) return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
  return 0;
}

bool isNewer(std::string_view candidate, std::string_view current) {
  auto c = parseVersion(candidate);
  auto r = parseVersion(current);
  // Text that does not parse, on either side, counts as not newer.
  return c && r && compareVersions(*c, *r) > 0;
}

}  // namespace kelvora::update
