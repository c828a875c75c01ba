#include "base/cpu_cache.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zarvin {
namespace {

// Two pages, the second inaccessible: touching a byte past the first page's
// end kills the process.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void* map =
        mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(map, MAP_FAILED);
    base_ = static_cast<uint8_t*>(map);
    EXPECT_EQ(mprotect(base_ + size_, size_, PROT_NONE), 0);
  }
  ~GuardedPage() { munmap(base_, 2 * size_); }
  uint8_t* data() const { return base_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  uint8_t* base_ = nullptr;
};

TEST(DropFromCpuCaches, StaysInsideTheSpanAndKeepsItsBytes) {
  GuardedPage page;
  for (size_t i = 0; i < page.size(); ++i) page.data()[i] = static_cast<uint8_t>(i * 13 + 1);
  const std::vector<uint8_t> before(page.data(), page.data() + page.size());
  const uint8_t* end = page.data() + page.size();
  // Spans that end at the guard page, from line starts, odd places and the
  // last byte; and one that ends mid-line.
  for (const size_t length : {page.size(), page.size() - 64, page.size() - 1, size_t{1000},
                              size_t{65}, size_t{64}, size_t{63}, size_t{1}}) {
    SCOPED_TRACE(length);
    drop_from_cpu_caches({end - length, length});
  }
  drop_from_cpu_caches({page.data() + 3, 100});
  drop_from_cpu_caches({page.data(), size_t{0}});
  EXPECT_EQ(std::memcmp(page.data(), before.data(), page.size()), 0);
}

#if defined(__x86_64__)
// The fixture above can tell: a span reaching into the guard page is fatal.
TEST(DropFromCpuCachesDeathTest, ASpanIntoTheGuardPageIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  GuardedPage page;
  EXPECT_DEATH(drop_from_cpu_caches({page.data() + page.size() - 8, 16}), "");
}
#endif

}  // namespace
}  // namespace zarvin
