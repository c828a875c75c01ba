#include "extractor/background_closer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "extractor/output_store.h"

namespace zarvin {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(BackgroundCloser, EveryDescriptorIsClosedByTheTimeTheCloserIsGone) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded);
    std::vector<int> fds;
    {
      BackgroundCloser closer(FileOps::system(), threaded);
      for (int i = 0; i < 50; ++i) {
        fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        closer.close(fds.back());
      }
      closer.close(-1);  // nothing to close: ignored
    }
    for (int fd : fds) EXPECT_FALSE(is_open(fd)) << fd;
  }
}

// While the thread is stuck on one slow close (a deleted file's blocks being
// freed on a busy disk), the descriptors handed over do not pile up: past a
// bound they are closed on the caller's thread, and none is lost.
TEST(BackgroundCloser, ABusyThreadNeverHoldsMoreThanItsBound) {
  struct StuckOps : FileOps {
    std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> on_caller{0};
    int close(int fd) override {
      if (std::this_thread::get_id() == caller) {
        ++on_caller;
      } else {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return released; });
      }
      return ::close(fd);
    }
  } ops;
  constexpr int kHanded = 300;
  std::vector<int> fds;
  {
    BackgroundCloser closer(ops);
    for (int i = 0; i < kHanded; ++i) {
      fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ASSERT_GE(fds.back(), 0);
      closer.close(fds.back());
    }
    // A number closed here comes back with the next open: each counts once.
    const std::set<int> numbers(fds.begin(), fds.end());
    int still_open = 0;
    for (int fd : numbers) still_open += is_open(fd) ? 1 : 0;
    // The queue, and the one the thread is on.
    EXPECT_LE(still_open, static_cast<int>(BackgroundCloser::kMaxQueued) + 1);
    EXPECT_GE(ops.on_caller.load(), kHanded - static_cast<int>(BackgroundCloser::kMaxQueued) - 1);
    {
      std::lock_guard lock(ops.mutex);
      ops.released = true;
    }
    ops.cv.notify_all();
  }
  for (int fd : fds) EXPECT_FALSE(is_open(fd)) << fd;
}

}  // namespace
}  // namespace zarvin
