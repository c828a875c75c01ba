// A record's members listed once, each with its JSON key, so that every
// writer of the record (the event line, the window envelope, the report)
// visits the same members in the same order.
#pragma once

#include <string_view>
#include <tuple>

namespace zarvin {

template <typename Record, typename T>
struct Field {
  std::string_view key;
  T Record::*member;
};

template <typename Record, typename T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
  return {key, member};
}

// Calls visit(key, value) for each member in `Record::kFields`, in order.
template <typename Record, typename Visit>
void visit_fields(const Record& record, Visit&& visit) {
  std::apply([&](const auto&... f) { (visit(f.key, record.*f.member), ...); }, Record::kFields);
}

}  // namespace zarvin
