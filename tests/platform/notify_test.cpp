// The desktop notification of a check that found new songs, seen by a notification server on
// a private session bus (ctest runs this under dbus-run-session), and a click on it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "app/follow_service.h"
#include "foundation/scheduler.h"
#include "foundation/settings.h"
#include "notify/notifier.h"
#include "queue/download_queue.h"
#include "support/follow_world.h"
#include "support/temp_dir.h"

namespace kelvora {
namespace {

using testing::FollowWorld;
using testing::QuickServices;
using testing::TempDir;

// GDBus checks incoming calls against this description before onCall sees them. The input
// arguments of Notify add up to susssasa{sv}i, which has to stay in step with the format string
// that onCall unpacks them with.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// A notification server as desktops run one, on a connection of its own: it records every
// notification and can click one.
class NotificationServer {
 public:
  struct Shown {
    uint32_t id;
    std::string app, summary, body;
    std::vector<std::string> actions;
  };

  NotificationServer() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_TRUE(address) << (error ? error->message : "");
    // The two flags make this an ordinary client of the bus daemon: GDBus authenticates and sends
    // the Hello call, which must happen before the daemon accepts RequestName below.
    connection_ =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    g_free(address);
    EXPECT_TRUE(connection_) << (error ? error->message : "");
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {&NotificationServer::onCall, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so whoever finds the name on the bus
    // finds the object too. Calls are delivered in the main context that is the thread's default
    // at this moment, here the global one, so onCall runs only while that context is iterated, as
    // spinUntil does.
    g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, &error);
    // The registration holds its own reference to the interface description, so the parsed node
    // can go now.
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    EXPECT_TRUE(reply) << (error ? error->message : "");
    if (reply) g_variant_unref(reply);
  }
  ~NotificationServer() { g_object_unref(connection_); }

  // Returns a copy made under the lock, so notifications that arrive later do not change what a
  // test is looking at.
  std::vector<Shown> shown() {
    std::lock_guard l(mutex_);
    return shown_;
  }
  /// The person clicks the notification.
  void click(uint32_t id) {
    // No destination is given, so the signal is broadcast and the notifier receives it by its
    // subscription. "default" is the action key that the notification specification reserves for a
    // click on the notification itself.
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    // Emitting only queues the message; the flush waits until it has been written to the bus.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServer*>(data);
    std::string name = method;
    if (name == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint32 timeout;
      // The &s strings point into parameters and are not freed. The as and @a{sv} items hand over
      // an iterator and a reference, which are released below once the actions have been read.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Shown s{0, app, summary, body, {}};
      const gchar* action;
      while (g_variant_iter_next(actions, "&s", &action)) s.actions.push_back(action);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard l(self->mutex_);
        // A notification that replaces another keeps that one's id; otherwise the counter is
        // raised first, so ids start at 1, because 0 in the replaces argument means "replace
        // nothing". For example, a first call with 0 gets id 1, and a later call with 1 keeps id 1
        // but still adds a second entry to shown_.
        s.id = replaces ? replaces : ++self->next_;
        self->shown_.push_back(s);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", s.id));
    } else if (name == "GetCapabilities") {
      // A client may leave out its actions when the server does not announce support for them, and
      // the click test depends on them. The ^as format needs the closing nullptr to find the end
      // of the array.
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "kelvora", "1", "1.2"));
    } else {
      // Of the methods declared in kInterface only CloseNotification gets here. It has no output
      // arguments, so an empty reply fits.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::vector<Shown> shown_;
  uint32_t next_ = 0;
};

// Runs the default main context (the window's loop) until `done` holds; false when it does not
// within a generous bound.
bool spinUntil(const std::function<bool()>& done) {
  // The bound is 4000 rounds of 5 ms, about 20 seconds plus the time spent in callbacks. Each
  // round first runs everything that is ready without blocking, then tests the condition, so done
  // is called many times and should have no side effects.
  for (int i = 0; i < 4000; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look, for a change made during the final sleep.
  return done();
}

// Follows the whole path on one thread: check, event, notification, click, callback. The test
// thread also runs the main context that serves the notification server, so it must spin, not
// block, whenever it waits for the bus. Objects are declared so that whatever is passed by pointer
// or reference outlives its user.
TEST(FollowNotice, ACheckThatFindsNewSongsIsShownAndAClickOpensItsBatch) {
  ::unsetenv("KELVORA_DOWNLOAD_DIR");
  NotificationServer server;
  FollowWorld world;
  TempDir dir;
  foundation::ManualScheduler clock;
  foundation::Settings settings{dir / "data", dir / "Music", clock};
  QuickServices services;
  queue::DownloadQueue::Options q;
  q.dataDir = dir / "data";
  q.tempDir = dir / "work";
  q.settings = &settings;
  q.scheduler = &clock;
  q.services = &services;
  queue::DownloadQueue queue(q);
  foundation::Events events;
  app::FollowService::Options f;
  f.dataDir = dir / "data";
  f.settings = &settings;
  f.queue = &queue;
  f.scheduler = &clock;
  f.events = &events;
  app::FollowService follows(f);

  std::string opened;
  auto notifier =
      platform::makeNotifier("app.kelvora.NoticeTest", [&](const std::string& batchId) { opened = batchId; });
  auto off = platform::noticeFollowChecks(events, *notifier);

  app::Follow followed = follows.follow({world.playlistLink()});
  // The first check has to finish before the list changes, or it could already see the longer list
  // and leave nothing new to find.
  follows.waitIdle();
  world.list({0, 1, 2, 3, 4});
  app::CheckResult r = follows.check(followed.key).get();
  ASSERT_FALSE(r.error);
  // Five songs are listed now and two must count as new, so the other three have to be known from
  // the first check.
  ASSERT_EQ(r.found, 2);

  ASSERT_TRUE(spinUntil([&] { return !server.shown().empty(); }));
  auto shown = server.shown();
  ASSERT_EQ(shown.size(), 1u) << "the first check, which the person asked for, shows nothing";
  EXPECT_EQ(shown[0].summary, "2 new songs from Summer Mix");
  // Without this action in the notification, the "default" key that click sends would match
  // nothing the notifier offered.
  EXPECT_NE(std::find(shown[0].actions.begin(), shown[0].actions.end(), "default"), shown[0].actions.end());

  server.click(shown[0].id);
  ASSERT_TRUE(spinUntil([&] { return !opened.empty(); }));
  // The click must bring back the batch of this very check, not merely some text.
  EXPECT_EQ(opened, *r.batchId);
  off();
}

}  // namespace
}  // namespace kelvora
