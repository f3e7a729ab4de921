// kelvora-fakes: every outside service Kelvora talks to, served from this machine with a
// small built-in catalogue, for the offline demo and for trying the program without a network.
//
// Prints the KELVORA_HOST_MAP to use as its first line, then the demo's links, and serves until
// it is interrupted or its standard input closes.
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "fakes/fake_server.h"
#include "fakes/lyrics_service.h"
#include "fakes/release_host.h"
#include "fakes/spotify_fake.h"
#include "fakes/youtube_search.h"
#include "host/json.h"

namespace {

// A short WAV file of a tone, different for every seed: real audio the decoder accepts.
std::string toneWav(int seed, double seconds = 4.0) {
  const int rate = 44100, channels = 2;
  const auto frames = static_cast<uint32_t>(seconds * rate);
  const double freq = 220.0 * std::pow(2.0, (seed % 24) / 12.0);
  std::string pcm;
  pcm.reserve(frames * channels * 2);
  for (uint32_t i = 0; i < frames; ++i) {
    double env = std::min(1.0, std::min(i, frames - i) / 2000.0);
    auto s = static_cast<int16_t>(std::sin(2 * M_PI * freq * i / rate) * 9000 * env);
    for (int c = 0; c < channels; ++c) {
      pcm += static_cast<char>(s & 0xFF);
      pcm += static_cast<char>((s >> 8) & 0xFF);
    }
  }
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto le16 = [](uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  std::string wav = "RIFF" + le32(36 + static_cast<uint32_t>(pcm.size())) + "WAVEfmt " + le32(16) + le16(1) +
                    le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) + le16(16) +
                    "data" + le32(static_cast<uint32_t>(pcm.size()));
  return wav + pcm;
}

// An 8×8 PNG, as every cover.
const unsigned char kCoverPngBytes[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29, 0xdc, 0x00, 0x00, 0x00, 0x11, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x90, 0xb3, 0xa9, 0xc0, 0x8a, 0x18, 0x86, 0x96, 0x04, 0x00, 0x6d, 0x74, 0x34, 0x81, 0xd9, 0x86, 0xfe, 0x78, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const std::string kCoverPng(reinterpret_cast<const char*>(kCoverPngBytes), sizeof kCoverPngBytes);

volatile sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

}  // namespace

int main() {
  using namespace kelvora;
  fakes::FakeSpotify spotify;
  fakes::YouTubeFakes youtube;
  fakes::ReleaseHost releases(fakes::ReleaseHost::readFile(KELVORA_STAND_IN_ENGINE));
  fakes::LyricsServiceFake lyrics;
  fakes::FakeServer cdn;
  cdn.get("/image/.*", [](const httplib::Request&, httplib::Response& res) { res.set_content(kCoverPng, "image/png"); });

  // The demo catalogue: an artist with two albums, a playlist across them.
  fakes::SpotifyArtistRef artist{fakes::FakeSpotify::makeId("demo-artist"), "Northern Lights"};
  auto harbour = fakes::FakeSpotify::makeAlbum("Quiet Harbour", artist, 8, "2021-04-16T00:00:00Z");
  auto drive = fakes::FakeSpotify::makeAlbum("Night Drive", artist, 4, "2023-09-01T00:00:00Z");
  spotify.addAlbum(harbour);
  spotify.addAlbum(drive);
  fakes::SpotifyPlaylistSpec playlist{fakes::FakeSpotify::makeId("demo-playlist"), "Evening Mix", "Kelvora Demo", {}};
  for (int i : {0, 2, 4}) playlist.items.push_back({harbour.tracks[static_cast<size_t>(i)].id});
  for (int i : {1, 3}) playlist.items.push_back({drive.tracks[static_cast<size_t>(i)].id});
  spotify.addPlaylist(playlist);
  fakes::SpotifyArtistSpec artistPage{artist.id, artist.name};
  artistPage.topTrackIds = {harbour.tracks[0].id, drive.tracks[0].id, harbour.tracks[3].id};
  artistPage.albumIds = {harbour.id, drive.id};
  spotify.addArtist(artistPage);

  // Every demo track is listed on YouTube Music under its artist and title, and its watch
  // page hands the stand-in engine a tone of its own.
  std::map<std::string, int> seeds;
  int seed = 0;
  for (const auto* album : {&harbour, &drive}) {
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
  youtube.video.server().get("/watch", [seeds](const httplib::Request& req, httplib::Response& res) {
    auto it = seeds.find(req.get_param_value("v"));
    res.set_header("X-Fake-Engine-Ext", "wav");
    res.set_content(toneWav(it == seeds.end() ? 0 : it->second), "audio/wav");
  });

  std::map<std::string, std::string> map = spotify.hostMap();
  for (auto& [k, v] : youtube.hostMap()) map[k] = v;
  for (auto& [k, v] : releases.hostMap()) map[k] = v;
  for (auto& [k, v] : lyrics.hostMap()) map[k] = v;
  map["i.scdn.co"] = cdn.base();
  std::printf("%s\n", Json(map).dump().c_str());
  std::printf("album spotify:album:%s\n", harbour.id.c_str());
  std::printf("playlist spotify:playlist:%s\n", playlist.id.c_str());
  std::printf("artist spotify:artist:%s\n", artist.id.c_str());
  std::printf("track spotify:track:%s\n", drive.tracks[2].id.c_str());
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
