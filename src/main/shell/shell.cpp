#include "main/shell/shell.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/version.h"
#include "logging/diagnostics_session.h"
#include "main/core/commands.h"
#include "main/shell/bridge_script.h"
#include "main/shell/gtk_dialogs.h"
#include "main/shell/worker_pool.h"

namespace zarvin::shell {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr int kWindowWidth = 720;
constexpr int kWindowHeight = 860;
constexpr const char* kResourceRoot = "/app/zarvin";

// The front-end files and how they are served.
struct PageFile {
  std::string_view path;
  std::string_view content_type;
};
constexpr PageFile kPageFiles[] = {
    {"/index.html", "text/html; charset=utf-8"},
    {"/main.js", "text/javascript; charset=utf-8"},
    {"/style.css", "text/css; charset=utf-8"},
    {"/logo.png", "image/png"},
    {"/brand-logo-reference.jpg", "image/jpeg"},
    {"/fonts/Vazirmatn-Regular.woff2", "font/woff2"},
    {"/fonts/Vazirmatn-Medium.woff2", "font/woff2"},
    {"/fonts/Vazirmatn-Bold.woff2", "font/woff2"},
    {"/fonts/Vazirmatn-ExtraBold.woff2", "font/woff2"},
};

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// URLs the page may hand to the system's default handler.
bool is_openable_url(std::string_view url) {
  std::string lower;
  for (char c : url.substr(0, 8)) lower += static_cast<char>(g_ascii_tolower(c));
  return starts_with(lower, "http://") || starts_with(lower, "https://") ||
         starts_with(lower, "mailto:") || starts_with(lower, "tel:");
}

std::string reply_text(const CommandResult& result) {
  OrderedJson reply = OrderedJson::object();
  if (result.ok()) {
    reply["ok"] = result.value;
  } else {
    reply["error"] = *result.error;
  }
  return reply.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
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

  void send(const CommandResult& result) {
    JSCValue* value = jsc_value_new_string(context_, reply_text(result).c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Delivers events from any thread to the page in the order they were sent:
// one queue, drained on the main thread.
class WindowEvents : public AppHandle {
 public:
  explicit WindowEvents(AppState& state) : state_(state) {}

  RunRegistry& run_registry() override { return state_.run_registry(); }

  void deliver_event(std::string_view name, const std::string& payload_json) override {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(event_dispatch_script(name, payload_json));
      if (drain_posted_) return;
      drain_posted_ = true;
    }
    post_to_main([this] { drain(); });
  }

  // Main thread only.
  void set_view(WebKitWebView* view) { view_ = view; }

 private:
  void drain() {
    std::deque<std::string> scripts;
    {
      std::lock_guard lock(mutex_);
      scripts.swap(queue_);
      drain_posted_ = false;
    }
    if (!view_) return;
    for (const std::string& script : scripts) {
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  AppState& state_;
  std::mutex mutex_;
  std::deque<std::string> queue_;
  bool drain_posted_ = false;
  WebKitWebView* view_ = nullptr;
};

class Shell {
 public:
  Shell(AppState& state, const ShellConfig& config)
      : state_(state),
        config_(config),
        events_(state),
        gtk_dialogs_([this] { return window_; }),
        dialogs_(gtk_dialogs_, config.preset_files, config.preset_folder),
        opener_(config.opener_program),
        commands_(state, dialogs_, opener_, detached_run_launcher(events_)),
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
      WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri(kPageOrigin);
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
        kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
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
    gtk_window_set_default_size(window_, kWindowWidth, kWindowHeight);
    gtk_window_set_resizable(window_, TRUE);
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

  static void on_window_destroyed(GtkWidget*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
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
    if (uri && (starts_with(uri, std::string(kPageOrigin) + "/") || starts_with(uri, "about:"))) {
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
    if (!starts_with(uri, std::string(kPageOrigin) + "/")) return not_found(request);

    for (const PageFile& file : kPageFiles) {
      if (file.path != path) continue;
      const std::string resource = std::string(kResourceRoot) + "/ui" + path;
      // Stored compressed; looking the data up inflates it.
      GBytes* body = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
      if (!body) return not_found(request);
      finish_with(request, body, file.content_type, 200);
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
    if (!page || !starts_with(page, std::string(kPageOrigin) + "/")) {
      pending->send(CommandResult::fail("the bridge answers only the application's own pages"));
      return TRUE;
    }
    Json message;
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      message = Json::parse(text, nullptr, false);
      g_free(text);
    }
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string()) {
      pending->send(CommandResult::fail("malformed bridge message"));
      return TRUE;
    }
    self->handle(message, std::move(pending));
    return TRUE;
  }

  static std::optional<std::string> optional_text(const Json& message, const char* key) {
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }

  void handle(const Json& message, std::shared_ptr<PendingReply> pending) {
    const std::string op = message["op"];
    if (op == "invoke") {
      const std::string command = optional_text(message, "command").value_or("");
      Json args = message.contains("args") ? message["args"] : Json(nullptr);
      const std::optional<CommandThread> thread = command_thread(command);
      if (!thread || *thread == CommandThread::Main) {
        // Synchronous commands, and the refusal of unknown ones, right here.
        pending->send(commands_.dispatch_command(command, args));
        return;
      }
      WorkerPool& pool = *thread == CommandThread::Blocking ? blocking_ : tasks_;
      pool.post([this, command, args = std::move(args), pending = std::move(pending)]() mutable {
        CommandResult result = commands_.dispatch_command(command, args);
        post_to_main([pending = std::move(pending), result = std::move(result)] { pending->send(result); });
      });
      return;
    }
    if (op == "message") {
      const std::string text = optional_text(message, "text").value_or("");
      show_message_box(window_, text, optional_text(message, "title"), optional_text(message, "kind"),
                       [pending = std::move(pending)] { pending->send(CommandResult::answer(nullptr)); });
      return;
    }
    if (op == "open") {
      const std::string url = optional_text(message, "url").value_or("");
      if (!is_openable_url(url)) {
        pending->send(CommandResult::fail("opener: only http, https, mailto and tel URLs can be opened"));
        return;
      }
      tasks_.post([this, url, pending = std::move(pending)]() mutable {
        std::optional<std::string> error = opener_.open(url);
        CommandResult result = error ? CommandResult::fail(std::move(*error)) : CommandResult::answer(nullptr);
        post_to_main([pending = std::move(pending), result = std::move(result)] { pending->send(result); });
      });
      return;
    }
    if (op == "launchFiles") {
      OrderedJson paths = OrderedJson::array();
      for (const std::filesystem::path& path : config_.launch_files) paths.push_back(path.string());
      pending->send(CommandResult::answer(std::move(paths)));
      return;
    }
    if (op == "setFocus") {
      pending->send(CommandResult::fail("window.setFocus is not allowed for this window"));
      return;
    }
    pending->send(CommandResult::fail("unknown bridge operation " + op));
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
  WindowEvents events_;
  GtkDialogs gtk_dialogs_;
  PresetDialogs dialogs_;
  SpawnOpener opener_;
  CommandHandler commands_;
  WorkerPool tasks_;
  WorkerPool blocking_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
};

}  // namespace

int run_shell(AppState& state, const ShellConfig& config) {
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
