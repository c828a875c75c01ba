// The window's size, place and maximized state, kept between runs in the
// user's configuration folder.
#pragma once

#include <gtk/gtk.h>

namespace zarvin::shell {

inline constexpr int kWindowWidth = 720;
inline constexpr int kWindowHeight = 860;
// The smallest window the page is laid out for.
inline constexpr int kMinWindowWidth = 360;
inline constexpr int kMinWindowHeight = 480;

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
WindowState read_window_state(GdkDisplay* display);

// Remembers the window's state; a maximized window keeps the size it
// returns to. Failing to write only costs the size next time.
void write_window_state(GtkWindow* window);

}  // namespace zarvin::shell
