#include "extractor/part_file_writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/file_ops.h"

namespace zarvin {

PartFileWriter::PartFileWriter(FileOps& ops) : ops_(ops), background_(ops, ops.allows_threads()) {}

void PartFileWriter::open(int fd, bool hash) {
  fd_ = fd;
  hashing_ = hash;
  hasher_.reset();
  half_ = 0;
  buffered_ = 0;
  unsynced_ = 0;
  sync_failed_ = false;
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
}

int PartFileWriter::write(std::span<const uint8_t> bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    const size_t take = std::min(bytes.size(), kHalfSize - buffered_);
    std::memcpy(buffer_.get() + half_ * kHalfSize + buffered_, bytes.data(), take);
    buffered_ += take;
    bytes = bytes.subspan(take);
    if (buffered_ == kHalfSize) {
      if (const int err = hand_over_full_half(); err != 0) return err;
    }
  }
  return 0;
}

int PartFileWriter::collect(bool idle) {
  const BackgroundWriter::Outcome outcome = idle ? background_.wait_idle() : background_.wait();
  if (outcome.sync_failed) sync_failed_ = true;
  if (outcome.write_error != 0) close();
  return outcome.write_error;
}

int PartFileWriter::hand_over_full_half() {
  // The other half is reused next, so its write must be over.
  if (const int err = collect(false); err != 0) return err;
  unsynced_ += kHalfSize;
  const bool sync = unsynced_ >= kDataSyncInterval;
  if (sync) unsynced_ = 0;
  const uint8_t* half = buffer_.get() + half_ * kHalfSize;
  background_.submit(fd_, half, kHalfSize, sync);
  // The hasher is done with the other half once this one is handed over.
  if (hashing_) hasher_.submit({half, kHalfSize});
  half_ ^= 1;
  buffered_ = 0;
  return 0;
}

PartFileWriter::Ending PartFileWriter::finish(bool full_sync) {
  Ending end;
  if (fd_ < 0) return end;
  end.write_error = collect(true);
  if (end.write_error != 0) return end;
  if (buffered_ > 0) {
    if (hashing_) hasher_.finish({buffer_.get() + half_ * kHalfSize, buffered_});
    // Nothing is in flight here: the last piece is written on this thread,
    // which spares every small file a hand-over to the writer and back.
    end.flush_error = background_.write_now(fd_, buffer_.get() + half_ * kHalfSize, buffered_);
  }
  if (end.flush_error == 0)
    end.sync_failed = (full_sync && ops_.full_sync(fd_) != 0) || sync_failed_;
  end.fd = std::exchange(fd_, -1);
  buffered_ = 0;
  return end;
}

int PartFileWriter::abandon() {
  background_.wait_idle();  // nothing may be in flight when the file goes
  hasher_.wait();
  buffered_ = 0;
  return std::exchange(fd_, -1);
}

void PartFileWriter::close() {
  if (fd_ >= 0) {
    background_.wait_idle();  // the file stays open while a write or sync is in flight
    ops_.close(fd_);
  }
  fd_ = -1;
  half_ = 0;
  buffered_ = 0;
}

}  // namespace zarvin
