#include "extractor/background_closer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zarvin
