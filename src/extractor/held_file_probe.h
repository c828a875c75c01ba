// Update mode: a record whose name the folder holds whole, with the size the
// record declares, is compared with that file as its bytes arrive instead of
// being written. While every byte agrees nothing is written, so a copy the
// folder already has costs a read of the file, not a write, a sync and a
// removal. At the first byte that differs, a loss, or an end that leaves the
// copy other than the held file, the store writes the part file after all:
// the bytes found equal are read again from the held file (which must not
// have changed meanwhile), then the copy's from the first that differs.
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
  // The held file's bytes read ahead at a time, for comparing and for
  // reading them again.
  static constexpr size_t kChunk = 64 * 1024;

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
  // them while they agree with the held file. Fewer once one does not
  // (`agrees()` then turns false): the rest, from the first that differs,
  // goes to the part file after `write_out`.
  size_t feed(std::span<const uint8_t> bytes);
  bool agrees() const { return agrees_; }
  // Whether every byte fed so far is the held file's (a copy that loses
  // bytes here says nothing about the bytes after them).
  bool agrees_so_far() const { return agrees_; }

  // Whether the copy, ending with what was fed, is the held file byte for
  // byte: as long as it, every byte compared and equal, and the file
  // unchanged since `start`.
  bool same_at_end();

  struct WriteOut {
    int write_error = 0;    // errno of a failed read of the held file or write
    bool unchanged = true;  // false: the held file changed, the bytes read are not the copy's
  };
  // Writes everything the copy holds so far to `writer` (open on the new
  // part file): the bytes found equal, read again from the held file. The
  // probe stops.
  WriteOut write_out(PartFileWriter& writer);

  void stop();

 private:
  // Reads the held file's next bytes from where the copy has come to.
  bool read_window();
  bool unchanged() const;

  FileOps& ops_;
  int fd_ = -1;
  struct stat at_start_ {};
  uint64_t size_ = 0;
  uint64_t matched_ = 0;  // bytes from the start compared and equal
  bool agrees_ = true;
  std::unique_ptr<uint8_t[]> held_;  // kChunk bytes: the held file's, read
  uint64_t window_at_ = 0;           // where in the file they start
  size_t window_size_ = 0;
};

}  // namespace zarvin
