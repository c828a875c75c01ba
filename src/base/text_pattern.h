// Texts with holes: "{}" marks where a value goes. A failure text that says
// what it is about is written once as a pattern, and both the message and
// the list of texts the page must translate are made from it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace zarvin {

// `pattern` with each "{}" replaced by the next of `values`, in order; a hole
// with no value left stays empty.
std::string fill_pattern(std::string_view pattern, std::initializer_list<std::string_view> values);

}  // namespace zarvin
