/*
 * Carries out shell requests on the GTK window by handing the work to the main thread and blocking
 * the caller until a promise is fulfilled. Theme and full screen changes finish within that one
 * task, while the folder picker and the clipboard fulfil the promise from a later GTK callback.
 * Opening paths, restarting and asking the portal for the dark preference run on the calling
 * thread.
 */
#include "shell/gtk_shell.h"

#include <gtk/gtk.h>

#include "shell/restart.h"

namespace kelvora::platform {

namespace {

using StringPromise = std::shared_ptr<std::promise<std::optional<std::string>>>;

void setPreferDark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace

// Reads the GTK settings directly, so it has to run on the GTK thread after GTK is initialised.
// The value is kept before setTheme can overwrite it, as the fallback for a desktop that states no
// preference.
GtkShell::GtkShell(GtkWindow* window, MainThread& main, OpenerOptions opener)
    : window_(window), main_(main), opener_(std::move(opener)) {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  initialDark_ = dark;
}

void GtkShell::openPath(const std::string& path) { platform::openPath(path, opener_); }

void GtkShell::revealPath(const std::string& path) { platform::revealPath(path, opener_); }

// Gives no value when the person cancels or the chosen folder has no local path. The answer comes
// from the dialog's response signal, so the main loop must keep running while the caller waits.
std::optional<std::string> GtkShell::pickFolder(const std::string& start) {
  GtkWindow* window = window_;
  return main_.await<std::optional<std::string>>([window, start](StringPromise promise) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Choose a folder", window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    if (!start.empty() && g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      GFile* folder = g_file_new_for_path(start.c_str());
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
      g_object_unref(folder);
    }
    // The signal carries a bare pointer, so the shared promise gets a heap holder; the response
    // handler takes ownership and frees it.
    auto* held = new StringPromise(std::move(promise));
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
                       std::unique_ptr<StringPromise> p(static_cast<StringPromise*>(data));
                       std::optional<std::string> picked;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog))) {
                           if (char* path = g_file_get_path(file)) {
                             picked = path;
                             g_free(path);
                           }
                           g_object_unref(file);
                         }
                       }
                       (*p)->set_value(picked);
                       // GTK does not own a native dialog, so this releases the reference held
                       // since its creation.
                       g_object_unref(dialog);
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}

// The read completes asynchronously on the main loop; a clipboard without text, a read error and a
// closed window all give "".
std::string GtkShell::clipboardText() {
  GtkWindow* window = window_;
  try {
    auto text = main_.await<std::optional<std::string>>([window](StringPromise promise) {
      GdkClipboard* clipboard = gtk_widget_get_clipboard(GTK_WIDGET(window));
      auto* held = new StringPromise(std::move(promise));
      gdk_clipboard_read_text_async(
          clipboard, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<StringPromise> p(static_cast<StringPromise*>(data));
            GError* error = nullptr;
            char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), result, &error);
            if (error) g_error_free(error);
            std::optional<std::string> out;
            if (text) {
              out = text;
              g_free(text);
            }
            (*p)->set_value(out);
          },
          held);
    });
    return text.value_or("");
  } catch (const foundation::CommandError&) {
    return "";  // a failed read counts as empty
  }
}

void GtkShell::setTheme(const std::optional<std::string>& theme) {
  // "dark" selects dark and any other string light. Without a theme the portal decides, and if it
  // gives no answer the value from construction applies.
  bool dark = theme ? *theme == "dark" : systemPrefersDark().value_or(initialDark_);
  main_.call<void>([dark] { setPreferDark(dark); });
  // Stored after the main thread has applied it, so a throwing call leaves the old theme recorded.
  // The lock is not held during that wait.
  std::lock_guard l(mutex_);
  theme_ = theme;
}

std::optional<std::string> GtkShell::theme() {
  std::lock_guard l(mutex_);
  return theme_;
}

void GtkShell::setFullScreen(bool on) {
  GtkWindow* window = window_;
  main_.call<void>([window, on] {
    if (on)
      gtk_window_fullscreen(window);
    else
      gtk_window_unfullscreen(window);
  });
}

bool GtkShell::fullScreen() {
  GtkWindow* window = window_;
  return main_.call<bool>([window] { return gtk_window_is_fullscreen(window) != FALSE; });
}

void GtkShell::restart() { restartProcess(); }

std::optional<bool> GtkShell::systemPrefersDark() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return std::nullopt;
  }
  // Without auto-start a missing portal service is not launched for this, and a silent one holds
  // the caller for at most 1000 ms.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
      "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<bool> out;
  GVariant* outer = nullptr;
  g_variant_get(reply, "(v)", &outer);
  GVariant* value = outer;
  // The portal wraps the value in one more variant.
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    // The inner value comes with its own reference, so the wrapper can be released first. A reply
    // holding a variant around uint32 1 takes one pass and ends as true.
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    uint32_t scheme = g_variant_get_uint32(value);  // 0 no preference, 1 dark, 2 light
    // Any other number leaves the result empty, which setTheme treats as no preference.
    if (scheme == 1) out = true;
    if (scheme == 2) out = false;
  }
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

}  // namespace kelvora::platform
