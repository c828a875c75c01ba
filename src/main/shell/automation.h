// Driving the window from a WebDriver (WebKitWebDriver, for the end-to-end
// tests): the web context accepts automation sessions, and a session's
// browsing context is the window's one web view.
#pragma once

#include <webkit2/webkit2.h>

namespace zarvin::shell {

// Lets `context` be automated. `view` is read whenever a session asks for
// its web view, and must outlive the context.
void allow_automation(WebKitWebContext* context, WebKitWebView* const* view);

}  // namespace zarvin::shell
