// Update mode: a record whose name the folder holds whole, with the size the
// record declares, is compared with that file as its bytes arrive instead of
// being written. While every byte agrees nothing is written, so a copy the
// folder already has costs a read of the file, not a write, a sync and a
// removal. At the first byte that differs, a loss, or an end that leaves the
// copy other than the held file, the store writes the part file after all:
// the bytes found equal are read again from the held file (which must not
// have changed meanwhile), then those not yet compared.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace zarvin {

class FileOps;
class PartFileWriter;

class HeldFileProbe {
 public:
  // Bytes gathered before they are compared with the held file's, and the
  // piece in which they are read again.
  static constexpr size_t kChunk = 1024 * 1024;

  explicit HeldFileProbe(FileOps& ops);
  ~HeldFileProbe();
  HeldFileProbe(const HeldFileProbe&) = delete;
  HeldFileProbe& operator=(const HeldFileProbe&) = delete;

  // Starts on the file `name` in `folder_fd`. False, with nothing started,
  // unless it is a regular file of `size` bytes last modified at `mtime_ns`
  // (the file the folder's index describes).
  bool start(int folder_fd, const char* name, uint64_t size, int64_t mtime_ns);
  bool active() const { return fd_ >= 0; }

  // Takes the next bytes of the copy and returns how many it took: all of
  // them while they may still agree with the held file. Fewer once they
  // cannot (`agrees()` then turns false): the rest goes to the part file
  // after `write_out`.
  size_t feed(std::span<const uint8_t> bytes);
  bool agrees() const { return agrees_; }
  // Compares what was fed and not yet compared: whether every byte fed so
  // far is the held file's (a copy that loses bytes here says nothing about
  // the bytes after them).
  bool agrees_so_far() {
    if (agrees_ && !compare_pending()) agrees_ = false;
    return agrees_;
  }

  // Whether the copy, ending with what was fed, is the held file byte for
  // byte: as long as it, every byte compared and equal, and the file
  // unchanged since `start`.
  bool same_at_end();

  struct WriteOut {
    int write_error = 0;    // errno of a failed read of the held file or write
    bool unchanged = true;  // false: the held file changed, the bytes read are not the copy's
  };
  // Writes everything the copy holds so far to `writer` (open on the new
  // part file): the bytes found equal, read again from the held file, then
  // those not yet compared. The probe stops.
  WriteOut write_out(PartFileWriter& writer);

  void stop();

 private:
  // Compares the bytes gathered with the held file's at the same place.
  bool compare_pending();
  bool unchanged() const;

  FileOps& ops_;
  int fd_ = -1;
  struct stat at_start_ {};
  uint64_t size_ = 0;
  uint64_t matched_ = 0;  // bytes from the start compared and equal
  bool agrees_ = true;
  std::unique_ptr<uint8_t[]> pending_;  // kChunk bytes: fed, not yet compared
  size_t pending_size_ = 0;
  std::unique_ptr<uint8_t[]> held_;  // kChunk bytes: the held file's, read
};

}  // namespace zarvin
