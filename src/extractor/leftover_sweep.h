// The sweep a run makes of its output folder before it writes: part files
// and unfinished reports that runs which are gone left behind are removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "base/folder_layout.h"

namespace zarvin {

class FileOps;

struct LeftoversRemoved {
  uint64_t part_files = 0;
  uint64_t report_temps = 0;
};

// Removes, below the folder open as `root` (never through a link, and not in
// the folder's memory), the part files of processes that no longer exist,
// and at its top their temporary reports. A live process's files (this
// one's included) and every other name stay. A folder that cannot be read
// or a file that cannot be removed is passed over: it is not counted, and
// the run goes on.
LeftoversRemoved remove_leftovers(FileOps& ops, int root);

// The process id in a temporary name "{prefix}{pid}-{n}{suffix}", or 0 when
// the name is not one.
pid_t temp_file_owner(std::string_view name, std::string_view prefix, std::string_view suffix = {});

}  // namespace zarvin
