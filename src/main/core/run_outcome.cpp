/*
 * Sorts a finished event into one outcome through checks whose order matters, and writes outcomes,
 * sizes and durations as short text. The functions keep no state and depend only on their
 * arguments.
 */
#include "main/core/run_outcome.h"

#include <cstdio>

namespace zarvin {

std::string_view outcome_name(RunOutcome o) {
  switch (o) {
    case RunOutcome::Failed:
      return "failed";
    case RunOutcome::Cancelled:
      return "cancelled";
    case RunOutcome::Empty:
      return "empty";
    case RunOutcome::Complete:
      return "complete";
    case RunOutcome::Partial:
      return "partial";
  }
  // The switch has no default, so a compiler can warn when an enumerator is added without a name;
  // this return covers values outside the enum.
  return "failed";
}

RunOutcome decide_outcome(const event::Finished& f) {
  // The end state is tested before the files, so a cancelled run that wrote ten files is still
  // Cancelled, not Partial.
  if (f.end_state == "failed") return RunOutcome::Failed;
  if (f.end_state == "cancelled") return RunOutcome::Cancelled;
  // Files the folder already held were found too, though none was written.
  if (f.files.empty() && f.counters.alreadyInFolder == 0) return RunOutcome::Empty;
  uint64_t incomplete = 0;
  for (const auto& file : f.files) incomplete += file.truncated ? 1 : 0;
  const RunCounters& c = f.counters;
  // One nonzero counter here is enough for Partial: ten whole files with a single
  // cc_discontinuities count are not Complete. With no files written but some already in the
  // folder, incomplete is 0 and Complete remains possible.
  const bool fully_complete = incomplete == 0 && c.resync_count == 0 && c.rejected_headers == 0 &&
                              c.cc_discontinuities == 0 && c.tei_packets == 0 &&
                              c.damaged_names == 0 && c.hiddenLosses == 0;
  // Any other end state gives Partial even when no damage was counted.
  const bool clean_end =
      f.end_state == "clean" || f.end_state == "mid-magic" || f.end_state == "mid-body";
  return fully_complete && clean_end ? RunOutcome::Complete : RunOutcome::Partial;
}

std::string format_size(uint64_t n) {
  char buf[64];
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // Units step by 1024 and are chosen from the exact byte count: 1572864 is below 1024 cubed, so
  // it is divided by 1048576 and gives "1.5 MB".
  if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  } else if (n < 1024ull * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / kKiB);
  } else if (n < 1024ull * 1024 * 1024) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / kMiB);
  } else {
    std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / kGiB);
  }
  return buf;
}

std::string format_duration(int64_t ms) {
  if (ms <= 0) return "0s";
  // A short run is not "0s".
  if (ms < 1000) return std::to_string(ms) + " ms";
  // Rounds to the nearest second before splitting, so a carry reaches the larger units: 59499 ms
  // gives "59s", while 59500 ms becomes 60 seconds and gives "1m 0s".
  const int64_t s = (ms + 500) / 1000;
  const int64_t h = s / 3600, min = (s % 3600) / 60, sec = s % 60;
  char buf[64];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh %lldm %llds", static_cast<long long>(h),
                  static_cast<long long>(min), static_cast<long long>(sec));
  } else if (min > 0) {
    std::snprintf(buf, sizeof buf, "%lldm %llds", static_cast<long long>(min),
                  static_cast<long long>(sec));
  } else {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(sec));
  }
  return buf;
}

}  // namespace zarvin
