/*
 * Probes with signal 0, which delivers nothing; EPERM still means the process exists.
 */
#include "base/process_alive.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace zarvin {

bool process_is_gone(pid_t pid) {
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace zarvin
