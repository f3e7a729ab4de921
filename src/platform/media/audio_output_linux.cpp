// The audio element on GStreamer: one playbin for the whole run, its bus messages handed to a
// thread of its own (its own GMainContext), a position tick every 100 ms while playing.
#include <gst/gst.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/transport.h"
#include "media/media.h"

namespace kelvora::media {

namespace {

using playback::AudioEvent;

// The period is in milliseconds. The timer stays attached for the object's whole life and fires
// while paused too; onTick then emits nothing.
constexpr guint kTickMs = 100;
// playbin's "flags": audio and software volume only (no video, no subtitles).
constexpr guint kFlagAudio = 1u << 1;
constexpr guint kFlagSoftVolume = 1u << 4;

// The first call decides for the whole process: the failure text is kept in a static, so later
// calls throw the same message without trying again. gst_init_check reports a failure to the
// caller, where gst_init would end the program.
void initGstreamer() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = error ? error->message : "GStreamer did not start";
      if (error) g_error_free(error);
    }
  });
  if (!failure.empty()) throw std::runtime_error(failure);
}

// A sink that opens: the desktop's sound server, else the sound card, else none.
GstElement* soundDeviceSink() {
  // The order is the preference. A sink is tried by taking it to READY, the state in which it
  // opens its device, and is put back to NULL before it is returned, so that playbin receives it
  // closed and drives its states itself. A plugin that is not installed gives null and is skipped.
  for (const char* name : {"pulsesink", "alsasink"}) {
    GstElement* sink = gst_element_factory_make(name, nullptr);
    if (!sink) continue;
    if (gst_element_set_state(sink, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(sink, GST_STATE_NULL);
      return sink;
    }
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_object_unref(sink);
  }
  return nullptr;
}

GstElement* silentSink() {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // Without "sync" fakesink takes buffers as fast as they are decoded, and a song would be over
  // almost at once. With it each buffer waits for the clock, so position and end arrive in real
  // time.
  if (sink) g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

bool isWebAddress(const std::string& s) { return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0; }

// The public methods change playbin and the flags; what GStreamer reports comes back on thread_
// through onSyncMessage, onMessage and handle. mutex_ guards the flags and is not recursive, so it
// is released before every emit and every call of setPosition.
class GstOutput final : public playback::AudioOutput {
 public:
  GstOutput() {
    initGstreamer();
    playbin_ = gst_element_factory_make("playbin", nullptr);
    if (!playbin_) throw std::runtime_error("GStreamer has no playbin (gstreamer1.0-plugins-base)");
    // The factory returns a floating reference. Sinking it makes it this object's own, which the
    // last unref in the destructor gives back.
    gst_object_ref_sink(playbin_);
    const char* wanted = std::getenv("KELVORA_AUDIO_SINK");
    GstElement* sink = wanted && std::strcmp(wanted, "fake") == 0 ? silentSink() : soundDeviceSink();
    if (!sink) sink = silentSink();
    if (!sink) throw std::runtime_error("GStreamer has no audio sink");
    g_object_set(playbin_, "audio-sink", sink, "flags", kFlagAudio | kFlagSoftVolume, nullptr);

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    GstBus* bus = gst_element_get_bus(playbin_);
    gst_bus_set_sync_handler(bus, &GstOutput::onSyncMessage, this, nullptr);
    gst_object_unref(bus);
    GSource* tick = g_timeout_source_new(kTickMs);
    g_source_set_callback(tick, &GstOutput::onTick, this, nullptr);
    g_source_attach(tick, context_);
    g_source_unref(tick);
    // Started last, because the loop's callbacks use playbin_, context_ and loop_ without checking
    // them.
    thread_ = std::jthread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  ~GstOutput() override {
    // Stopping playbin comes first, so that its streaming ends before anything it uses is taken
    // away. Raising the number then makes events still waiting in the queue fail the test in
    // onMessage.
    gst_element_set_state(playbin_, GST_STATE_NULL);
    ++generation_;
    GstBus* bus = gst_element_get_bus(playbin_);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    // Quit from inside the loop: a quit before the thread has started running it would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    // An idle source has a lower priority than the queued messages, so those are dispatched first
    // and dropped for their old number. The join that follows must stay ahead of the unrefs: until
    // then a callback may be using the loop, the context or playbin.
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);  // undelivered messages are freed with it
    gst_object_unref(playbin_);
  }

  void setListener(Listener listener) override {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }

  void setSource(const std::string& source) override {
    clearSource();
    // Web addresses go where the HTTP layer would send them (KELVORA_HOST_MAP in tests and the demo).
    std::string uri = isWebAddress(source) ? host::HostMap::global().toWire(source) : source;
    if (!isWebAddress(source) && source.rfind("file://", 0) != 0) {
      GError* error = nullptr;
      gchar* u = gst_filename_to_uri(source.c_str(), &error);
      if (error) g_error_free(error);
      uri = u ? u : source;
      g_free(u);
    }
    {
      std::lock_guard lock(mutex_);
      hasSource_ = true;
    }
    g_object_set(playbin_, "uri", uri.c_str(), nullptr);
    // PAUSED makes playbin open the source and decode up to the first buffer without playing it.
    // The ASYNC_DONE that follows is what leads to the duration and to MetadataLoaded.
    gst_element_set_state(playbin_, GST_STATE_PAUSED);
  }

  void clearSource() override {
    // Stopping first: messages the old source posts while stopping still carry the old number.
    gst_element_set_state(playbin_, GST_STATE_NULL);
    ++generation_;
    std::lock_guard lock(mutex_);
    hasSource_ = false;
    ended_ = false;
    paused_ = true;
    playingNow_ = false;
    pendingSeek_.reset();
    duration_ = 0;
    metadataSent_ = false;
  }

  bool hasSource() const override {
    std::lock_guard lock(mutex_);
    return hasSource_;
  }

  bool play() override {
    bool ended;
    {
      std::lock_guard lock(mutex_);
      if (!hasSource_) return false;
      ended = ended_;
      ended_ = false;
      paused_ = false;
    }
    // The flag was copied and cleared under the lock above; the work is done outside it because
    // setPosition takes the same lock.
    if (ended) {  // at the end, play starts the song again
      gst_element_set_state(playbin_, GST_STATE_PAUSED);
      setPosition(0);
    }
    // Success here means only that the change was accepted, as it may finish later. The Playing
    // event is sent when playbin reports that it has reached PLAYING.
    if (gst_element_set_state(playbin_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      std::lock_guard lock(mutex_);
      paused_ = true;
      return false;
    }
    return true;
  }

  void pause() override {
    {
      std::lock_guard lock(mutex_);
      paused_ = true;
      if (!hasSource_) return;
    }
    gst_element_set_state(playbin_, GST_STATE_PAUSED);
  }

  bool paused() const override {
    std::lock_guard lock(mutex_);
    return paused_;
  }

  double position() const override {
    {
      std::lock_guard lock(mutex_);
      if (!hasSource_) return 0;
      // A seek still under way answers with its target, so the position does not jump back to the
      // old place meanwhile: after setPosition(42) this is 42 until ASYNC_DONE clears it. After
      // the end the full duration is answered instead of asking playbin.
      if (pendingSeek_) return *pendingSeek_;
      if (ended_ && duration_ > 0) return duration_;
    }
    gint64 pos = 0;
    if (!gst_element_query_position(playbin_, GST_FORMAT_TIME, &pos) || pos < 0) return 0;
    return static_cast<double>(pos) / GST_SECOND;
  }

  void setPosition(double seconds) override {
    {
      std::lock_guard lock(mutex_);
      if (!hasSource_) return;
      pendingSeek_ = seconds;
      ended_ = false;
    }
    // Before the source is ready the seek is kept and made when it is (see ASYNC_DONE).
    auto flags = static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
    // GStreamer counts in nanoseconds, so 1.5 seconds becomes 1500000000. The result is remembered
    // in seekIssued_, which tells the ASYNC_DONE branch whether the pending seek was accepted or
    // has to be made again.
    if (gst_element_seek_simple(playbin_, GST_FORMAT_TIME, flags, static_cast<gint64>(seconds * GST_SECOND))) {
      std::lock_guard lock(mutex_);
      seekIssued_ = true;
    } else {
      std::lock_guard lock(mutex_);
      seekIssued_ = false;
    }
  }

  double duration() const override {
    std::lock_guard lock(mutex_);
    return duration_;
  }

  void setVolume(double volume) override { g_object_set(playbin_, "volume", volume, nullptr); }
  void setMuted(bool muted) override { g_object_set(playbin_, "mute", muted ? TRUE : FALSE, nullptr); }
  // Called by the listener, on the element's own thread, while an event is delivered.
  bool eventIsStale() const override { return delivering_ != generation_.load(); }

 private:
  struct Posted {
    GstOutput* self;
    uint64_t generation;
    GstMessage* message;
  };

  // On GStreamer's threads: tag the message with the current source and hand it over.
  static GstBusSyncReply onSyncMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<GstOutput*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_STATE_CHANGED:
        // Elements inside playbin post their own state changes on the same bus. Only those of
        // playbin itself describe the playback as a whole.
        if (GST_MESSAGE_SRC(message) != GST_OBJECT(self->playbin_)) break;
        [[fallthrough]];
      case GST_MESSAGE_EOS:
      case GST_MESSAGE_ERROR:
      case GST_MESSAGE_ASYNC_DONE:
      case GST_MESSAGE_DURATION_CHANGED: {
        // Always queued, never run here: a message posted while the player changes the element
        // (on the bus thread itself) must not reach the player in the middle of that change.
        auto* posted = new Posted{self, self->generation_.load(), gst_message_ref(message)};
        GSource* source = g_idle_source_new();
        // Idle sources normally run at a lower priority. This one gets the priority of the tick
        // timer, so messages are not held back behind other work and still come before the
        // destructor's quit.
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        // The destroy notify runs whether the source was dispatched or was destroyed with its
        // context, so the record is deleted in both cases.
        g_source_set_callback(source, &GstOutput::onMessage, posted, [](gpointer p) {
          auto* posted = static_cast<Posted*>(p);
          gst_message_unref(posted->message);
          delete posted;
        });
        g_source_attach(source, self->context_);
        g_source_unref(source);
        break;
      }
      default:
        break;
    }
    return GST_BUS_DROP;
  }

  static gboolean onMessage(gpointer data) {
    auto* posted = static_cast<Posted*>(data);
    // For example, a message tagged 3 is dropped once clearSource has raised the number to 4.
    // Otherwise the end of the old song could be taken for the end of the new one.
    if (posted->generation == posted->self->generation_.load()) {
      posted->self->delivering_ = posted->generation;
      posted->self->handle(posted->message);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean onTick(gpointer data) {
    auto* self = static_cast<GstOutput*>(data);
    bool playing;
    {
      std::lock_guard lock(self->mutex_);
      playing = self->playingNow_;
    }
    if (playing) {
      // A tick has no message to carry a number, so it takes the current one. If the source
      // changes while the listener runs, eventIsStale turns true.
      self->delivering_ = self->generation_.load();
      self->emit(AudioEvent::Position);
    }
    return G_SOURCE_CONTINUE;
  }

  void handle(GstMessage* message) {
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_STATE_CHANGED: {
        GstState from, to;
        gst_message_parse_state_changed(message, &from, &to, nullptr);
        // Only entering and leaving PLAYING matter. Steps such as READY to PAUSED while a source
        // is loading pass without an event.
        if (to == GST_STATE_PLAYING) {
          {
            std::lock_guard lock(mutex_);
            playingNow_ = true;
          }
          emit(AudioEvent::Playing);
        } else if (from == GST_STATE_PLAYING) {
          {
            std::lock_guard lock(mutex_);
            playingNow_ = false;
          }
          emit(AudioEvent::Paused);
        }
        break;
      }
      case GST_MESSAGE_ASYNC_DONE: {
        std::optional<double> retry;
        bool sendMetadata = false;
        {
          std::lock_guard lock(mutex_);
          // ASYNC_DONE follows both loading and a flushing seek. Take setPosition(30) refused
          // while loading: the first ASYNC_DONE finds seekIssued_ false and makes the seek again,
          // the second finds it true, clears pendingSeek_ and emits Position.
          if (pendingSeek_ && !seekIssued_) retry = pendingSeek_;
          else pendingSeek_.reset();
          sendMetadata = !metadataSent_;
          metadataSent_ = true;
        }
        if (retry) setPosition(*retry);
        // readDuration must stand first: with the operands swapped, the short circuit would skip
        // it the first time and the listener would be told of metadata while duration_ was still
        // 0.
        if (readDuration() || sendMetadata) emit(AudioEvent::MetadataLoaded);
        if (!retry) emit(AudioEvent::Position);
        break;
      }
      case GST_MESSAGE_DURATION_CHANGED:
        if (readDuration()) emit(AudioEvent::MetadataLoaded);
        break;
      case GST_MESSAGE_EOS: {
        {
          // The flags are set before the event goes out, so a listener that asks paused() or
          // position() already sees the finished song. Clearing playingNow_ also stops the
          // position ticks.
          std::lock_guard lock(mutex_);
          ended_ = true;
          paused_ = true;
          playingNow_ = false;
        }
        emit(AudioEvent::Ended);
        break;
      }
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(message, &error, &debug);
        g_printerr("kelvora: audio: %s\n", error ? error->message : "unknown error");
        if (error) g_error_free(error);
        g_free(debug);
        {
          std::lock_guard lock(mutex_);
          paused_ = true;
          playingNow_ = false;
        }
        emit(AudioEvent::Error);
        break;
      }
      default:
        break;
    }
  }

  // True when the duration changed.
  bool readDuration() {
    gint64 d = 0;
    double seconds = 0;
    // A duration that is unknown or not positive counts as 0. Going from 180 to unknown is
    // therefore a change too and returns true.
    if (gst_element_query_duration(playbin_, GST_FORMAT_TIME, &d) && d > 0) seconds = static_cast<double>(d) / GST_SECOND;
    std::lock_guard lock(mutex_);
    if (seconds == duration_) return false;
    duration_ = seconds;
    return true;
  }

  void emit(AudioEvent e) {
    Listener l;
    {
      std::lock_guard lock(mutex_);
      // The listener is copied under the lock and called without it, so that it can call methods
      // such as position() or play(), which lock mutex_ themselves.
      l = listener_;
    }
    if (l) l(e);
  }

  GstElement* playbin_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::jthread thread_;
  std::atomic<uint64_t> generation_{0};
  // The source number of the event being delivered (only the element's thread touches it).
  uint64_t delivering_ = 0;
  mutable std::mutex mutex_;
  Listener listener_;
  bool hasSource_ = false;
  bool paused_ = true;
  bool ended_ = false;
  bool playingNow_ = false;
  bool metadataSent_ = false;
  bool seekIssued_ = false;
  std::optional<double> pendingSeek_;
  double duration_ = 0;
};

}  // namespace

std::unique_ptr<playback::AudioOutput> makeAudioOutput() { return std::make_unique<GstOutput>(); }

}  // namespace kelvora::media
