// Fakes of the YouTube Music and YouTube search interfaces (POST /youtubei/v1/search), each an
// in-process FakeServer answering per query in the services' own answer shapes: shelves,
// runs, navigation endpoints with page types, video renderers among channels and shelves.
//
//   fakes::FakeYouTubeMusic music;
//   music.addResults("Artist - Song", {{"abcdefghijk", "Song", {"Artist"}, 205}});
//   fakes::HostMapGuard map({{"music.youtube.com", music.base()}});
//
// A query with no registered answer gets an answer with no hits. A request with the wrong
// method, path, client name or params is answered 400, as the services do.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "host/json.h"

namespace kelvora::fakes {

/// One song or video of a listing.
struct YouTubeListing {
  std::string videoId;
  std::string title;
  std::vector<std::string> artists;      ///< YouTube Music artist links; YouTube: the channel (first)
  std::optional<int> seconds;            ///< none: the listing shows no length (a live stream)
  std::optional<std::string> album;      ///< YouTube Music album link
  std::optional<std::string> views;      ///< "1.2M plays" / "1,234 views"
  bool channelArtist = false;            ///< YouTube Music: credit as a user channel, not an artist
  bool greyedOut = false;                ///< YouTube Music: listed but not playable (greyed out)
};

/// Base of the two fakes: one server, answers per query, the queries received.
class YouTubeSearchFake {
 public:
  virtual ~YouTubeSearchFake() = default;
  /// "http://127.0.0.1:PORT".
  std::string base() const { return server_.base(); }
  /// Appends hits to the answer for `query` (exact text).
  void addResults(const std::string& query, const std::vector<YouTubeListing>& listings);
  /// Answers `query` with this body (a fixture, or a malformed shape).
  void setAnswer(const std::string& query, Json answer);
  /// Answers `query` with the JSON file at `path`.
  void setAnswerFromFile(const std::string& query, const std::string& path);
  /// Answers `query` with raw text (for answers that are not JSON).
  void setRawAnswer(const std::string& query, std::string body);
  /// The queries received, in order.
  std::vector<std::string> queries() const;
  /// The search requests received, bodies included, in order.
  std::vector<RecordedRequest> searches() const;
  FakeServer& server() { return server_; }

  /// The answer body for a list of hits, in the service's shape.
  virtual Json answerFor(const std::vector<YouTubeListing>& listings) const = 0;

 protected:
  YouTubeSearchFake(std::string clientName, std::string params);

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  FakeServer server_;
  std::string clientName_;
  std::string params_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<YouTubeListing>> listings_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> queries_;
  std::vector<RecordedRequest> searches_;
};

/// YouTube Music, songs: host music.youtube.com, client WEB_REMIX.
class FakeYouTubeMusic : public YouTubeSearchFake {
 public:
  FakeYouTubeMusic();
  ~FakeYouTubeMusic() override { server().stop(); }
  Json answerFor(const std::vector<YouTubeListing>& listings) const override;
  /// One musicResponsiveListItemRenderer entry.
  static Json songEntry(const YouTubeListing& l);
};

/// YouTube, videos: host www.youtube.com, client WEB. Answers mix in a channel, a shelf and a
/// playlist around the videos, and split the videos over two sections after the seventh.
class FakeYouTube : public YouTubeSearchFake {
 public:
  FakeYouTube();
  ~FakeYouTube() override { server().stop(); }
  Json answerFor(const std::vector<YouTubeListing>& listings) const override;
  /// One videoRenderer item.
  static Json videoItem(const YouTubeListing& l);
};

/// Both fakes with the host map pointing the real hosts at them for the object's lifetime.
class YouTubeFakes {
 public:
  YouTubeFakes();
  FakeYouTubeMusic music;
  FakeYouTube video;
  /// {"music.youtube.com": ..., "www.youtube.com": ...} for KELVORA_HOST_MAP.
  std::map<std::string, std::string> hostMap() const;

 private:
  HostMapGuard guard_;
};

/// "3:45" for 225, "1:02:03" for 3723.
std::string formatLength(int seconds);

}  // namespace kelvora::fakes
