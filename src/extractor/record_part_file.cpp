/*
 * Keeps one record's part file and the folder descriptor it is named in, from creation until it is
 * discarded or handed over. begin() sets the folder, create() opens a part file there through the
 * writer, and rebuild() may swap in another file. An empty name_ or a folder_fd_ of -1 means there
 * is nothing to unlink, so cleanup can run again without harm.
 */
#include "extractor/record_part_file.h"

#include <cerrno>
#include <utility>

#include "base/file_ops.h"
#include "base/os_error.h"
#include "extractor/background_closer.h"
#include "extractor/output_failure_texts.h"
#include "extractor/part_file_names.h"
#include "extractor/rebuilt_part_file.h"

namespace zarvin {

namespace fs = std::filesystem;

RecordPartFile::RecordPartFile(FileOps& ops, PartFileNames& names, BackgroundCloser& closer)
    : ops_(ops), names_(names), closer_(closer), writer_(ops), probe_(ops) {}

RecordPartFile::~RecordPartFile() {
  discard();
  close_folder();
}

// Takes over folder_fd. discard() has to come before close_folder(), because it unlinks a leftover
// part file through the old descriptor.
void RecordPartFile::begin(int folder_fd, fs::path shown_folder, bool hash) {
  discard();
  close_folder();
  folder_fd_ = folder_fd;
  shown_folder_ = std::move(shown_folder);
  hash_ = hash;
}

std::string RecordPartFile::create() {
  std::string name;
  const int fd = names_.create(ops_, folder_fd_, name);
  if (fd < 0)
    return errno == EEXIST ? std::string(failure_text::kNoFreeTempName) : os_error_text(errno);
  shown_path_ = shown_folder_ / name;
  name_ = std::move(name);
  writer_.open(fd, hash_);
  return {};
}

bool RecordPartFile::compare_with(const char* final_name, uint64_t size, int64_t mtime_ns) {
  return probe_.start(folder_fd_, final_name, size, mtime_ns);
}

void RecordPartFile::remove() {
  if (!name_.empty() && folder_fd_ >= 0) ops_.unlink(folder_fd_, name_.c_str());
}

// The name is left set, but with folder_fd_ at -1 a later remove() does nothing.
void RecordPartFile::drop(int part_fd) {
  remove();
  closer_.close(part_fd);
  close_folder();
}

void RecordPartFile::discard() {
  probe_.stop();
  // Also after a failed write, which closed the file but left its name.
  const int fd = writer_.abandon();
  remove();
  closer_.close(fd);
  name_.clear();
  shown_path_.clear();
}

// On success part_fd is changed to the new file's descriptor and the old one is closed; a return
// of 0 leaves both file and descriptor as they were.
uint32_t RecordPartFile::rebuild(CopyRebuilder& rebuilder, const std::string& display,
                                 const CurrentRecord& record,
                                 std::vector<CopyRebuilder::Loss> losses, bool failed,
                                 bool full_sync, int& part_fd) {
  std::optional<RebuiltPartFile> rebuilt =
      rebuild_part_file(rebuilder, ops_, names_, {display, record, folder_fd_, name_, part_fd},
                        std::move(losses), failed, full_sync);
  if (!rebuilt) return 0;
  replace_with(rebuilt->fd, std::move(rebuilt->name), part_fd);
  return rebuilt->copies;
}

void RecordPartFile::replace_with(int fd, std::string name, int& part_fd) {
  remove();
  closer_.close(part_fd);
  part_fd = fd;
  // Built before the move below empties `name`.
  shown_path_ = shown_path_.parent_path() / name;
  name_ = std::move(name);
}

std::string RecordPartFile::digest(bool rebuilt) {
  // The writer's hash starts over with the next file it opens.
  return rebuilt ? digest_of_part_file(ops_, folder_fd_, name_) : writer_.hex_digest();
}

void RecordPartFile::close_folder() {
  if (folder_fd_ >= 0) ops_.close(folder_fd_);
  folder_fd_ = -1;
}

// Resetting the members passes ownership to the caller: the destructor then neither unlinks the
// file nor closes the folder.
RecordPartFile::Handed RecordPartFile::hand_over() {
  return {std::exchange(folder_fd_, -1), std::exchange(name_, {}), std::exchange(shown_path_, {})};
}

}  // namespace zarvin
