// One search hit from YouTube Music or YouTube. Candidates of a failed match are stored with
// the queue item in queue.json, so the JSON member names are a file format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/json.h"

namespace kelvora::matching {

struct Candidate {
  std::string url;    ///< https://www.youtube.com/watch?v=ID; equal urls are the same recording
  std::string title;  ///< as listed, never empty
  std::optional<int64_t> duration;  ///< whole seconds, when the listing shows a length
  std::vector<std::string> artists;  ///< names credited by the listing, may be empty
  std::optional<std::string> album;  ///< YouTube Music only
  std::optional<int64_t> views;
  std::string provider;  ///< "ytmusic" or "youtube"
  int rank = 0;          ///< position among the kept hits of its provider, from 0
  bool operator==(const Candidate&) const = default;
};

/// Absent optional members are left out. from_json accepts members that are missing, null or
/// of the wrong type by leaving the field empty.
void to_json(Json& j, const Candidate& c);
void from_json(const Json& j, Candidate& c);

}  // namespace kelvora::matching
