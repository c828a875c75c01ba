#include "main/shell/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/version.h"
#include "logging/diagnostics_session.h"
#include "main/core/bridge_protocol.h"
#include "main/core/commands.h"
#include "main/core/event_batcher.h"
#include "main/core/bridge_script.h"
#include "main/shell/file_manager.h"
#include "main/shell/gtk_dialogs.h"
#include "main/shell/worker_pool.h"

namespace zarvin::shell {

namespace {

constexpr int kWindowWidth = 720;
constexpr int kWindowHeight = 860;
// The smallest window the page is laid out for.
constexpr int kMinWindowWidth = 360;
constexpr int kMinWindowHeight = 480;

// Where the window's size and place are kept between runs.
std::string window_state_path() {
  return std::string(g_get_user_config_dir()) + "/zarvin-extractor/window.ini";
}

struct WindowState {
  int width = kWindowWidth;
  int height = kWindowHeight;
  bool placed = false;
  int x = 0;
  int y = 0;
  bool maximized = false;
};

// The remembered state, or the defaults; a size is kept within the screen
// and a place only where the screen still shows the window's corner.
WindowState read_window_state(GdkDisplay* display) {
  // The desktop's usable area (the first monitor where none is primary).
  int screen_w = 0, screen_h = 0;
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    screen_w = area.x + area.width;
    screen_h = area.y + area.height;
  }
  WindowState state;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, window_state_path().c_str(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    const int width = g_key_file_get_integer(file, "window", "width", &error);
    const int height = error ? 0 : g_key_file_get_integer(file, "window", "height", &error);
    if (!error && width >= kMinWindowWidth && height >= kMinWindowHeight) {
      if (!monitor) {
        screen_w = width;
        screen_h = height;
      }
      state.width = std::min(width, std::max(kMinWindowWidth, screen_w));
      state.height = std::min(height, std::max(kMinWindowHeight, screen_h));
      g_clear_error(&error);
      const int x = g_key_file_get_integer(file, "window", "x", &error);
      const int y = error ? 0 : g_key_file_get_integer(file, "window", "y", &error);
      if (!error && x >= 0 && y >= 0 && x < screen_w - 48 && y < screen_h - 48) {
        state.placed = true;
        state.x = x;
        state.y = y;
      }
      state.maximized = g_key_file_get_boolean(file, "window", "maximized", nullptr);
    }
    g_clear_error(&error);
  }
  g_key_file_free(file);
  return state;
}

void write_window_state(GtkWindow* window) {
  GKeyFile* file = g_key_file_new();
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(window, &width, &height);
  gtk_window_get_position(window, &x, &y);
  const bool maximized = gtk_window_is_maximized(window);
  g_key_file_set_boolean(file, "window", "maximized", maximized);
  // A maximized window keeps the size it returns to.
  if (!maximized) {
    g_key_file_set_integer(file, "window", "width", width);
    g_key_file_set_integer(file, "window", "height", height);
    g_key_file_set_integer(file, "window", "x", x);
    g_key_file_set_integer(file, "window", "y", y);
  } else {
    const WindowState before = read_window_state(gtk_widget_get_display(GTK_WIDGET(window)));
    g_key_file_set_integer(file, "window", "width", before.width);
    g_key_file_set_integer(file, "window", "height", before.height);
  }
  const std::string path = window_state_path();
  gchar* dir = g_path_get_dirname(path.c_str());
  g_mkdir_with_parents(dir, 0700);
  g_free(dir);
  // Not being able to remember the window only costs its size next time.
  g_key_file_save_to_file(file, path.c_str(), nullptr);
  g_key_file_free(file);
}
constexpr const char* kResourceRoot = "/app/zarvin";

// How the front-end files are served: the bundle holds what the build put in
// it under /ui, and the name's extension gives its type.
std::optional<std::string_view> page_content_type(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".woff2", "font/woff2"},
  };
  for (const Kind& kind : kKinds) {
    if (path.size() > kind.extension.size() && path.substr(path.size() - kind.extension.size()) == kind.extension) {
      return kind.content_type;
    }
  }
  return std::nullopt;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One pending answer to the page. Created and finished on the main thread;
// it may travel through a worker in between.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& reply_text) {
    JSCValue* value = jsc_value_new_string(context_, reply_text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Delivers events from any thread to the page in the order they were sent,
// in batches evaluated on the main thread.
class WindowEvents : public AppHandle {
 public:
  explicit WindowEvents(AppState& state) : state_(state) {}

  RunRegistry& run_registry() override { return state_.run_registry(); }

  // Called on the run's thread right before the event's deliveries.
  void observe_event(const ExtractionEvent& event, const DiagnosticReportReady*) override {
    run_ending_ = is_terminal(event);
  }

  void deliver_event(std::string_view name, const std::string& payload_json) override {
    // The terminal event is the run's last extraction event; its report
    // announcement goes just before it.
    const bool ends_run = run_ending_ && name == kExtractionEventName;
    if (ends_run) run_ending_ = false;
    const auto wait = batcher_.push(name, payload_json, ends_run, EventBatcher::Clock::now());
    if (!wait) return;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
    // Sources attach to the main context from any thread.
    if (ms <= 0) {
      g_idle_add(on_drain, this);
    } else {
      g_timeout_add(static_cast<guint>(ms), on_drain, this);
    }
  }

  // Main thread only.
  void set_view(WebKitWebView* view) { view_ = view; }

 private:
  static gboolean on_drain(gpointer data) {
    auto* self = static_cast<WindowEvents*>(data);
    const std::vector<QueuedEvent> batch = self->batcher_.take(EventBatcher::Clock::now());
    if (!batch.empty() && self->view_) {
      const std::string text = event_batch_json(batch);
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(text.c_str()));
      GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
      webkit_web_view_call_async_javascript_function(self->view_, kEventDispatchBody, -1, arguments, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
      g_variant_unref(arguments);
    }
    return G_SOURCE_REMOVE;
  }

  AppState& state_;
  EventBatcher batcher_;
  // Set and read on the run's thread between one event's observe and its
  // deliveries.
  static thread_local bool run_ending_;
  WebKitWebView* view_ = nullptr;
};

thread_local bool WindowEvents::run_ending_ = false;

class Shell : public BridgeHost {
 public:
  Shell(AppState& state, const ShellConfig& config)
      : state_(state),
        config_(config),
        events_(state),
        gtk_dialogs_([this] { return window_; }),
        dialogs_(gtk_dialogs_, config.preset_files, config.preset_folder),
        opener_(config.opener_program),
        file_manager_(opener_),
        commands_(state, dialogs_, file_manager_, detached_run_launcher(events_)),
        bridge_(commands_, file_manager_, *this, config.launch_files),
        tasks_("zarvin-task", 2, 2, std::chrono::minutes(10)),
        blocking_("zarvin-blocking", 64, 0, std::chrono::seconds(10)) {}

  int run(const char* argv0) {
    GtkApplication* app = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), this);
    // Our own options are already taken; GApplication sees none.
    char* args[] = {const_cast<char*>(argv0), nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, args);
    g_object_unref(app);
    return status;
  }

 private:
  // ---- window and web view ----

  static void on_activate(GtkApplication* app, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (self->window_) {
      gtk_window_present(self->window_);
      return;
    }
    self->create_window(app);
  }

  void create_window(GtkApplication* app) {
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + kProgramName;
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + kProgramName;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
    {
      // Only the application's own page may notify, and it needs no prompt.
      WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(std::string(kPageOrigin).c_str());
      GList* allowed = g_list_append(nullptr, own);
      webkit_web_context_initialize_notification_permissions(context_, allowed, nullptr);
      g_list_free(allowed);
      webkit_security_origin_unref(own);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (config_.automation) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeChannel,
                                                                           nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kBridgeChannel).c_str(),
                     G_CALLBACK(on_bridge_message), this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content,
                                         "is-controlled-by-automation", config_.automation ? TRUE : FALSE,
                                         nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (config_.automation) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    // The page names its state in its title ("Zarvin Extractor, 42 %"); the
    // window and the task bar show it.
    g_signal_connect(view_, "notify::title", G_CALLBACK(on_title_changed), this);
    // The page's notification at the end of a run becomes a desktop one.
    g_signal_connect(view_, "show-notification", G_CALLBACK(on_show_notification), nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    // A driver ends its session by closing the browsing context.
    if (config_.automation) g_signal_connect(view_, "close", G_CALLBACK(on_view_close), this);
    events_.set_view(view_);

    window_ = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window_, "Zarvin Extractor");
    // A driven window always starts the same; a person's keeps its last size
    // and place (where the desktop lets a program place its window).
    const WindowState remembered = config_.automation ? WindowState{} : read_window_state(gdk_display_get_default());
    gtk_window_set_default_size(window_, remembered.width, remembered.height);
    if (remembered.placed) gtk_window_move(window_, remembered.x, remembered.y);
    if (remembered.maximized) gtk_window_maximize(window_);
    gtk_window_set_resizable(window_, TRUE);
    if (!config_.automation) {
      g_signal_connect(window_, "delete-event", G_CALLBACK(on_window_delete), this);
      // Kept as it changes too, a moment after the last change, so that an
      // end without a close still leaves the last size.
      g_signal_connect(window_, "configure-event", G_CALLBACK(on_window_configure), this);
      g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_configure), this);
    }
    set_icons();
    g_signal_connect(window_, "destroy", G_CALLBACK(on_window_destroyed), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));

    webkit_web_view_load_uri(view_, (std::string(kPageOrigin) + "/index.html").c_str());
  }

  void set_icons() {
    GList* icons = nullptr;
    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png"}) {
      const std::string path = std::string(kResourceRoot) + "/icons/" + name;
      if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr)) {
        icons = g_list_append(icons, icon);
      }
    }
    gtk_window_set_icon_list(window_, icons);
    g_list_free_full(icons, g_object_unref);
  }

  static void on_title_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    const char* title = webkit_web_view_get_title(view);
    if (self->window_) gtk_window_set_title(self->window_, title ? title : "");
  }

  static gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer) {
    GApplication* app = g_application_get_default();
    if (!app) return FALSE;
    GNotification* note = g_notification_new(webkit_notification_get_title(notification));
    g_notification_set_body(note, webkit_notification_get_body(notification));
    g_application_send_notification(app, "run-ended", note);
    g_object_unref(note);
    return TRUE;
  }

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
    return FALSE;
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
  }

  static gboolean on_window_delete(GtkWidget* window, GdkEvent*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (self->save_window_source_) g_source_remove(self->save_window_source_);
    self->save_window_source_ = 0;
    write_window_state(GTK_WINDOW(window));
    return FALSE;
  }

  static gboolean on_window_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (self->save_window_source_) g_source_remove(self->save_window_source_);
    self->save_window_source_ = g_timeout_add(500, on_save_window, self);
    return FALSE;
  }

  static gboolean on_save_window(gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->save_window_source_ = 0;
    if (self->window_) write_window_state(self->window_);
    return G_SOURCE_REMOVE;
  }

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (self->save_window_source_) g_source_remove(self->save_window_source_);
    self->save_window_source_ = 0;
    self->events_.set_view(nullptr);
    self->view_ = nullptr;
    self->window_ = nullptr;
  }

  // Only the built-in pages are shown; a WebDriver may go anywhere.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || self->config_.automation) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && (is_own_page(uri) || starts_with(uri, "about:"))) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- the front-end files ----

  static void finish_with(WebKitURISchemeRequest* request, GBytes* body, std::string_view content_type,
                          int status) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static void not_found(WebKitURISchemeRequest* request) {
    static const char kText[] = "Not found";
    GBytes* body = g_bytes_new_static(kText, sizeof kText - 1);
    finish_with(request, body, "text/plain; charset=utf-8", 404);
    g_bytes_unref(body);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const std::string path = webkit_uri_scheme_request_get_path(request);
    if (!is_own_page(uri)) return not_found(request);

    // Only plain paths inside the page's folder: no way up out of it.
    const std::optional<std::string_view> content_type = page_content_type(path);
    if (!content_type || path.empty() || path[0] != '/' || path.find("..") != std::string::npos ||
        path.find("//") != std::string::npos) {
      return not_found(request);
    }
    const std::string resource = std::string(kResourceRoot) + "/ui" + path;
    // Stored compressed; looking the data up inflates it.
    if (GBytes* body = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
      finish_with(request, body, *content_type, 200);
      g_bytes_unref(body);
      return;
    }
    not_found(request);
  }

  // ---- the bridge ----

  static gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    const char* page = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    std::optional<std::string> text;
    if (jsc_value_is_string(value)) {
      char* chars = jsc_value_to_string(value);
      text = chars;
      g_free(chars);
    }
    self->bridge_.handle(text, page ? std::optional<std::string>(page) : std::nullopt,
                         [pending](const std::string& reply_text) { pending->send(reply_text); });
    return TRUE;
  }

  // BridgeHost: the pools for work, the main loop for answers.
  void run(CommandThread thread, std::function<CommandResult()> work,
           std::function<void(CommandResult)> done) override {
    if (thread == CommandThread::Main) {
      done(work());
      return;
    }
    WorkerPool& pool = thread == CommandThread::Blocking ? blocking_ : tasks_;
    pool.post([work = std::move(work), done = std::move(done)]() mutable {
      CommandResult result = work();
      post_to_main([done = std::move(done), result = std::move(result)] { done(result); });
    });
  }

  void show_message(const std::string& text, const std::optional<std::string>& title,
                    const std::optional<std::string>& kind, const std::optional<std::string>& button,
                    std::function<void()> closed) override {
    show_message_box(window_, text, title, kind, button, std::move(closed));
  }

  // ---- automation ----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, kProgramName);
    const AppVersion version = app_version();
    webkit_application_info_set_version(info, version.major, version.minor, version.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
  }

  // The driver's browsing context is the one window.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Shell*>(data)->view_;
  }

  AppState& state_;
  const ShellConfig& config_;
  guint save_window_source_ = 0;
  WindowEvents events_;
  GtkDialogs gtk_dialogs_;
  PresetDialogs dialogs_;
  SpawnOpener opener_;
  // Shows a file selected in its folder where the desktop can.
  FileManagerOpener file_manager_;
  CommandHandler commands_;
  BridgeProtocol bridge_;
  WorkerPool tasks_;
  WorkerPool blocking_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace

int run_shell(AppState& state, const ShellConfig& config) {
  // The page is painted by the web process without accelerated compositing
  // (unless the user's environment asks otherwise). Where GL is a software
  // one (no GPU driver, a virtual or remote display) compositing held the
  // first frames for seconds after load and made every frame several times
  // slower than a plain paint: a run's progress reached the screen seconds
  // after the engine sent it. A page of this size needs no GPU. (The web
  // view's own "never accelerate" setting does the same, but leaves a
  // driver's screenshot waiting forever.)
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s: running the application failed: cannot open the display\n", kProgramName);
    return 1;
  }
  g_set_prgname(kProgramName);
  g_set_application_name("Zarvin Extractor");
  // Lives until the process ends: detached workers and pool threads may
  // still reach it while the process goes down.
  auto* shell = new Shell(state, config);
  const int status = shell->run(kProgramName);
  // Cut open downloads and wait briefly for them, as discarding the state
  // would; everything else ends with the process.
  state.share_slot().stop();
  return status;
}

}  // namespace zarvin::shell
