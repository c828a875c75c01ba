// Writes the files the record parser finds: temporary part file, full sync,
// rename; repeats, promotions and the guards against links and recordings.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "extractor/background_closer.h"
#include "extractor/background_writer.h"
#include "extractor/output_naming.h"
#include "logging/extraction_event.h"

namespace zarvin {

// The raw calls through which the store touches file contents and final
// names. Each behaves like the system call: -1 with errno set on failure.
// Tests replace single calls to cause faults a real disk rarely shows.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Creates `path` for writing with mode 0666, failing if the name exists
  // (a link included).
  virtual int create_exclusive(const char* path);
  virtual ssize_t write(int fd, const void* data, size_t size);
  // Starts writing the file's dirty data to the device without waiting, so
  // that the full sync at the end has little left to wait for. Best effort.
  virtual void start_writeback(int fd);
  // Waits for the file's data (not necessarily its metadata) to reach the
  // device; used along the way so that the full sync at the end is short.
  virtual int data_sync(int fd);
  // Pushes the file's data through to the storage device.
  virtual int full_sync(int fd);
  virtual int close(int fd);
  // Moves `from` to `to`, replacing a file at `to`.
  virtual int rename(const char* from, const char* to);

  // The operating system's calls.
  static FileOps& system();
};

class OutputStore {
 public:
  enum class BeginKind { Opened, Repeat, Failed };
  struct BeginResult {
    BeginKind kind = BeginKind::Failed;
    uint64_t kept_size = 0;  // for Repeat: size of the complete copy kept
  };

  // Size of the per-file write buffer. It is filled and written out in two
  // halves, so that one is written in the background while the other fills.
  static constexpr size_t kBufferSize = 4 * 1024 * 1024;
  static constexpr size_t kHalfSize = kBufferSize / 2;
  // The data written so far is synced along the way at this interval.
  static constexpr uint64_t kDataSyncInterval = 4 * 1024 * 1024;

  explicit OutputStore(std::filesystem::path output_dir);
  // `ops` must outlive the store.
  OutputStore(std::filesystem::path output_dir, FileOps& ops);
  ~OutputStore();
  OutputStore(const OutputStore&) = delete;
  OutputStore& operator=(const OutputStore&) = delete;

  // Once per run, before streaming: creates the output folder and resolves it
  // and the recordings.
  void prepare(const std::vector<std::filesystem::path>& sources);

  // Starts a record; sets payload_size, written = 0, skipping and damaged.
  BeginResult begin_record(std::span<const uint8_t> name, uint64_t payload_size);

  // Appends body bytes (or only counts them when no file is open).
  void write(std::span<const uint8_t> bytes);

  // Ends the current record; appends "promoted" and/or "fileCompleted".
  void finalize(EventList& out);

  // Returns and clears the first fatal output error.
  std::optional<std::string> take_pending_error();

  const std::vector<ExtractedFile>& files() const { return files_; }
  const std::string& display_name() const { return display_; }

  // Current record, read and set by the record parser.
  uint64_t payload_size = 0;
  uint64_t written = 0;
  bool skipping = false;
  bool damaged = false;

  // Run counters.
  uint64_t skipped_repeats = 0;
  uint64_t promotions = 0;

 private:
  enum class RecordState { None, Open, Skipping };

  void fail(const char* verb, const std::string& error);
  bool guard_directories();
  bool open_temp_file();
  // Collects the outcome of the background write (and, when `idle`, of the
  // data sync too); false (after recording the error and closing the file)
  // when the write failed.
  bool collect_background_write(bool idle);
  void hand_over_full_half();
  int flush_partial_half();
  void close_writer();
  void discard_open_record();
  bool resolves_to_input(const std::filesystem::path& path) const;

  FileOps* ops_;
  BackgroundWriter background_;
  BackgroundCloser closer_;
  std::filesystem::path output_dir_;
  std::optional<std::filesystem::path> canonical_output_dir_;
  std::vector<std::string> input_paths_;
  OutputNaming naming_;
  std::vector<ExtractedFile> files_;
  std::filesystem::path final_path_;
  std::filesystem::path temp_path_;
  std::string display_;
  std::optional<std::string> pending_error_;

  RecordState record_ = RecordState::None;
  int fd_ = -1;  // the writer's file; -1 when no writer is open
  std::unique_ptr<uint8_t[]> buffer_;  // kBufferSize bytes, kept across records
  size_t half_ = 0;                    // the half being filled (0 or 1)
  size_t buffered_ = 0;                // bytes in that half
  uint64_t unsynced_ = 0;              // bytes handed over since the last data sync
  bool sync_failed_ = false;           // a data sync along the way failed
};

}  // namespace zarvin
