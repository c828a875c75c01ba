/*
 * Answers the web view's requests for front-end files from the resources built into the program.
 * serve_page_request checks the address and the path, derives the content type from the extension
 * and looks the file up. Each request ends in exactly one response, either the file with status
 * 200 or a short text with 404.
 */
#include "main/shell/page_scheme.h"

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "main/core/bridge_protocol.h"

namespace zarvin::shell {

namespace {

// How the front-end files are served: the bundle holds what the build put in
// it under /ui, and the name's extension gives its type.
std::optional<std::string_view> page_content_type(std::string_view path) {
  struct Kind {
    std::string_view extension;
    std::string_view content_type;
  };
  // A bundled file whose extension is not in this table is answered with 404, so a new kind of
  // front-end file needs an entry here. The comparison is case-sensitive.
  static constexpr Kind kKinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
  };
  for (const Kind& kind : kKinds) {
    // The path must be longer than the extension, so the substring start cannot wrap below zero.
    if (path.size() > kind.extension.size() &&
        path.substr(path.size() - kind.extension.size()) == kind.extension) {
      return kind.content_type;
    }
  }
  return std::nullopt;
}

// Borrows the body: the stream takes its own reference, and the caller still releases the one it
// holds.
void finish_with(WebKitURISchemeRequest* request, GBytes* body, std::string_view content_type,
                 int status) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // A string_view need not end in a null byte, so a terminated copy is passed.
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void not_found(WebKitURISchemeRequest* request) {
  static const char kText[] = "Not found";
  // The length leaves out the terminating null byte, which would otherwise be sent as part of the
  // text.
  GBytes* body = g_bytes_new_static(kText, sizeof kText - 1);
  finish_with(request, body, "text/plain; charset=utf-8", 404);
  g_bytes_unref(body);
}

}  // namespace

void serve_page_request(WebKitURISchemeRequest* request, gpointer) {
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (!is_own_page(uri)) return not_found(request);

  // Only plain paths inside the page's folder: no way up out of it.
  const std::optional<std::string_view> content_type = page_content_type(path);
  // Two dots are refused anywhere, even inside a name such as "/a..b.js".
  if (!content_type || path.empty() || path[0] != '/' || path.find("..") != std::string::npos ||
      path.find("//") != std::string::npos) {
    return not_found(request);
  }
  // The path brings its own leading slash: "/index.html" is looked up as "/ui/index.html" below
  // the resource root.
  const std::string resource = std::string(kResourceRoot) + "/ui" + path;
  // Stored compressed; looking the data up inflates it.
  if (GBytes* body =
          g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
    finish_with(request, body, *content_type, 200);
    g_bytes_unref(body);
    return;
  }
  not_found(request);
}

}  // namespace zarvin::shell
