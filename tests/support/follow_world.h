// What tests of followed collections share: a catalogue that changes between checks (an
// artist with one album, a playlist over its songs, a podcast show) on the fakes of the
// services, and a queue pipeline that fetches and encodes in no time.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/track.h"
#include "fakes/podcast_directory.h"
#include "fakes/spotify_fake.h"
#include "host/files.h"
#include "queue/services.h"

namespace kelvora::testing {

using catalogue::Track;
using fakes::FakePodcastDirectory;
using fakes::FakeSpotify;
using fakes::PodcastShowDef;
using fakes::SpotifyAlbumDef;
using fakes::SpotifyArtistDef;
using fakes::SpotifyArtistRef;

// A pipeline that finds every song, "downloads" and "encodes" it into a few bytes, and fetches
// every episode file; it records what it was asked for.
struct QuickServices : queue::ItemServices {
  std::mutex mutex;
  std::vector<std::string> engineUrls, downloads;

  Track enrich(const Track& t) override { return t; }
  std::optional<queue::PlayedFile> playedFile(const std::string&) override { return std::nullopt; }
  queue::SourceAnswer findSource(const Track& t, const host::CancelToken&) override {
    queue::SourceAnswer a;
    a.ok = true;
    a.url = "https://www.youtube.com/watch?v=" + t.id.substr(0, 11);
    a.matchedBy = "ytmusic";
    return a;
  }
  std::string runEngine(const std::string& url, const std::string& workDir, const queue::EngineProgress&,
                        const host::CancelToken&) override {
    {
      std::lock_guard l(mutex);
      engineUrls.push_back(url);
    }
    host::writeFile(workDir + "/source.m4a", "audio of " + url);
    return workDir + "/source.m4a";
  }
  queue::FoundLyrics lookupLyrics(const Track&, const host::CancelToken&) override { return {}; }
  std::optional<std::string> fetchCover(const std::string&) override { return std::nullopt; }
  queue::EncodedFile encode(const std::string& source, const Track&, const std::optional<std::string>&,
                            const std::optional<std::string>&, const std::string& format,
                            const std::string& workDir) override {
    host::writeFile(workDir + "/out.encoded", host::readFile(source));
    return {workDir + "/out.encoded", format};
  }
  std::string formatLrc(const Track&, const std::string& synced) override { return synced; }
  uint64_t download(const std::string& url, const std::string& dest, const queue::DownloadProgress&,
                    const host::CancelToken&) override {
    {
      std::lock_guard l(mutex);
      downloads.push_back(url);
    }
    host::writeFile(dest, "episode from " + url);
    return 10;
  }
};

// The catalogue: an artist with one album, a playlist over its songs, and a podcast show.
struct FollowWorld {
  FakeSpotify spotify;
  FakePodcastDirectory podcasts;
  fakes::HostMapGuard map{{{"itunes.apple.com", podcasts.base()}}};
  SpotifyArtistRef artist{FakeSpotify::makeId("artist:Coral Static"), "Coral Static"};
  SpotifyAlbumDef album = FakeSpotify::makeAlbum("Summer Songs", artist, 6, "2021-06-01T00:00:00Z");
  const std::string playlistId = FakeSpotify::makeId("playlist:Summer Mix");
  const std::string showId = FakeSpotify::makeId("show:Tide Talk");
  static constexpr int64_t kShow = 424242;

  FollowWorld() {
    for (const auto& [host, base] : spotify.hostMap()) map.add(host, base);
    spotify.addAlbum(album);
    SpotifyArtistDef a;
    a.id = artist.id;
    a.name = artist.name;
    a.topTrackIds = {album.tracks[0].id};
    a.albumIds = {album.id};
    spotify.addArtist(a);
    spotify.addPlaylist({playlistId, "Summer Mix", "Kelvora Tester", {}});
    list({0, 1, 2});

    PodcastShowDef show;
    show.collectionId = kShow;
    show.name = "Tide Talk";
    show.artist = "Harbour Radio";
    show.episodes = {{.title = "Episode 3", .pubDate = "Tue, 09 Apr 2024 09:00:00 GMT"},
                     {.title = "Episode 2", .pubDate = "Tue, 02 Apr 2024 09:00:00 GMT"},
                     {.title = "Episode 1", .pubDate = "Tue, 26 Mar 2024 09:00:00 GMT"}};
    podcasts.addShow(show);
    spotify.setEntity(
        "show", showId,
        {{"type", "show"}, {"name", "Tide Talk"}, {"uri", "spotify:show:" + showId}, {"subtitle", "Harbour Radio"}});
  }
  /// The playlist now lists these songs of the album, in this order.
  void list(const std::vector<int>& songs) {
    std::vector<std::string> ids;
    for (int i : songs) ids.push_back(album.tracks[static_cast<size_t>(i)].id);
    spotify.setPlaylistTracks(playlistId, ids);
  }
  std::string playlistLink() const { return "https://open.spotify.com/playlist/" + playlistId + "?si=x"; }
  std::string artistLink() const { return "spotify:artist:" + artist.id; }
  std::string showLink() const { return "https://open.spotify.com/show/" + showId; }
  /// The file name the first download gives a song of the album at a place of a collection.
  std::string songFile(int song, int number) const {
    char n[8];
    std::snprintf(n, sizeof n, "%02d", number);
    return std::string(n) + " Coral Static - " + album.tracks[static_cast<size_t>(song)].name + ".mp3";
  }
};

}  // namespace kelvora::testing
