#include "main/core/spawn_opener.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "base/text_pattern.h"
#include "main/core/failure_texts.h"

extern char** environ;

namespace zarvin {

constexpr int kOpenerVerdictMs = 3000;

Status Opener::show_in_folder(const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return open(folder.empty() ? std::string(".") : folder.string());
}

Status SpawnOpener::open(const std::string& target) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return Status::from_errno(rc);
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Status::from_errno(rc);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The handler may live long (a file manager): it must not keep the share
  // server's or the window's descriptors open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  // The calling thread's signal mask and our handlers are no business of the
  // handler's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string program = program_;
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Status::from_errno(rc);

  // xdg-open hands the target on and ends at once; a non-zero end within a
  // moment means nothing could open it, which the user must be told. An
  // opener still running after that is taken to have succeeded.
  for (int waited_ms = 0; waited_ms < kOpenerVerdictMs; waited_ms += 20) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::ok();
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return Status::unavailable(
          fill_pattern(failure_text::kNoApplication, {std::to_string(code)}));
    }
    if (done < 0 && errno != EINTR) return Status::ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a reaper the child stays a zombie until we exit; the open
    // itself has happened.
  }
  return Status::ok();
}

}  // namespace zarvin
