// kelvora-fakes: every outside service Kelvora talks to, served from this machine with a
// small built-in catalogue, for the offline demo and for trying the program without a network.
//
// Prints the KELVORA_HOST_MAP to use as its first line, then the demo's links ("KIND LINK" lines
// ending with an empty line), and serves until it is interrupted or its standard input closes.
//
//   kelvora-fakes [--rate BYTES_PER_SECOND] [--shared]
//
// --rate sends every recording no faster than that, as a throttling video site does; with
// --shared the recordings being sent share that rate, as they would share a slow connection.
// The "slow" song's recording always takes about a minute, so it plays its preview first.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/encoder.h"
#include "audio/mp3.h"
#include "fakes/apple_music.h"
#include "fakes/fake_server.h"
#include "fakes/lyrics_service.h"
#include "fakes/media.h"
#include "fakes/podcast_directory.h"
#include "fakes/preview_host.h"
#include "fakes/product_host.h"
#include "fakes/release_host.h"
#include "fakes/spotify_fake.h"
#include "fakes/youtube_search.h"
#include "host/json.h"

namespace {

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// Paces the recordings: each on its own, or all of them through one shared allowance.
class Pacer {
 public:
  Pacer(long rate, bool shared) : rate_(rate), shared_(shared) {}

  // Answers with `bytes` in slices of a twentieth of a second each.
  void send(httplib::Response& res, std::string bytes, const std::string& type) {
    if (rate_ <= 0) {
      res.set_content(std::move(bytes), type);
      return;
    }
    auto data = std::make_shared<std::string>(std::move(bytes));
    const size_t slice = std::max<size_t>(1, static_cast<size_t>(rate_ / 20));
    auto own = std::make_shared<Clock::time_point>(Clock::now());
    res.set_content_provider(data->size(), type,
                             [this, data, slice, own](size_t offset, size_t, httplib::DataSink& sink) {
                               size_t n = std::min(slice, data->size() - offset);
                               std::this_thread::sleep_until(reserve(n, *own));
                               return sink.write(data->data() + offset, n);
                             });
  }

 private:
  using Clock = std::chrono::steady_clock;

  // The moment at which `n` more bytes may go out, on the shared timeline or the answer's own.
  Clock::time_point reserve(size_t n, Clock::time_point& own) {
    auto cost = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(n) / rate_));
    std::lock_guard lock(mutex_);
    Clock::time_point& line = shared_ ? sharedLine_ : own;
    line = std::max(line, Clock::now()) + cost;
    return line;
  }

  long rate_;
  bool shared_;
  std::mutex mutex_;
  Clock::time_point sharedLine_ = Clock::now();
};

// An MP3 file of a tone, made by the application's own encoder.
std::string toneMp3(int seed, double seconds, const std::string& title) {
  char path[] = "/tmp/kelvora-fakes-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  std::string wav = kelvora::fakes::toneWav(seed, seconds);
  bool written = ::write(fd, wav.data(), wav.size()) == static_cast<ssize_t>(wav.size());
  ::close(fd);
  std::string mp3;
  if (written) {
    kelvora::audio::EncodePipeline encoder;
    kelvora::audio::TagSet tags;
    tags.title = title;
    mp3 = encoder.encodeTrack(path, tags, "mp3").get().bytes;
  }
  ::unlink(path);
  return mp3;
}

// A song's 30-second preview as the catalogue's preview host serves it: MP3 at 96 kbps, stereo
// (the encoder picks the sample rate for that rate), no tag; the song's tone an octave up, so a
// listener hears which one plays.
std::string previewMp3(int seed) {
  const int rate = 44100;
  const size_t frames = 30 * rate;
  const double freq = 440.0 * std::pow(2.0, (seed % 24) / 12.0);
  kelvora::audio::Channels pcm(2, std::vector<float>(frames));
  for (size_t i = 0; i < frames; ++i) {
    double env = std::min(1.0, static_cast<double>(std::min(i, frames - i)) / 2000.0);
    pcm[0][i] = pcm[1][i] = static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(i) / rate) * 0.25 * env);
  }
  return kelvora::audio::encodeMp3(pcm, rate, 96);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvora;
  long rate = 0;
  bool shared = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rate" && i + 1 < argc) {
      rate = std::atol(argv[++i]);
    } else if (a == "--shared") {
      shared = true;
    } else {
      std::fprintf(stderr, "Usage: kelvora-fakes [--rate BYTES_PER_SECOND] [--shared]\n");
      return 2;
    }
  }
  Pacer pacer(rate, shared);
  fakes::FakeSpotify spotify;
  spotify.setShapes(fakes::SpotifyShapes::Recorded);  // as the service answers today
  fakes::YouTubeFakes youtube;
  fakes::ReleaseHost releases(fakes::ReleaseHost::readFile(KELVORA_STAND_IN_ENGINE));
  // The engine's script runtime: a stand-in qjs, so the demo installs it beside the engine.
  releases.publishRuntime("v0.10.1", fakes::ReleaseHost::readFile(KELVORA_STAND_IN_RUNTIME));
  fakes::LyricsServiceFake lyrics;
  fakes::FakeServer cdn;
  fakes::FakePodcastDirectory podcasts;
  cdn.get("/image/.*",
          [](const httplib::Request&, httplib::Response& res) { res.set_content(fakes::coverPng(), "image/png"); });

  // The demo catalogue: an artist with two albums, a playlist across them.
  fakes::SpotifyArtistRef artist{fakes::FakeSpotify::makeId("demo-artist"), "Northern Lights"};
  auto harbour = fakes::FakeSpotify::makeAlbum("Quiet Harbour", artist, 8, "2021-04-16T00:00:00Z");
  auto drive = fakes::FakeSpotify::makeAlbum("Night Drive", artist, 4, "2023-09-01T00:00:00Z");
  spotify.addAlbum(harbour);
  spotify.addAlbum(drive);
  fakes::SpotifyPlaylistDef playlist{fakes::FakeSpotify::makeId("demo-playlist"), "Evening Mix", "Kelvora Demo", {}};
  for (int i : {0, 2, 4}) playlist.items.push_back({harbour.tracks[static_cast<size_t>(i)].id});
  for (int i : {1, 3}) playlist.items.push_back({drive.tracks[static_cast<size_t>(i)].id});
  spotify.addPlaylist(playlist);
  fakes::SpotifyArtistDef artistPage{artist.id, artist.name};
  artistPage.topTrackIds = {harbour.tracks[0].id, drive.tracks[0].id, harbour.tracks[3].id};
  artistPage.albumIds = {harbour.id, drive.id};
  spotify.addArtist(artistPage);
  // The albums whose songs are listed on YouTube Music (blocks below add theirs).
  std::vector<const fakes::SpotifyAlbumDef*> listed = {&harbour, &drive};

  // --- Discography: the artist's singles and EPs and a compilation ---------------------------
  // "Download all releases" and `kelvora get --discography` show every release group. The
  // single's first song is the album's "Quiet Harbour Track 3" again, 1.5 s longer: the same
  // song, downloaded once, from the album. The compilation's "Night Drive Track 1" is 3 s
  // longer: a recording of its own, downloaded as well.
  auto lanterns = fakes::FakeSpotify::makeAlbum("Lanterns", artist, 2, "2024-03-08T00:00:00Z");
  lanterns.type = "SINGLE";
  lanterns.tracks[0].name = harbour.tracks[2].name;
  lanterns.tracks[0].durationMs = harbour.tracks[2].durationMs + 1500;
  auto tidal = fakes::FakeSpotify::makeAlbum("Tidal EP", artist, 2, "2022-06-10T00:00:00Z");
  tidal.type = "EP";
  auto collected = fakes::FakeSpotify::makeAlbum("Collected Lights", artist, 2, "2024-11-22T00:00:00Z");
  collected.type = "COMPILATION";
  collected.tracks[0].name = drive.tracks[0].name;
  collected.tracks[0].durationMs = drive.tracks[0].durationMs + 3000;
  for (const auto* release : {&lanterns, &tidal, &collected}) {
    spotify.addAlbum(*release);
    artistPage.albumIds.push_back(release->id);
    listed.push_back(release);
  }
  spotify.addArtist(artistPage);
  // --- end of the discography block ----------------------------------------------------------

  // Every demo track is listed on YouTube Music under its artist and title, and its watch
  // page hands the stand-in engine a tone of its own.
  std::map<std::string, int> seeds;
  int seed = 0;
  for (const auto* album : listed) {
    for (const auto& t : album->tracks) {
      std::string videoId = fakes::FakeSpotify::makeId("video" + t.id).substr(0, 11);
      int seconds = static_cast<int>(t.durationMs / 1000);
      youtube.music.addResults(artist.name + " - " + t.name,
                               {{videoId, t.name, {artist.name}, seconds, album->name, "1.2M plays"}});
      seeds[videoId] = seed;
      // Every other track has synced lyrics (an .lrc file beside it); the rest plain ones.
      fakes::LyricsRecord words{t.name, artist.name, album->name, static_cast<double>(seconds)};
      words.plainLyrics = "First line of " + t.name + "\nSecond line";
      if (seed % 2 == 0) words.syncedLyrics = "[00:00.50] First line of " + t.name + "\n[00:02.00] Second line";
      lyrics.add(words);
      ++seed;
    }
  }
  // ---- downloads panel: a song whose searches find only weak candidates, so its download
  // fails with "no match" and offers them to pick from; both candidates can be downloaded.
  auto faded = fakes::FakeSpotify::makeAlbum("Faded Signal", artist, 1, "2024-01-12T00:00:00Z");
  faded.type = "SINGLE";
  spotify.addAlbum(faded);
  {
    const auto& t = faded.tracks[0];
    youtube.music.addResults(artist.name + " - " + t.name,
                             {{"weakcover01", "Faded Signal (Piano Cover)", {"Harbour Piano Covers"}, 241, std::nullopt, "3K plays"},
                              {"weakremix02", "Signal Fade", {"Other Band"}, 96, std::nullopt, "800 plays"}});
    seeds["weakcover01"] = 40;
    seeds["weakremix02"] = 41;
  }
  // ---- end of the downloads panel's block

  // ---- The player's preview path: previews of every song, and a song that arrives slowly ----
  // A single by another artist whose recording trickles in over about a minute (whatever
  // --rate says), so playing it before it is downloaded outlasts the player's wait for the
  // full song and the catalogue's preview bridges it. It has synced lyrics.
  fakes::SpotifyArtistRef slowArtist{fakes::FakeSpotify::makeId("demo-slow-artist"), "Tide Signals"};
  auto slowSingle = fakes::FakeSpotify::makeAlbum("Slow Current", slowArtist, 1, "2024-05-10T00:00:00Z");
  slowSingle.type = "SINGLE";
  spotify.addAlbum(slowSingle);
  std::set<std::string> slowVideos;
  for (const auto& t : slowSingle.tracks) {
    std::string videoId = fakes::FakeSpotify::makeId("video" + t.id).substr(0, 11);
    int seconds = static_cast<int>(t.durationMs / 1000);
    youtube.music.addResults(slowArtist.name + " - " + t.name,
                             {{videoId, t.name, {slowArtist.name}, seconds, slowSingle.name, "48K plays"}});
    seeds[videoId] = seed;
    slowVideos.insert(videoId);
    fakes::LyricsRecord words{t.name, slowArtist.name, slowSingle.name, static_cast<double>(seconds)};
    words.plainLyrics = "The current turns\nSlowly home";
    words.syncedLyrics = "[00:01.00] The current turns\n[00:03.00] Slowly home";
    lyrics.add(words);
    ++seed;
  }
  const long slowRate = static_cast<long>(fakes::toneWav(0).size() / 60);
  Pacer slowPacer(slowRate, false);
  // Every song's preview, at the address the catalogue gives for it.
  fakes::PreviewHostFake previews;
  for (const auto* album : {&harbour, &drive, &slowSingle}) {
    for (const auto& t : album->tracks) {
      std::string url = spotify.trackEntity(t.id)["audioPreview"].value("url", "");
      std::string videoId = fakes::FakeSpotify::makeId("video" + t.id).substr(0, 11);
      previews.add(url, [s = seeds[videoId]] { return previewMp3(s); });
    }
  }
  // ---- end of the preview path ----

  youtube.video.server().get(
      "/watch", [seeds, slowVideos, &pacer, &slowPacer](const httplib::Request& req, httplib::Response& res) {
        std::string v = req.get_param_value("v");
        auto it = seeds.find(v);
        res.set_header("X-Fake-Engine-Ext", "wav");
        (slowVideos.count(v) ? slowPacer : pacer)
            .send(res, fakes::toneWav(it == seeds.end() ? 0 : it->second), "audio/wav");
      });

  // A podcast: the show's page on Spotify, its listing in the podcast directory, and a feed
  // whose episodes are MP3 files.
  const std::string showId = fakes::FakeSpotify::makeId("demo-show");
  spotify.setEntity("show", showId,
                    {{"type", "show"},
                     {"name", "Harbour Talks"},
                     {"uri", "spotify:show:" + showId},
                     {"subtitle", "Northern Lights"}});
  fakes::PodcastShowDef show;
  show.collectionId = 1700000001;
  show.name = "Harbour Talks";
  show.artist = "Northern Lights";
  show.artwork600 = cdn.base() + "/image/harbour-talks-600.png";
  show.artwork100 = cdn.base() + "/image/harbour-talks-100.png";
  const char* episodeTitles[] = {"Making Quiet Harbour", "Touring the Coast"};
  for (int i = 0; i < 2; ++i) {
    std::string path = "/podcast/episode-" + std::to_string(i + 1) + ".mp3";
    std::string mp3 = toneMp3(30 + i, 6.0, episodeTitles[i]);
    fakes::PodcastEpisodeDef episode;
    episode.title = episodeTitles[i];
    episode.pubDate = i == 0 ? "Tue, 02 Apr 2024 09:00:00 GMT" : "Tue, 19 Mar 2024 09:00:00 GMT";
    episode.duration = "0:06";
    episode.url = cdn.base() + path;
    episode.bytes = mp3.size();
    if (rate > 0) {
      // Paced like the recordings, so a slow link shows the episode arriving (no byte ranges).
      auto data = std::make_shared<std::string>(std::move(mp3));
      cdn.get(path, [data, &pacer](const httplib::Request&, httplib::Response& res) {
        pacer.send(res, *data, "audio/mpeg");
      });
    } else {
      cdn.serveBytes(path, std::move(mp3), "audio/mpeg");
    }
    show.episodes.push_back(episode);
  }
  podcasts.addShow(show);

  // ---- collection pages: long lists, an Apple album, an episode link ------------------------
  // An album longer than one page of 100 tracks, a playlist of 10 000 tracks, an Apple Music
  // album whose page lists fewer songs than its header counts, and a link to one episode of
  // the demo show.
  fakes::SpotifyArtistRef choir{fakes::FakeSpotify::makeId("demo-choir"), "Tidal Choir"};
  auto longTide = fakes::FakeSpotify::makeAlbum("Long Tide", choir, 130, "2022-06-10T00:00:00Z");
  spotify.addAlbum(longTide);
  fakes::SpotifyArtistDef choirPage{choir.id, choir.name};
  choirPage.verified = false;
  choirPage.monthlyListeners = 4321;
  for (int i = 0; i < 7; ++i) choirPage.topTrackIds.push_back(longTide.tracks[static_cast<size_t>(i)].id);
  choirPage.albumIds = {longTide.id};
  spotify.addArtist(choirPage);
  fakes::SpotifyArtistRef tapes{fakes::FakeSpotify::makeId("demo-tapes"), "Archive Tapes"};
  auto archive = fakes::FakeSpotify::makeAlbum("Archive Reels", tapes, 10000, "2020-01-01T00:00:00Z");
  fakes::SpotifyPlaylistDef waves{fakes::FakeSpotify::makeId("demo-big-playlist"), "Ten Thousand Waves", "Kelvora Demo", {}};
  for (const auto& t : archive.tracks) waves.items.push_back({t.id});
  spotify.addAlbum(std::move(archive));
  spotify.addPlaylist(waves);
  fakes::FakeAppleMusic apple;
  fakes::AppleAlbumDef harbourLive;
  harbourLive.id = "1700000100";
  harbourLive.title = "Harbour Lights (Live)";
  harbourLive.artists = {artist.name};
  harbourLive.releaseDate = "2024-05-03";
  harbourLive.artwork = cdn.base() + "/image/harbour-live/{w}x{h}{c}.{f}";
  for (int i = 1; i <= 3; ++i) {
    fakes::AppleSongDef song;
    song.id = std::to_string(1700000100 + i);
    song.title = "Live Song " + std::to_string(i);
    song.artists = {artist.name};
    song.durationMs = 180000 + i * 1000;
    harbourLive.songs.push_back(song);
  }
  harbourLive.shape.headerTrackCount = 5;  // two songs are not on the page
  apple.addAlbum(harbourLive);
  const std::string episodeId = fakes::FakeSpotify::makeId("demo-episode-2");
  spotify.setEntity("episode", episodeId,
                    {{"type", "episode"},
                     {"title", "Touring the Coast"},
                     {"subtitle", "Harbour Talks"},
                     {"uri", "spotify:episode:" + episodeId},
                     {"duration", 6000}});
  // ---- end of the collection pages block ------------------------------------------------------

  // ---- Kelvora's own web site: its release manifest names the running version, so a check
  // for updates finds none ("Up to date").
  fakes::ProductHost product;
  // ---- end of the web site

  std::map<std::string, std::string> map = spotify.hostMap();
  for (auto& [k, v] : product.hostMap()) map[k] = v;
  for (auto& [k, v] : youtube.hostMap()) map[k] = v;
  for (auto& [k, v] : releases.hostMap()) map[k] = v;
  for (auto& [k, v] : lyrics.hostMap()) map[k] = v;
  map["i.scdn.co"] = cdn.base();
  map["itunes.apple.com"] = podcasts.base();
  map["music.apple.com"] = apple.base();
  for (auto& [k, v] : previews.hostMap()) map[k] = v;
  std::printf("%s\n", Json(map).dump().c_str());
  std::printf("album spotify:album:%s\n", harbour.id.c_str());
  std::printf("playlist spotify:playlist:%s\n", playlist.id.c_str());
  std::printf("artist spotify:artist:%s\n", artist.id.c_str());
  std::printf("track spotify:track:%s\n", drive.tracks[2].id.c_str());
  std::printf("podcast https://open.spotify.com/show/%s\n", showId.c_str());
  std::printf("longalbum spotify:album:%s\n", longTide.id.c_str());
  std::printf("choir spotify:artist:%s\n", choir.id.c_str());
  std::printf("bigplaylist spotify:playlist:%s\n", waves.id.c_str());
  std::printf("applealbum https://music.apple.com/us/album/harbour-lights-live/%s\n", harbourLive.id.c_str());
  std::printf("episode https://open.spotify.com/episode/%s\n", episodeId.c_str());
  std::printf("weak spotify:track:%s\n", faded.tracks[0].id.c_str());
  std::printf("slow spotify:track:%s\n", slowSingle.tracks[0].id.c_str());
  std::printf("\n");  // the end of the links
  std::fflush(stdout);

  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  signal(SIGPIPE, SIG_IGN);
  while (!gStop) {
    pollfd p{0, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r > 0) {
      char buf[256];
      if (::read(0, buf, sizeof buf) <= 0) break;  // standard input closed: the demo is over
    }
  }
  return 0;
}
