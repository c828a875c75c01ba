// A container seen from its last element to its first, for a range-based
// loop. std::views::reverse would do, but libstdc++ 12's <ranges> does not
// compile under clang 14, which builds the sanitizer trees.
#pragma once

namespace zarvin {

template <typename Container>
class Reversed {
 public:
  explicit Reversed(Container& container) : container_(container) {}
  auto begin() const { return container_.rbegin(); }
  auto end() const { return container_.rend(); }

 private:
  Container& container_;
};

template <typename Container>
Reversed<Container> reversed(Container& container) {
  return Reversed<Container>(container);
}

}  // namespace zarvin
