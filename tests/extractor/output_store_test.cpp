#include "extractor/output_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/utf8_text.h"
#include "support/file_helpers.h"
#include "support/temp_dir.h"

namespace zarvin {
namespace {

namespace fs = std::filesystem;
using Kind = OutputStore::BeginKind;

using testing::read_file;
using testing::write_file;
using utf8::bytes_of;

std::vector<std::string> as_json(const EventList& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(event_to_json(e));
  return out;
}

// Every ".zarvin-part-" file below `root`.
std::vector<fs::path> temp_files(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".zarvin-part-")) out.push_back(entry.path());
  }
  return out;
}

std::string temp_name(int n) {
  return ".zarvin-part-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

std::string failure(std::string_view verb, std::string_view name, std::string_view error) {
  return "Could not " + std::string(verb) + " for \"" + std::string(name) +
         "\": " + std::string(error) + " \u2014 check free disk space and permissions";
}

// The store's failure waiting to be taken, as text; nothing when there is none.
std::optional<std::string> failure_text(OutputStore& store) {
  const Status failure = store.take_failure();
  if (failure.is_ok()) return std::nullopt;
  return failure.message();
}

constexpr std::string_view kLeaves = "the target directory leaves the output folder via a symlink";

class OutputStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    out_ = root_ / "out";
  }

  // Writes a whole record in parser-sized pieces: `body_len` bytes of `fill`
  // for a record that declares `payload_size`.
  static EventList run_record(OutputStore& store, std::string_view name, uint64_t payload_size,
                              size_t body_len, char fill = 'x') {
    EventList events;
    auto begun = store.begin_record(bytes_of(name), payload_size);
    EXPECT_NE(begun.kind, Kind::Failed) << name;
    std::string body(body_len, fill);
    for (size_t at = 0; at < body.size(); at += 184)
      store.write(bytes_of(std::string_view(body).substr(at, 184)));
    store.finalize(events);
    return events;
  }

  testing::TempDir temp_{"zarvin-store"};
  fs::path root_;
  fs::path out_;
};

TEST_F(OutputStoreTest, CompleteRecordGoesThroughAPartFileIntoPlace) {
  OutputStore store(out_);
  store.prepare({});

  auto begun = store.begin_record(bytes_of("docs/2024/report.txt"), 11);
  ASSERT_EQ(begun.kind, Kind::Opened);
  EXPECT_EQ(store.display_name(), "docs/2024/report.txt");
  EXPECT_EQ(store.current().payload_size, 11u);
  EXPECT_EQ(store.current().written, 0u);
  EXPECT_FALSE(store.current().damaged);

  store.write(bytes_of("hello "));
  store.write(bytes_of("world"));
  EXPECT_EQ(store.current().written, 11u);

  // Until the record ends, the data lives only under the part name.
  const fs::path final_path = out_ / "docs" / "2024" / "report.txt";
  EXPECT_FALSE(fs::exists(final_path));
  EXPECT_EQ(temp_files(out_), std::vector<fs::path>{out_ / "docs" / "2024" / temp_name(0)});

  EventList events;
  store.finalize(events);
  EXPECT_EQ(as_json(events),
            as_json({event::FileCompleted{"docs/2024/report.txt", 11, 11, false}}));
  EXPECT_EQ(read_file(final_path), "hello world");
  EXPECT_TRUE(temp_files(out_).empty());
  EXPECT_EQ(store.files(), (std::vector<ExtractedFile>{{"docs/2024/report.txt", 11, false}}));
  EXPECT_FALSE(failure_text(store));
}

TEST_F(OutputStoreTest, EmptyRecordMakesAnEmptyCompleteFile) {
  OutputStore store(out_);
  store.prepare({});
  EventList events = run_record(store, "empty.dat", 0, 0);
  EXPECT_EQ(as_json(events), as_json({event::FileCompleted{"empty.dat", 0, 0, false}}));
  ASSERT_TRUE(fs::is_regular_file(out_ / "empty.dat"));
  EXPECT_EQ(fs::file_size(out_ / "empty.dat"), 0u);
  EXPECT_EQ(store.files(), (std::vector<ExtractedFile>{{"empty.dat", 0, false}}));
}

TEST_F(OutputStoreTest, BodiesLargerThanTheBufferArriveIntact) {
  OutputStore store(out_);
  store.prepare({});
  std::string body(2 * OutputStore::kBufferSize + 1000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);

  ASSERT_EQ(store.begin_record(bytes_of("big.bin"), body.size()).kind, Kind::Opened);
  for (size_t at = 0; at < body.size(); at += 184)
    store.write(bytes_of(std::string_view(body).substr(at, 184)));
  EventList events;
  store.finalize(events);
  EXPECT_EQ(as_json(events),
            as_json({event::FileCompleted{"big.bin", body.size(), body.size(), false}}));
  EXPECT_TRUE(read_file(out_ / "big.bin") == body);
}

TEST_F(OutputStoreTest, NewFilesAndFoldersTakeTheirModeFromTheUmask) {
  const mode_t saved = ::umask(0);
  OutputStore store(out_);
  store.prepare({});
  run_record(store, "a/b.txt", 1, 1);
  ::umask(saved);

  EXPECT_EQ(fs::status(out_ / "a").permissions(), fs::perms::all);
  const auto file_perms = fs::status(out_ / "a" / "b.txt").permissions();
  EXPECT_EQ(file_perms, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read |
                            fs::perms::others_write);
}

TEST_F(OutputStoreTest, TruncationFollowsLengthsAndDamage) {
  struct Case {
    const char* label;
    uint64_t payload_size;
    size_t body_len;
    bool damaged;
    bool truncated;
  };
  const Case cases[] = {
      {"complete", 100, 100, false, false},
      {"short body", 100, 60, false, true},
      {"full length but data lost inside", 100, 100, true, true},
      {"longer than declared", 100, 150, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out_);
    OutputStore store(out_);
    store.prepare({});
    ASSERT_EQ(store.begin_record(bytes_of("f"), c.payload_size).kind, Kind::Opened);
    store.write(bytes_of(std::string(c.body_len, 'x')));
    if (c.damaged) store.mark_damaged();
    EventList events;
    store.finalize(events);
    EXPECT_EQ(as_json(events),
              as_json({event::FileCompleted{"f", c.body_len, c.payload_size, c.truncated}}));
    EXPECT_EQ(store.files(), (std::vector<ExtractedFile>{{"f", c.body_len, c.truncated}}));
    EXPECT_EQ(fs::file_size(out_ / "f"), c.body_len);
  }
}

TEST_F(OutputStoreTest, RepeatOfACompleteFileIsCountedAndNotWritten) {
  OutputStore store(out_);
  store.prepare({});
  run_record(store, "clip.mp4", 1000, 1000, 'a');

  auto begun = store.begin_record(bytes_of("clip.mp4"), 1000);
  EXPECT_EQ(begun.kind, Kind::Repeat);
  EXPECT_EQ(begun.kept_size, 1000u);
  EXPECT_EQ(store.skipped_repeats, 1u);
  EXPECT_EQ(store.display_name(), "clip.mp4");

  // The same bytes: compared with the file, never written.
  store.write(bytes_of(std::string(1000, 'a')));
  EXPECT_EQ(store.current().written, 1000u);
  EXPECT_TRUE(temp_files(out_).empty());

  EventList events;
  store.finalize(events);
  EXPECT_EQ(as_json(events), as_json({event::FileCompleted{"clip.mp4", 1000, 1000, false}}));
  EXPECT_EQ(read_file(out_ / "clip.mp4"), std::string(1000, 'a'));
  EXPECT_EQ(store.files(), (std::vector<ExtractedFile>{{"clip.mp4", 1000, false}}));
  EXPECT_EQ(store.promotions, 0u);
}

// A second copy of a file that was cut short either replaces it or is dropped.
TEST_F(OutputStoreTest, SecondCopyOfATruncatedFileCompetesWithTheFirst) {
  struct Case {
    size_t first_len;
    size_t second_len;
    bool promoted;
    uint64_t reported_size;
    bool reported_truncated;
  };
  const Case cases[] = {
      {900, 1000, true, 1000, false},  // complete copy replaces the cut one
      {500, 900, true, 900, true},     // longer but still cut: replaces it too
      {900, 500, false, 900, true},    // shorter: the first copy stays
      {900, 900, false, 900, true},    // no better: the first copy stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.first_len << " then " << c.second_len);
    fs::remove_all(out_);
    OutputStore store(out_);
    store.prepare({});
    run_record(store, "a.bin", 1000, c.first_len, '1');
    run_record(store, "b.bin", 10, 10);

    EXPECT_EQ(store.begin_record(bytes_of("a.bin"), 1000).kind, Kind::Opened);
    // A whole copy agrees with the bytes the cut one holds; a cut one need
    // not, which shows which copy stays.
    const char second = c.second_len == 1000 ? '1' : '2';
    store.write(bytes_of(std::string(c.second_len, second)));
    EventList events;
    store.finalize(events);

    EventList expected;
    if (c.promoted)
      expected.push_back(event::Promoted{"a.bin", c.first_len, c.second_len, c.reported_truncated});
    expected.push_back(event::FileCompleted{"a.bin", c.reported_size, 1000, c.reported_truncated});
    EXPECT_EQ(as_json(events), as_json(expected));
    EXPECT_EQ(store.promotions, c.promoted ? 1u : 0u);
    EXPECT_EQ(read_file(out_ / "a.bin"),
              c.promoted ? std::string(c.second_len, second) : std::string(c.first_len, '1'));
    // Updated in place: still first in the list, one entry.
    EXPECT_EQ(store.files(),
              (std::vector<ExtractedFile>{{"a.bin", c.reported_size, c.reported_truncated},
                                          {"b.bin", 10, false}}));
    EXPECT_TRUE(temp_files(out_).empty());
    EXPECT_FALSE(failure_text(store));
  }
}

TEST_F(OutputStoreTest, TruncatedCopyLosesToALargerFileThatAppearedMeanwhile) {
  OutputStore store(out_);
  store.prepare({});
  ASSERT_EQ(store.begin_record(bytes_of("x.bin"), 1000).kind, Kind::Opened);
  store.write(bytes_of(std::string(500, 'n')));
  write_file(out_ / "x.bin", std::string(800, 'o'));

  EventList events;
  store.finalize(events);
  // No entry of its own for the kept file, so it counts as cut short.
  EXPECT_EQ(as_json(events), as_json({event::FileCompleted{"x.bin", 800, 1000, true}}));
  EXPECT_EQ(read_file(out_ / "x.bin"), std::string(800, 'o'));
  EXPECT_EQ(store.files(), (std::vector<ExtractedFile>{{"x.bin", 800, true}}));
  EXPECT_TRUE(temp_files(out_).empty());
}

// The system's calls, except that folders are always found by the walk, one
// component at a time, as on a kernel without openat2.
class WalkingOps : public FileOps {
 public:
  int open_folder_beneath(int, const char*) override {
    errno = ENOSYS;
    return -1;
  }
};

TEST_F(OutputStoreTest, LinkToOutsideTheOutputFolderIsNeverFollowed) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(out_ / "real");
  fs::create_directory_symlink(outside, out_ / "sub");
  fs::create_directory_symlink(outside, out_ / "real" / "sub");

  WalkingOps walking;
  for (FileOps* ops : {&FileOps::system(), static_cast<FileOps*>(&walking)}) {
    for (const char* name : {"sub/x", "sub/deeper/x", "real/sub/x"}) {
      SCOPED_TRACE(std::string(name) + (ops == &walking ? " (walk)" : " (openat2)"));
      OutputStore store(out_, *ops);
      store.prepare({});
      EXPECT_EQ(store.begin_record(bytes_of(name), 3).kind, Kind::Failed);
      EXPECT_EQ(failure_text(store), failure("create output directory", name, kLeaves));
      EXPECT_TRUE(fs::is_empty(outside));
      EXPECT_TRUE(temp_files(out_).empty());
    }
  }
}

// The chosen folder may be reached through a link; below it no link is
// followed, not even one that leads back inside.
TEST_F(OutputStoreTest, OnlyTheChosenFolderItselfMayBeALink) {
  const fs::path real = root_ / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, out_);
  fs::create_directory_symlink(real / "inner", real / "in");

  WalkingOps walking;
  for (FileOps* ops : {&FileOps::system(), static_cast<FileOps*>(&walking)}) {
    OutputStore store(out_, *ops);
    store.prepare({});
    EventList events = run_record(store, "top/x.txt", 2, 2);
    EXPECT_EQ(as_json(events), as_json({event::FileCompleted{"top/x.txt", 2, 2, false}}));
    EXPECT_EQ(read_file(real / "top" / "x.txt"), "xx");
    EXPECT_FALSE(failure_text(store));

    EXPECT_EQ(store.begin_record(bytes_of("in/x.txt"), 2).kind, Kind::Failed);
    EXPECT_EQ(failure_text(store), failure("create output directory", "in/x.txt", kLeaves));
    EXPECT_TRUE(fs::is_empty(real / "inner"));
    fs::remove_all(real / "top");
  }
}

// An output folder that cannot be one is named for what is really there; a
// link is blamed only where a link is to blame.
TEST_F(OutputStoreTest, UnusableOutputFolderSaysWhyAtTheFirstRecord) {
  write_file(root_ / "notes.txt", "my notes");
  fs::create_symlink(root_ / "notes.txt", root_ / "link-to-notes");
  struct Case {
    const char* output;
    std::optional<std::string_view> error;  // nothing: the folder is made and used
  };
  const Case cases[] = {
      {"notes.txt", "the output folder is a file"},
      {"link-to-notes", "the output folder is a file"},
      {"notes.txt/out", "Not a directory (os error 20)"},
      {"missing/parents/out", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    OutputStore store(root_ / c.output);
    store.prepare({});
    if (c.error) {
      EXPECT_EQ(store.begin_record(bytes_of("a.txt"), 1).kind, Kind::Failed);
      EXPECT_EQ(failure_text(store), failure("create output directory", "a.txt", *c.error));
    } else {
      EventList events = run_record(store, "a.txt", 1, 1);
      EXPECT_FALSE(failure_text(store));
      EXPECT_EQ(read_file(root_ / c.output / "a.txt"), "x");
    }
  }
  EXPECT_EQ(read_file(root_ / "notes.txt"), "my notes");
}

// Other programs open files by their full path, which the system limits to
// 4,096 bytes with its NUL: a record whose path would be longer is refused,
// folder or file, and nothing of it is made.
TEST_F(OutputStoreTest, FullPathsTooLongForOtherProgramsAreRefused) {
  fs::create_directories(out_);
  const size_t base = fs::absolute(out_).string().size() + 1;
  // Folders that leave room for a name of 150 bytes and its NUL.
  const size_t room = 150;
  std::string folder;
  for (size_t left = 4096 - base - 1 - room; left > 0;) {
    const size_t take = std::min<size_t>(left, 200);
    folder += std::string(take, 'd');
    left -= take;
    if (left > 0) {
      folder += '/';
      left -= 1;
    }
  }
  ASSERT_NE(folder.back(), '/');
  struct Case {
    std::string name;
    const char* verb;  // nothing: written
  };
  const Case cases[] = {
      {folder + "/" + std::string(room - 1, 'f'), nullptr},
      {folder + "/" + std::string(room, 'f'), "create output file"},
      {folder + "/" + std::string(200, 'e') + "/x", "create output directory"},
      {folder + "/short.bin", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    OutputStore store(out_);
    store.prepare({});
    if (c.verb) {
      EXPECT_EQ(store.begin_record(bytes_of(c.name), 1).kind, Kind::Failed);
      EXPECT_EQ(failure_text(store), failure(c.verb, c.name, "File name too long (os error 36)"));
    } else {
      run_record(store, c.name, 1, 1);
      EXPECT_FALSE(failure_text(store));
      EXPECT_EQ(read_file(out_ / c.name), "x");
    }
  }
  // Only the two files that fit were made down there: no folder, no part file.
  std::vector<std::string> made;
  for (const auto& entry : fs::directory_iterator(out_ / folder))
    made.push_back(entry.path().filename().string());
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (std::vector<std::string>{std::string(room - 1, 'f'), "short.bin"}));
}

TEST_F(OutputStoreTest, FileInTheWayOfAFolderGivesTheSystemError) {
  struct Case {
    const char* name;
    const char* error;
  };
  const Case cases[] = {
      {"a/b", "File exists (os error 17)"},
      {"a/b/c", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    fs::create_directories(out_);
    write_file(out_ / "a", "file");
    OutputStore store(out_);
    store.prepare({});
    EXPECT_EQ(store.begin_record(bytes_of(c.name), 1).kind, Kind::Failed);
    EXPECT_EQ(failure_text(store), failure("create output directory", c.name, c.error));
    EXPECT_EQ(read_file(out_ / "a"), "file");
  }
}

TEST_F(OutputStoreTest, RecordNamedLikeARecordingInTheSameFolderGetsAnotherName) {
  fs::create_directories(out_);
  write_file(out_ / "movie.ts", "RECORDING");
  OutputStore store(out_);
  store.prepare({out_ / "movie.ts"});
  run_record(store, "movie.ts", 4, 4);
  EXPECT_EQ(store.files(), (std::vector<ExtractedFile>{{"movie_2.ts", 4, false}}));
  EXPECT_EQ(read_file(out_ / "movie.ts"), "RECORDING");
}

// The folder of a record is swapped for a link back to the recordings after
// the record began: finalizing must not rename the data over a recording.
TEST_F(OutputStoreTest, LinkThatLeadsTheFinalPathToARecordingIsRefused) {
  fs::create_directories(out_);
  write_file(out_ / "movie.ts", "RECORDING");
  OutputStore store(out_);
  store.prepare({out_ / "movie.ts"});

  ASSERT_EQ(store.begin_record(bytes_of("sub/movie.ts"), 4).kind, Kind::Opened);
  store.write(bytes_of("DATA"));
  fs::rename(out_ / "sub", out_ / "moved");
  fs::create_directory_symlink(".", out_ / "sub");

  EventList events;
  store.finalize(events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(failure_text(store),
            failure("finalize output file", "sub/movie.ts",
                    "the target resolves to an input recording via a symlink"));
  EXPECT_EQ(read_file(out_ / "movie.ts"), "RECORDING");
  EXPECT_TRUE(temp_files(out_).empty());
  EXPECT_TRUE(store.files().empty());
}

TEST_F(OutputStoreTest, FailedRenameKeepsThePartFileAndNamesIt) {
  OutputStore store(out_);
  store.prepare({});
  ASSERT_EQ(store.begin_record(bytes_of("doc.txt"), 3).kind, Kind::Opened);
  store.write(bytes_of("abc"));
  fs::create_directory(out_ / "doc.txt");  // a folder now holds the final name

  EventList events;
  store.finalize(events);
  EXPECT_TRUE(events.empty());
  const fs::path temp = out_ / temp_name(0);
  EXPECT_EQ(failure_text(store),
            failure("finalize output file", "doc.txt", "Is a directory (os error 21)") +
                "; recoverable temporary file: " + temp.string());
  EXPECT_EQ(read_file(temp), "abc");
  EXPECT_TRUE(store.files().empty());
}

TEST_F(OutputStoreTest, FirstErrorWinsAndLaterRenameFailuresStillNameTheirPartFile) {
  fs::create_directories(out_);
  write_file(out_ / "a", "file");
  OutputStore store(out_);
  store.prepare({});

  EXPECT_EQ(store.begin_record(bytes_of("a/b"), 1).kind, Kind::Failed);
  const std::string first = failure("create output directory", "a/b", "File exists (os error 17)");

  ASSERT_EQ(store.begin_record(bytes_of("doc.txt"), 3).kind, Kind::Opened);
  store.write(bytes_of("abc"));
  fs::create_directory(out_ / "doc.txt");
  EventList events;
  store.finalize(events);

  EXPECT_EQ(failure_text(store),
            first + "; recoverable temporary file: " + (out_ / temp_name(0)).string());
  EXPECT_EQ(failure_text(store), std::nullopt);
}

TEST_F(OutputStoreTest, TempNameSkipsNamesAlreadyTaken) {
  fs::create_directories(out_);
  for (int n = 0; n < 3; ++n) write_file(out_ / temp_name(n), "someone else's");
  OutputStore store(out_);
  store.prepare({});
  ASSERT_EQ(store.begin_record(bytes_of("f"), 1).kind, Kind::Opened);
  EXPECT_TRUE(fs::exists(out_ / temp_name(3)));
  EventList events;
  store.finalize(events);
  EXPECT_EQ(read_file(out_ / temp_name(0)), "someone else's");

  for (int n = 3; n < 100; ++n) write_file(out_ / temp_name(n), "");
  EXPECT_EQ(store.begin_record(bytes_of("g"), 1).kind, Kind::Failed);
  EXPECT_EQ(failure_text(store),
            failure("create output file", "g", "no free temp name next to output file"));
}

TEST_F(OutputStoreTest, RecordLeftOpenIsRemovedWithTheStore) {
  {
    OutputStore store(out_);
    store.prepare({});
    ASSERT_EQ(store.begin_record(bytes_of("f"), 10).kind, Kind::Opened);
    store.write(bytes_of("abc"));
    EXPECT_EQ(temp_files(out_).size(), 1u);
  }
  EXPECT_TRUE(temp_files(out_).empty());
  EXPECT_FALSE(fs::exists(out_ / "f"));
}

// Faults a real disk seldom shows on demand, injected into single calls.
class FaultyOps : public FileOps {
 public:
  int create_errno = 0;
  int write_errno = 0;
  int sync_errno = 0;
  int data_sync_errno = 0;
  size_t max_chunk = SIZE_MAX;   // short writes
  bool interrupt_first = false;  // every write is first interrupted once
  size_t write_calls = 0;

  int create_exclusive(int dir, const char* name) override {
    if (create_errno != 0) {
      errno = create_errno;
      return -1;
    }
    return FileOps::create_exclusive(dir, name);
  }
  bool spare_marks = false;  // writes to the marks of cut files succeed
  int marks_fd = -1;
  int open_append(int dir, const char* name) override {
    marks_fd = FileOps::open_append(dir, name);
    return marks_fd;
  }
  ssize_t write(int fd, const void* data, size_t size) override {
    if (spare_marks && fd == marks_fd) return FileOps::write(fd, data, size);
    ++write_calls;
    if (write_errno != 0) {
      errno = write_errno;
      return -1;
    }
    if (interrupt_first && write_calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return FileOps::write(fd, data, std::min(size, max_chunk));
  }
  int data_sync(int fd) override {
    ++data_syncs;
    if (data_sync_errno != 0) {
      errno = data_sync_errno;
      return -1;
    }
    return FileOps::data_sync(fd);
  }
  size_t data_syncs = 0;
  int full_sync(int fd) override {
    if (sync_errno != 0) {
      errno = sync_errno;
      return -1;
    }
    return FileOps::full_sync(fd);
  }
};

TEST_F(OutputStoreTest, OutputFaultsMarkTheFileAndReportTheFirstError) {
  struct Case {
    const char* label;
    int write_errno;
    int sync_errno;
    int data_sync_errno;
    size_t body_len;
    std::optional<std::string> error;
    uint64_t size_on_disk;
  };
  const size_t big = OutputStore::kBufferSize + 100;
  const Case cases[] = {
      {"write fails when the buffer fills", ENOSPC, 0, 0, big,
       failure("write output file", "f.bin", "No space left on device (os error 28)"), 0},
      {"write fails when the buffer is flushed at the end", EIO, 0, 0, 100,
       failure("flush output file", "f.bin", "Input/output error (os error 5)"), 0},
      {"sync fails: not fatal, but the copy is not trusted", 0, EIO, 0, 100, std::nullopt, 100},
      {"a sync along the way fails: the same", 0, 0, EIO, big, std::nullopt, big},
  };
  for (const auto& c : cases) {
    // A disk that refuses the cut file's data may refuse its mark too: then
    // the file cannot be marked and stays a part file, which the message
    // names.
    for (const bool marks_refused : {false, true}) {
      if (marks_refused && c.write_errno == 0) continue;
      SCOPED_TRACE(std::string(c.label) + (marks_refused ? ", and its mark" : ""));
      fs::remove_all(out_);
      FaultyOps ops;
      ops.write_errno = c.write_errno;
      ops.sync_errno = c.sync_errno;
      ops.data_sync_errno = c.data_sync_errno;
      ops.spare_marks = !marks_refused;
      OutputStore store(out_, ops);
      store.prepare({});
      ASSERT_EQ(store.begin_record(bytes_of("f.bin"), c.body_len).kind, Kind::Opened);
      const std::string body(c.body_len, 'z');
      for (size_t at = 0; at < body.size(); at += 184)
        store.write(bytes_of(std::string_view(body).substr(at, 184)));
      EXPECT_EQ(store.current().written, c.body_len);
      EventList events;
      store.finalize(events);

      EXPECT_TRUE(store.current().damaged);
      // The writer gave up after the first failure.
      if (c.write_errno != 0) {
        EXPECT_LE(ops.write_calls, marks_refused ? 2u : 1u);
      }
      if (marks_refused) {
        EXPECT_EQ(failure_text(store),
                  *c.error + "; recoverable temporary file: " + (out_ / temp_name(0)).string());
        EXPECT_TRUE(events.empty());
        EXPECT_FALSE(fs::exists(out_ / "f.bin"));
        EXPECT_EQ(fs::file_size(out_ / temp_name(0)), c.size_on_disk);
        continue;
      }
      EXPECT_EQ(failure_text(store), c.error);
      EXPECT_EQ(as_json(events),
                as_json({event::FileCompleted{"f.bin", c.size_on_disk, c.body_len, true}}));
      EXPECT_EQ(fs::file_size(out_ / "f.bin"), c.size_on_disk);
      const auto mark = parse_incomplete_mark(read_file(out_ / kIncompleteMarksName));
      ASSERT_TRUE(mark);
      EXPECT_EQ(mark->name, "f.bin");
      EXPECT_EQ(mark->size, c.size_on_disk);
    }
  }
}

TEST_F(OutputStoreTest, ShortAndInterruptedWritesStillWriteEverything) {
  FaultyOps ops;
  ops.max_chunk = 1000;
  ops.interrupt_first = true;
  OutputStore store(out_, ops);
  store.prepare({});
  std::string body(OutputStore::kBufferSize + 5000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 253);
  ASSERT_EQ(store.begin_record(bytes_of("f"), body.size()).kind, Kind::Opened);
  store.write(bytes_of(body));
  EventList events;
  store.finalize(events);
  EXPECT_EQ(as_json(events), as_json({event::FileCompleted{"f", body.size(), body.size(), false}}));
  EXPECT_TRUE(read_file(out_ / "f") == body);
  EXPECT_FALSE(failure_text(store));
}

TEST_F(OutputStoreTest, LargeFilesAreSyncedAlongTheWayAndComeOutExact) {
  FaultyOps ops;
  OutputStore store(out_, ops);
  store.prepare({});
  // Several buffer halves and data syncs, fed in packet-sized pieces, then a
  // second file through the same buffer.
  std::string body(5 * OutputStore::kDataSyncInterval / 2 + 12345, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 31) % 251);
  const std::string small = "second file";
  const std::pair<const char*, const std::string*> files[] = {{"big", &body}, {"small", &small}};
  for (const auto& [name, b] : files) {
    ASSERT_EQ(store.begin_record(bytes_of(name), b->size()).kind, Kind::Opened);
    for (size_t at = 0; at < b->size(); at += 184)
      store.write(bytes_of(std::string_view(*b).substr(at, 184)));
    EventList events;
    store.finalize(events);
    EXPECT_EQ(as_json(events), as_json({event::FileCompleted{name, b->size(), b->size(), false}}));
    EXPECT_TRUE(read_file(out_ / name) == *b) << name;
  }
  // Two intervals were passed; a request that comes while a sync still runs
  // joins the next one, so a slow machine may see a single sync.
  EXPECT_GE(ops.data_syncs, 1u);
  EXPECT_FALSE(failure_text(store));
  EXPECT_TRUE(temp_files(out_).empty());
}

TEST_F(OutputStoreTest, PartFileThatCannotBeCreatedGivesTheSystemError) {
  FaultyOps ops;
  ops.create_errno = EACCES;
  OutputStore store(out_, ops);
  store.prepare({});
  EXPECT_EQ(store.begin_record(bytes_of("f"), 1).kind, Kind::Failed);
  EXPECT_EQ(store.begin_record(bytes_of("g"), 1).kind, Kind::Failed);
  // The first failure is the one told.
  EXPECT_EQ(failure_text(store),
            failure("create output file", "f", "Permission denied (os error 13)"));
}

// A process id that is certainly not running: a child that has been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(OutputStoreTest, PartFilesOfProcessesThatAreGoneAreRemovedAtPrepare) {
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(sleeper);
  const std::string own = std::to_string(::getpid());
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside / "deep");
  fs::create_directories(out_ / "a" / "b");
  write_file(outside / "target", "outside");

  const std::vector<fs::path> leftovers = {
      out_ / (".zarvin-part-" + dead + "-0"),
      out_ / (".zarvin-part-" + dead + "-99"),
      out_ / "a" / "b" / (".zarvin-part-" + dead + "-7"),
  };
  // Reports are written at the top of the folder only.
  const std::vector<fs::path> report_leftovers = {
      out_ / (".zarvin-report-" + dead + "-0.tmp"),
      out_ / (".zarvin-report-" + dead + "-12.tmp"),
  };
  const std::vector<fs::path> kept = {
      out_ / (".zarvin-part-" + live + "-0"),       // a live process's
      out_ / "a" / (".zarvin-part-" + own + "-1"),  // this process's
      out_ / (".zarvin-part-" + dead + "-"),        // not the pattern
      out_ / (".zarvin-part-" + dead + "-1x"),
      out_ / (".zarvin-part--" + dead),
      out_ / ("zarvin-part-" + dead + "-0"),
      out_ / (".zarvin-report-" + dead + "-0"),
      out_ / (".zarvin-report-" + live + "-0.tmp"),
      out_ / (".zarvin-report-" + dead + "-x.tmp"),
      out_ / "a" / (".zarvin-report-" + dead + "-0.tmp"),
      out_ / (".zarvin-part-" + dead + "-0.tmp"),
      out_ / "a" / "movie.ts",
      outside / (".zarvin-part-" + dead + "-0"),  // reached only through a link
  };
  for (const auto& path : leftovers) write_file(path, "left");
  for (const auto& path : report_leftovers) write_file(path, "left");
  for (const auto& path : kept) write_file(path, "keep");
  // A link and a folder that carry the pattern are not part files.
  fs::create_symlink(outside / "target", out_ / (".zarvin-part-" + dead + "-5"));
  fs::create_directory(out_ / (".zarvin-part-" + dead + "-6"));
  fs::create_directory_symlink(outside, out_ / "a" / "link");

  OutputStore store(out_);
  store.prepare({});
  EXPECT_EQ(store.leftover_part_files_removed, leftovers.size());
  EXPECT_EQ(store.leftover_report_temps_removed, report_leftovers.size());
  for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : report_leftovers) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_EQ(read_file(path), "keep") << path;
  EXPECT_TRUE(fs::is_symlink(out_ / (".zarvin-part-" + dead + "-5")));
  EXPECT_EQ(read_file(outside / "target"), "outside");
  EXPECT_TRUE(fs::is_directory(out_ / (".zarvin-part-" + dead + "-6")));

  OutputStore again(out_);
  again.prepare({});
  EXPECT_EQ(again.leftover_part_files_removed, 0u);

  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

// Every call that creates, renames or removes a name, as it was made.
class TracingOps : public FileOps {
 public:
  explicit TracingOps(bool walk) : walk_(walk) {}
  int open_folder_beneath(int dir, const char* relative) override {
    if (walk_) {
      errno = ENOSYS;
      return -1;
    }
    return FileOps::open_folder_beneath(dir, relative);
  }
  int make_folder(int dir, const char* name) override {
    note(name);
    return FileOps::make_folder(dir, name);
  }
  int create_exclusive(int dir, const char* name) override {
    note(name);
    return FileOps::create_exclusive(dir, name);
  }
  int rename(int dir, const char* from, const char* to) override {
    note(from);
    note(to);
    return FileOps::rename(dir, from, to);
  }
  int unlink(int dir, const char* name) override {
    note(name);
    return FileOps::unlink(dir, name);
  }
  std::vector<std::string> names_with_a_slash;
  size_t calls = 0;

 private:
  void note(const char* name) {
    ++calls;
    if (std::string_view(name).find('/') != std::string_view::npos)
      names_with_a_slash.emplace_back(name);
  }
  bool walk_;
};

// A folder of the output tree keeps being exchanged with a link to a folder
// outside while records are written into it: whatever the timing, nothing
// lands outside, and a record either goes in or is refused with the link
// message. Every name the store creates, renames or removes is a single
// component of a folder it holds open.
TEST_F(OutputStoreTest, FolderSwappedForALinkDuringTheRunNeverLeadsOutside) {
  const int runs = std::getenv("ZARVIN_STORE_RACE_RUNS")
                       ? std::atoi(std::getenv("ZARVIN_STORE_RACE_RUNS"))
                       : 200;
  constexpr int kRecords = 24;
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(out_ / "sub" / "deeper");
  fs::create_directory_symlink(outside, out_ / "swap");

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> exchanges{0};
  std::thread swapper([&] {
    const std::string a = (out_ / "sub").string();
    const std::string b = (out_ / "swap").string();
    while (!stop.load()) {
      if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
        exchanges.fetch_add(1);
    }
  });

  uint64_t written = 0;
  uint64_t refused = 0;
  for (int run = 0; run < runs; ++run) {
    TracingOps ops(run % 2 == 1);
    OutputStore store(out_, ops);
    store.prepare({});
    for (int r = 0; r < kRecords; ++r) {
      const std::string name = (r % 2 ? "sub/deeper/f" : "sub/f") + std::to_string(run) + "-" +
                               std::to_string(r) + ".bin";
      SCOPED_TRACE(name);
      const auto begun = store.begin_record(bytes_of(name), 5);
      if (begun.kind == Kind::Failed) {
        EXPECT_EQ(failure_text(store), failure("create output directory", name, kLeaves));
        ++refused;
        continue;
      }
      store.write(bytes_of("hello"));
      EventList events;
      store.finalize(events);
      EXPECT_EQ(failure_text(store), std::nullopt);
      ++written;
    }
    EXPECT_TRUE(ops.names_with_a_slash.empty()) << ops.names_with_a_slash.front();
    ASSERT_TRUE(fs::is_empty(outside))
        << "run " << run << ": " << fs::directory_iterator(outside)->path();
  }
  stop.store(true);
  swapper.join();

  // Whatever was written is inside, under one of the two names, whole.
  uint64_t inside = 0;
  for (const auto& entry : fs::recursive_directory_iterator(out_)) {
    if (!entry.is_regular_file()) continue;
    EXPECT_FALSE(entry.path().filename().string().starts_with(".zarvin-part-")) << entry.path();
    EXPECT_EQ(read_file(entry.path()), "hello");
    ++inside;
  }
  EXPECT_EQ(inside, written);
  EXPECT_GT(exchanges.load(), 0u);
  EXPECT_GT(written, 0u);
  std::printf("%d runs, %llu exchanges: %llu records written inside, %llu refused\n", runs,
              static_cast<unsigned long long>(exchanges.load()),
              static_cast<unsigned long long>(written), static_cast<unsigned long long>(refused));
}

}  // namespace
// --- files that share one flush ----------------------------------------------

// Logs the calls that decide what is durable and visible, and fails the
// flushes and syncs it is told to. Flushes may come from the store's flush
// thread: read `log` only when none is in flight.
class LoggingOps : public FileOps {
 public:
  std::vector<std::string> log;
  int flush_errno = 0;  // every flush of a whole file system fails
  int sync_errno = 0;   // every sync of a single file fails

  int sync_file_system(int fd) override {
    note("flush");
    if (flush_errno != 0) {
      errno = flush_errno;
      return -1;
    }
    return FileOps::sync_file_system(fd);
  }
  int full_sync(int fd) override {
    note("sync");
    if (sync_errno != 0) {
      errno = sync_errno;
      return -1;
    }
    return FileOps::full_sync(fd);
  }
  int rename(int dir, const char* from, const char* to) override {
    note(std::string("rename ") + to);
    return FileOps::rename(dir, from, to);
  }

 protected:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    log.push_back(std::move(call));
  }

 private:
  std::mutex mutex_;
};

// Flushes in place unless told otherwise, so that each call can be followed
// as it is made.
BatchLimits limits_of(size_t files, bool background = false) {
  BatchLimits limits;
  limits.max_files = files;
  limits.max_age = std::chrono::hours(1);  // no batch closes on time here
  limits.flush_in_background = background;
  return limits;
}

// Holds every flush until it is let go.
class GatedOps : public LoggingOps {
 public:
  int sync_file_system(int fd) override {
    std::unique_lock lock(gate_mutex_);
    flushes_entered_ += 1;
    gate_cv_.notify_all();
    gate_cv_.wait(lock, [&] { return open_; });
    lock.unlock();
    const int result = LoggingOps::sync_file_system(fd);
    note("flush over");
    return result;
  }
  void wait_for_flush(int count) {
    std::unique_lock lock(gate_mutex_);
    gate_cv_.wait(lock, [&] { return flushes_entered_ >= count; });
  }
  void open() {
    std::lock_guard lock(gate_mutex_);
    open_ = true;
    gate_cv_.notify_all();
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  int flushes_entered_ = 0;
  bool open_ = false;
};

TEST_F(OutputStoreTest, FilesOfOneBatchAreRenamedTogetherAfterOneFlush) {
  LoggingOps ops;
  OutputStore store(out_, ops);
  store.prepare({});
  store.batch_durability(limits_of(3));
  EventList events;
  const auto record = [&](std::string_view name) {
    ASSERT_EQ(store.begin_record(bytes_of(name), 4).kind, Kind::Opened);
    store.write(bytes_of(name.substr(0, 4)));
    store.finalize(events);
  };

  record("aaaa");
  record("bbbb");
  // Written, not yet flushed: only part files, and their events held back.
  EXPECT_TRUE(ops.log.empty());
  EXPECT_FALSE(fs::exists(out_ / "aaaa"));
  EXPECT_EQ(temp_files(out_).size(), 2u);
  EXPECT_EQ(store.held_from(), 0u);
  EXPECT_TRUE(store.files().empty());

  record("cccc");  // the batch is full
  // One flush for the data, then the renames; the new names become durable
  // with the next flush, and the batch's events wait for it.
  EXPECT_EQ(ops.log,
            (std::vector<std::string>{"flush", "rename aaaa", "rename bbbb", "rename cccc"}));
  EXPECT_EQ(read_file(out_ / "cccc"), "cccc");
  EXPECT_TRUE(temp_files(out_).empty());
  EXPECT_EQ(store.held_from(), 0u);

  record("dddd");
  EXPECT_EQ(store.held_from(), 0u);
  store.flush_batches();
  EXPECT_EQ(ops.log, (std::vector<std::string>{"flush", "rename aaaa", "rename bbbb", "rename cccc",
                                               "flush", "rename dddd", "flush"}));
  EXPECT_EQ(store.held_from(), OutputStore::kNothingHeld);
  EXPECT_EQ(as_json(events), as_json({event::FileCompleted{"aaaa", 4, 4, false},
                                      event::FileCompleted{"bbbb", 4, 4, false},
                                      event::FileCompleted{"cccc", 4, 4, false},
                                      event::FileCompleted{"dddd", 4, 4, false}}));
  EXPECT_EQ(store.files().size(), 4u);
}

// What a run does with the list: takes out every event before the first one
// that must wait. A batch's events go out with the next batch's flush, in
// order, never before it.
TEST_F(OutputStoreTest, EventsGoOutOnceTheFlushAfterTheirRenamesIsDone) {
  LoggingOps ops;
  OutputStore store(out_, ops);
  store.prepare({});
  store.batch_durability(limits_of(2));
  EventList events;
  std::vector<std::string> delivered;
  const auto drain = [&] {
    const size_t ready = std::min(events.size(), store.held_from());
    for (size_t i = 0; i < ready; ++i) delivered.push_back(as_json({events[i]}).front());
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(ready));
    store.events_taken(ready);
  };
  const auto record = [&](std::string_view name) {
    events.push_back(event::FileStarted{std::string(name), 4});
    ASSERT_EQ(store.begin_record(bytes_of(name), 4).kind, Kind::Opened);
    store.write(bytes_of(name.substr(0, 4)));
    store.finalize(events);
    drain();
  };
  const auto started = [](std::string_view name) {
    return as_json({event::FileStarted{std::string(name), 4}}).front();
  };
  const auto completed = [](std::string_view name) {
    return as_json({event::FileCompleted{std::string(name), 4, 4, false}}).front();
  };

  record("aaaa");
  record("bbbb");  // first batch renamed, not yet durable
  EXPECT_EQ(delivered, (std::vector<std::string>{started("aaaa")}));
  record("cccc");
  EXPECT_EQ(delivered, (std::vector<std::string>{started("aaaa")}));
  record("dddd");  // its flush makes the first batch's names durable
  EXPECT_EQ(delivered,
            (std::vector<std::string>{started("aaaa"), completed("aaaa"), started("bbbb"),
                                      completed("bbbb"), started("cccc")}));
  EXPECT_EQ(std::count(ops.log.begin(), ops.log.end(), "flush"), 2);
  store.flush_batches();
  drain();
  EXPECT_EQ(delivered,
            (std::vector<std::string>{started("aaaa"), completed("aaaa"), started("bbbb"),
                                      completed("bbbb"), started("cccc"), completed("cccc"),
                                      started("dddd"), completed("dddd")}));
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(std::count(ops.log.begin(), ops.log.end(), "flush"), 3);
}

TEST_F(OutputStoreTest, ABatchWaitsNoLongerThanItsAge) {
  LoggingOps ops;
  OutputStore store(out_, ops);
  store.prepare({});
  BatchLimits limits;
  limits.max_age = std::chrono::milliseconds(20);
  limits.flush_in_background = false;
  store.batch_durability(limits);
  EventList events;
  ASSERT_EQ(store.begin_record(bytes_of("late.txt"), 3).kind, Kind::Opened);
  store.write(bytes_of("abc"));
  store.finalize(events);
  store.tick();
  EXPECT_FALSE(fs::exists(out_ / "late.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  store.tick();
  EXPECT_EQ(ops.log, (std::vector<std::string>{"flush", "rename late.txt"}));
  EXPECT_EQ(store.held_from(), 0u);
  // The new name waits no longer for a next batch either.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  store.tick();
  EXPECT_EQ(ops.log, (std::vector<std::string>{"flush", "rename late.txt", "flush"}));
  EXPECT_EQ(store.held_from(), OutputStore::kNothingHeld);
}

// While a batch's flush is in flight, the next files are written; the batch
// gets its names only once its flush is over, and their events wait for the
// flush after that.
TEST_F(OutputStoreTest, FilesAreWrittenWhileTheBatchBeforeIsFlushed) {
  GatedOps ops;
  EventList events;
  {
    OutputStore store(out_, ops);
    store.prepare({});
    store.batch_durability(limits_of(2, true));
    const auto record = [&](std::string_view name) {
      ASSERT_EQ(store.begin_record(bytes_of(name), 4).kind, Kind::Opened);
      store.write(bytes_of(name.substr(0, 4)));
      store.finalize(events);
    };

    record("aaaa");
    record("bbbb");  // the batch is full: its flush starts
    ops.wait_for_flush(1);
    record("cccc");  // written while the flush is held
    store.tick();
    EXPECT_FALSE(fs::exists(out_ / "aaaa"));
    EXPECT_FALSE(fs::exists(out_ / "bbbb"));
    EXPECT_EQ(temp_files(out_).size(), 3u);
    EXPECT_EQ(store.held_from(), 0u);
    EXPECT_TRUE(store.files().empty());

    ops.open();
    for (int i = 0; i < 5000 && !fs::exists(out_ / "bbbb"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      store.tick();
    }
    EXPECT_EQ(read_file(out_ / "aaaa"), "aaaa");
    EXPECT_EQ(read_file(out_ / "bbbb"), "bbbb");
    EXPECT_FALSE(fs::exists(out_ / "cccc"));
    EXPECT_EQ(store.held_from(), 0u);  // the new names wait for a flush

    store.flush_batches();
    EXPECT_EQ(read_file(out_ / "cccc"), "cccc");
    EXPECT_TRUE(temp_files(out_).empty());
    EXPECT_EQ(store.held_from(), OutputStore::kNothingHeld);
  }
  EXPECT_EQ(ops.log,
            (std::vector<std::string>{"flush", "flush over", "rename aaaa", "rename bbbb", "flush",
                                      "flush over", "rename cccc", "flush", "flush over"}));
  EXPECT_EQ(as_json(events), as_json({event::FileCompleted{"aaaa", 4, 4, false},
                                      event::FileCompleted{"bbbb", 4, 4, false},
                                      event::FileCompleted{"cccc", 4, 4, false}}));
}

// Every file below `root` with its contents (folders end in "/"); the marks
// of cut files as the names and sizes they mark, since the files they
// identify differ from run to run.
std::vector<std::pair<std::string, std::string>> disk_contents(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      out.emplace_back(name + "/", "");
    } else if (name == kIncompleteMarksName) {
      // In the order of names: the files of one flush are marked together.
      std::istringstream lines(read_file(entry.path()));
      std::vector<std::string> marks;
      for (std::string line; std::getline(lines, line);) {
        const auto mark = parse_incomplete_mark(line);
        marks.push_back(mark ? mark->name + " " + std::to_string(mark->size) : "?");
      }
      std::sort(marks.begin(), marks.end());
      std::string text;
      for (const std::string& mark : marks) text += mark + "\n";
      out.emplace_back(name, text);
    } else {
      out.emplace_back(name, read_file(entry.path()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The same records, each synced on its own or sharing batched flushes, give
// the same events, rows and files; so do a failing sync of every file and a
// failing flush of their batch. A name seen again inside a batch (a repeat,
// a promotion, a copy that loses) closes the batch first and sees the
// state the first copy left.
TEST_F(OutputStoreTest, BatchesGiveWhatSyncingEachFileGives) {
  struct Record {
    const char* name;
    uint64_t declared;
    size_t body;
    char fill;
  };
  const std::vector<Record> records = {
      // Copies of one file agree where they hold bytes: the copy on disk
      // shows by its length.
      {"a.bin", 100, 100, 'a'},   {"cut.bin", 100, 60, '1'},
      {"b.bin", 50, 50, 'b'},     {"cut.bin", 100, 80, '1'},  // longer, still cut: promoted
      {"a.bin", 100, 100, 'a'},                               // a repeat of a complete file
      {"cut.bin", 100, 70, '1'},                              // shorter: the copy on disk stays
      {"old.bin", 5, 5, 'n'},                                 // an earlier run's name: numbered
      {"cut.bin", 100, 100, '1'},                             // complete at last
  };
  struct Outcome {
    std::vector<std::string> events;
    std::vector<ExtractedFile> files;
    std::vector<std::pair<std::string, std::string>> disk;
    uint64_t promotions = 0, repeats = 0;
    std::optional<std::string> error;
  };
  const auto run = [&](std::optional<size_t> batch, bool failing, bool background) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    write_file(out_ / "old.bin", "0123456789");
    LoggingOps ops;
    if (failing) (batch ? ops.flush_errno : ops.sync_errno) = EIO;
    Outcome o;
    {
      OutputStore store(out_, ops);
      store.prepare({});
      if (batch) store.batch_durability(limits_of(*batch, background));
      EventList events;
      for (const Record& r : records) {
        const auto begun = store.begin_record(bytes_of(r.name), r.declared);
        if (begun.kind == Kind::Repeat)
          events.push_back(event::SkippedRepeat{r.name, begun.kept_size});
        store.write(bytes_of(std::string(r.body, r.fill)));
        store.finalize(events);
      }
      store.flush_batches();
      EXPECT_EQ(store.held_from(), OutputStore::kNothingHeld);
      o.events = as_json(events);
      o.files = store.files();
      o.promotions = store.promotions;
      o.repeats = store.skipped_repeats;
      o.error = failure_text(store);
    }
    o.disk = disk_contents(out_);
    if (batch && !failing) {
      EXPECT_EQ(std::count(ops.log.begin(), ops.log.end(), "sync"), 0);
    }
    return o;
  };
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "flushes fail" : "flushes succeed");
    const Outcome single = run(std::nullopt, failing, false);
    for (const auto& [batch, background] : std::vector<std::pair<size_t, bool>>{
             {1, false}, {2, false}, {3, false}, {64, false}, {1, true}, {2, true}, {3, true}}) {
      SCOPED_TRACE(::testing::Message()
                   << "batches of " << batch << (background ? ", flushed in the background" : ""));
      const Outcome batched = run(batch, failing, background);
      EXPECT_EQ(batched.events, single.events);
      EXPECT_EQ(batched.files, single.files);
      EXPECT_EQ(batched.disk, single.disk);
      EXPECT_EQ(batched.promotions, single.promotions);
      EXPECT_EQ(batched.repeats, single.repeats);
      EXPECT_EQ(batched.error, single.error);
    }
    if (failing) {
      // Nothing is trusted, nothing fails the run.
      for (const ExtractedFile& f : single.files) EXPECT_TRUE(f.truncated) << f.name;
      EXPECT_FALSE(single.error);
    } else {
      EXPECT_EQ(single.files, (std::vector<ExtractedFile>{{"a.bin", 100, false},
                                                          {"cut.bin", 100, false},
                                                          {"b.bin", 50, false},
                                                          {"old_2.bin", 5, false}}));
      EXPECT_EQ(single.promotions, 2u);
      EXPECT_EQ(single.repeats, 1u);
    }
  }
}

TEST_F(OutputStoreTest, FailedRenameInABatchDropsOnlyThatFilesEvents) {
  OutputStore store(out_);
  store.prepare({});
  store.batch_durability(limits_of(64));
  EventList events;
  for (const char* name : {"one.txt", "doc.txt", "two.txt"}) {
    ASSERT_EQ(store.begin_record(bytes_of(name), 3).kind, Kind::Opened);
    store.write(bytes_of("abc"));
    store.finalize(events);
  }
  fs::create_directory(out_ / "doc.txt");  // a folder now holds a final name
  store.flush_batches();
  EXPECT_EQ(as_json(events), as_json({event::FileCompleted{"one.txt", 3, 3, false},
                                      event::FileCompleted{"two.txt", 3, 3, false}}));
  EXPECT_EQ(failure_text(store),
            failure("finalize output file", "doc.txt", "Is a directory (os error 21)") +
                "; recoverable temporary file: " + (out_ / temp_name(1)).string());
  EXPECT_EQ(read_file(out_ / temp_name(1)), "abc");
  EXPECT_EQ(store.files(),
            (std::vector<ExtractedFile>{{"one.txt", 3, false}, {"two.txt", 3, false}}));
}

// A file of the batch in flight whose rename fails loses its event; the
// files written meanwhile keep theirs, in place.
TEST_F(OutputStoreTest, FailedRenameAfterABackgroundFlushLeavesLaterEventsInPlace) {
  GatedOps ops;
  EventList events;
  OutputStore store(out_, ops);
  store.prepare({});
  store.batch_durability(limits_of(2, true));
  const auto record = [&](const char* name) {
    events.push_back(event::FileStarted{name, 3});
    ASSERT_EQ(store.begin_record(bytes_of(name), 3).kind, Kind::Opened);
    store.write(bytes_of("abc"));
    store.finalize(events);
  };
  record("one.txt");
  record("doc.txt");  // the batch is full: its flush is held
  ops.wait_for_flush(1);
  record("two.txt");
  fs::create_directory(out_ / "doc.txt");  // a folder now holds a final name
  ops.open();
  store.flush_batches();
  EXPECT_EQ(as_json(events),
            as_json({event::FileStarted{"one.txt", 3}, event::FileCompleted{"one.txt", 3, 3, false},
                     event::FileStarted{"doc.txt", 3}, event::FileStarted{"two.txt", 3},
                     event::FileCompleted{"two.txt", 3, 3, false}}));
  EXPECT_EQ(store.held_from(), OutputStore::kNothingHeld);
  EXPECT_EQ(store.files(),
            (std::vector<ExtractedFile>{{"one.txt", 3, false}, {"two.txt", 3, false}}));
}

// Whatever the batches, the results are what renaming each file the moment
// it finished gives: a name staged in a batch is taken for everything that
// follows, folders included.
TEST_F(OutputStoreTest, BatchBoundariesNeverShowInNamesFoldersOrErrors) {
  struct Record {
    const char* name;
    const char* body;
  };
  struct Case {
    const char* what;
    std::vector<const char*> on_disk;  // files there before the run
    std::vector<Record> records;
  };
  const std::vector<Case> cases = {
      {"a file, then a folder of the same name", {}, {{"x", ""}, {"x/y.bin", "yy"}}},
      {"a file, then a folder two levels down", {}, {{"a/b", "b"}, {"a/b/c/d.bin", "d"}}},
      {"a folder, then a file of the same name", {}, {{"x/y.bin", "yy"}, {"x", "x"}}},
      {"a name, then the same name in another case",
       {},
       {{"Doc.txt", "1"}, {"doc.txt", "2"}, {"DOC.TXT", "3"}}},
      {"a repeat of a staged name", {}, {{"r.bin", "rr"}, {"r.bin", "rr"}, {"r.bin", "r"}}},
      {"the report's name",
       {},
       {{"zarvin-extraction-report.json", "{}"}, {"ZARVIN-EXTRACTION-REPORT.JSON", "[]"}}},
      {"numbered names beside a file on disk in another case",
       {"report_2.pdf"},
       {{"report.pdf", "1"}, {"report.pdf.", "2"}, {"Report.pdf", "3"}}},
  };
  struct Outcome {
    std::vector<std::string> events;
    std::vector<ExtractedFile> files;
    std::vector<std::pair<std::string, std::string>> disk;
    std::optional<std::string> error;
  };
  const auto run = [&](const Case& c, std::optional<size_t> batch, bool background) {
    fs::remove_all(out_);
    fs::create_directories(out_);
    for (const char* name : c.on_disk) write_file(out_ / name, "earlier");
    Outcome o;
    {
      OutputStore store(out_);
      store.prepare({});
      if (batch) store.batch_durability(limits_of(*batch, background));
      EventList events;
      for (const Record& r : c.records) {
        const std::string_view body = r.body;
        const auto begun = store.begin_record(bytes_of(r.name), body.size());
        if (begun.kind == Kind::Failed) break;
        if (begun.kind == Kind::Repeat)
          events.push_back(event::SkippedRepeat{store.display_name(), begun.kept_size});
        store.write(bytes_of(body));
        store.finalize(events);
        if (store.failed()) break;
      }
      store.flush_batches();
      o.events = as_json(events);
      o.files = store.files();
      o.error = failure_text(store);
    }
    o.disk = disk_contents(out_);
    return o;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome at_once = run(c, std::nullopt, false);
    for (const auto& [batch, background] :
         std::vector<std::pair<size_t, bool>>{{1, false}, {64, false}, {64, true}}) {
      SCOPED_TRACE(::testing::Message()
                   << "batches of " << batch << (background ? " in the background" : ""));
      const Outcome batched = run(c, batch, background);
      EXPECT_EQ(batched.events, at_once.events);
      EXPECT_EQ(batched.files, at_once.files);
      EXPECT_EQ(batched.disk, at_once.disk);
      EXPECT_EQ(batched.error, at_once.error);
    }
  }
  // What renaming at once gives, spelled out for the cases that went wrong.
  const Outcome file_then_folder = run(cases[0], 64, false);
  EXPECT_EQ(file_then_folder.error,
            failure("create output directory", "x/y.bin", "File exists (os error 17)"));
  EXPECT_EQ(file_then_folder.disk, (std::vector<std::pair<std::string, std::string>>{{"x", ""}}));
  const Outcome cases_apart = run(cases.back(), 64, false);
  EXPECT_EQ(cases_apart.files,
            (std::vector<ExtractedFile>{
                {"report.pdf", 1, false}, {"report_3.pdf", 1, false}, {"Report_2.pdf", 1, false}}));
}

// A cut file gets its final name only after a mark that says so, with its
// size, is durable: written before the flush that precedes the rename. A
// whole file gets none, and the marks go once the run is reported.
TEST_F(OutputStoreTest, CutFilesAreMarkedDurablyBeforeTheyGetTheirNames) {
  class MarkingOps : public LoggingOps {
   public:
    int open_append(int dir, const char* name) override {
      note(std::string("open marks ") + name);
      return LoggingOps::open_append(dir, name);
    }
    int data_sync(int fd) override {
      note("sync marks");
      return LoggingOps::data_sync(fd);
    }
  };
  const auto marks = [&] {
    std::vector<std::string> out;
    std::istringstream lines(read_file(out_ / kIncompleteMarksName));
    for (std::string line; std::getline(lines, line);) {
      const auto mark = parse_incomplete_mark(line);
      out.push_back(mark ? mark->name + " " + std::to_string(mark->size) : "?");
    }
    return out;
  };
  for (const bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched" : "each file synced");
    fs::remove_all(out_);
    MarkingOps ops;
    OutputStore store(out_, ops);
    store.prepare({});
    if (batched) store.batch_durability(limits_of(3));
    // One list for the run's events: a batch corrects them in place.
    EventList events;
    const auto record = [&](std::string_view name, uint64_t declared, size_t body) {
      ASSERT_EQ(store.begin_record(bytes_of(name), declared).kind, Kind::Opened) << name;
      store.write(bytes_of(std::string(body, 'x')));
      store.finalize(events);
    };
    record("whole.bin", 4, 4);
    record("cut.bin", 10, 6);
    record("dir/cut2.bin", 10, 3);
    store.flush_batches();
    const std::vector<std::string> expected_log =
        batched ? std::vector<std::string>{"open marks .zarvin-incomplete.jsonl",
                                           "flush",
                                           "rename whole.bin",
                                           "rename cut.bin",
                                           "rename cut2.bin",
                                           "flush"}
                // The marks file is opened when the run starts, to take its room.
                : std::vector<std::string>{"open marks .zarvin-incomplete.jsonl",
                                           "sync",
                                           "rename whole.bin",
                                           "sync",
                                           "sync marks",
                                           "rename cut.bin",
                                           "sync",
                                           "sync marks",
                                           "rename cut2.bin"};
    EXPECT_EQ(ops.log, expected_log);
    EXPECT_EQ(marks(), (std::vector<std::string>{"cut.bin 6", "dir/cut2.bin 3"}));
    // A later whole copy takes the name: the mark no longer holds.
    record("cut.bin", 10, 10);
    store.flush_batches();
    EXPECT_EQ(read_file(out_ / "cut.bin"), std::string(10, 'x'));
    store.run_reported();
    EXPECT_FALSE(fs::exists(out_ / kIncompleteMarksName));
  }
}

// The next run names the cut files an interrupted run left, as long as they
// are the very files that were marked; marks of files replaced or removed
// since, and of runs still going, are not reported.
TEST_F(OutputStoreTest, CutFilesOfAnInterruptedRunAreReportedByTheNextRun) {
  fs::create_directories(out_ / "dir");
  write_file(out_ / "cut.bin", "cutcut");
  write_file(out_ / "dir" / "cut2.bin", "cut");
  write_file(out_ / "replaced.bin", "short");
  write_file(out_ / "gone-by-hand.bin", "x");
  write_file(out_ / "live.bin", "live");
  const pid_t dead = dead_pid();
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto mark_of = [&](const char* name, pid_t pid) {
    struct stat st {};
    EXPECT_EQ(::lstat((out_ / name).c_str(), &st), 0) << name;
    return IncompleteMark{
        name,
        static_cast<uint64_t>(st.st_size),
        static_cast<uint64_t>(st.st_ino),
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
        pid,
        1};
  };
  std::string text;
  for (const auto& [name, pid] :
       std::vector<std::pair<const char*, pid_t>>{{"cut.bin", dead},
                                                  {"dir/cut2.bin", dead},
                                                  {"replaced.bin", dead},
                                                  {"gone-by-hand.bin", dead},
                                                  {"live.bin", sleeper}}) {
    text += incomplete_mark_line(mark_of(name, pid));
  }
  text += R"({"name":"cut-off)";  // the end of a line a crash cut
  write_file(out_ / kIncompleteMarksName, text);
  write_file(out_ / "replaced.bin.new", "a whole copy");
  fs::rename(out_ / "replaced.bin.new", out_ / "replaced.bin");
  fs::remove(out_ / "gone-by-hand.bin");

  EXPECT_EQ(incomplete_leftovers(out_),
            (std::vector<ExtractedFile>{{"cut.bin", 6, true}, {"dir/cut2.bin", 3, true}}));
  OutputStore store(out_);
  store.prepare({});
  EXPECT_EQ(store.incomplete_leftovers,
            (std::vector<ExtractedFile>{{"cut.bin", 6, true}, {"dir/cut2.bin", 3, true}}));
  // The marks that no longer hold are gone from the file; the others stay
  // until their files change, whoever runs next.
  std::vector<std::string> left;
  std::istringstream lines(read_file(out_ / kIncompleteMarksName));
  for (std::string line; std::getline(lines, line);)
    left.push_back(parse_incomplete_mark(line).value().name);
  EXPECT_EQ(left, (std::vector<std::string>{"cut.bin", "dir/cut2.bin", "live.bin"}));
  store.run_reported();
  EXPECT_TRUE(fs::exists(out_ / kIncompleteMarksName));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

}  // namespace zarvin
