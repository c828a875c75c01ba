/*
 * Starts child programs without a shell and turns one generator run into a Recording, next to
 * helpers that read and write whole files. make_recording adds the output and manifest arguments,
 * runs the child through run_program, and then parses the manifest left in the same folder. The
 * file list is taken from that manifest, so it can only be read once the child has exited.
 * Problems are reported as std::runtime_error.
 */
#include "recording.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace zarvin::testing {

ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args) {
  int pipe_fds[2];
  // O_CLOEXEC closes both original ends in the child at exec, while the dup2 copies on its stdout
  // and stderr stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

  std::string program_text = program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  // argv holds pointers into these strings, so the copies are complete before the first pointer is
  // taken and live until the spawn.
  std::vector<std::string> copies(args);
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int spawn_error =
      ::posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv.data(), environ);
  // Our own write end must be closed before the loop below, or read would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawn_error != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + program_text);
  }

  ProgramResult result;
  char buffer[4096];
  // The pipe is drained before waitpid, since a child with more output than the pipe holds would
  // block and never exit.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

Recording make_recording(const std::filesystem::path& tsgen, const std::filesystem::path& dir,
                         const std::vector<std::string>& args, std::string_view name) {
  std::vector<std::string> all(args);
  const std::filesystem::path manifest = dir / "manifest.json";
  all.insert(all.end(), {"-o", (dir / name).string(), "--manifest", manifest.string()});
  ProgramResult result = run_program(tsgen, all);
  if (result.exit_code != 0) {
    throw std::runtime_error("zarvin-tsgen exited with " + std::to_string(result.exit_code) + ": " +
                             result.output);
  }
  std::ifstream in(manifest, std::ios::binary);
  Recording recording{{}, nlohmann::json::parse(in)};
  for (const auto& output : recording.manifest.at("outputs")) {
    recording.files.emplace_back(output.at("path").get<std::string>());
  }
  return recording;
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  // istreambuf_iterator hands over raw bytes, where istream_iterator would skip whitespace.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zarvin::testing
