// The part file of the record being written, in the record's folder: made
// under a free part-file name beside the final name and written through the
// buffered writer (hashed in update mode). In update mode a record that may
// be the very file the folder holds under its name is first only compared
// with that file, and written out when it turns out not to be. The store
// judges the finished copy and decides its fate: dropped, replaced by a
// rebuilt one, or handed to the batch for its rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "extractor/copy_rebuilder.h"
#include "extractor/held_file_probe.h"
#include "extractor/part_file_writer.h"

namespace zarvin {

struct CurrentRecord;

class BackgroundCloser;
class FileOps;
class PartFileNames;

class RecordPartFile {
 public:
  RecordPartFile(FileOps& ops, PartFileNames& names, BackgroundCloser& closer);
  ~RecordPartFile();
  RecordPartFile(const RecordPartFile&) = delete;
  RecordPartFile& operator=(const RecordPartFile&) = delete;

  // The record's folder, open as `folder_fd` (owned from now on); its part
  // file is shown in messages in `shown_folder`, and hashed when `hash`.
  void begin(int folder_fd, std::filesystem::path shown_folder, bool hash);
  int folder_fd() const { return folder_fd_; }
  // The part file's name in the folder (empty while there is none).
  const std::string& name() const { return name_; }

  // Makes the part file: empty, or why it could not be made (as a message
  // says it).
  std::string create();
  // Compares the record with `final_name`, which must be a regular file of
  // `size` bytes modified at `mtime_ns`, instead of writing it; false (and
  // nothing started) when it is not.
  bool compare_with(const char* final_name, uint64_t size, int64_t mtime_ns);
  bool comparing() const { return probe_.active(); }
  // Whether the compared record, ending here, is the folder's file.
  bool same_at_end() { return probe_.same_at_end(); }
  // Stops comparing: the record is the folder's file.
  void stop_comparing() { probe_.stop(); }

  // The compared record is written after all, into the part file made for
  // it (`create`): it then holds what the record got so far.
  HeldFileProbe::WriteOut write_out() { return probe_.write_out(writer_); }

  // Compares the next bytes; returns those it could not take, which go to
  // the part file once it is written out (`differs`).
  std::span<const uint8_t> compare(std::span<const uint8_t> bytes) {
    return bytes.subspan(probe_.feed(bytes));
  }
  bool differs() const { return probe_.active() && !probe_.agrees(); }
  // Whether every byte compared so far, the last ones included, is the
  // held file's.
  bool agrees_so_far() const { return probe_.agrees_so_far(); }
  // Appends bytes to the part file: 0, or the errno of a failed write (the
  // file is then closed and later bytes are dropped).
  int write(std::span<const uint8_t> bytes) { return writer_.write(bytes); }

  bool writing() const { return writer_.is_open(); }
  PartFileWriter::Ending finish(bool full_sync) { return writer_.finish(full_sync); }

  // Removes the part file's name (its descriptor is the caller's).
  void remove();
  // The record ends without a file: its part file goes, and so does its
  // open descriptor (`part_fd`, through the closer) and its folder.
  void drop(int part_fd);
  // A record left unfinished: what is in flight is waited for and the part
  // file removed; the folder stays open.
  void discard();
  // Offers the damaged copy in the part file (open as `part_fd`) to
  // `rebuilder`; when that makes the file whole, it is written into a new
  // part file, which stands for the record from then on (`part_fd` with
  // it). Returns the number of copies it was put together from, or 0.
  uint32_t rebuild(CopyRebuilder& rebuilder, const std::string& display,
                   const CurrentRecord& record, std::vector<CopyRebuilder::Loss> losses,
                   bool failed, bool full_sync, int& part_fd);
  // The part file, open as `part_fd`, gives way to `fd`, a part file named
  // `name` in the same folder that stands for the record from now on.
  void replace_with(int fd, std::string name, int& part_fd);
  // The digest of the copy in the part file (sha256.h): taken as the bytes
  // were written, or read once more from a copy the rebuilder wrote.
  std::string digest(bool rebuilt);
  void close_folder();

  // Hands the folder and the part file over (to the batch): none is left.
  struct Handed {
    int folder_fd = -1;
    std::string name;
    std::filesystem::path shown_path;
  };
  Handed hand_over();

 private:
  FileOps& ops_;
  PartFileNames& names_;
  BackgroundCloser& closer_;
  PartFileWriter writer_;
  HeldFileProbe probe_;
  int folder_fd_ = -1;
  std::filesystem::path shown_folder_;
  bool hash_ = false;
  std::string name_;
  std::filesystem::path shown_path_;
};

}  // namespace zarvin
