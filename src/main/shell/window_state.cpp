/*
 * Keeps the window's geometry in a key file in the user's configuration folder. Reading starts
 * from the defaults and takes over only values that pass its checks, so an absent or damaged file
 * still gives a usable state. Writing builds a new file each time and, for a maximized window,
 * first reads the old one to carry its size over.
 */
#include "main/shell/window_state.h"

#include <algorithm>
#include <string>

namespace zarvin::shell {

namespace {

// Where the window's size and place are kept between runs.
std::string window_state_path() {
  return std::string(g_get_user_config_dir()) + "/zarvin-extractor/window.ini";
}

}  // namespace

WindowState read_window_state(GdkDisplay* display) {
  // The desktop's usable area (the first monitor where none is primary).
  int screen_w = 0, screen_h = 0;
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // These are the far edges in desktop coordinates, so that x and y can be compared with them:
    // an area starting at 70 and 1850 wide gives 1920.
    screen_w = area.x + area.width;
    screen_h = area.y + area.height;
  }
  WindowState state;
  GKeyFile* file = g_key_file_new();
  if (g_key_file_load_from_file(file, window_state_path().c_str(), G_KEY_FILE_NONE, nullptr)) {
    GError* error = nullptr;
    const int width = g_key_file_get_integer(file, "window", "width", &error);
    // GLib wants an empty error on entry, so the second read is skipped once the first has failed.
    const int height = error ? 0 : g_key_file_get_integer(file, "window", "height", &error);
    if (!error && width >= kMinWindowWidth && height >= kMinWindowHeight) {
      // With no monitor to measure, the saved size serves as its own limit and passes unchanged.
      if (!monitor) {
        screen_w = width;
        screen_h = height;
      }
      // The inner max keeps the limit from falling below the minimum: with an edge at 300, a saved
      // width of 800 becomes 360.
      state.width = std::min(width, std::max(kMinWindowWidth, screen_w));
      state.height = std::min(height, std::max(kMinWindowHeight, screen_h));
      g_clear_error(&error);
      const int x = g_key_file_get_integer(file, "window", "x", &error);
      const int y = error ? 0 : g_key_file_get_integer(file, "window", "y", &error);
      // The top left corner must lie more than 48 pixels inside the far edges: with an edge at
      // 1920, x = 1871 is accepted and 1872 is not.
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
    // Only the size is carried over. Without x and y in the file, the next read leaves the window
    // unplaced.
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

}  // namespace zarvin::shell
