#include "main/shell/file_manager.h"

#include <gio/gio.h>

namespace zarvin::shell {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
// A file manager the call starts may take a few seconds to come up; one
// that has not answered by then is taken to be absent.
constexpr int kShowItemsTimeoutMs = 5000;

}  // namespace

Status FileManagerOpener::show_in_folder(const std::string& path) {
  if (show_items(path)) return Status::ok();
  return fallback_.show_in_folder(path);
}

bool FileManagerOpener::show_items(const std::string& path) const {
  // Only an absolute path makes a file URI.
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  if (!uri) return false;
  GError* error = nullptr;
  GDBusConnection* bus =
      bus_address_.empty()
          ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)
          : g_dbus_connection_new_for_address_sync(
                bus_address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
  bool shown = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kFileManagerName, kFileManagerPath, kFileManagerName,
                                    "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
    if (reply) {
      shown = true;
      g_variant_unref(reply);
    }
    if (!bus_address_.empty()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
  }
  g_clear_error(&error);
  g_free(uri);
  return shown;
}

}  // namespace zarvin::shell
