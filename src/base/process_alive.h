// Whether the process that named a leftover (a part file, an unfinished
// report, a mark) is still there to finish it.
#pragma once

#include <sys/types.h>

namespace zarvin {

// True only when no process `pid` exists; this process is never gone.
bool process_is_gone(pid_t pid);

}  // namespace zarvin
