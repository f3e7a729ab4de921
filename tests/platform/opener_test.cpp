// Revealing a file: the file manager's ShowItems on the session bus, and opening the folder
// when no file manager answers. ctest runs this on a private bus (dbus-run-session).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/command_table.h"
#include "shell/opener.h"
#include "support/temp_dir.h"

namespace kelvora::platform {
namespace {

using kelvora::testing::TempDir;

/// org.freedesktop.FileManager1 on its own connection and thread: records the ShowItems calls,
/// and answers each with success or with an error.
class FakeFileManager {
 public:
  // Returns only when serve() has settled whether the name is owned, so a test can ask owned()
  // straight away. The thread starts in the body, not in the initialiser list, because mutex_,
  // changed_ and state_ are declared after thread_ and must exist before serve() uses them.
  explicit FakeFileManager(bool fail) : fail_(fail) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(mutex_);
    changed_.wait(l, [this] { return state_ != State::Starting; });
  }
  ~FakeFileManager() {
    // The quit is run as a source in the serving thread's own context, so it takes its turn after
    // a call being handled and does not cut into it.
    g_main_context_invoke(context_, +[](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    // Waits until serve() has closed its connection. The bus then drops the name, so the next test
    // starts without a file manager.
    thread_.join();
  }
  bool owned() const { return state_ == State::Owned; }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard l(mutex_);
    return calls_;
  }

 private:
  enum class State { Starting, Owned, Lost };

  void serve() {
    context_ = g_main_context_new();
    // GDBus delivers calls and name callbacks to the context that is the thread's default when the
    // object is registered and the name requested. Pushing this one first brings them to the loop
    // below, so calls are answered here even while the test thread is blocked in revealPath.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                         address,
                                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                         nullptr, nullptr, &error)
                                   : nullptr;
    g_free(address);
    if (!bus) {
      g_clear_error(&error);
      setState(State::Lost);
    } else {
      static const char* kXml =
          "<node><interface name='org.freedesktop.FileManager1'>"
          "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
          "<arg type='s' name='startupId' direction='in'/></method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      // The handler captures nothing, so it can become the plain function pointer that GDBus
      // expects; the object reaches it as self, the user data passed at registration.
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
              GDBusMethodInvocation* invocation, gpointer self) {
            auto* fm = static_cast<FakeFileManager*>(self);
            std::vector<std::string> uris;
            if (std::string(method) == "ShowItems") {
              GVariantIter* iter = nullptr;
              const char* startup = nullptr;
              // The array comes back as a new iterator that has to be freed, while the startup
              // text and each uri are borrowed from params. The uris are copied into strings
              // before params can go away.
              g_variant_get(params, "(as&s)", &iter, &startup);
              const char* uri = nullptr;
              while (g_variant_iter_next(iter, "&s", &uri)) uris.push_back(uri);
              g_variant_iter_free(iter);
            }
            {
              std::lock_guard l(fm->mutex_);
              // The call is recorded before the answer goes out, so a caller that has its reply is
              // sure to find the call in calls().
              fm->calls_.push_back(uris);
            }
            // With fail_ set the caller gets a D-Bus error though the call was recorded, so a test
            // can tell "asked and refused" from "never asked".
            if (fm->fail_)
              g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window");
            else
              g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr, nullptr, {}};
      // Registered before the name is requested, so ShowItems can be answered from the moment the
      // name is owned.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // This returns at once. The callbacks come through the loop, so the constructor keeps
      // waiting until g_main_loop_run below has dispatched one of them.
      g_bus_own_name_on_connection(
          bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const char*, gpointer self) { static_cast<FakeFileManager*>(self)->setState(State::Owned); },
          +[](GDBusConnection*, const char*, gpointer self) { static_cast<FakeFileManager*>(self)->setState(State::Lost); },
          this, nullptr);
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop_);
    // Must happen on the thread that pushed the context, and before this thread gives up its
    // reference to it.
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  void setState(State s) {
    {
      std::lock_guard l(mutex_);
      // Only the first result counts: after Owned, a later Lost changes nothing, so owned() keeps
      // the answer the constructor waited for.
      if (state_ == State::Starting) state_ = s;
    }
    changed_.notify_all();
  }

  bool fail_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  std::vector<std::vector<std::string>> calls_;
};

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so nothing is revealed or opened
    // without a session bus address.
    ASSERT_TRUE(std::getenv("DBUS_SESSION_BUS_ADDRESS")) << "run on a private session bus (dbus-run-session)";
    // The spaces and the # are there on purpose: both must be escaped in a file URI, where a bare
    // # would start a fragment.
    file = dir.write("Quiet Harbour/01 Northern Lights - Track #1.mp3", "ID3");
    options.launch = [this](const std::string& uri) { launched.push_back(uri); };
  }

  TempDir dir;
  std::string file;
  std::vector<std::string> launched;
  OpenerOptions options;
};

TEST_F(OpenerTest, RevealAsksTheFileManagerToShowTheFile) {
  FakeFileManager fm(false);
  ASSERT_TRUE(fm.owned());
  revealPath(file, options);
  ASSERT_EQ(fm.calls().size(), 1u);
  EXPECT_EQ(fm.calls()[0], std::vector<std::string>{fileUri(file)});
  // The check above uses fileUri on both sides and would pass even with wrong escaping, so this
  // one compares with literal text: a space becomes %20 and # becomes %23.
  EXPECT_NE(fileUri(file).find("Quiet%20Harbour/01%20Northern%20Lights%20-%20Track%20%231.mp3"), std::string::npos);
  EXPECT_TRUE(launched.empty());
}

TEST_F(OpenerTest, RevealOpensTheFolderWhenTheFileManagerFails) {
  FakeFileManager fm(true);
  ASSERT_TRUE(fm.owned());
  revealPath(file, options);
  // The file manager is asked exactly once; its error leads to opening the folder that holds the
  // file, not to a second try.
  EXPECT_EQ(fm.calls().size(), 1u);
  EXPECT_EQ(launched, std::vector<std::string>{fileUri(dir / "Quiet Harbour")});
}

// No FakeFileManager is made here, so nothing in the test owns the name and the call has no one to
// answer it.
TEST_F(OpenerTest, RevealOpensTheFolderWhenNoFileManagerIsThere) {
  revealPath(file, options);
  EXPECT_EQ(launched, std::vector<std::string>{fileUri(dir / "Quiet Harbour")});
}

TEST_F(OpenerTest, RevealOfAFolderWithoutFileManagerOpensThatFolder) {
  // The path is itself a folder, so the folder is opened, not its parent as for a file.
  revealPath(dir / "Quiet Harbour", options);
  EXPECT_EQ(launched, std::vector<std::string>{fileUri(dir / "Quiet Harbour")});
}

TEST_F(OpenerTest, OpenHandsTheFileToItsProgram) {
  openPath(file, options);
  EXPECT_EQ(launched, std::vector<std::string>{fileUri(file)});
}

TEST_F(OpenerTest, NothingThereFailsWithoutOpeningAnything) {
  // Both functions have the same signature, so one loop covers them. ADD_FAILURE does not end the
  // test, so revealPath is tried even when openPath fails to throw.
  for (auto* call : {&openPath, &revealPath}) {
    try {
      call(dir / "missing.mp3", options);
      ADD_FAILURE() << "no error";
    } catch (const foundation::CommandError& e) {
      EXPECT_EQ(std::string(e.what()), "There is nothing at " + (dir / "missing.mp3") + ".");
    }
  }
  EXPECT_TRUE(launched.empty());
}

TEST_F(OpenerTest, ALauncherFailureReachesTheCaller) {
  // Without a file manager, revealPath falls back to this launcher, and the error it throws must
  // arrive with its text unchanged, not be swallowed by the fallback.
  options.launch = [](const std::string&) { throw foundation::CommandError("No application handles this folder."); };
  try {
    revealPath(file, options);
    ADD_FAILURE() << "no error";
  } catch (const foundation::CommandError& e) {
    EXPECT_STREQ(e.what(), "No application handles this folder.");
  }
}

}  // namespace
}  // namespace kelvora::platform
