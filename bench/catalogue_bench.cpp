// Mapping of Spotify answers into records: one 100-item playlist page and one large artist
// overview, from their JSON text (as the client receives it) and from the parsed document.
#include <benchmark/benchmark.h>

#include "catalogue/spotify_collections.h"
#include "fakes/spotify_fake.h"

namespace {

using kelvora::Json;
using kelvora::fakes::FakeSpotify;
namespace map = kelvora::catalogue::spotify_map;

struct Answers {
  std::string playlistText;  // the whole answer {"data":{"playlistV2":...},"extensions":...}
  std::string artistText;
  size_t artistReleases = 0;
};

// A 100-item playlist and an artist with 60 releases of 12 tracks, 10 top tracks and related
// artists, as the partner API answers them.
const Answers& answers() {
  static const Answers a = [] {
    Answers out;
    FakeSpotify fake;
    auto ids = fake.addDemoCatalogue();
    out.playlistText = Json{{"data", fake.playlistData(ids["playlist"], 0, 100)}, {"extensions", Json::object()}}.dump();

    kelvora::fakes::SpotifyArtistRef artist{FakeSpotify::makeId("artist:bench"), "Bench Orchestra"};
    kelvora::fakes::SpotifyArtistDef spec;
    spec.id = artist.id;
    spec.name = artist.name;
    for (int i = 0; i < 60; ++i) {
      auto album = FakeSpotify::makeAlbum("Release " + std::to_string(i), artist, 12,
                                          std::to_string(1960 + i) + "-01-01T00:00:00Z");
      album.type = i % 4 == 0 ? "SINGLE" : i % 7 == 0 ? "COMPILATION" : "ALBUM";
      if (i < 10) spec.topTrackIds.push_back(album.tracks[0].id);
      spec.albumIds.push_back(album.id);
      fake.addAlbum(album);
    }
    fake.addArtist(spec);
    out.artistReleases = spec.albumIds.size();
    out.artistText = Json{{"data", fake.artistOverviewData(artist.id)}, {"extensions", Json::object()}}.dump();
    return out;
  }();
  return a;
}

// What runQuery does with the text (parse once, move the result out) followed by the mapping.
Json resultOf(const std::string& text, const char* key) {
  Json answer = Json::parse(text);
  return std::move(answer["data"][key]);
}

void BM_PlaylistPage_ParseAndMap(benchmark::State& state) {
  const auto& a = answers();
  for (auto _ : state) {
    Json result = resultOf(a.playlistText, "playlistV2");
    auto page = map::playlistTracks(result, 0);
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(std::to_string(a.playlistText.size()) + " bytes");
}

void BM_PlaylistPage_MapOnly(benchmark::State& state) {
  Json result = resultOf(answers().playlistText, "playlistV2");
  for (auto _ : state) {
    auto page = map::playlistTracks(result, 0);
    benchmark::DoNotOptimize(page);
  }
}

void BM_ArtistOverview_ParseAndMap(benchmark::State& state) {
  const auto& a = answers();
  for (auto _ : state) {
    Json result = resultOf(a.artistText, "artistUnion");
    auto c = map::artistOverview(result, "x");
    benchmark::DoNotOptimize(c);
  }
  state.SetLabel(std::to_string(a.artistText.size()) + " bytes, " + std::to_string(a.artistReleases) + " releases");
}

void BM_ArtistOverview_MapOnly(benchmark::State& state) {
  Json result = resultOf(answers().artistText, "artistUnion");
  for (auto _ : state) {
    auto c = map::artistOverview(result, "x");
    benchmark::DoNotOptimize(c);
  }
}

}  // namespace

BENCHMARK(BM_PlaylistPage_ParseAndMap)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlaylistPage_MapOnly)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ArtistOverview_ParseAndMap)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ArtistOverview_MapOnly)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
