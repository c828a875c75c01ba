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
#include "main/core/bridge_script.h"
#include "main/core/commands.h"
#include "main/shell/automation.h"
#include "main/shell/file_manager.h"
#include "main/shell/gtk_dialogs.h"
#include "main/shell/page_scheme.h"
#include "main/shell/window_events.h"
#include "main/shell/window_state.h"
#include "main/shell/worker_pool.h"

namespace zarvin::shell {

namespace {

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

class Shell : public BridgeHost {
 public:
  Shell(AppState& state, const ShellConfig& config)
      : config_(config),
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
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                        "base-cache-directory", cache_dir.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    webkit_web_context_register_uri_scheme(context_, kScheme, serve_page_request, nullptr, nullptr);
    {
      // Only the application's own page may notify, and it needs no prompt.
      WebKitSecurityOrigin* own =
          webkit_security_origin_new_for_uri(std::string(kPageOrigin).c_str());
      GList* allowed = g_list_append(nullptr, own);
      webkit_web_context_initialize_notification_permissions(context_, allowed, nullptr);
      g_list_free(allowed);
      webkit_security_origin_unref(own);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (config_.automation) {
      allow_automation(context_, &view_);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeChannel,
                                                                           nullptr);
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + kBridgeChannel).c_str(),
                     G_CALLBACK(on_bridge_message), this);

    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                     "is-controlled-by-automation", config_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    if (config_.automation)
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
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
    const WindowState remembered =
        config_.automation ? WindowState{} : read_window_state(gdk_display_get_default());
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

  static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer) {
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
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || self->config_.automation)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && (is_own_page(uri) || starts_with(uri, "about:"))) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- the front-end files ----

  // ---- the bridge ----  // ---- the bridge ----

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
                    const std::optional<std::string>& kind,
                    const std::optional<std::string>& button,
                    std::function<void()> closed) override {
    show_message_box(window_, text, title, kind, button, std::move(closed));
  }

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
    std::fprintf(stderr, "%s: running the application failed: cannot open the display\n",
                 kProgramName);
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
