// The phone page's script as text: the window's name cut (ui/name-cut.js)
// and the page's own code (listing_page.js), one module, built into the
// program.
#pragma once

#include <string_view>

namespace zarvin {

std::string_view listing_page_script();

}  // namespace zarvin
