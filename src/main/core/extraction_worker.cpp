/*
 * Sets up a run's session and event sink, then blocks in the engine while its callbacks write
 * notes and emit events through them. It also makes run identifiers from random bytes.
 */
#include "main/core/extraction_worker.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

#include "extractor/extraction_run.h"
#include "main/core/event_sink.h"

namespace zarvin {

void run_extraction(std::vector<std::filesystem::path> sources,
                    const std::filesystem::path& output_dir, std::string run_id,
                    const std::atomic<bool>& cancel, AppHandle& app,
                    const std::optional<SessionEnvironment>& environment, bool rebuild_from_copies,
                    bool update) {
  auto session = environment ? std::make_unique<DiagnosticsSession>(output_dir, *environment)
                             : std::make_unique<DiagnosticsSession>(output_dir);
  EventSink sink(std::move(session), app, std::move(run_id), output_dir);
  RunOptions options;
  // The callbacks hold references to locals of this function, so they must not be called after
  // run_engine returns.
  options.note = [&](std::string_view line) { sink.session->append_note_line(line); };
  options.rebuild_from_copies = rebuild_from_copies;
  options.update = update;
  // Asked through a call because the flag changes only when the terminal event is emitted; a value
  // copied here would stay false.
  options.reported = [&] { return sink.report_in_folder; };
  run_engine(
      std::move(sources), output_dir, cancel,
      [&](ExtractionEvent e) { emit_event(sink, std::move(e)); }, options);
}

std::string make_run_id() {
  unsigned char b[16];
  size_t got = 0;
  // One call may give fewer bytes than asked for, so the loop goes on from where it stopped.
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // The fallback redraws all 16 bytes, including those already filled.
  if (got < sizeof b) {
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  // Sets the version digit to 4 and the variant's top bits to 10: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in b[8].
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return out;
}

}  // namespace zarvin
