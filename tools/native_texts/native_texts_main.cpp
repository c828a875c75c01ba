// Prints the list of texts the native side may hand the page
// (main/core/native_texts.h) as JSON, for the page's contract test.
#include <cstdio>

#include "main/core/native_texts.h"

int main() {
  const std::string text = zarvin::native_texts().dump(2) + "\n";
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
