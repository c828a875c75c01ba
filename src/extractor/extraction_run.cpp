#include "extractor/extraction_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/json_text.h"
#include "base/output_folder_lock.h"
#include "base/status.h"
#include "base/text_pattern.h"
#include "extractor/data_pid_channel.h"
#include "extractor/natural_order.h"
#include "extractor/one_pass_sources.h"
#include "extractor/output_store.h"
#include "extractor/pid_discovery.h"
#include "extractor/record_parser.h"
#include "extractor/recording_sources.h"
#include "extractor/run_failure_texts.h"
#include "extractor/ts_packet_reader.h"

namespace zarvin {
namespace {

using Clock = std::chrono::steady_clock;

uint64_t whole_ms(Clock::duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  return static_cast<uint64_t>(secs.count()) * 1000 +
         static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

// A line for the session log alone (it is no event): how many part files (or
// unfinished reports) of earlier runs that were killed the run removed from
// the output folder.
std::string leftovers_line(std::string_view type, uint64_t count) {
  return R"({"type":")" + std::string(type) + R"(","count":)" + std::to_string(count) + "}";
}

event::Finished cancelled_before_start() {
  event::Finished f;
  f.end_state = "cancelled";
  return f;
}

}  // namespace

void run_engine(std::vector<std::filesystem::path> sources, const std::filesystem::path& output_dir,
                const std::atomic<bool>& cancel, const std::function<void(ExtractionEvent)>& emit,
                const RunOptions& options) {
  const auto& note = options.note;
  const std::optional<BatchLimits>& batching = options.batching;
  const std::vector<std::filesystem::path> sorted = sort_sources(std::move(sources));
  // Pipes, standard input and devices are opened once; the run goes on from
  // what the PID search read of them.
  OnePassSources one_pass(sorted, cancel);
  RecordingSources recordings(sorted, &one_pass);

  // Find the data PID: a head scan first, the whole recordings only when the
  // head scan found nothing and did not see everything.
  DiscoveryResult found = discover_pid(
      recordings, kDataPidCandidates, kHeadScanPackets, cancel, [](const ExtractionEvent&) {},
      /*stop_once_decided=*/true);
  if (cancel.load(std::memory_order_relaxed)) {
    emit(cancelled_before_start());
    return;
  }
  if (!found.found && found.head_limited) {
    found = discover_pid(
        recordings, kDataPidCandidates, std::nullopt, cancel,
        [&](const ExtractionEvent& e) { emit(e); }, false);
    if (cancel.load(std::memory_order_relaxed)) {
      emit(cancelled_before_start());
      return;
    }
  }
  const uint16_t pid = found.found ? found.pid : kDefaultDataPid;

  if (sorted.empty()) {
    emit(event::Failed{std::string(failure_text::kNoSourceFiles)});
    return;
  }

  // One run at a time in a folder, held until the run has said its last
  // word (its report included). A folder that cannot hold the lock is the
  // store's to report, at its first file.
  OutputFolderLock lock(*options.file_ops);
  switch (lock.acquire(output_dir, /*leave_no_trace=*/!options.update)) {
    case OutputFolderLock::Result::Busy:
      emit(event::Failed{std::string(kOutputFolderBusy)});
      return;
    case OutputFolderLock::Result::Unavailable: {
      std::string line = R"({"type":"folderLockUnavailable","reason":)";
      append_json_string(line, lock.why());
      line += "}";
      note(line);
      break;
    }
    case OutputFolderLock::Result::Held:
      break;
  }

  uint64_t total_bytes = 0;
  for (size_t i = 0; i < recordings.count(); ++i) total_bytes += recordings.size(i).value_or(0);
  const double total_bytes_f = static_cast<double>(total_bytes);
  emit(event::Started{total_bytes, static_cast<uint32_t>(sorted.size()), pid});

  OutputStore store(output_dir, *options.file_ops);
  if (options.update) store.update_folder(note);
  store.prepare(sorted);
  if (batching) store.batch_durability(*batching);
  store.rebuild_from_copies(options.rebuild_from_copies);
  if (store.leftover_part_files_removed > 0) {
    note(leftovers_line("leftoverPartFilesRemoved", store.leftover_part_files_removed));
  }
  if (store.leftover_report_temps_removed > 0) {
    note(leftovers_line("leftoverReportTempFilesRemoved", store.leftover_report_temps_removed));
  }
  if (!store.incomplete_leftovers.empty()) {
    emit(event::IncompleteLeftovers{std::move(store.incomplete_leftovers)});
  }
  RecordParser parser(store);
  EventList events;
  RecordParserTarget target(parser, events);
  DataPidChannel channel;

  const Clock::time_point run_start = Clock::now();
  Clock::time_point last_progress = run_start;
  uint64_t last_progress_bytes = 0;
  uint64_t total_packets = 0;

  one_pass.start_run();
  TsPacketReader reader(recordings, cancel, true);
  const uint8_t* packet = nullptr;  // inside the reader's working buffer
  EventList pending;
  // What ended the reading early: the reader's or the store's failure.
  Status stop;
  bool cancelled = false;

  // Every event goes through `events`, in order; from the first event of a
  // file not yet durable under its final name on, they wait there.
  auto flush = [&](EventList& list) {
    if (&list != &events) {
      for (auto& e : list) events.push_back(std::move(e));
      list.clear();
    }
    store.tick();
    const size_t ready = std::min(events.size(), store.held_from());
    if (ready == 0) return;
    for (size_t i = 0; i < ready; ++i) emit(std::move(events[i]));
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(ready));
    store.events_taken(ready);
  };

  // A pipe that stops sending must not keep finished files from their names
  // and their events: the batch rule's clock goes on while reading waits.
  if (batching)
    reader.set_idle([&] { flush(events); },
                    std::min(batching->max_age / 2, std::chrono::milliseconds(50)));

  for (;;) {
    if (cancel.load(std::memory_order_relaxed)) {
      cancelled = true;
      break;
    }
    const TsPacketReader::Result r = reader.next_packet_in_place(packet, pending);
    flush(pending);
    if (r == TsPacketReader::Result::Error) {
      stop = reader.status();
      break;
    }
    if (r == TsPacketReader::Result::NoPacket) {
      cancelled = cancel.load(std::memory_order_relaxed);
      break;
    }
    ++total_packets;
    if ((total_packets & 4095) == 0) {
      const Clock::time_point now = Clock::now();
      const Clock::duration since = now - last_progress;
      if (since >= std::chrono::milliseconds(250)) {
        const uint64_t bytes_read = reader.consumed();
        const double secs = std::chrono::duration<double>(since).count();
        event::Progress p;
        p.bytes_read = bytes_read;
        p.total_bytes = total_bytes;
        p.mbps = secs > 0
                     ? (static_cast<double>(bytes_read - last_progress_bytes) / 1'000'000.0) / secs
                     : 0.0;
        p.percent =
            total_bytes == 0 ? 0.0 : static_cast<double>(bytes_read) / total_bytes_f * 100.0;
        // Progress names no file: it need not wait behind the events of
        // files whose names are not durable yet, and the window would
        // otherwise show no movement until the first batch is flushed.
        flush(events);
        emit(p);
        last_progress = now;
        last_progress_bytes = bytes_read;
      }
    }
    const TsPacketHeader header(packet);
    if (header.pid != pid) continue;
    channel.on_packet(header, target);
    flush(events);
    if (store.failed()) {
      stop = store.take_failure();
      break;
    }
  }

  // End of stream: hand back held bytes, close an open body, then decide.
  channel.finish(target, !stop.is_ok());
  flush(events);
  parser.finish(events);
  std::string end_state(parser.end_state());
  store.flush_batches();
  flush(events);
  if (cancelled) end_state = "cancelled";

  const Status final_failure = store.take_failure();
  Status failure = stop.is_ok() ? final_failure : stop;
  if (!stop.is_ok() && !final_failure.is_ok() && stop.message() != final_failure.message()) {
    failure = stop.with_suffix(
        fill_pattern(failure_text::kFinalizationAlsoFailed, {"", final_failure.message()}));
  }
  if (!failure.is_ok()) {
    emit(event::Failed{failure.message()});
    store.run_reported();
    return;
  }

  event::Finished f;
  f.files = store.take_files();  // moved, not copied: one row per file
  f.end_state = std::move(end_state);
  RunCounters& c = f.counters;
  c.total_bytes_read = reader.consumed();
  c.elapsed_ms = whole_ms(Clock::now() - run_start);
  c.total_packets = total_packets;
  take_run_counters(c, channel.counters());
  take_run_counters(c, parser);
  take_run_counters(c, store);
  // Found by the packets' bytes and by the records' layout, each its own.
  c.hiddenLosses = channel.hidden_losses() + parser.hidden_losses;
  emit(std::move(f));
  store.run_reported();
}

}  // namespace zarvin
