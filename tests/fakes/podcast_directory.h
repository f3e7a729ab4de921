// A fake of Apple's public podcast directory (GET /search) and of the shows' RSS feeds and
// episode files, all on one in-process server. Feeds carry the itunes, media, content and atom
// namespaces as published feeds do.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"
#include "host/json.h"

namespace kelvora::fakes {

struct PodcastEpisodeDef {
  std::string title;
  std::string pubDate = "Tue, 02 Apr 2024 09:00:00 GMT";  ///< RFC 822; empty: no pubDate element
  std::string duration = "45:30";                          ///< itunes:duration; empty: none
  std::string url;    ///< enclosure address; empty: an episode file served by this fake
  std::string type = "audio/mpeg";
  std::string image;  ///< itunes:image href; empty: none
  size_t bytes = 4096;  ///< size of the served episode file
  bool mediaContent = true;  ///< also list the file as media:content (a second, namespaced copy)
};

struct PodcastShowDef {
  int64_t collectionId = 0;
  std::string name;
  std::string artist;
  std::string artwork600;  ///< empty: none in the directory's answer
  std::string artwork100;
  bool listFeed = true;         ///< false: the directory lists the show without feedUrl
  std::optional<std::string> rawFeed;  ///< served instead of the generated feed
  std::vector<PodcastEpisodeDef> episodes;  ///< newest first, as feeds list them
};

class FakePodcastDirectory {
 public:
  FakePodcastDirectory();
  std::string base() const { return server_.base(); }
  FakeServer& server() { return server_; }

  /// Lists the show in the directory and serves its feed; returns the feed's address.
  std::string addShow(const PodcastShowDef& show);
  /// Appends an episode to a show added before (its feed is drawn anew).
  void addEpisode(int64_t collectionId, const PodcastEpisodeDef& episode);
  /// Publishes a new episode of a show added before: it comes first in the feed, as feeds list
  /// their newest episode first (the files of the others keep their addresses).
  void publishEpisode(int64_t collectionId, const PodcastEpisodeDef& episode);
  std::string feedUrl(int64_t collectionId) const;
  /// Answers every search with this body instead (e.g. text that is not JSON).
  void setSearchBody(std::optional<std::string> body);
  /// The `term` of every search asked so far.
  std::vector<std::string> searchTerms() const;

  /// The RSS document of a show whose files live under `base`.
  static std::string feedXml(const PodcastShowDef& show, const std::string& base);
  /// The address at which the fake serves the n-th episode (from 0) of a show.
  static std::string episodePath(int64_t collectionId, size_t n);

 private:
  FakeServer server_;
  mutable std::mutex mutex_;
  std::vector<PodcastShowDef> shows_;
  std::optional<std::string> searchBody_;
  std::vector<std::string> terms_;
};

}  // namespace kelvora::fakes
