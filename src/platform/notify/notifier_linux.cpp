/*
 * Sends notices through a GApplication, with each step posted to the default main context. The
 * constructor posts the setup, show() posts the sending and the destructor posts the teardown; the
 * three share one state object, which the posted tasks keep alive. When setup fails the
 * application pointer stays null, and later tasks do nothing.
 */
#include <gio/gio.h>

#include <mutex>

#include "notify/notifier.h"

namespace kelvora::platform {

namespace {

constexpr const char* kOpenAction = "open-batch";

// The work of a notifier on the main loop's thread: the application registered on the
// session bus (the name under which the notification server knows it and activates its
// actions), and its "open-batch" action.
struct Linux {
  GApplication* app = nullptr;
  bool ours = false;  // made here, not the process's own GApplication
  std::function<void(const std::string&)> onOpen;
};

// Runs when a notice is clicked; the notice's target arrives as the parameter and goes to onOpen
// as the batch id.
void onActivate(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* self = static_cast<Linux*>(data);
  if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING) && self->onOpen)
    self->onOpen(g_variant_get_string(parameter, nullptr));
}

// Moves the function to the heap because GLib carries a bare pointer; the destroy callback frees
// it after the single run.
void post(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class LinuxNotifier final : public Notifier {
 public:
  LinuxNotifier(const std::string& appId, std::function<void(const std::string&)> onOpen)
      : state_(std::make_shared<Linux>()) {
    state_->onOpen = std::move(onOpen);
    std::string id = appId;
    auto state = state_;
    post([state, id] {
      GApplication* app = g_application_get_default();
      if (!app) {
        if (!g_application_id_is_valid(id.c_str())) return;
        app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
        state->ours = true;
      } else {
        // Takes a reference of its own, so both branches end with one that the failure path or the
        // teardown releases.
        g_object_ref(app);
      }
      GError* error = nullptr;
      if (!g_application_get_is_registered(app) && !g_application_register(app, nullptr, &error)) {
        // No session bus: notifications cannot be shown.
        g_clear_error(&error);
        g_object_unref(app);
        return;
      }
      GSimpleAction* action = g_simple_action_new(kOpenAction, G_VARIANT_TYPE_STRING);
      // The handler's bare pointer keeps nothing alive, so the teardown must remove the action
      // before its share of the state goes.
      g_signal_connect(action, "activate", G_CALLBACK(onActivate), state.get());
      g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
      g_object_unref(action);
      // Set last: a non-null app tells the other tasks that registration succeeded and the action
      // exists.
      state->app = app;
    });
  }

  ~LinuxNotifier() override {
    auto state = state_;
    post([state] {
      if (!state->app) return;
      g_action_map_remove_action(G_ACTION_MAP(state->app), kOpenAction);
      g_object_unref(state->app);
      state->app = nullptr;
    });
  }

  void show(const Notice& notice) override {
    auto state = state_;
    post([state, notice] {
      if (!state->app) return;
      GNotification* n = g_notification_new(notice.title.c_str());
      if (!notice.body.empty()) g_notification_set_body(n, notice.body.c_str());
      // Actions in the application's own map are addressed with the "app." prefix, giving
      // "app.open-batch"; the "s" target matches the action's string parameter.
      std::string action = std::string("app.") + kOpenAction;
      g_notification_set_default_action_and_target(n, action.c_str(), "s", notice.batchId.c_str());
      // A null id leaves the notice without a name, so it replaces no earlier one.
      g_application_send_notification(state->app, notice.id.empty() ? nullptr : notice.id.c_str(), n);
      g_object_unref(n);
    });
  }

 private:
  std::shared_ptr<Linux> state_;  // shared with the tasks posted to the main loop
};

}  // namespace

std::unique_ptr<Notifier> makeNotifier(const std::string& appId, std::function<void(const std::string&)> onOpen) {
  return std::make_unique<LinuxNotifier>(appId, std::move(onOpen));
}

}  // namespace kelvora::platform
