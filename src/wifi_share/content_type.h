// The media type a shared file is served with when a phone opens it in the
// browser, chosen by its extension. Nothing that runs in a browser (HTML,
// SVG, scripts) is served as itself: the share's origin holds the access
// token, and a shared page must not be able to read or use it.
#pragma once

#include <string_view>

namespace zarvin {

struct ViewType {
  std::string_view content_type;
  bool inline_view = false;  // false: the browser downloads it anyway
};

// By the extension after the last dot of the last name component, ASCII
// case ignored: a real type for the common media, documents and archives,
// text for text and for active content, and an attachment otherwise.
ViewType view_type_of(std::string_view name);

}  // namespace zarvin
