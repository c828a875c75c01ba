// Writes one record's part file through a buffer filled in two halves: a
// full half is handed to the background writer (and, when asked, to the
// background hasher) while the other fills, and the data written so far is
// synced along the way. The writer's threads share nothing with this class but the
// half in flight, which is only read until the writer is waited for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "extractor/background_hasher.h"
#include "extractor/background_writer.h"

namespace zarvin {

class FileOps;

class PartFileWriter {
 public:
  // Size of the write buffer, written out in two halves.
  static constexpr size_t kBufferSize = 4 * 1024 * 1024;
  static constexpr size_t kHalfSize = kBufferSize / 2;
  // The data written so far is synced along the way at this interval.
  static constexpr uint64_t kDataSyncInterval = 4 * 1024 * 1024;

  explicit PartFileWriter(FileOps& ops);
  PartFileWriter(const PartFileWriter&) = delete;
  PartFileWriter& operator=(const PartFileWriter&) = delete;

  // Starts on the new, empty file `fd`, owned from now on; with `hash`, its
  // bytes are hashed as they are written.
  void open(int fd, bool hash);
  bool is_open() const { return fd_ >= 0; }

  // Appends `bytes`. Returns 0, or the errno of a failed write: the file is
  // then closed and later bytes are dropped.
  int write(std::span<const uint8_t> bytes);

  struct Ending {
    int fd = -1;               // the file, still open and handed over; -1 when a write failed
    int write_error = 0;       // errno of a failed write along the way (the file is closed)
    int flush_error = 0;       // errno of the failed write of the last piece
    bool sync_failed = false;  // a sync along the way, or the full one, failed
  };
  // Waits for everything in flight, writes what is left and, with
  // `full_sync`, syncs the file; hands it over.
  Ending finish(bool full_sync);
  // Waits for everything in flight and hands the file over, as it is.
  int abandon();
  // The hash of the bytes written, once the file is finished.
  std::string hex_digest() { return hasher_.hex_digest(); }

 private:
  // Collects the outcome of the background write (and, when `idle`, of the
  // data sync too); the errno of a failed write, after closing the file.
  int collect(bool idle);
  int hand_over_full_half();
  void close();

  FileOps& ops_;
  BackgroundWriter background_;
  bool hashing_ = false;
  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;  // kBufferSize bytes, kept across files
  size_t half_ = 0;                    // the half being filled (0 or 1)
  size_t buffered_ = 0;                // bytes in that half
  uint64_t unsynced_ = 0;              // bytes handed over since the last data sync
  bool sync_failed_ = false;           // a data sync along the way failed
  // After the buffer, so that it is gone (and done with the buffer) first.
  BackgroundHasher hasher_;
};

}  // namespace zarvin
