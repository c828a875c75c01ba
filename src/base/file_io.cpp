/*
 * Wraps POSIX calls that write to descriptors, read a file whole and create folder trees, with
 * failures passed back through errno or a Status. write_line makes one gathered write and hands
 * any remainder to write_all, which loops until nothing is left. create_dir_all calls itself for a
 * missing parent and asks is_folder whether a failed mkdir merely met an existing folder.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace zarvin {

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool write_line(int fd, std::string_view line) {
  // One call for the line and its end; what a short write leaves goes on
  // through write_all.
  char end = '\n';
  iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&end, 1}};
  ssize_t n;
  do {
    n = ::writev(fd, parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  const auto done = static_cast<size_t>(n);
  if (done > line.size()) return true;
  return write_all(fd, line.substr(done)) && write_all(fd, "\n");
}

Status create_dir_all(const std::filesystem::path& dir) {
  if (dir.empty()) return Status::from_errno(ENOENT);
  if (::mkdir(dir.c_str(), 0777) == 0) return Status::ok();
  int err = errno;
  if (err != ENOENT) {
    if (is_folder(dir)) return Status::ok();
    return Status::from_errno(err);
  }
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return Status::from_errno(err);
  if (Status s = create_dir_all(parent); !s) return s;
  if (::mkdir(dir.c_str(), 0777) == 0) return Status::ok();
  err = errno;
  // Another process may have created the folder since the first mkdir, so finding one here counts
  // as success.
  if (is_folder(dir)) return Status::ok();
  return Status::from_errno(err);
}

StatusOr<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::from_errno(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Status::from_errno(err);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace zarvin
