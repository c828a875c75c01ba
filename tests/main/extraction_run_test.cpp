// The run driver on its own: cancellation before and during streaming, the
// default PID, source order, unknown sizes, read and output failures and the
// progress threshold, each over recordings made to show exactly one of them.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/path_text.h"
#include "extractor/ts_packet_reader.h"
#include "support/run_fixture.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::PacketWriter;
using testing::TempDir;

constexpr uint16_t kPid = 6530;
const fs::path kTsgen = ZARVIN_TSGEN;

void write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  testing::write_bytes(path, bytes);
}

Bytes slice(const Bytes& b, size_t from_packet, size_t to_packet) {
  return Bytes(b.begin() + static_cast<ptrdiff_t>(from_packet * 188),
               b.begin() + static_cast<ptrdiff_t>(std::min(b.size(), to_packet * 188)));
}

uint64_t stat_size(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A run ends with exactly one terminal event, and nothing follows it.
::testing::AssertionResult one_terminal_last(const EventList& events) {
  size_t terminals = 0;
  for (const auto& e : events) terminals += is_terminal(e) ? 1 : 0;
  if (terminals != 1) return ::testing::AssertionFailure() << terminals << " terminal events";
  if (!is_terminal(events.back()))
    return ::testing::AssertionFailure() << "the last event is not terminal";
  return ::testing::AssertionSuccess();
}

RunCounters counters_of(const EventList& events) {
  return std::get<event::Finished>(events.back()).counters;
}

// Seven small recordings and one of 50,001 null packets: the head scan
// stops at 50,000 packets in the large one, finds no marker, and so a full
// scan follows.
std::vector<fs::path> recordings_needing_a_full_scan(const fs::path& dir) {
  std::vector<fs::path> sources;
  PacketWriter small;
  small.nulls(10);
  for (int i = 1; i <= 7; ++i) {
    sources.push_back(dir / ("a" + std::to_string(i) + ".ts"));
    write_file(sources.back(), small.bytes());
  }
  PacketWriter big;
  big.nulls(50'001);
  sources.push_back(dir / "big.ts");
  write_file(sources.back(), big.bytes());
  return sources;
}

TEST(ExtractionRun, CancelDuringTheFullScanEndsCancelledBeforeStarting) {
  TempDir dir;
  const auto sources = recordings_needing_a_full_scan(dir.path());
  std::atomic<bool> cancel(false);
  const EventList events =
      testing::run_engine_events(sources, dir / "out", &cancel, [&](const ExtractionEvent& e) {
        if (std::holds_alternative<event::Scanning>(e)) cancel = true;
      });

  uint64_t total = 0;
  for (const auto& s : sources) total += stat_size(s);
  // The full scan reports after its first 4096 packets; the head scan's own
  // progress never leaves the engine.
  EXPECT_TRUE(testing::same_events(events, {event::Scanning{4096 * 188, total},
                                            event::Finished{{}, RunCounters{}, "cancelled"}}));
  EXPECT_EQ(counters_of(events), RunCounters{});  // elapsed_ms included
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(ExtractionRun, FullScanWithoutMarkersStillRunsOnTheDefaultPid) {
  TempDir dir;
  const auto sources = recordings_needing_a_full_scan(dir.path());
  const EventList events = testing::run_engine_events(sources, dir / "out");
  ASSERT_TRUE(one_terminal_last(events));

  // Scanning first, each further on than the one before (a head-scan event
  // would start again from the beginning), then the run itself.
  size_t scans = 0;
  uint64_t last = 0;
  while (scans < events.size() && std::holds_alternative<event::Scanning>(events[scans])) {
    const uint64_t at = std::get<event::Scanning>(events[scans]).bytes_scanned;
    EXPECT_GT(at, last);
    last = at;
    ++scans;
  }
  EXPECT_GE(scans, 1u);
  EXPECT_EQ(testing::events_of<event::Scanning>(events).size(), scans);

  uint64_t total = 0;
  for (const auto& s : sources) total += stat_size(s);
  RunCounters c;
  c.total_bytes_read = total;
  c.total_packets = 7 * 10 + 50'001;
  EXPECT_TRUE(
      testing::same_events(testing::without_reader_events(events),
                           {event::Started{total, 8, kPid}, event::Finished{{}, c, "clean"}}));
}

TEST(ExtractionRun, RecordsOnAnotherPidAreNotExtracted) {
  TempDir dir;
  const auto g = testing::generate(
      kTsgen, dir / "rec", {"--random-files", "3", "--max-size", "2K", "--data-pid", "300"});
  const EventList events = testing::run_engine_events(g.recording.files, dir / "out");
  RunCounters c;
  c.total_bytes_read = g.total_bytes();
  c.total_packets = g.manifest().at("packets").at("total");
  EXPECT_TRUE(testing::same_events(
      events, {event::Started{g.total_bytes(), 1, kPid},
               event::SourceOpened{path_text(g.recording.files[0]), 0, 1, g.total_bytes()},
               event::Finished{{}, c, "clean"}}));
  EXPECT_TRUE(testing::list_files(dir / "out").empty());
}

TEST(ExtractionRun, NoSourcesFails) {
  TempDir dir;
  const EventList events = testing::run_engine_events({}, dir / "out");
  EXPECT_TRUE(testing::same_events(events, {event::Failed{"No source files provided"}}));
}

TEST(ExtractionRun, SourcesAreReadInNaturalNameOrder) {
  TempDir dir;
  // One stream with a running continuity counter, cut into three files.
  PacketWriter w;
  const Bytes one = testing::pattern_bytes(300, 1), two = testing::pattern_bytes(400, 2),
              ten = testing::pattern_bytes(500, 3);
  w.data(kPid, testing::record_bytes("one.bin", one));
  const size_t a = w.packets();
  w.data(kPid, testing::record_bytes("two.bin", two));
  const size_t b = w.packets();
  w.data(kPid, testing::record_bytes("ten.bin", ten));
  write_file(dir / "Rec1.ts", slice(w.bytes(), 0, a));
  write_file(dir / "rec2.ts", slice(w.bytes(), a, b));
  write_file(dir / "rec10.ts", slice(w.bytes(), b, w.packets()));

  const EventList events =
      testing::run_engine_events({dir / "rec10.ts", dir / "rec2.ts", dir / "Rec1.ts"}, dir / "out");

  const uint64_t total = w.bytes().size();
  RunCounters c;
  c.total_bytes_read = total;
  c.total_packets = w.packets();
  c.matched_pid_packets = w.packets();
  c.magics_found = 3;
  EXPECT_TRUE(testing::same_events(
      events,
      {event::Started{total, 3, kPid},
       event::SourceOpened{path_text(dir / "Rec1.ts"), 0, 3, a * 188},
       event::SourceOpened{path_text(dir / "rec2.ts"), 1, 3, (b - a) * 188},
       event::SourceOpened{path_text(dir / "rec10.ts"), 2, 3, (w.packets() - b) * 188},
       event::FileStarted{"one.bin", 300}, event::FileCompleted{"one.bin", 300, 300, false},
       event::FileStarted{"two.bin", 400}, event::FileCompleted{"two.bin", 400, 400, false},
       event::FileStarted{"ten.bin", 500}, event::FileCompleted{"ten.bin", 500, 500, false},
       event::Finished{{{"one.bin", 300, false}, {"two.bin", 400, false}, {"ten.bin", 500, false}},
                       c,
                       "clean"}}));
  EXPECT_EQ(testing::read_bytes(dir / "out/ten.bin"), ten);
}

TEST(ExtractionRun, CancelWhileStreamingKeepsTheFilesAndClosesTheOpenOne) {
  TempDir dir;
  PacketWriter w;
  const Bytes first = testing::pattern_bytes(100, 4), second = testing::pattern_bytes(5000, 5);
  w.data(kPid, testing::record_bytes("first.bin", first));
  w.data(kPid, testing::record_bytes("second.bin", second));
  write_file(dir / "rec.ts", w.bytes());

  std::atomic<bool> cancel(false);
  const EventList events = testing::run_engine_events(
      {dir / "rec.ts"}, dir / "out", &cancel,
      [&](const ExtractionEvent& e) {
        if (const auto* s = std::get_if<event::FileStarted>(&e); s && s->name == "second.bin")
          cancel = true;
      },
      std::nullopt);  // events as they happen

  // The flag is read before the next packet: the second file keeps the body
  // bytes of the packet that started it.
  const uint64_t kept = 184 - (24 + 10);
  RunCounters c;
  c.total_bytes_read = 2 * 188;
  c.total_packets = 2;
  c.matched_pid_packets = 2;
  c.magics_found = 2;
  EXPECT_TRUE(testing::same_events(
      testing::without_reader_events(events),
      {event::Started{w.bytes().size(), 1, kPid}, event::FileStarted{"first.bin", 100},
       event::FileCompleted{"first.bin", 100, 100, false}, event::FileStarted{"second.bin", 5000},
       event::FileCompleted{"second.bin", kept, 5000, true},
       event::Finished{{{"first.bin", 100, false}, {"second.bin", kept, true}}, c, "cancelled"}}));
  EXPECT_EQ(testing::read_bytes(dir / "out/second.bin"),
            Bytes(second.begin(), second.begin() + kept));
}

// Opens a FIFO for writing once a reader has it open. Without a reader
// within a few seconds it gives up, and lets a reader that comes later see
// the end at once rather than wait forever.
int open_fifo_writer(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int unblock = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (unblock >= 0) ::close(unblock);
  return -1;
}

void write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

TEST(ExtractionRun, SourceWithoutASizeCountsZeroAndProgressCanPassAHundredPercent) {
  TempDir dir;
  PacketWriter small;
  small.nulls(10);
  write_file(dir / "a.ts", small.bytes());
  const fs::path fifo = dir / "b.ts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The pipe starts with a record, so the PID search decides at once.
  PacketWriter head;
  head.data(kPid, testing::record_bytes("x.bin", testing::pattern_bytes(300, 1)));
  head.nulls(4200);
  PacketWriter tail;
  tail.nulls(4200);

  // A pipe has no size. It is read once: the PID search keeps what it reads
  // and the run reads that again, then waits for the rest, which comes only
  // after a pause so that a progress check finds the quarter second passed.
  std::atomic<bool> started(false);
  std::thread writer([&] {
    const int fd = open_fifo_writer(fifo);
    if (fd < 0) return;
    write_all(fd, head.bytes());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!started && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    write_all(fd, tail.bytes());
    ::close(fd);
  });
  const EventList events = testing::run_engine_events(
      {dir / "a.ts", fifo}, dir / "out", nullptr, [&](const ExtractionEvent& e) {
        if (std::holds_alternative<event::Started>(e)) started = true;
      });
  writer.join();

  ASSERT_TRUE(one_terminal_last(events));
  const uint64_t total = 10 * 188;
  EXPECT_EQ(testing::events_of<event::Started>(events).at(0), (event::Started{total, 2, kPid}));
  EXPECT_EQ(testing::events_of<event::SourceOpened>(events).at(1),
            (event::SourceOpened{path_text(fifo), 1, 2, 0}));
  const auto progress = testing::events_of<event::Progress>(events);
  ASSERT_FALSE(progress.empty());
  const event::Progress& p = progress.back();
  EXPECT_EQ(p.total_bytes, total);
  EXPECT_EQ(p.bytes_read % (4096 * 188), 0u);
  EXPECT_EQ(p.percent, static_cast<double>(p.bytes_read) / static_cast<double>(total) * 100.0);
  EXPECT_GT(p.percent, 100.0);
  EXPECT_GT(p.mbps, 0.0);
  EXPECT_TRUE(std::isfinite(p.mbps));
  EXPECT_EQ(counters_of(events).total_bytes_read, total + (head.packets() + 4200) * 188);
}

// A pipe that stops sending for a while: the files it has sent in full get
// their final names and their events go out during the pause, not only once
// more comes. A body is known whole once the next record's marker follows it,
// so the pipe stalls after that marker.
TEST(ExtractionRun, FilesSentBeforeAPipeStallsComeOutDuringTheStall) {
  TempDir dir;
  const fs::path fifo = dir / "live.ts";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  PacketWriter head;
  head.data(kPid, testing::record_bytes("one.bin", testing::pattern_bytes(300, 1)));
  head.data(kPid, testing::record_bytes("two.bin", testing::pattern_bytes(300, 2)));
  head.data(kPid, testing::record_bytes("three.bin", testing::pattern_bytes(300, 3)));
  head.data(kPid,
            testing::Bytes(std::begin(testing::kRecordMarker), std::end(testing::kRecordMarker)));
  // More than the reader's first fill, which waits for a full buffer to find
  // the packet size.
  head.nulls(TsPacketReader::kWorkingBufferSize / 188 + 10);

  std::atomic<int> completed(0);
  std::atomic<bool> out_during_stall(false);
  std::thread writer([&] {
    const int fd = open_fifo_writer(fifo);
    if (fd < 0) return;
    write_all(fd, head.bytes());
    // The pipe stays open and silent until the events came, or long enough
    // to say they did not.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (completed < 3 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out_during_stall = completed == 3 && fs::exists(dir / "out" / "three.bin");
    ::close(fd);
  });
  const EventList events =
      testing::run_engine_events({fifo}, dir / "out", nullptr, [&](const ExtractionEvent& e) {
        if (std::holds_alternative<event::FileCompleted>(e)) ++completed;
      });
  writer.join();

  ASSERT_TRUE(one_terminal_last(events));
  EXPECT_TRUE(out_during_stall);
  EXPECT_EQ(testing::events_of<event::FileCompleted>(events).size(), 3u);
}

TEST(ExtractionRun, ReadErrorInTheThirdRecordingFailsAfterTheFilesOfTheFirstTwo) {
  TempDir dir;
  // First recording: a whole file, then filler. Second: filler, then the
  // start of a long file. Third: a folder, which opens but cannot be read.
  PacketWriter w;
  const Bytes first = testing::pattern_bytes(5000, 6), second = testing::pattern_bytes(200'000, 7);
  w.data(kPid, testing::record_bytes("first.bin", first));
  w.nulls(1600 - w.packets());
  w.nulls(1000);
  const size_t second_start = w.packets();
  w.data(kPid, testing::record_bytes("second.bin", second));
  write_file(dir / "r1.ts", slice(w.bytes(), 0, 1600));
  write_file(dir / "r2.ts", slice(w.bytes(), 1600, w.packets()));
  fs::create_directory(dir / "r3.ts");

  const EventList events =
      testing::run_engine_events({dir / "r1.ts", dir / "r2.ts", dir / "r3.ts"}, dir / "out");

  // The first read fills the working buffer; the next one, which reaches the
  // folder, comes when fewer than two packets are left unread. The packets
  // judged before it end the second file's body early.
  const size_t judged = (TsPacketReader::kWorkingBufferSize - 2 * 188) / 188 + 1;
  ASSERT_GT(judged, second_start);
  const uint64_t kept = (judged - second_start) * 184 - (24 + 10);
  const uint64_t total = w.bytes().size() + stat_size(dir / "r3.ts");
  EXPECT_TRUE(testing::same_events(
      events,
      {event::Started{total, 3, kPid},
       event::SourceOpened{path_text(dir / "r1.ts"), 0, 3, 1600 * 188},
       event::SourceOpened{path_text(dir / "r2.ts"), 1, 3, (w.packets() - 1600) * 188},
       event::FileStarted{"first.bin", 5000}, event::FileCompleted{"first.bin", 5000, 5000, false},
       event::FileStarted{"second.bin", 200'000},
       event::SourceOpened{path_text(dir / "r3.ts"), 2, 3, stat_size(dir / "r3.ts")},
       event::FileCompleted{"second.bin", kept, 200'000, true},
       event::Failed{"Could not read recording \"" + path_text(dir / "r3.ts") +
                     "\": Is a directory (os error 21)"}}));
  EXPECT_EQ(testing::read_bytes(dir / "out/first.bin"), first);
  EXPECT_EQ(testing::read_bytes(dir / "out/second.bin"),
            Bytes(second.begin(), second.begin() + kept));
}

TEST(ExtractionRun, StreamingAndFinalizationErrorsAreJoined) {
  TempDir dir;
  // A record whose folder is a link out of the output folder fails while
  // streaming; in the same packet the next record opens its file, and a
  // folder that appears at its final name makes its finalization fail too.
  const fs::path out = dir / "out", elsewhere = dir / "elsewhere";
  fs::create_directories(out);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, out / "sub");
  PacketWriter w;
  w.data(kPid, testing::record_bytes("first.bin", testing::pattern_bytes(100, 8)));
  Bytes both = testing::record_bytes("sub/x.bin", testing::pattern_bytes(4, 9));
  const Bytes third = testing::record_bytes("third.bin", testing::pattern_bytes(1000, 10));
  both.insert(both.end(), third.begin(), third.end());
  w.data(kPid, both);
  write_file(dir / "rec.ts", w.bytes());

  const EventList events = testing::run_engine_events(
      {dir / "rec.ts"}, out, nullptr,
      [&](const ExtractionEvent& e) {
        if (const auto* s = std::get_if<event::FileStarted>(&e); s && s->name == "third.bin") {
          fs::create_directory(out / "third.bin");
        }
      },
      std::nullopt);  // events as they happen

  const std::string temp = path_text(out / (".zarvin-part-" + std::to_string(::getpid()) + "-0"));
  const std::string streaming =
      "Could not create output directory for \"sub/x.bin\": the target directory leaves the output folder via a "
      "symlink — check free disk space and permissions";
  const std::string finalizing =
      "Could not finalize output file for \"third.bin\": Is a directory (os error 21) — "
      "check free disk space and permissions; recoverable temporary file: " +
      temp;
  EXPECT_TRUE(testing::same_events(
      testing::without_reader_events(events),
      {event::Started{w.bytes().size(), 1, kPid}, event::FileStarted{"first.bin", 100},
       event::FileCompleted{"first.bin", 100, 100, false}, event::FileStarted{"third.bin", 1000},
       event::Failed{streaming + "\nFinalization also failed: " + finalizing}}));
  EXPECT_TRUE(fs::is_regular_file(temp));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

class ProgressThreshold : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ProgressThreshold, FirstProgressComesAtThe4096thPacket) {
  TempDir dir;
  PacketWriter w;
  w.nulls(GetParam());
  write_file(dir / "rec.ts", w.bytes());
  // A pause right after the run's clock starts, so time is never what keeps
  // the event back.
  const EventList events = testing::run_engine_events(
      {dir / "rec.ts"}, dir / "out", nullptr, [](const ExtractionEvent& e) {
        if (std::holds_alternative<event::SourceOpened>(e))
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
  ASSERT_TRUE(one_terminal_last(events));
  const auto progress = testing::events_of<event::Progress>(events);
  if (GetParam() < 4096) {
    EXPECT_TRUE(progress.empty());
  } else {
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].bytes_read, 4096u * 188);
    EXPECT_EQ(progress[0].total_bytes, GetParam() * 188);
    EXPECT_EQ(progress[0].percent, 4096.0 * 188 / (static_cast<double>(GetParam()) * 188) * 100.0);
    EXPECT_GT(progress[0].mbps, 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Packets, ProgressThreshold, ::testing::Values(4095, 4096, 4200));

// A folder of the output tree keeps being exchanged with a link to a folder
// outside while whole runs of many records extract into it: over 200 runs
// nothing appears outside, and each run either finishes with its files inside
// or fails with the store's link message.
TEST(ExtractionRun, FolderSwappedForALinkDuringRunsNeverLeadsOutside) {
  TempDir dir;
  constexpr int kRecords = 16;
  PacketWriter w;
  for (int r = 0; r < kRecords; ++r) {
    const std::string name = (r % 2 ? "sub/deeper/f" : "sub/f") + std::to_string(r) + ".bin";
    w.data(kPid,
           testing::record_bytes(name, testing::pattern_bytes(3000, static_cast<uint32_t>(r))));
  }
  write_file(dir / "rec.ts", w.bytes());
  const fs::path out = dir / "out";
  const fs::path outside = dir / "outside";
  fs::create_directories(out / "sub" / "deeper");
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, out / "swap");

  const std::string a = (out / "sub").string(), b = (out / "swap").string();
  const std::string link_message = "the target directory leaves the output folder via a symlink";
  int finished = 0, refused = 0;
  uint32_t seed = 1;
  for (int run = 0; run < 200; ++run) {
    // One exchange during each run, at a random point (or just after it), so
    // that the folder is real or a link at the start about equally often and
    // changes at any point of a run.
    seed = seed * 1103515245 + 12345;
    const auto delay = std::chrono::microseconds((seed >> 8) % 8000);
    std::thread swapper([&] {
      std::this_thread::sleep_for(delay);
      ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    const EventList events = testing::run_engine_events({dir / "rec.ts"}, out);
    swapper.join();
    ASSERT_TRUE(one_terminal_last(events));
    if (const auto* failed = std::get_if<event::Failed>(&events.back())) {
      EXPECT_NE(failed->message.find(link_message), std::string::npos) << failed->message;
      ++refused;
    } else {
      ++finished;
    }
    ASSERT_TRUE(fs::is_empty(outside)) << "run " << run;
  }
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zarvin-part-")) << entry.path();
  }
  std::printf("200 runs: %d finished, %d refused with the link message\n", finished, refused);
}

}  // namespace
}  // namespace zarvin
