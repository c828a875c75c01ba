// Finds the rows of a list by a text they hold, without a second copy of
// that text: the index keeps positions and hashes the rows' own keys. A run
// keeps one row per file, so a map from name to row would hold every name
// twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace zarvin {

template <typename Row, std::string Row::*Key>
class RowIndex {
 public:
  // `rows` must outlive the index and keep its place (a member next to it).
  explicit RowIndex(const std::vector<Row>& rows) : positions_(0, Hash{&rows}, Equal{&rows}) {}
  RowIndex(const RowIndex&) = delete;
  RowIndex& operator=(const RowIndex&) = delete;

  // Indexes the row at `position`; a key indexed already keeps its first row.
  void add(size_t position) { positions_.insert(static_cast<uint32_t>(position)); }
  std::optional<size_t> find(std::string_view key) const {
    const auto it = positions_.find(key);
    if (it == positions_.end()) return std::nullopt;
    return *it;
  }
  void clear() { positions_.clear(); }

 private:
  struct Hash {
    using is_transparent = void;
    const std::vector<Row>* rows;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    size_t operator()(uint32_t position) const {
      return (*this)(std::string_view((*rows)[position].*Key));
    }
  };
  struct Equal {
    using is_transparent = void;
    const std::vector<Row>* rows;
    std::string_view key(uint32_t position) const { return (*rows)[position].*Key; }
    bool operator()(uint32_t a, uint32_t b) const { return key(a) == key(b); }
    bool operator()(std::string_view a, uint32_t b) const { return a == key(b); }
    bool operator()(uint32_t a, std::string_view b) const { return key(a) == b; }
  };

  std::unordered_set<uint32_t, Hash, Equal> positions_;
};

}  // namespace zarvin
