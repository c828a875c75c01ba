// The natural order of names: "rec2" before "rec10".
#pragma once

#include <string_view>

namespace zarvin {

// Three-way natural comparison of two names: negative when a sorts first,
// zero when they are equal, positive otherwise. Digit runs compare by value,
// letters without regard to ASCII case ("Rec" just before "rec").
int natural_compare(std::string_view a, std::string_view b);

}  // namespace zarvin
