// Media controls over MPRIS (org.mpris.MediaPlayer2) on the session bus: a private connection
// whose objects are served on a thread of its own (its own GMainContext).
#include <gio/gio.h>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "media/media.h"

namespace kelvora::media {

namespace {

// The bus name is what clients search for by its prefix, while the object path is the same for
// every MPRIS player. The interface names must match those in kIntrospection, since the
// constructor looks them up there.
constexpr const char* kBusName = "org.mpris.MediaPlayer2.kelvora";
constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
// The launcher file's name without ".desktop" (packaging/app.kelvora.Kelvora.desktop, the
// window's application id): how desktops match the player to the application.
constexpr const char* kDesktopEntry = "app.kelvora.Kelvora";

// GDBus checks calls against this description before they reach the callbacks: argument types,
// property types and whether a property may be written. A name added here also needs a branch in
// onCall or property(); OpenUri has none and is answered with "not supported".
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="DesktopEntry" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The number identifies a load, not a song, so loading the same song twice gives two track ids. 0
// means that nothing has been loaded yet.
struct NowPlaying {
  uint64_t number = 0;  // grows with every load
  std::string title;
  std::string artist;
  std::optional<std::string> art;
};

// What the player's threads share with the bus thread. Recursive: a call from the bus moves the
// player, which tells these controls on the same thread.
struct Shared {
  std::recursive_mutex mutex;
  bool open = true;
  GDBusConnection* connection = nullptr;  // thread-safe; closed only after `open` is false
  GMainContext* context = nullptr;
  GSourceFunc refresh = nullptr;
  void* owner = nullptr;
  NowPlaying now;

  // Called from the bus thread, the invoke runs the refresh at once, inside this lock; from
  // another thread it is queued for the bus thread. Testing `open` under the lock ensures that no
  // refresh is queued for an owner that has begun to shut down.
  void changed() {
    std::lock_guard lock(mutex);
    if (open) g_main_context_invoke(context, refresh, owner);
  }
};

// The player holds this object through a shared_ptr and may keep it longer than Mpris lives. It
// therefore refers only to Shared, whose `open` flag tells it when the connection and the context
// may no longer be used.
class Controls final : public playback::MediaControls {
 public:
  explicit Controls(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void nowPlaying(const std::string&, const std::string& title, const std::string& artist,
                  const std::optional<std::string>& artUrl) override {
    {
      std::lock_guard lock(shared_->mutex);
      // The number and the texts change under one lock, so a reader never pairs the new track id
      // with the old title.
      ++shared_->now.number;
      shared_->now.title = title;
      shared_->now.artist = artist;
      shared_->now.art = artUrl;
    }
    shared_->changed();
  }
  // Every seek is announced, whoever made it: the page, "previous" restarting the song, a stop
  // or a client on the bus.
  void seeked(double seconds) override {
    // The lock is held across the emit, so the destructor cannot set `open` to false and go on to
    // close the connection in between. MPRIS counts in microseconds: 12.5 seconds is sent as
    // 12500000.
    std::lock_guard lock(shared_->mutex);
    if (!shared_->open) return;
    g_dbus_connection_emit_signal(shared_->connection, nullptr, kObjectPath, kPlayerInterface, "Seeked",
                                  g_variant_new("(x)", static_cast<gint64>(std::llround(seconds * 1e6))), nullptr);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// The properties whose changes are announced.
struct Announced {
  std::string status;
  uint64_t track = 0;
  double volume = -1;
  bool canNext = false, canPrevious = false, canPlay = false, canSeek = false;
  bool operator==(const Announced&) const = default;
};

// Calls from the bus and refreshes run on thread_; the player's notifications reach it through
// Shared. The player is used from that thread until the join in the destructor, so it has to stay
// alive until then.
class Mpris final : public MediaKeys {
 public:
  Mpris(playback::Player& player, GDBusConnection* connection) : player_(player), connection_(connection) {
    shared_ = std::make_shared<Shared>();
    shared_->connection = connection_;
    shared_->context = g_main_context_new();
    shared_->refresh = &Mpris::onRefresh;
    shared_->owner = this;
    loop_ = g_main_loop_new(shared_->context, FALSE);
    nodeInfo_ = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);

    // Objects registered with the bus thread's context as the default are served there.
    g_main_context_push_thread_default(shared_->context);
    static const GDBusInterfaceVTable vtable = {&Mpris::onCall, &Mpris::onGetProperty, &Mpris::onSetProperty, {}};
    for (const char* name : {kRootInterface, kPlayerInterface}) {
      GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(nodeInfo_, name);
      registrations_.push_back(
          g_dbus_connection_register_object(connection_, kObjectPath, info, &vtable, this, nullptr, nullptr));
    }
    g_main_context_pop_thread_default(shared_->context);
    // The name is requested only after the objects are registered, so a client that sees the name
    // appear finds them in place. Calls that arrive before the thread starts wait in the context.
    requestName();

    std::weak_ptr<Shared> weak = shared_;
    // The subscription holds only a weak pointer, so it does not keep Shared alive, and a
    // notification that comes after Shared is gone does nothing.
    unsubscribe_ = player_.subscribe([weak] {
      if (auto s = weak.lock()) s->changed();
    });
    player_.setMediaControls(std::make_shared<Controls>(shared_));
    thread_ = std::jthread([this] {
      g_main_context_push_thread_default(shared_->context);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(shared_->context);
    });
  }

  ~Mpris() override {
    // The order matters: first the player is detached so that it sends nothing new, then `open` is
    // cleared for callers that still hold the controls, then the thread is stopped. Only after the
    // join are the objects unregistered and the connection closed, as a callback could be using
    // them before.
    player_.setMediaControls(nullptr);
    unsubscribe_();
    {
      std::lock_guard lock(shared_->mutex);
      shared_->open = false;
    }
    // Quit from inside the loop: a quit before the thread has started running it would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, shared_->context);
    g_source_unref(quit);
    thread_.join();
    for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(nodeInfo_);
    g_main_loop_unref(loop_);
    g_main_context_unref(shared_->context);
  }

 private:
  // The well-known name; a second instance takes a name of its own, as MPRIS allows.
  void requestName() {
    // With process id 4242 the second name ends in ".kelvora.instance4242".
    std::string names[] = {kBusName, std::string(kBusName) + ".instance" + std::to_string(getpid())};
    for (const auto& name : names) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      // A failed call or one without an answer within 5 seconds moves on to the next name. If
      // neither name is obtained, the object goes on without one and nothing is reported.
      if (!reply) continue;
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      if (result == 1 || result == 4) return;  // primary owner (or already)
    }
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Mpris*>(data);
    auto& p = self->player_;
    std::string m = method;
    // Pause and Play pass the wanted state to toggle, while PlayPause passes none. Each branch but
    // the last falls through to the single reply at the end, as every invocation must be answered
    // exactly once.
    if (m == "Next") p.next();
    else if (m == "Previous") p.prev();
    else if (m == "Pause")
      p.toggle(false);
    else if (m == "Stop")
      p.stop();
    else if (m == "Play") p.toggle(true);
    else if (m == "PlayPause") p.toggle();
    else if (m == "Seek") {
      gint64 offset = 0;
      g_variant_get(parameters, "(x)", &offset);
      // The offset is relative and in microseconds: at 30 seconds, an offset of -5000000 seeks to
      // 25.
      p.seek(p.state().time + offset / 1e6);  // the player announces it (Seeked)
    } else if (m == "SetPosition") {
      const gchar* track = nullptr;
      gint64 position = 0;
      g_variant_get(parameters, "(&ox)", &track, &position);
      // The client names the track it means. If another has been loaded since, the paths differ
      // and the request is dropped, so a late click does not move the new song; the caller still
      // gets a normal reply. The track string belongs to `parameters` and is not freed here.
      if (track && self->trackPath() == track) p.seek(position / 1e6);
    } else if (m == "Raise" || m == "Quit") {
      // Neither is offered (CanRaise and CanQuit are false).
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED,
                                            "%s is not supported", method);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                                 const gchar* property, GError**, gpointer data) {
    return static_cast<Mpris*>(data)->property(interface, property);
  }

  static gboolean onSetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                                GVariant* value, GError**, gpointer data) {
    auto* self = static_cast<Mpris*>(data);
    // Only Volume and Rate are declared writable, and GDBus has already checked that the value is
    // a double, so it can be read without a test.
    if (std::string(property) == "Volume") self->player_.setVolume(g_variant_get_double(value));
    return TRUE;  // Rate: only 1.0 is offered; other values are ignored
  }

  std::string trackPath() {
    std::lock_guard lock(shared_->mutex);
    return trackPathLocked();
  }
  // For callers that already hold the lock, such as metadata(), which needs the id and the texts
  // from the same load. Number 3 gives a path ending in "/track/3"; number 0 gives the path that
  // MPRIS reserves for "no track".
  std::string trackPathLocked() const {
    return shared_->now.number ? std::string("/org/mpris/MediaPlayer2/kelvora/track/") + std::to_string(shared_->now.number)
                               : std::string("/org/mpris/MediaPlayer2/TrackList/NoTrack");
  }

  GVariant* metadata(const playback::PlayerState& s) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    std::lock_guard lock(shared_->mutex);
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(trackPathLocked().c_str()));
    // Before the first load the dictionary holds the track id alone. Later, entries without a
    // value are left out instead of being sent empty: no artwork entry for a missing or empty
    // address, no length while the duration is 0. A duration of 183.5 seconds is sent as
    // 183500000.
    if (shared_->now.number) {
      g_variant_builder_add(&b, "{sv}", "xesam:title", g_variant_new_string(shared_->now.title.c_str()));
      // MPRIS defines the artist as a list, so the single name is wrapped in an array that ends
      // with null.
      const gchar* artists[] = {shared_->now.artist.c_str(), nullptr};
      g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_new_strv(artists, -1));
      if (shared_->now.art && !shared_->now.art->empty())
        g_variant_builder_add(&b, "{sv}", "mpris:artUrl", g_variant_new_string(shared_->now.art->c_str()));
      if (s.duration > 0)
        g_variant_builder_add(&b, "{sv}", "mpris:length", g_variant_new_int64(std::llround(s.duration * 1e6)));
    }
    return g_variant_builder_end(&b);
  }

  static Announced announced(const playback::PlayerState& s, uint64_t track) {
    Announced a;
    bool current = s.current() != nullptr;
    // "Stopped" covers both an empty player and one that was stopped; `playing` wins if both flags
    // are set. What remains is a current song that is neither stopped nor playing: "Paused".
    a.status = !current || (s.stopped && !s.playing) ? "Stopped" : (s.playing ? "Playing" : "Paused");
    a.track = track;
    a.volume = s.muted ? 0 : s.volume;
    // With three songs queued, index 1 gives 2 < 3, so there is a next one; index 2 gives 3 < 3,
    // so there is none. The cast keeps the comparison signed.
    a.canNext = current && s.index + 1 < static_cast<int>(s.queue.size());
    // True for the first song of the queue as well, because "previous" can also restart the
    // current song.
    a.canPrevious = current;
    a.canPlay = current;
    a.canSeek = current && s.duration > 0;
    return a;
  }

  GVariant* property(const std::string& interface, const std::string& name) {
    if (interface == kRootInterface) {
      if (name == "CanQuit" || name == "CanRaise" || name == "HasTrackList") return g_variant_new_boolean(FALSE);
      if (name == "Identity") return g_variant_new_string("Kelvora");
      if (name == "DesktopEntry") return g_variant_new_string(kDesktopEntry);
      if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    // Every read takes a fresh copy of the player's state, so the answers do not depend on whether
    // onRefresh has run. Each property declared in kIntrospection has its line below; a new one
    // needs the same.
    playback::PlayerState s = player_.state();
    uint64_t track;
    {
      std::lock_guard lock(shared_->mutex);
      track = shared_->now.number;
    }
    Announced a = announced(s, track);
    if (name == "PlaybackStatus") return g_variant_new_string(a.status.c_str());
    if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate") return g_variant_new_double(1.0);
    if (name == "Metadata") return metadata(s);
    if (name == "Volume") return g_variant_new_double(a.volume);
    if (name == "Position") return g_variant_new_int64(std::llround(s.time * 1e6));
    if (name == "CanGoNext") return g_variant_new_boolean(a.canNext);
    if (name == "CanGoPrevious") return g_variant_new_boolean(a.canPrevious);
    if (name == "CanPlay" || name == "CanPause") return g_variant_new_boolean(a.canPlay);
    if (name == "CanSeek") return g_variant_new_boolean(a.canSeek);
    if (name == "CanControl") return g_variant_new_boolean(TRUE);
    return nullptr;
  }

  // On the bus thread: announce what changed since the last announcement.
  static gboolean onRefresh(gpointer data) {
    auto* self = static_cast<Mpris*>(data);
    playback::PlayerState s = self->player_.state();
    uint64_t track;
    {
      std::lock_guard lock(self->shared_->mutex);
      track = self->shared_->now.number;
    }
    Announced a = announced(s, track);
    // The duration often becomes known only after the load was announced. It is part of the
    // metadata but not of Announced, so it is compared separately and a late length sends the
    // metadata again.
    bool metadataChanged = a.track != self->last_.track || s.duration != self->lastDuration_;
    // The player also reports changes that matter to no announced property, such as the moving
    // time; these end here without a signal. Position is not announced this way: clients read it
    // and are told of jumps by Seeked.
    if (a == self->last_ && !metadataChanged) return G_SOURCE_REMOVE;
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    if (a.status != self->last_.status) g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(a.status.c_str()));
    if (metadataChanged) g_variant_builder_add(&changed, "{sv}", "Metadata", self->metadata(s));
    if (a.volume != self->last_.volume) g_variant_builder_add(&changed, "{sv}", "Volume", g_variant_new_double(a.volume));
    if (a.canNext != self->last_.canNext) g_variant_builder_add(&changed, "{sv}", "CanGoNext", g_variant_new_boolean(a.canNext));
    if (a.canPrevious != self->last_.canPrevious) g_variant_builder_add(&changed, "{sv}", "CanGoPrevious", g_variant_new_boolean(a.canPrevious));
    if (a.canPlay != self->last_.canPlay) {
      g_variant_builder_add(&changed, "{sv}", "CanPlay", g_variant_new_boolean(a.canPlay));
      g_variant_builder_add(&changed, "{sv}", "CanPause", g_variant_new_boolean(a.canPlay));
    }
    if (a.canSeek != self->last_.canSeek) g_variant_builder_add(&changed, "{sv}", "CanSeek", g_variant_new_boolean(a.canSeek));
    // last_ and lastDuration_ are used only here, on the bus thread, and so need no lock.
    self->last_ = a;
    self->lastDuration_ = s.duration;
    // The signal belongs to the standard Properties interface, and its first argument names the
    // interface whose values changed. The empty list at the end means that no property is marked
    // changed without its new value.
    g_dbus_connection_emit_signal(self->connection_, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(s@a{sv}@as)", kPlayerInterface, g_variant_builder_end(&changed),
                                                g_variant_new_strv(nullptr, 0)), nullptr);
    return G_SOURCE_REMOVE;
  }

  playback::Player& player_;
  GDBusConnection* connection_;
  std::shared_ptr<Shared> shared_;
  GMainLoop* loop_ = nullptr;
  GDBusNodeInfo* nodeInfo_ = nullptr;
  std::vector<guint> registrations_;
  std::function<void()> unsubscribe_;
  Announced last_;
  double lastDuration_ = 0;
  std::jthread thread_;
};

}  // namespace

// The connection is a private one, not the shared one from g_bus_get, because the Mpris destructor
// closes it. Failing to find the bus or to connect is not an error for the caller, only a null
// result.
std::unique_ptr<MediaKeys> startMediaKeys(playback::Player& player) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
  g_free(address);
  if (!connection) {
    g_clear_error(&error);
    return nullptr;
  }
  // With this set, GIO would end the process when the bus closes the connection; losing the media
  // controls must not stop the playback.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // Ownership of the connection passes to Mpris, which closes and releases it in its destructor.
  return std::make_unique<Mpris>(player, connection);
}

}  // namespace kelvora::media
