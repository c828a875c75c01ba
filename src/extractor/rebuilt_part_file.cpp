#include "extractor/rebuilt_part_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/file_ops.h"
#include "extractor/part_file_names.h"
#include "extractor/sha256.h"

namespace zarvin {

std::optional<RebuiltPartFile> rebuild_part_file(CopyRebuilder& rebuilder, FileOps& ops,
                                                 PartFileNames& names, const WrittenCopy& copy,
                                                 std::vector<CopyRebuilder::Loss> losses,
                                                 bool failed, bool full_sync) {
  const uint64_t size = copy.record.payload_size;
  struct stat st {};
  const bool readable = copy.part_fd >= 0 && ops.stat_fd(copy.part_fd, &st) == 0;
  const bool whole = readable && !copy.record.damaged && copy.record.written == size &&
                     static_cast<uint64_t>(st.st_size) == size;
  if (whole || !readable || size == 0 || failed) {
    // A whole copy needs no other, and a copy that could not be written out
    // is no help.
    rebuilder.forget(copy.display);
    return std::nullopt;
  }
  // The part file was opened for writing: the rebuilder reads the copy
  // through a descriptor of its own, which keeps it after the name is gone.
  const int reader = ops.open_existing(copy.folder_fd, copy.part_name.c_str());
  if (reader < 0) return std::nullopt;
  // Cut by the next record, the copy's last byte is the file's last.
  const auto stored = static_cast<uint64_t>(st.st_size);
  const auto end = copy.record.next_record_follows && copy.record.written == stored
                       ? CopyRebuilder::CopyEnd::AtFileEnd
                       : CopyRebuilder::CopyEnd::Unknown;
  if (!rebuilder.add_copy(copy.display, size, reader, stored, std::move(losses), end)) {
    return std::nullopt;
  }
  RebuiltPartFile rebuilt;
  rebuilt.copies = rebuilder.copies_used(copy.display);

  // Every byte is placed: the whole file goes into a part file of its own.
  rebuilt.fd = names.create(ops, copy.folder_fd, rebuilt.name);
  if (rebuilt.fd < 0) return std::nullopt;
  int err = rebuilder.write_file(copy.display, rebuilt.fd, ops);
  if (err == 0 && full_sync && ops.full_sync(rebuilt.fd) != 0) err = errno;
  rebuilder.forget(copy.display);
  if (err != 0) {
    ops.unlink(copy.folder_fd, rebuilt.name.c_str());
    ops.close(rebuilt.fd);
    return std::nullopt;
  }
  return rebuilt;
}

std::string digest_of_part_file(FileOps& ops, int folder_fd, const std::string& name) {
  const int fd = ops.open_existing(folder_fd, name.c_str());
  if (fd < 0) return {};
  std::string digest = piece_digest_of_file(fd).value_or("");
  ops.close(fd);
  return digest;
}

}  // namespace zarvin
