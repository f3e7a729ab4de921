// The GStreamer element for real, through the player: generated MP3, FLAC, WAV and M4A files play
// to their end in real time on a silent sink (KELVORA_AUDIO_SINK=fake), seeks land, and a broken
// file gives the player's message. Waits are for events, with a generous limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "fakes/preview_host.h"
#include "host/files.h"
#include "media/media.h"
#include "playback/player.h"
#include "support/process.h"
#include "support/temp_dir.h"

// GStreamer and GLib keep process-wide allocations (plugin registry, thread pools) for the whole
// run; their stacks end inside GLib, which has no frame pointers. Built into the test so that
// the leak check knows them however the test is started.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\n"; }

namespace kelvora::media {
namespace {

using namespace std::chrono_literals;
using playback::AudioEvent;

// Passes everything to the real element and writes down each event with the position then.
class RecordingOutput : public playback::AudioOutput {
 public:
  struct Seen {
    AudioEvent event;
    double position;
  };
  explicit RecordingOutput(std::unique_ptr<playback::AudioOutput> inner) : inner_(std::move(inner)) {}
  // The element first: its thread may be delivering an event into the record.
  ~RecordingOutput() override { inner_.reset(); }
  void setListener(Listener l) override {
    // The element is captured as a raw pointer because inner_ is already null while reset()
    // destroys it, and an event may still come in then.
    inner_->setListener([this, inner = inner_.get(), l](AudioEvent e) {
      // Read before the listener runs: the player may load the next song or move the position in
      // answer to the event.
      double at = inner->position();
      l(e);  // the player has seen it before the test does
      {
        // The lock covers the record alone. Held across the listener, it would be taken twice if
        // the player's answer raised another event on this thread.
        std::lock_guard lock(mutex_);
        seen_.push_back({e, at});
      }
      changed_.notify_all();
    });
  }
  void setSource(const std::string& s) override { inner_->setSource(s); }
  void clearSource() override { inner_->clearSource(); }
  bool hasSource() const override { return inner_->hasSource(); }
  bool play() override { return inner_->play(); }
  void pause() override { inner_->pause(); }
  bool paused() const override { return inner_->paused(); }
  double position() const override { return inner_->position(); }
  void setPosition(double s) override { inner_->setPosition(s); }
  double duration() const override { return inner_->duration(); }
  void setVolume(double v) override { inner_->setVolume(v); }
  void setMuted(bool m) override { inner_->setMuted(m); }
  // The base class has its own answer, so leaving this out would still compile and hide what the
  // real element says.
  bool eventIsStale() const override { return inner_->eventIsStale(); }

  // Returns a copy, which the test can index while the element's thread goes on adding events.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Needed before waiting for a second event of the same kind, since waitFor looks through the
  // whole record.
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }
  /// Waits for an event that satisfies `pred`; false after 30 s.
  bool waitFor(const std::function<bool(const Seen&)>& pred) {
    std::unique_lock lock(mutex_);
    // The scan starts at the oldest event, so one that arrived before the call counts and cannot
    // be missed. The predicate runs with mutex_ held and must not call seen() or forget().
    return changed_.wait_for(lock, 30s, [&] {
      for (const auto& s : seen_)
        if (pred(s)) return true;
      return false;
    });
  }

 private:
  // Declared first and so destroyed last; without the reset in the destructor, the mutex and the
  // record would be gone before the element stopped using them.
  std::unique_ptr<playback::AudioOutput> inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// A tone made by ffmpeg in the container and codec its extension names.
std::string tone(const testing::TempDir& dir, const std::string& ext, double seconds) {
  // The name depends on the extension alone and -y overwrites, so a second tone with the same
  // extension in one directory replaces the first.
  std::string path = dir / ("tone." + ext);
  auto r = testing::runProcess({testing::programOnPath("ffmpeg"), "-v", "error", "-y", "-f", "lavfi", "-i",
                                "sine=frequency=440:duration=" + std::to_string(seconds), "-ac", "2", path});
  // ASSERT needs a function returning void, so a failed ffmpeg is just recorded here and the
  // callers ask HasFailure before they go on.
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

playback::PlayerEntry fileEntry(const std::string& path) {
  playback::PlayerEntry e;
  e.id = "file:" + path;
  e.title = "Tone";
  e.artists = "Generator";
  e.path = path;
  return e;
}

// Owns a player over the real element. The clock is declared before the player so that it outlives
// it, and out points into the object the player owns, so it is valid no longer than the player.
struct Rig {
  foundation::ManualScheduler clock;
  RecordingOutput* out = nullptr;
  std::unique_ptr<playback::Player> player;
  explicit Rig(playback::Player::Services s = {}) {
    auto recording = std::make_unique<RecordingOutput>(makeAudioOutput());
    out = recording.get();
    if (!s.exists) s.exists = [](const std::string&) { return true; };
    player = std::make_unique<playback::Player>(std::move(recording), clock, s);
  }
};

int firstIndex(const std::vector<RecordingOutput::Seen>& seen, AudioEvent e) {
  for (size_t i = 0; i < seen.size(); ++i)
    if (seen[i].event == e) return static_cast<int>(i);
  return -1;
}

class FormatTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FormatTest, PlaysToItsEnd) {
  testing::TempDir dir;
  std::string path = tone(dir, GetParam(), 1.2);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "no test file";
  Rig rig;
  ASSERT_TRUE(rig.player->play({fileEntry(path)}, 0));
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Ended; })) << "no end";

  auto seen = rig.out->seen();
  int playing = firstIndex(seen, AudioEvent::Playing);
  int metadata = firstIndex(seen, AudioEvent::MetadataLoaded);
  int ended = firstIndex(seen, AudioEvent::Ended);
  ASSERT_GE(playing, 0);
  ASSERT_GE(metadata, 0);
  EXPECT_LT(playing, ended);
  EXPECT_LT(metadata, ended);
  EXPECT_EQ(firstIndex(seen, AudioEvent::Error), -1);
  double last = 0, furthest = 0;
  // Positions are compared from the first Playing event on, with a millionth of a second of slack
  // for rounding. The furthest must pass 0.5 of the 1.2 s, or the file ended without really
  // playing.
  for (int i = playing; i < ended; ++i) {
    if (seen[i].event != AudioEvent::Position) continue;
    EXPECT_GE(seen[i].position + 1e-6, last) << "the position went back";
    last = seen[i].position;
    furthest = std::max(furthest, last);
  }
  EXPECT_GT(furthest, 0.5);

  auto st = rig.player->state();
  // Lossy codecs work in whole frames and may pad the tone, hence a tenth of a second either way.
  EXPECT_NEAR(st.duration, 1.2, 0.1);
  EXPECT_FALSE(st.playing);  // the last song ended
  EXPECT_DOUBLE_EQ(st.time, 0);
  EXPECT_FALSE(st.error);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatTest, ::testing::Values("mp3", "flac", "wav", "m4a"));

TEST(AudioOutputTest, SeekLands) {
  testing::TempDir dir;
  std::string path = tone(dir, "flac", 6);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "no test file";
  Rig rig;
  rig.player->play({fileEntry(path)}, 0);
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::MetadataLoaded; }));
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Playing; }));
  // Positions from before the seek are dropped, so that the first one found below tells where the
  // seek landed.
  rig.out->forget();
  rig.player->seek(4);
  EXPECT_DOUBLE_EQ(rig.player->state().time, 4);
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Position; }));
  auto seen = rig.out->seen();
  int first = firstIndex(seen, AudioEvent::Position);
  // A local FLAC file has to land within a millisecond of the target; 6 is the tone's length.
  EXPECT_GE(seen[first].position, 4 - 1e-3);
  EXPECT_LE(seen[first].position, 6);
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Ended; }));
}

TEST(AudioOutputTest, PauseAndResume) {
  testing::TempDir dir;
  std::string path = tone(dir, "wav", 3);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "no test file";
  Rig rig;
  rig.player->play({fileEntry(path)}, 0);
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Playing; }));
  // toggle(false) asks for a pause, while toggle() without an argument flips the state.
  rig.player->toggle(false);
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Paused; }));
  EXPECT_FALSE(rig.player->state().playing);
  rig.out->forget();
  rig.player->toggle();
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Playing; }));
  EXPECT_TRUE(rig.player->state().playing);
}

TEST(AudioOutputTest, ABrokenFileCannotBePlayed) {
  testing::TempDir dir;
  // An MP3 frame starts with eleven set bits, which a run of this byte does not contain, so there
  // is no frame to decode.
  std::string path = dir.write("broken.mp3", std::string(4096, '\x5a'));
  Rig rig;
  rig.player->play({fileEntry(path)}, 0);
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Error; }));
  auto st = rig.player->state();
  EXPECT_EQ(st.error, playback::kFileFailed);
  EXPECT_FALSE(st.playing);
  EXPECT_FALSE(st.loading);
}

// An output ended as soon as it was made (`kelvora serve` stopped right after its address came
// out) ends: its loop thread may not have started running yet.
TEST(AudioOutputTest, AnOutputEndedAtOnceEnds) {
  for (int i = 0; i < 50; ++i) media::makeAudioOutput().reset();
}

TEST(AudioOutputTest, ANewSourceSilencesTheOldOne) {
  testing::TempDir dir;
  std::string shortTone = tone(dir, "wav", 0.3);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "no test file";
  std::string broken = dir.write("broken.flac", std::string(2048, '\x11'));
  Rig rig;
  // The broken file's error must not outlive it: the next load starts clean and plays.
  rig.player->play({fileEntry(broken), fileEntry(shortTone)}, 0);
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Error; }));
  rig.player->next();
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Ended; }));
  auto st = rig.player->state();
  EXPECT_EQ(st.index, 1);
  EXPECT_FALSE(st.error);
}

TEST(AudioOutputTest, APlayListPlaysThrough) {
  // The next song is loaded on the element's own thread when one ends.
  testing::TempDir dir;
  std::string first = tone(dir, "wav", 0.4);
  ASSERT_FALSE(::testing::Test::HasFailure()) << "no test file";
  std::string second = dir / "second.wav";
  std::filesystem::copy_file(first, second);
  Rig rig;
  rig.player->play({fileEntry(first), fileEntry(second)}, 0);
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Ended; }));
  // The listener runs before the event is recorded, so by now the player has answered the first
  // end; dropping that event leaves the wait below to the second song.
  rig.out->forget();
  ASSERT_TRUE(rig.out->waitFor([](auto& s) { return s.event == AudioEvent::Ended; })) << "the second song did not end";
  auto st = rig.player->state();
  EXPECT_EQ(st.index, 1);
  EXPECT_FALSE(st.playing);
  EXPECT_FALSE(st.error);
}

TEST(AudioOutputTest, APreviewPlaysFromThePreviewHostAndSeeks) {
  // A song whose fetch fails at once falls back to its preview, played from the web through the
  // host map, and a seek into it lands.
  testing::TempDir dir;
  std::string clip = dir / "clip.mp3";
  auto made = testing::runProcess({testing::programOnPath("ffmpeg"), "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=660:duration=6", "-ac", "2", "-b:a", "96k", clip});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string url = "https://p.scdn.co/mp3-preview/0123456789abcdef0123456789abcdef01234567";
  fakes::PreviewHostFake host;
  host.add(url, [bytes = host::readFile(clip)] { return bytes; });
  // The host and its map are declared before the rig, so they are still there while the player and
  // its element shut down.
  fakes::HostMapGuard map(host.hostMap());

  playback::Player::Services s;
  // The failure is reported inside the call itself, before fetchForPlay returns, so the player has
  // to cope with an answer that does not wait.
  s.fetchForPlay = [](const catalogue::Track&, std::function<void(playback::FetchOutcome)> done) {
    done({std::nullopt, "no match"});
  };
  s.previewUrl = [url](const catalogue::Track&, std::function<void(std::optional<std::string>)> done) { done(url); };
  Rig rig(s);
  playback::PlayerEntry entry;
  entry.id = "sp1";
  entry.title = "Song";
  // A track and no path: the song has to be fetched before it can play.
  entry.track = catalogue::Track{};
  entry.track->id = "sp1";
  rig.player->play({entry}, 0);
  ASSERT_TRUE(rig.out->waitFor([](auto& x) { return x.event == AudioEvent::Playing; }));
  auto st = rig.player->state();
  EXPECT_TRUE(st.preview);
  EXPECT_FALSE(st.loading);
  EXPECT_FALSE(st.error);
  // Checked before the seek, which may need a further request for a byte range.
  ASSERT_EQ(host.server().count("/mp3-preview/0123456789abcdef0123456789abcdef01234567"), 1u) << "one request so far";

  ASSERT_TRUE(rig.out->waitFor([](auto& x) { return x.event == AudioEvent::MetadataLoaded; }));
  rig.out->forget();
  rig.player->seek(4);
  // Half a second of slack, against a millisecond for the FLAC file, as a seek in an MP3 stream
  // may be an estimate.
  ASSERT_TRUE(rig.out->waitFor([](auto& x) { return x.event == AudioEvent::Position && x.position >= 4 - 0.5; }));
  auto seen = rig.out->seen();
  int first = firstIndex(seen, AudioEvent::Position);
  EXPECT_GE(seen[first].position, 4 - 0.5) << "the first position after the seek lands near it";
  EXPECT_LE(seen[first].position, 6);
  ASSERT_TRUE(rig.out->waitFor([](auto& x) { return x.event == AudioEvent::Ended; }));
}

TEST(PreviewHostTest, AnswersByteRangesAsTheHostDoes) {
  std::string bytes;
  // The pattern repeats after 251 bytes, so the slices start differently: offset 100 holds 100,
  // 900 holds 147 and 990 holds 237. A body cut at the wrong one of these places would differ.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i % 251);
  const std::string path = "/mp3-preview/00ff";
  fakes::PreviewHostFake host;
  host.add("https://p.scdn.co" + path, [bytes] { return bytes; });
  httplib::Client client(host.base());
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
    size_t from, length;
  };
  // An end past the data is cut to 999, and "-10" means the last ten bytes, 990 to 999. A start at
  // 1000 is outside and gets 416 with the size alone; two ranges in one request get the whole clip
  // with 200.
  for (const Case& c : std::vector<Case>{{"", 200, "", 0, 1000},
                                         {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
                                         {"bytes=100-199", 206, "bytes 100-199/1000", 100, 100},
                                         {"bytes=900-5000", 206, "bytes 900-999/1000", 900, 100},
                                         {"bytes=-10", 206, "bytes 990-999/1000", 990, 10},
                                         {"bytes=1000-", 416, "bytes */1000", 0, 0},
                                         {"bytes=0-1,5-6", 200, "", 0, 1000}}) {
    httplib::Headers headers;
    // An empty case sends no Range header at all, which is not the same as sending an empty one.
    if (*c.range) headers.emplace("Range", c.range);
    auto res = client.Get(path, headers);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_EQ(res->get_header_value("Content-Range"), c.contentRange) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(res->body, bytes.substr(c.from, c.length)) << c.range;
      EXPECT_EQ(res->get_header_value("Content-Type"), "audio/mpeg");
      EXPECT_EQ(res->get_header_value("Accept-Ranges"), "bytes");
    }
  }
  auto missing = client.Get("/mp3-preview/0123");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

}  // namespace
}  // namespace kelvora::media
