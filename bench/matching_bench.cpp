// findSource's own work, network excluded: a track against 50 YouTube Music and 20 YouTube
// candidates (two queries of 10) that no stage accepts, so every stage runs over every list.
#include <benchmark/benchmark.h>

#include "matching/match.h"

namespace {

using kelvora::matching::Candidate;
using kelvora::matching::MatchResult;
using kelvora::matching::MatchServices;

const char* kTitles[] = {
    "夜明けの歌 (カバー)", "夜明けの歌 (Live at Budokan)", "Yoake no Uta - Piano Version", "夜明けの歌 歌ってみた",
    "Morning Song (Remix)", "夜明けの歌 Karaoke", "夜明けの歌 【Official Music Video】", "夜明け 钢琴 cover",
    "Aoi Sora - Dawn Medley", "夜明けの歌 (Slowed + Reverb)", "夜明けの歌 / 青井空 (Acoustic)", "夜の歌",
};
const char* kArtists[] = {"青井空", "歌い手ミク", "Piano Haru", "Night Core", "Aoi Sora Fans", "Karaoke JOY"};

std::vector<Candidate> makeList(const char* provider, int n, int salt) {
  std::vector<Candidate> out;
  for (int i = 0; i < n; ++i) {
    Candidate c;
    c.url = "https://www.youtube.com/watch?v=" + std::string(provider) + std::to_string(salt * 100 + i);
    c.title = kTitles[(i + salt) % std::size(kTitles)];
    c.artists = {kArtists[(i * 7 + salt) % std::size(kArtists)]};
    c.duration = 150 + (i * 37 + salt * 11) % 200;
    if (i % 9 == 4) c.duration.reset();
    c.views = 1000 * (i + 1);
    c.provider = provider;
    c.rank = i;
    out.push_back(std::move(c));
  }
  return out;
}

void run(benchmark::State& state, bool withIds) {
  kelvora::catalogue::Track track;
  track.id = "0123456789abcdefghijkl";
  track.title = "夜明けの歌 - Remastered";
  track.artists = {{withIds ? std::optional<std::string>("3AbCdEfGhIjKlMnOpQrStU") : std::nullopt, "Aoi Sora"}};
  track.durationMs = 243000;
  const auto music = makeList("ytmusic", 50, 0);
  const auto first = makeList("youtube", 10, 1), second = makeList("youtube", 10, 2);
  MatchServices s;
  s.searchYouTubeMusic = [&](const std::string&, const kelvora::host::CancelToken&) { return music; };
  s.searchYouTube = [&](const std::string& q, const kelvora::host::CancelToken&) {
    return q == "夜明けの歌 - Remastered" ? second : first;
  };
  s.confirmArtistIdentity = [](const std::string&, const std::set<std::string>&) { return false; };
  const auto token = kelvora::host::CancelToken::none();
  for (auto _ : state) {
    MatchResult r = kelvora::matching::findSource(track, token, s);
    if (r.ok || r.candidates.size() != 15) state.SkipWithError("the bench lists are meant to match nothing");
    benchmark::DoNotOptimize(r);
  }
}

// Every stage, no identity checks (a track without Spotify artist ids).
void BM_FindSourceAllStages(benchmark::State& state) { run(state, false); }
// Every stage plus both rounds of identity checks (each check on its own thread).
void BM_FindSourceAllStagesWithIdentity(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FindSourceAllStages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindSourceAllStagesWithIdentity)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
