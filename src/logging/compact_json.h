// A small writer for compact JSON objects whose members are written in a
// fixed order by hand (event lines, envelopes, summary-only log lines).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace zarvin {

// Appends members to `out`; the caller writes the braces (so objects can be
// nested or continued).
class CompactJsonMembers {
 public:
  explicit CompactJsonMembers(std::string& out) : out_(out) {}

  void key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, name);
    out_.push_back(':');
  }
  void str(std::string_view name, std::string_view value) {
    key(name);
    append_json_string(out_, value);
  }
  void u64(std::string_view name, uint64_t value) {
    key(name);
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
  }
  void boolean(std::string_view name, bool value) {
    key(name);
    out_.append(value ? "true" : "false");
  }
  void f64(std::string_view name, double value) {
    key(name);
    append_json_double(out_, value);
  }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace zarvin
