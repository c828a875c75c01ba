/*
 * Gives a run its identity and the place of its log. The start time, process id and a process-wide
 * sequence form the session id, which names the log file inside a folder chosen from the
 * environment.
 */
#include "logging/diagnostics_session.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

#include "base/file_io.h"

namespace zarvin {
namespace {

// Identifiers of sessions in one process never repeat, even within the same
// millisecond.
std::atomic<uint64_t> g_session_sequence{0};

std::string make_session_id(uint64_t started_unix_ms, uint32_t pid) {
  // Only the uniqueness of the number matters, not its order relative to other memory, so relaxed
  // ordering is enough.
  const uint64_t seq = g_session_sequence.fetch_add(1, std::memory_order_relaxed);
  return "session-" + std::to_string(started_unix_ms) + "-" + std::to_string(pid) + "-" +
         std::to_string(seq);
}

std::filesystem::path prepared_log_dir(std::filesystem::path dir) {
  // A folder that cannot be made shows up as the log's own failure.
  (void)create_dir_all(dir);
  return dir;
}

}  // namespace

std::filesystem::path log_dir_for(const char* home, const std::filesystem::path& temp_dir) {
  if (home) return std::filesystem::path(home) / "Library/Logs" / "ZarvinExtractor";
  return temp_dir / "ZarvinExtractor" / "logs";
}

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return tmp && *tmp ? std::filesystem::path(tmp) : std::filesystem::path("/tmp");
}

std::filesystem::path session_log_dir() {
  return log_dir_for(std::getenv("HOME"), system_temp_dir());
}

uint64_t unix_millis(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  // The cast below is to an unsigned type, so a negative count would turn into a huge time.
  // Otherwise the fraction is cut off: 1.9996 s gives 1999.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(duration_cast<milliseconds>(since).count());
}

SessionEnvironment SessionEnvironment::current() {
  return {session_log_dir(), std::chrono::system_clock::now(), static_cast<uint32_t>(::getpid())};
}

DiagnosticsSession::DiagnosticsSession(std::filesystem::path output_dir)
    : DiagnosticsSession(std::move(output_dir), SessionEnvironment::current()) {}

// Members are initialised in declaration order, and this relies on it: the id needs the start
// time, and the writer needs both the id and a log folder that has already been prepared.
DiagnosticsSession::DiagnosticsSession(std::filesystem::path output_dir,
                                       const SessionEnvironment& env)
    : output_dir_(std::move(output_dir)),
      started_unix_ms_(unix_millis(env.now)),
      session_id_(make_session_id(started_unix_ms_, env.process_id)),
      log_dir_(prepared_log_dir(env.log_dir)),
      writer_(log_dir_ / (session_id_ + ".jsonl")) {}

}  // namespace zarvin
