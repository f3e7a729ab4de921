// Release versions compared by semantic-version precedence: MAJOR.MINOR.PATCH, an optional
// pre-release after "-" (ranked below the release itself) and build data after "+" (ignored).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::update {

struct Version {
  unsigned long long major = 0;
  unsigned long long minor = 0;
  unsigned long long patch = 0;
  std::vector<std::string> prerelease;  ///< dot-separated identifiers, empty for a release
};

/// "0.3.0", "v1.2.3-beta.2+build.7"; none for anything else (a leading "v" is allowed,
/// numbers have no leading zeros).
std::optional<Version> parseVersion(std::string_view text);

/// <0, 0 or >0 as `a` ranks below, with or above `b`.
int compareVersions(const Version& a, const Version& b);

/// True when `candidate` parses and ranks above `current` (which must parse too).
bool isNewer(std::string_view candidate, std::string_view current);

}  // namespace kelvora::update
