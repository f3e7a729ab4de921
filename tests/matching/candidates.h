// Small builders of candidates and tracks for the matching tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "catalogue/track.h"
#include "matching/candidate.h"

namespace kelvora::matching::testing {

// The URL is derived, not looked up: provider, rank and title length in bytes, so "youtube", 0,
// "Song" ends in "v=youtube0_4". Hits that agree in all three share a URL.
inline Candidate hit(const std::string& provider, int rank, std::string title, std::vector<std::string> artists,
                     std::optional<int64_t> duration, std::optional<int64_t> views = std::nullopt) {
  Candidate c;
  // Reads the title's size, so it must stay ahead of the move below.
  c.url = "https://www.youtube.com/watch?v=" + provider + std::to_string(rank) + "_" + std::to_string(title.size());
  c.title = std::move(title);
  c.artists = std::move(artists);
  c.duration = duration;
  c.views = views;
  c.provider = provider;
  c.rank = rank;
  return c;
}

inline Candidate ytm(int rank, std::string title, std::vector<std::string> artists, std::optional<int64_t> duration) {
  return hit("ytmusic", rank, std::move(title), std::move(artists), duration);
}

// The channel becomes the only artist credit, as a one-element list.
inline Candidate yt(int rank, std::string title, std::string channel, std::optional<int64_t> duration,
                    std::optional<int64_t> views = std::nullopt) {
  return hit("youtube", rank, std::move(title), {std::move(channel)}, duration, views);
}

// Takes milliseconds, while the hit builders above take seconds: a 200 s song is 200000 here and
// 200 there.
inline catalogue::Track track(std::string title, std::vector<catalogue::ArtistCredit> artists,
                              std::optional<int64_t> ms) {
  catalogue::Track t;
  t.id = "0123456789abcdefghijkl";
  t.title = std::move(title);
  t.artists = std::move(artists);
  t.durationMs = ms;
  return t;
}

}  // namespace kelvora::matching::testing
