#include "extractor/background_closer.h"

#include "base/file_ops.h"

namespace zarvin {

BackgroundCloser::BackgroundCloser(FileOps& ops, bool threaded)
    : ops_(ops), queue_(threaded ? 1 : 0, kMaxQueued) {}

void BackgroundCloser::close(int fd) {
  if (fd < 0) return;
  // Past the queue's bound the thread is behind (closing deleted files can
  // be slow while the disk is busy): descriptors must not pile up to the
  // process's limit, so the queue closes such a one here.
  queue_.post([this, fd] { ops_.close(fd); });
}

}  // namespace zarvin
