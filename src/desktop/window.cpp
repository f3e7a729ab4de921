#include "desktop/window.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <time.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "app/application.h"
#include "app/covers.h"
#include "app/follow_service.h"
#include "app/selftest.h"
#include "app/shell.h"
#include "desktop/bridge_codec.h"
#include "desktop/command_runner.h"
#include "desktop/desktop.h"
#include "host/files.h"
#include "media/media.h"
#include "notify/notifier.h"
#include "shell/gtk_shell.h"
#include "shell/main_thread.h"
#include "shell/opener.h"

namespace kelvora::desktop {

namespace {

using platform::MainThread;

constexpr int kProbeLimitMs = 60000;
constexpr guint kProbePollMs = 20;
/// How long the page waits for the window's first frame before it starts anyway.
constexpr guint kPageStartLimitMs = 300;
/// How long what waits for the page (startDeferred) waits for its first call after it loaded.
constexpr guint kDeferredLimitMs = 1000;

// The page's channel lives in a script world of its own: the message handler exists only there,
// so no script of the page's world, and no frame inside the page, can reach it directly. This
// world's script runs in the top frame only, and only on the page's own addresses; it hands the
// page one MessagePort, asked for by a message that the top window posts to itself (a message
// from any other frame has another source and gets nothing). Calls and replies then travel over
// that port.
constexpr const char* kScriptWorld = "kelvora-bridge";

constexpr const char* kBridge = R"JS(
(() => {
  if (window !== window.top || !location.href.startsWith('app://kelvora/')) return;
  const handler = window.webkit.messageHandlers.kelvora;
  let given = false;
  addEventListener('message', (event) => {
    if (given || event.source !== window || !event.data || event.data.kelvora !== 'connect') return;
    given = true;
    const channel = new MessageChannel();
    channel.port1.onmessage = async ({ data }) => {
      if (!data || typeof data.id !== 'number') return;
      let reply;
      try {
        reply = await handler.postMessage(data.message);
      } catch (e) {
        reply = { ok: false, error: String((e && e.message) || e) };
      }
      channel.port1.postMessage({ id: data.id, reply });
    };
    window.postMessage({ kelvora: 'bridge' }, '*', [channel.port2]);
  });
})();
)JS";

// WebKitGTK has no app-region: a press of the first button on an element of the page's drag
// regions (class "drag", or data-window-drag, and not inside "no-drag" or a control) moves the
// window; a double press there maximises or restores it.
constexpr const char* kDragRegions = R"JS(
(() => {
  if (window !== window.top || !location.href.startsWith('app://kelvora/')) return;
  const stop = '.no-drag, [data-window-drag="false"], button, input, textarea, select, a[href], [contenteditable]';
  addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.defaultPrevented || !(event.target instanceof Element)) return;
    const region = event.target.closest('.drag, [data-window-drag], ' + stop);
    if (!region || region.matches(stop)) return;
    event.preventDefault();
    const name = event.detail === 2 ? 'window_toggle_maximize' : 'window_drag';
    window.webkit.messageHandlers.kelvora.postMessage({name, args: {}});
  }, true);
})();
)JS";

/// Milliseconds since the Unix epoch.
double epochMs() { return static_cast<double>(g_get_real_time()) / 1000.0; }

/// When this process started, in milliseconds since the Unix epoch (to 10 ms).
double processStartEpochMs() {
  try {
    std::string stat = host::readFile("/proc/self/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Fields after the command name; starttime is field 22 of the line, the 20th here.
    size_t pos = close + 2;
    for (int field = 3; field < 22; ++field) pos = stat.find(' ', pos) + 1;
    double ticks = std::stod(stat.substr(pos, stat.find(' ', pos) - pos));
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    double sinceBootMs = boot.tv_sec * 1000.0 + boot.tv_nsec / 1e6;
    return epochMs() - (sinceBootMs - ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
  } catch (const std::exception&) {
    return 0;
  }
}

/// The page's background colour (its --bg) in the theme of the `theme` setting; "system"
/// follows the desktop's preference as GTK has it.
GdkRGBA pageBackground(app::Application& app) {
  std::string theme = "dark";
  try {
    theme = app.settings().load().value("theme", theme);
  } catch (const std::exception&) {
  }
  bool dark = theme != "light";
  if (theme == "system") {
    gboolean prefersDark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &prefersDark, nullptr);
    dark = prefersDark;
  }
  GdkRGBA colour{};
  gdk_rgba_parse(&colour, dark ? "#121214" : "#f7f7f9");
  return colour;
}

/// The probe's marks: names in the order first given, with their times.
struct ProbeMarks {
  bool on = std::getenv("KELVORA_WINDOW_PROBE") != nullptr;
  std::mutex mutex;
  std::vector<std::pair<std::string, double>> marks;
};

ProbeMarks& probeMarks() {
  static ProbeMarks marks;
  return marks;
}

/// What the command threads share with the main thread; outlives the window.
struct Shared {
  std::atomic<bool> open{true};
  WebKitWebView* view = nullptr;  // main thread only
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> pendingEvents;
  bool flushScheduled = false;
  std::set<std::string> runningJobs;  // ids of run_tool, download and discography_gather calls in flight
};

void flushEvents(const std::shared_ptr<Shared>& shared) {
  std::vector<std::pair<std::string, Json>> events;
  {
    std::lock_guard l(shared->mutex);
    events.swap(shared->pendingEvents);
    shared->flushScheduled = false;
  }
  if (!shared->open || !shared->view || events.empty()) return;
  std::string script = eventScript(events);
  webkit_web_view_evaluate_javascript(shared->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void sendReply(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& json) {
  JSCValue* value = jsc_value_new_from_json(context, json.c_str());
  if (!value) value = jsc_value_new_from_json(context, encodeError("The answer could not be read.").c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

struct Press {
  GdkDevice* device = nullptr;
  guint button = 0;
  double x = 0, y = 0;
  guint32 time = 0;
};

class DesktopWindow {
 public:
  DesktopWindow(app::Application& app, const WindowOptions& options) : app_(app), options_(options) {}

  int run();

 private:
  void buildWindow();
  void buildView();
  void startPage();
  bool windowCommand(const BridgeCall& call, std::string& reply);
  void onMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve(WebKitURISchemeRequest* request);
  void serveCover(WebKitURISchemeRequest* request, const char* uri);
  gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void onAfterPaint();
  void onLoadFinished();
  void probePoll();
  void probeFinish(const std::string& text, bool ready);
  void probePageTimes();
  void writeProbe(const std::string& text, GdkTexture* snapshot);
  void startSelfTest();
  void startDeferred();

  app::Application& app_;
  const WindowOptions& options_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  MainThread main_;
  CommandRunner runner_;
  GMainLoop* loop_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // built after the window's first frame
  guint pageTimer_ = 0, deferredTimer_ = 0;
  GdkRGBA background_{};  // the page's background colour in its theme at start
  std::unique_ptr<platform::GtkShell> shell_;
  Press press_;
  int status_ = 0;
  // Times in milliseconds since the epoch, for the probe.
  double startedAt_ = epochMs();
  double windowFrameAt_ = 0, loadedAt_ = 0, pageFrameAt_ = 0;
  bool probing_ = false, probeBusy_ = false;
  std::string probeText_;
  Json pageTimes_;
  GdkTexture* probeShot_ = nullptr;
  double readyAt_ = 0;
  std::thread selfTest_;
  // What waits until the window has shown its first frame and the page has loaded.
  bool deferredStarted_ = false, deferredQueued_ = false;
  std::unique_ptr<platform::Notifier> notifier_;
  std::function<void()> noticesOff_;
  std::thread mediaKeysStart_;
  std::unique_ptr<media::MediaKeys> mediaKeys_;
  std::shared_ptr<std::atomic<bool>> selfTestEnded_ = std::make_shared<std::atomic<bool>>(false);
};

void DesktopWindow::buildWindow() {
  window_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(window_, "Kelvora");
  gtk_window_set_icon_name(window_, g_get_prgname());
  gtk_window_set_default_size(window_, 1200, 820);
  gtk_widget_set_size_request(GTK_WIDGET(window_), 900, 600);
  // A custom title bar that is never shown: the window keeps its resize edges and the page
  // draws its own title area (the window_* commands move, minimise, maximise and close it).
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_visible(bar, FALSE);
  gtk_window_set_titlebar(window_, bar);
  // Until the page draws, the window shows the page's background in the theme it will open in.
  background_ = pageBackground(app_);
  char* colour = gdk_rgba_to_string(&background_);
  std::string css = std::string("window.kelvora-main { background-color: ") + colour + "; }";
  g_free(colour);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()));
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  gtk_widget_add_css_class(GTK_WIDGET(window_), "kelvora-main");
  // Remember the last button press so that window_drag can start a move with it.
  GtkEventController* presses = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(presses, GTK_PHASE_CAPTURE);
  g_signal_connect(presses, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* event, gpointer p) -> gboolean {
                     if (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS) {
                       auto* press = static_cast<Press*>(p);
                       press->device = gdk_event_get_device(event);
                       press->button = gdk_button_event_get_button(event);
                       gdk_event_get_position(event, &press->x, &press->y);
                       press->time = gdk_event_get_time(event);
                     }
                     return GDK_EVENT_PROPAGATE;
                   }),
                   &press_);
  gtk_widget_add_controller(GTK_WIDGET(window_), presses);

  // Closing the window (window_close, or the system's close) ends the loop; the window is
  // destroyed as usual.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer loop) -> gboolean {
                     g_main_loop_quit(static_cast<GMainLoop*>(loop));
                     return FALSE;
                   }),
                   loop_);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer loop) {
                     g_main_loop_quit(static_cast<GMainLoop*>(loop));
                   }),
                   loop_);
  g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer self) {
                     g_signal_connect_swapped(gtk_widget_get_frame_clock(w), "after-paint",
                                              G_CALLBACK(+[](gpointer s) {
                                                static_cast<DesktopWindow*>(s)->onAfterPaint();
                                              }),
                                              self);
                   }),
                   this);
}

void DesktopWindow::buildView() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kelvora", kScriptWorld);
  const gchar* const ours[] = {"app://kelvora/*", nullptr};
  for (const char* source : {kBridge, kDragRegions}) {
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kScriptWorld, ours, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content, "script-message-with-reply-received::kelvora",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<DesktopWindow*>(self)->onMessage(value, reply);
                     return TRUE;
                   }),
                   this);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  shared_->view = view_;

  WebKitWebContext* context = webkit_web_view_get_context(view_);
  g_signal_connect(context, "initialize-web-process-extensions",
                   G_CALLBACK(+[](WebKitWebContext*, gpointer) { probeMark("web process spawned"); }), nullptr);
  webkit_web_context_register_uri_scheme(
      context, "app",
      +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<DesktopWindow*>(self)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  // Until the page draws, the view shows the page's background too.
  webkit_web_view_set_background_color(view_, &background_);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t, gpointer self) {
                     return static_cast<DesktopWindow*>(self)->decidePolicy(d, t);
                   }),
                   this);
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer w) { gtk_window_close(GTK_WINDOW(w)); }),
                   window_);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_STARTED) probeMark("load started");
                     if (event == WEBKIT_LOAD_COMMITTED) probeMark("load committed");
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<DesktopWindow*>(self)->onLoadFinished();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
                     if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
                     std::fprintf(stderr, "kelvora: the page's process ended (%s); loading the page again\n",
                                  reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
                     webkit_web_view_load_uri(view, kPageAddress);
                   }),
                   nullptr);

  gtk_window_set_child(window_, GTK_WIDGET(view_));
}

void DesktopWindow::serve(WebKitURISchemeRequest* request) {
  auto path = pagePath(webkit_uri_scheme_request_get_path(request));
  std::optional<PageFile> file;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (path) probeMark("request " + *path);
  if (path && *path == "cover" && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str()))
    return serveCover(request, uri);
  if (path && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str())) file = options_.page.files(*path);
  // The document carries the settings, so that the page draws its first frame without asking.
  if (file && *path == "index.html") {
    try {
      file->bytes = withStartRecord(file->bytes, Json{{"settings", app_.settings().load()}});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "kelvora: the page asks for its settings itself: %s\n", e.what());
    }
  }
  if (!file) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", uri);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto size = static_cast<gint64>(file->bytes.size());
  GBytes* bytes = g_bytes_new(file->bytes.data(), file->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  std::string type = file->mime.substr(0, file->mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", options_.page.contentSecurityPolicy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// app://kelvora/cover?url=ADDRESS: the cover image at ADDRESS through the core's cover cache,
// fetched on a thread of its own; an error when there is none (the page then shows its blank
// square).
void DesktopWindow::serveCover(WebKitURISchemeRequest* request, const char* uri) {
  std::string url;
  if (const char* question = std::strchr(uri, '?')) {
    GHashTable* params = g_uri_parse_params(question + 1, -1, "&", G_URI_PARAMS_WWW_FORM, nullptr);
    if (params) {
      if (auto* value = static_cast<const char*>(g_hash_table_lookup(params, "url"))) url = value;
      g_hash_table_unref(params);
    }
  }
  g_object_ref(request);
  runner_.start([&app = app_, request, url, shared = shared_] {
    std::optional<app::CoverImage> image;
    try {
      if (!url.empty()) image = app.covers().get(url);
    } catch (const std::exception&) {
    }
    MainThread::post([request, image = std::move(image)] {
      if (!image) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no cover");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
      } else {
        GBytes* bytes = g_bytes_new(image->bytes.data(), image->bytes.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(image->bytes.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_content_type(response, image->mime.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", image->mime.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
      }
      g_object_unref(request);
    });
  });
}

gboolean DesktopWindow::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool ours = uri.rfind(std::string(kPageOrigin) + "/", 0) == 0 || uri == "about:blank";
  if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // The page never leaves its own files: a link to the web opens in the default browser.
  webkit_policy_decision_ignore(decision);
  bool web = uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0;
  if (web && webkit_navigation_action_is_user_gesture(action)) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::fprintf(stderr, "kelvora: could not open %s: %s\n", uri.c_str(), error->message);
      g_error_free(error);
    }
  }
  return TRUE;
}

bool DesktopWindow::windowCommand(const BridgeCall& call, std::string& reply) {
  const std::string& name = call.name;
  if (name == "window_drag") {
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (!press_.device || !GDK_IS_TOPLEVEL(surface)) {
      reply = encodeError("window_drag: no mouse button was pressed in the window");
      return true;
    }
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), press_.device, static_cast<int>(press_.button), press_.x,
                            press_.y, press_.time);
  } else if (name == "window_minimize") {
    gtk_window_minimize(window_);
  } else if (name == "window_toggle_maximize") {
    bool maximized = gtk_window_is_maximized(window_);
    if (maximized)
      gtk_window_unmaximize(window_);
    else
      gtk_window_maximize(window_);
    reply = encodeResult(Json(!maximized));
    return true;
  } else if (name == "window_maximized") {
    reply = encodeResult(Json(gtk_window_is_maximized(window_) != FALSE));
    return true;
  } else if (name == "window_close") {
    gtk_window_close(window_);
  } else {
    return false;
  }
  reply = encodeResult(Json(nullptr));
  return true;
}

void DesktopWindow::onMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // Only the page's own document in the top frame holds the channel; should the view ever show
  // anything else, nothing it posts is run.
  const char* shown = webkit_web_view_get_uri(view_);
  if (!shown || !g_str_has_prefix(shown, (std::string(kPageOrigin) + "/").c_str())) {
    sendReply(context, reply, encodeError("The page’s channel is closed."));
    return;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "";
  g_free(json);
  BridgeCall call;
  try {
    call = decodeCall(text);
  } catch (const foundation::CommandError& e) {
    sendReply(context, reply, encodeError(e.what()));
    return;
  }
  probeMark("call " + call.name);
  // The page is up: what waited for it starts once the main loop is idle.
  if (!deferredStarted_ && !std::exchange(deferredQueued_, true))
    g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer self) -> gboolean {
          static_cast<DesktopWindow*>(self)->startDeferred();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  std::string answer;
  if (windowCommand(call, answer)) {
    sendReply(context, reply, answer);
    return;
  }
  if (!options_.page.commands || !options_.page.commands(call.name)) {
    sendReply(context, reply, encodeError("command " + call.name + " not found"));
    return;
  }
  // Jobs that can be cancelled are remembered, so closing the window stops them.
  std::optional<std::string> job;
  const char* jobKey = call.name == "discography_gather" ? "job" : "id";
  if ((call.name == "run_tool" || call.name == "download" || call.name == "discography_gather") &&
      call.args.contains(jobKey) && call.args[jobKey].is_string())
    job = call.args[jobKey].get<std::string>();
  if (job) {
    std::lock_guard l(shared_->mutex);
    shared_->runningJobs.insert(*job);
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  runner_.start([&table = app_.commands(), call = std::move(call), reply, context, shared = shared_, job] {
    std::string answer;
    try {
      answer = encodeResult(table.invoke(call.name, call.args, call.context));
    } catch (const std::exception& e) {
      answer = encodeError(e.what());
    }
    if (job) {
      std::lock_guard l(shared->mutex);
      shared->runningJobs.erase(*job);
    }
    MainThread::post([reply, context, shared, answer = std::move(answer), name = call.name] {
      probeMark("reply " + name);
      if (shared->open) sendReply(context, reply, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

void DesktopWindow::onAfterPaint() {
  if (windowFrameAt_ == 0) {
    windowFrameAt_ = epochMs();
    if (!view_)
      g_idle_add_once(+[](gpointer self) { static_cast<DesktopWindow*>(self)->startPage(); }, this);
    // Without a page (a self test) nothing else waits.
    if (options_.selfTest)
      g_idle_add_once(
          +[](gpointer self) { static_cast<DesktopWindow*>(self)->startDeferred(); }, this);
  }
  probeMark("first paint");
  if (loadedAt_ != 0 && pageFrameAt_ == 0) pageFrameAt_ = epochMs();
}

void DesktopWindow::onLoadFinished() {
  if (loadedAt_ == 0) {
    loadedAt_ = epochMs();
    // Normally started by the page's first call, once it has drawn its first frame; a page
    // that does not call gets it a little later.
    deferredTimer_ = g_timeout_add(kDeferredLimitMs, +[](gpointer self) -> gboolean {
      auto* w = static_cast<DesktopWindow*>(self);
      w->deferredTimer_ = 0;
      w->startDeferred();
      return G_SOURCE_REMOVE;
    }, this);
  }
  gtk_widget_queue_draw(GTK_WIDGET(view_));
  if (!options_.probeFile || probing_) return;
  probing_ = true;
  // Often enough that the moment the text shows is known to a frame or so.
  g_timeout_add(kProbePollMs, +[](gpointer self) -> gboolean {
    auto* w = static_cast<DesktopWindow*>(self);
    w->probePoll();
    return w->probing_ ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }, this);
}

void DesktopWindow::probePoll() {
  if (probeBusy_ || !probing_) return;
  if (epochMs() - startedAt_ > kProbeLimitMs) {
    std::fprintf(stderr, "kelvora: window probe: the page did not show %s in time\n",
                 options_.probeText ? ("\"" + *options_.probeText + "\"").c_str() : "any text");
    probeFinish(probeText_, false);
    return;
  }
  probeBusy_ = true;
  const char* script = "document.body ? document.body.innerText : ''";
  webkit_web_view_evaluate_javascript(
      view_, script, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        auto* w = static_cast<DesktopWindow*>(self);
        w->probeBusy_ = false;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (!value || !w->probing_) {
          if (value) g_object_unref(value);
          return;
        }
        char* text = jsc_value_to_string(value);
        w->probeText_ = text ? text : "";
        g_free(text);
        g_object_unref(value);
        bool ready = !w->probeText_.empty() &&
                     (!w->options_.probeText || w->probeText_.find(*w->options_.probeText) != std::string::npos);
        if (ready) w->probeFinish(w->probeText_, true);
      },
      this);
}

void DesktopWindow::probeFinish(const std::string& text, bool ready) {
  probing_ = false;
  if (!ready) status_ = 1;
  probeText_ = text;
  probeMark("page readable");
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        auto* w = static_cast<DesktopWindow*>(self);
        w->readyAt_ = epochMs();
        GError* error = nullptr;
        w->probeShot_ = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!w->probeShot_) {
          std::fprintf(stderr, "kelvora: window probe: no snapshot: %s\n", error ? error->message : "?");
          g_clear_error(&error);
          w->status_ = 1;
        }
        w->probePageTimes();
      },
      this);
}

// The page's own timings (navigation, its files, its marks), in milliseconds since the epoch,
// go into the report beside the window's.
void DesktopWindow::probePageTimes() {
  const char* script = R"JS(JSON.stringify(performance.getEntries().map((e) => {
    const o = { name: e.name, type: e.entryType, at: performance.timeOrigin + e.startTime, ms: e.duration };
    if (e.responseEnd) o.responseEndAt = performance.timeOrigin + e.responseEnd;
    if (e.domInteractive) o.domInteractiveAt = performance.timeOrigin + e.domInteractive;
    return o;
  })))JS";
  webkit_web_view_evaluate_javascript(
      view_, script, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        auto* w = static_cast<DesktopWindow*>(self);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          char* text = jsc_value_to_string(value);
          w->pageTimes_ = Json::parse(text ? text : "null", nullptr, false);
          g_free(text);
          g_object_unref(value);
        }
        w->writeProbe(w->probeText_, w->probeShot_);
        if (w->probeShot_) g_object_unref(w->probeShot_);
        w->probeShot_ = nullptr;
        gtk_window_close(w->window_);
      },
      this);
}

void DesktopWindow::writeProbe(const std::string& text, GdkTexture* snapshot) {
  const std::string& base = *options_.probeFile;
  if (snapshot) gdk_texture_save_to_png(snapshot, (base + ".png").c_str());
  std::ofstream(base + ".txt", std::ios::binary) << text;
  double start = processStartEpochMs();
  auto mark = [&](double at) { return at == 0 ? Json(nullptr) : Json(at); };
  Json times = {{"processStartedAt", mark(start)}, {"windowFirstFrameAt", mark(windowFrameAt_)},
                {"pageLoadedAt", mark(loadedAt_)}, {"pageFirstFrameAt", mark(pageFrameAt_)},
                {"readyAt", readyAt_}};
  Json marks = Json::object();
  {
    ProbeMarks& p = probeMarks();
    std::lock_guard l(p.mutex);
    for (const auto& [name, at] : p.marks) marks[name] = at;
  }
  times["marks"] = marks;
  if (pageTimes_.is_array()) times["page"] = pageTimes_;
  std::ofstream(base + ".json", std::ios::binary) << times.dump(2) << "\n";
}

// What the window's first frame and the page's start need not wait for: followed collections
// are checked by themselves, and a check that finds new songs says so on the desktop (a click on
// that notice shows their batch; not while a self test runs); the player (the audio system's
// start-up) and the desktop's media controls are made on a thread of their own.
void DesktopWindow::startDeferred() {
  if (deferredStarted_ || !shared_->open) return;
  deferredStarted_ = true;
  probeMark("deferred start");
  if (!options_.selfTest) {
    notifier_ = platform::makeNotifier(kDesktopAppId, [this, shared = shared_](const std::string& batchId) {
      if (shared->open) gtk_window_present(window_);
      app_.events().emit("open-batch", Json{{"batchId", batchId}});
    });
    noticesOff_ = platform::noticeFollowChecks(app_.events(), *notifier_);
    app_.follows().startSchedule();
  }
  mediaKeysStart_ = std::thread([this] { mediaKeys_ = media::startMediaKeys(app_.player()); });
}

// The self test runs on a thread of its own: its scenarios reach the window (the theme, the
// file manager) through the main loop, which keeps running. The page is never loaded, so no
// screen, update timer or start-up step of the page runs, unless the self test did not run.
void DesktopWindow::startSelfTest() {
  app::SelfTestOptions options;
  const gchar* agent = webkit_settings_get_user_agent(webkit_web_view_get_settings(view_));
  options.userAgent = agent ? agent : "";
  selfTest_ = std::thread([this, options, ended = selfTestEnded_, path = *options_.selfTest] {
    std::optional<std::string> whyNot;
    try {
      whyNot = app::runSelfTest(app_, path, options);
    } catch (const std::exception& e) {
      whyNot = e.what();
    }
    if (whyNot) {
      std::fprintf(stderr, "kelvora: the self test did not run: %s\n", whyNot->c_str());
      MainThread::post([shared = shared_] {
        if (shared->open && shared->view) webkit_web_view_load_uri(shared->view, kPageAddress);
      });
    }
    *ended = true;
  });
}

// The web view and its page (or the self test), once the window has shown its first frame.
void DesktopWindow::startPage() {
  if (view_ || !shared_->open) return;
  buildView();
  probeMark("view built");
  g_object_ref(view_);  // held until the end, like the window
  if (options_.selfTest) {
    // Started once the main loop runs: until then a hand-over to the main thread would run on
    // the self test's own thread.
    g_idle_add_once(+[](gpointer self) { static_cast<DesktopWindow*>(self)->startSelfTest(); }, this);
  } else {
    webkit_web_view_load_uri(view_, kPageAddress);
    probeMark("load asked");
  }
}

int DesktopWindow::run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  buildWindow();
  probeMark("window built");
  shell_ = std::make_unique<platform::GtkShell>(window_, main_);
  app::registerShellCommands(app_.commands(), *shell_);
  auto unsubscribe = app_.events().subscribe([shared = shared_](const std::string& name, const Json& payload) {
    {
      std::lock_guard l(shared->mutex);
      shared->pendingEvents.emplace_back(name, payload);
      if (shared->flushScheduled) return;
      shared->flushScheduled = true;
    }
    // Not under the lock: once the main loop has ended, the flush runs at once on this thread.
    MainThread::post([shared] { flushEvents(shared); });
  });

  // Held until the end: callbacks already queued on the main loop may still touch it.
  g_object_ref(window_);

  // The window shows its first frame (in the page's background colour) before the web view is
  // built: the view and its page start right after that frame (startPage). A window that is not
  // drawn at once (minimised, on another workspace) gets its page after a short while anyway.
  gtk_window_present(window_);
  probeMark("window presented");
  pageTimer_ = g_timeout_add(kPageStartLimitMs, +[](gpointer self) -> gboolean {
    auto* w = static_cast<DesktopWindow*>(self);
    w->pageTimer_ = 0;
    w->startPage();
    return G_SOURCE_REMOVE;
  }, this);
  g_main_loop_run(loop_);

  // The window is gone: nothing more reaches the page, waiting callers give up, and jobs the
  // page started are cancelled. Commands still running get a short while to end.
  shared_->open = false;
  shared_->view = nullptr;
  main_.close();
  unsubscribe();
  if (noticesOff_) noticesOff_();
  notifier_.reset();
  if (mediaKeysStart_.joinable()) mediaKeysStart_.join();
  mediaKeys_.reset();
  std::set<std::string> jobs;
  {
    std::lock_guard l(shared_->mutex);
    jobs = shared_->runningJobs;
  }
  for (const auto& id : jobs) app_.cancels().cancel(id);
  if (pageTimer_) g_source_remove(pageTimer_);
  if (deferredTimer_) g_source_remove(deferredTimer_);
  if (view_) g_object_unref(view_);
  g_object_unref(window_);  // the last reference: the window's "destroy" handlers run again
  g_main_loop_unref(loop_);
  if (selfTest_.joinable()) {
    // A scenario still running (a long download) is not waited for.
    if (!*selfTestEnded_) {
      std::fflush(nullptr);
      ::_exit(status_);
    }
    selfTest_.join();
  }
  if (!runner_.waitIdle(std::chrono::seconds(3))) {
    // A command that cannot be interrupted is not waited for (an unfinished download runs
    // again at the next start).
    std::fflush(nullptr);
    ::_exit(status_);
  }
  return status_;
}

}  // namespace

void probeMark(std::string_view name) {
  ProbeMarks& p = probeMarks();
  if (!p.on) return;
  double at = epochMs();
  std::lock_guard l(p.mutex);
  for (const auto& mark : p.marks)
    if (mark.first == name) return;
  p.marks.emplace_back(std::string(name), at);
}

int runWindow(app::Application& app, const WindowOptions& options) {
  DesktopWindow window(app, options);
  return window.run();
}

}  // namespace kelvora::desktop
