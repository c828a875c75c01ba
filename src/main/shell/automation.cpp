/*
 * Opens a web context to WebDriver sessions. allow_automation registers a handler for new
 * sessions; that handler tells each session the program's name and version, then connects a second
 * one that supplies the web view.
 */
#include "main/shell/automation.h"

#include "base/version.h"
#include "main/shell/shell.h"

namespace zarvin::shell {

namespace {

// The driver's browsing context is the one window.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  // The data is the address of the caller's view pointer, so the view is looked up at the time of
  // the request, not at registration.
  return *static_cast<WebKitWebView* const*>(data);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProgramName);
  const AppVersion version = app_version();
  webkit_application_info_set_version(info, version.major, version.minor, version.patch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

void allow_automation(WebKitWebContext* context, WebKitWebView* const* view) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                   const_cast<WebKitWebView**>(view));
}

}  // namespace zarvin::shell
