// The zarvin:// scheme: serves the page's files from the resource bundle the
// build compiled in (the page files the build found in ui/, its fonts and
// the window icons).
#pragma once

#include <webkit2/webkit2.h>

namespace zarvin::shell {

inline constexpr const char* kScheme = "zarvin";
// Where the bundle's files are: the page under /ui, the icons under /icons.
inline constexpr const char* kResourceRoot = "/app/zarvin";

// WebKit's handler for a zarvin:// request: the file, or 404 for anything
// that is not one of the page's own files.
void serve_page_request(WebKitURISchemeRequest* request, gpointer);

}  // namespace zarvin::shell
