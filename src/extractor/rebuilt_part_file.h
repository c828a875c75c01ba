// A damaged copy of a record offered to the copy rebuilder, and the whole
// file written out of all its copies once that places every byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "extractor/copy_rebuilder.h"
#include "extractor/record_sink.h"

namespace zarvin {

class FileOps;
class PartFileNames;

// The copy just written, its part file `part_name` still open as `part_fd`
// in the folder open as `folder_fd`.
struct WrittenCopy {
  const std::string& display;
  const CurrentRecord& record;
  int folder_fd;
  const std::string& part_name;
  int part_fd;
};

struct RebuiltPartFile {
  int fd = -1;
  std::string name;
  uint32_t copies = 0;  // the copies it was put together from
};

// Offers `copy` to `rebuilder` unless it is whole, empty, or could not be
// written out (`failed`); when every byte of the file is then placed, writes
// the whole file into a new part file beside it (synced with `full_sync`),
// which is to stand for the record. Nothing otherwise, or when anything
// fails: the copy is then left as it is.
std::optional<RebuiltPartFile> rebuild_part_file(CopyRebuilder& rebuilder, FileOps& ops,
                                                 PartFileNames& names, const WrittenCopy& copy,
                                                 std::vector<CopyRebuilder::Loss> losses,
                                                 bool failed, bool full_sync);

// The piece digest (sha256.h) of the part file `name` in `folder_fd`, read from its start;
// empty when it cannot be read.
std::string digest_of_part_file(FileOps& ops, int folder_fd, const std::string& name);

}  // namespace zarvin
