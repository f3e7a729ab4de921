/*
 * Answers the two lyrics routes from one list of records kept in memory. The get route takes the
 * first match on artist and title, narrowed by album and duration when given, while the search
 * route returns each record whose fields contain the given text. Both compare in lower case, and a
 * listed record's id is its position plus one. Handlers run on server threads, so the records and
 * the fixed answer are read and changed under mutex_.
 */
#include "fakes/lyrics_service.h"

#include <algorithm>
#include <cmath>

#include "host/json.h"

namespace kelvora::fakes {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Missing lyrics become JSON null, so the keys are present in every record sent.
Json toJson(const LyricsRecord& r, int id) {
  return Json{{"id", id},
              {"name", r.trackName},
              {"trackName", r.trackName},
              {"artistName", r.artistName},
              {"albumName", r.albumName},
              {"duration", r.duration},
              {"instrumental", r.instrumental},
              {"plainLyrics", r.plainLyrics ? Json(*r.plainLyrics) : Json()},
              {"syncedLyrics", r.syncedLyrics ? Json(*r.syncedLyrics) : Json()}};
}

const char* kNotFound = R"({"code":404,"name":"TrackNotFound","message":"Failed to find specified track"})";

}  // namespace

LyricsServiceFake::LyricsServiceFake() {
  server_.get(kGet, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    if (!req.has_param("artist_name") || !req.has_param("track_name")) {
      res.status = 400;
      res.set_content(R"({"code":400,"name":"ValidationError","message":"missing field"})", "application/json");
      return;
    }
    // The fixed answer comes after the check for required fields, so a query without them still
    // gets 400.
    if (exact_) {
      res.set_content(toJson(*exact_, 1).dump(), "application/json");
      return;
    }
    const std::string artist = lower(req.get_param_value("artist_name"));
    const std::string track = lower(req.get_param_value("track_name"));
    for (size_t i = 0; i < records_.size(); ++i) {
      const auto& r = records_[i];
      if (lower(r.artistName) != artist || lower(r.trackName) != track) continue;
      if (req.has_param("album_name") && lower(r.albumName) != lower(req.get_param_value("album_name"))) continue;
      // The limit is inclusive: a record of 200 seconds matches 198 to 202.
      if (req.has_param("duration") && std::fabs(r.duration - std::stod(req.get_param_value("duration"))) > 2) continue;
      res.set_content(toJson(r, static_cast<int>(i) + 1).dump(), "application/json");
      return;
    }
    res.status = 404;
    res.set_content(kNotFound, "application/json");
  });
  server_.get(kSearch, [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string artist = lower(req.get_param_value("artist_name"));
    const std::string track = lower(req.get_param_value("track_name"));
    Json list = Json::array();
    for (size_t i = 0; i < records_.size(); ++i) {
      const auto& r = records_[i];
      // An empty or missing title is found in every string, so it filters nothing. No match gives
      // an empty array, not a 404.
      if (lower(r.trackName).find(track) == std::string::npos) continue;
      if (!artist.empty() && lower(r.artistName).find(artist) == std::string::npos) continue;
      list.push_back(toJson(r, static_cast<int>(i) + 1));
    }
    res.set_content(list.dump(), "application/json");
  });
}

void LyricsServiceFake::add(LyricsRecord record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
}

// Passing nullopt goes back to matching the records.
void LyricsServiceFake::exactAnswer(std::optional<LyricsRecord> record) {
  std::lock_guard lock(mutex_);
  exact_ = std::move(record);
}

}  // namespace kelvora::fakes
