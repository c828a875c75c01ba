/*
 * Opens the recordings of a run for reading. open() first asks the one-pass holder, if there is
 * one, for the path and wraps what it holds; another path gets a new descriptor, which the
 * returned source owns and closes.
 */
#include "extractor/recording_sources.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "extractor/source_size.h"

namespace zarvin {

namespace {

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Repeats a read interrupted by a signal, so a negative result is another error, with errno set.
  ssize_t read(uint8_t* into, size_t max) override {
    ssize_t n;
    do {
      n = ::read(fd_, into, max);
    } while (n < 0 && errno == EINTR);
    return n;
  }

 private:
  int fd_;
};

// Keeps references only: the OnePassSources and the stop flag must outlive it.
class OnePassSource final : public ByteSource {
 public:
  OnePassSource(OnePassSources& sources, int index, const std::atomic<bool>& stop)
      : sources_(sources), index_(index), stop_(stop) {}
  ssize_t read(uint8_t* into, size_t max) override {
    return sources_.read(index_, into, max, stop_);
  }

 private:
  OnePassSources& sources_;
  int index_;
  const std::atomic<bool>& stop_;
};

}  // namespace

RecordingSources::RecordingSources(std::vector<std::filesystem::path> paths,
                                   OnePassSources* one_pass)
    : paths_(std::move(paths)), one_pass_(one_pass), sizes_(paths_.size()) {}

std::optional<uint64_t> RecordingSources::size(size_t index) const {
  // The outer optional tells whether the size was looked up, the inner one whether it is known, so
  // an unknown size is remembered too.
  if (!sizes_[index]) sizes_[index] = source_size(paths_[index]);
  return *sizes_[index];
}

StatusOr<std::unique_ptr<ByteSource>> RecordingSources::open(size_t index,
                                                             const std::atomic<bool>& stop) {
  const std::filesystem::path& path = paths_[index];
  if (const int held = one_pass_ ? one_pass_->find(path) : -1; held >= 0) {
    if (Status opened = one_pass_->open(held); !opened) return opened;
    return std::make_unique<OnePassSource>(*one_pass_, held, stop);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Status::from_errno(errno);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<FileSource>(fd);
}

}  // namespace zarvin
