// The two searches behind source matching: YouTube Music restricted to songs, and YouTube
// restricted to videos, both through the services' own web search interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/http.h"
#include "host/cancel.h"
#include "host/json.h"
#include "matching/candidate.h"

namespace kelvora::matching {

/// The display policy of YouTube Music entries that are listed but not playable.
inline constexpr std::string_view kGreyedOutPolicy = "MUSIC_ITEM_RENDERER_DISPLAY_POLICY_GREY_OUT";

inline constexpr const char* kYouTubeMusicOrigin = "https://music.youtube.com";
inline constexpr const char* kYouTubeOrigin = "https://www.youtube.com";
inline constexpr const char* kSearchPath = "/youtubei/v1/search";
inline constexpr const char* kYouTubeMusicClientVersion = "1.20251020.01.00";
inline constexpr const char* kYouTubeClientVersion = "2.20251020.01.00";
inline constexpr const char* kYouTubeMusicSongsParams = "EgWKAQIIAWoMEA4QChADEAQQCRAF";
inline constexpr const char* kYouTubeVideosParams = "EgIQAQ%3D%3D";  // sent as written
inline constexpr size_t kYouTubeLimit = 10;

/// Searches YouTube Music for songs. Hits in the service's order, unlimited.
/// Raises the request layer's failures (HttpError, NetworkError, CancelledError) and a
/// std::runtime_error when the answer is not JSON; an answer of another shape gives an empty list.
std::vector<Candidate> searchYouTubeMusic(const std::string& query, const host::CancelToken& signal,
                                          const foundation::Http& http = foundation::Http::shared());
/// Searches YouTube for videos: at most 10 hits. Failures as searchYouTubeMusic.
std::vector<Candidate> searchYouTube(const std::string& query, const host::CancelToken& signal,
                                     const foundation::Http& http = foundation::Http::shared());

/// The request bodies (the answers' readers below take what comes back).
Json youTubeMusicSearchBody(const std::string& query);
Json youTubeSearchBody(const std::string& query);

/// Reads a YouTube Music search answer. Never raises: missing or mistyped members are skipped.
std::vector<Candidate> readYouTubeMusicAnswer(const Json& answer);
/// Reads a YouTube search answer (at most 10 hits). Never raises.
std::vector<Candidate> readYouTubeAnswer(const Json& answer);

/// "https://www.youtube.com/watch?v=" + the id (characters outside A-Z a-z 0-9 - _ . ~ escaped).
std::string watchUrl(std::string_view videoId);

/// "3:45" -> 225, "1:02:03" -> 3723; none for anything else ("45", "3:5", "").
std::optional<int64_t> parseDuration(std::string_view text);
/// "1.2M views" -> 1200000, "12,345 views" -> 12345, "3.4K" -> 3400; none without a number.
std::optional<int64_t> parseViews(std::string_view text);

}  // namespace kelvora::matching
