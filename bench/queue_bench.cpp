// The download queue at scale: 10 000 items across 50 batches. Enqueue of a 10 000-track
// playlist, restore from queue.json, one coalesced save, and reading one batch's items.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <filesystem>

#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "host/files.h"
#include "queue/download_queue.h"
#include "support/temp_dir.h"

namespace {

using namespace kelvora;

// Services whose first call waits until the benchmark ends, so items stay waiting.
struct ParkedServices : queue::ItemServices {
  // Guards open, which enrich waits on from a thread of the queue while a benchmark or ~World
  // calls release().
  std::mutex m;
  std::condition_variable cv;
  // Stays true once released, so a call that comes after release() passes straight through instead
  // of waiting for a notification it has missed.
  bool open = false;
  void release() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  // There is no cancel token here, so a parked call ends only through release(). The track comes
  // back unchanged.
  catalogue::Track enrich(const catalogue::Track& t) override {
    std::unique_lock l(m);
    cv.wait(l, [&] { return open; });
    return t;
  }
  std::optional<queue::PlayedFile> playedFile(const std::string&) override { return std::nullopt; }
  queue::SourceAnswer findSource(const catalogue::Track&, const host::CancelToken&) override { return {}; }
  std::string runEngine(const std::string&, const std::string&, const queue::EngineProgress&,
                        const host::CancelToken&) override {
    throw std::runtime_error("not used");
  }
  queue::FoundLyrics lookupLyrics(const catalogue::Track&, const host::CancelToken&) override { return {}; }
  std::optional<std::string> fetchCover(const std::string&) override { return std::nullopt; }
  queue::EncodedFile encode(const std::string&, const catalogue::Track&, const std::optional<std::string>&,
                            const std::optional<std::string>&, const std::string&, const std::string&) override {
    return {};
  }
  std::string formatLrc(const catalogue::Track&, const std::string& s) override { return s; }
  uint64_t download(const std::string&, const std::string&, const queue::DownloadProgress&,
                    const host::CancelToken&) override {
    return 0;
  }
};

// Ids are unique per seed and index, so batches share none. With seed 3, index 14 gives id
// "b3t14", "Album 1" (14 / 12) and track number 3 (14 % 12 + 1).
std::vector<catalogue::Track> playlist(int n, int seed) {
  std::vector<catalogue::Track> out;
  for (int i = 0; i < n; ++i) {
    catalogue::Track t;
    t.id = "b" + std::to_string(seed) + "t" + std::to_string(i);
    t.title = "A fairly ordinary song title number " + std::to_string(i);
    t.artists = {{std::string("0gxyHStUsqpMadRV0Di1Qt"), "Some Artist"}};
    t.album = "Album " + std::to_string(i / 12);
    t.albumId = "4aawyAB9vmqN3uQ7FjRGTy";
    t.durationMs = 200000 + i;
    t.cover = "https://i.scdn.co/image/ab67616d0000b273" + std::to_string(i);
    t.trackNumber = i % 12 + 1;
    out.push_back(t);
  }
  return out;
}

// Member order matters: settings is built from dir and clock, and the queue is given pointers to
// settings, clock and services, so q comes last and is destroyed before them.
struct World {
  testing::TempDir dir;
  foundation::ManualScheduler clock;
  foundation::Settings settings{dir / "data", dir / "Music", clock};
  ParkedServices services;
  std::unique_ptr<queue::DownloadQueue> q;
  World() { settings.update({{"concurrency", 1}}); }
  ~World() {
    // The gate opens before the queue is destroyed, because a call parked in enrich cannot end
    // otherwise.
    services.release();
    q.reset();
  }
  // May be called again on the same World, which then reads the queue.json left in the same
  // folder. Reset q first: the assignment builds the new queue before it destroys an old one.
  void open() {
    queue::DownloadQueue::Options o;
    o.dataDir = dir / "data";
    o.tempDir = dir / "work";
    o.settings = &settings;
    o.scheduler = &clock;
    o.services = &services;
    q = std::make_unique<queue::DownloadQueue>(o);
  }
  queue::EnqueueRequest request(int batch, int n) {
    queue::EnqueueRequest r;
    r.source = "playlist:" + std::to_string(batch);
    r.title = "Playlist " + std::to_string(batch);
    r.tracks = playlist(n, batch);
    return r;
  }
};

void BM_EnqueuePlaylistOf10000(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    World w;
    w.open();
    auto r = w.request(0, 10000);
    state.ResumeTiming();
    benchmark::DoNotOptimize(w.q->enqueue(r));
    state.PauseTiming();
    // The queue is torn down with the timer stopped. ~World repeats both steps, and its reset then
    // finds a null pointer.
    w.services.release();
    w.q.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EnqueuePlaylistOf10000)->Unit(benchmark::kMillisecond)->Iterations(5);

// One queue.json of 10 000 items in 50 batches, shared by the benchmarks below.
struct Stored {
  World w;
  size_t bytes = 0;
  Stored() {
    w.open();
    // 50 batches of 200 make the 10 000 items; the batch number is also the seed that keeps their
    // ids apart.
    for (int b = 0; b < 50; ++b) w.q->enqueue(w.request(b, 200));
    // Nothing here advances the manual clock, so the save is asked for directly; file_size throws
    // if the file is missing.
    w.q->flush();
    bytes = std::filesystem::file_size(w.dir / "data/queue.json");
  }
};

void BM_RestoreFromQueueFile(benchmark::State& state) {
  Stored s;
  s.w.services.release();
  s.w.q.reset();
  // Read after the queue is gone, so that no write of its own can change the file meanwhile.
  std::string file = *host::readText(s.w.dir / "data/queue.json");
  for (auto _ : state) {
    state.PauseTiming();
    // The queue of the round before may have rewritten the file once its items were let go; the
    // same bytes go back so that every round restores the same input.
    host::writeText(s.w.dir / "data/queue.json", file);
    // The last release left the gate open. Closing it parks the restored queue's first enrich call
    // again.
    s.w.services.open = false;
    state.ResumeTiming();
    s.w.open();
    state.PauseTiming();
    s.w.services.release();
    s.w.q.reset();
    state.ResumeTiming();
  }
  state.counters["fileBytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_RestoreFromQueueFile)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CoalescedSave(benchmark::State& state) {
  Stored s;
  // The ids are taken once. Ten iterations use indexes 0 to 9 of 50, so no batch is cancelled
  // twice; the modulo would wrap only at the 51st.
  auto batches = s.w.q->batches();
  size_t i = 0;
  for (auto _ : state) {
    // One change (a batch of 200 cancelled), then the one write that all changes of a window share.
    s.w.q->cancelBatch(batches[i++ % batches.size()].id);
    s.w.q->flush();
  }
  state.counters["fileBytes"] = static_cast<double>(s.bytes);
}
BENCHMARK(BM_CoalescedSave)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ReadOneBatch(benchmark::State& state) {
  Stored s;
  // Copied out because the list is a temporary. Index 25 is within the 50 batches, and whichever
  // batch stands there has 200 items.
  auto id = s.w.q->batches()[25].id;
  for (auto _ : state) benchmark::DoNotOptimize(s.w.q->batchItems(id));
}
BENCHMARK(BM_ReadOneBatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
