/*
 * Lets inputs that can be read only once serve two readers, a search and then the run. Until
 * run_started_ is set, read() stores what it takes from the descriptor and each open() goes back
 * to the start. Afterwards the stored bytes are handed out a last time and freed, and then reading
 * goes on straight from the descriptor. find() gives the index that open() and read() take, and a
 * stream has to be opened before it is read.
 */
#include "extractor/one_pass_sources.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zarvin {

namespace {

bool is_standard_input(const std::filesystem::path& path) { return path == "-"; }

}  // namespace

bool OnePassSources::is_one_pass(const std::filesystem::path& path) {
  if (is_standard_input(path)) return true;
  struct stat st;
  // A path that cannot be looked up counts as an ordinary source, as regular files and folders do.
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISSOCK(st.st_mode);
}

OnePassSources::OnePassSources(const std::vector<std::filesystem::path>& sources,
                               const std::atomic<bool>& cancel, size_t search_limit)
    : cancel_(cancel), search_limit_(search_limit) {
  for (const auto& source : sources) {
    // A path given twice gets one stream, since two readers of one pipe would each get only part
    // of the bytes.
    if (find(source) < 0 && is_one_pass(source)) streams_.emplace_back().path = source;
  }
}

OnePassSources::~OnePassSources() {
  for (Stream& s : streams_) {
    // Standard input belongs to the process and is left open.
    if (s.fd >= 0 && s.own_fd) ::close(s.fd);
  }
}

int OnePassSources::find(const std::filesystem::path& path) const {
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i].path == path) return static_cast<int>(i);
  }
  return -1;
}

Status OnePassSources::open(int index) {
  Stream& s = streams_[static_cast<size_t>(index)];
  // The descriptor is opened once and shared by later calls, which only move the position. A
  // failed attempt is not repeated; its error is returned again each time.
  if (!s.open_tried) {
    s.open_tried = true;
    if (is_standard_input(s.path)) {
      s.fd = STDIN_FILENO;
      s.own_fd = false;
    } else {
      // Without O_NONBLOCK, opening a FIFO waits for its writer where the
      // cancel flag cannot end the wait; the wait happens in poll instead.
      do {
        s.fd = ::open(s.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      } while (s.fd < 0 && errno == EINTR);
      if (s.fd < 0) s.open_error = errno;
    }
  }
  // A search starts over at byte 0, whereas the run starts at `base`, the earliest byte still
  // held.
  s.pos = run_started_ ? s.base : 0;
  return s.open_error != 0 ? Status::from_errno(s.open_error) : Status::ok();
}

bool OnePassSources::wait_readable(int fd, const std::atomic<bool>& stop) const {
  for (;;) {
    // The wait is cut into slices of kCancelPollMs so that both flags are looked at again even
    // when no data comes.
    if (cancel_.load(std::memory_order_relaxed) || stop.load(std::memory_order_relaxed))
      return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, kCancelPollMs);
    // Data, the end (a writer came and went), or an error the read will show.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;
  }
}

ssize_t OnePassSources::read_fd(Stream& s, uint8_t* into, size_t max,
                                const std::atomic<bool>& stop) {
  for (;;) {
    // A stopped wait also returns 0, but leaves `ended` unset, so only a real end of the stream is
    // remembered.
    if (!wait_readable(s.fd, stop)) return 0;
    const ssize_t n = ::read(s.fd, into, max);
    // Another reader may have taken the data between poll and read; the wait then begins again.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0) s.ended = true;
    return n;
  }
}

void OnePassSources::keep(Stream& s, const uint8_t* data, size_t size) {
  while (size > 0) {
    // Blocks are aligned to positions in the stream, so the fill of the last block follows from
    // the end of the kept bytes. At 0 the last block is full, or there is none yet, and a new one
    // is needed.
    const size_t used = static_cast<size_t>((s.base + s.kept) % kBlockSize);
    if (used == 0) s.blocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(kBlockSize));
    const size_t take = std::min(size, kBlockSize - used);
    std::memcpy(s.blocks.back().get() + used, data, take);
    s.kept += take;
    data += take;
    size -= take;
  }
}

ssize_t OnePassSources::read(int index, uint8_t* into, size_t max, const std::atomic<bool>& stop) {
  Stream& s = streams_[static_cast<size_t>(index)];
  if (s.fd < 0) {
    errno = s.open_error != 0 ? s.open_error : EBADF;
    return -1;
  }
  if (max == 0) return 0;

  // Kept bytes first.
  if (s.pos < s.base + s.kept) {
    // `base` may lie inside the first block, so indexing counts from that block's start. With
    // blocks of 100 bytes, base 0 and pos 250, the byte is in block 2 at offset 50.
    const uint64_t block_start = s.base - s.base % kBlockSize;
    const uint64_t at = s.pos - block_start;
    const size_t block = static_cast<size_t>(at / kBlockSize);
    const size_t offset = static_cast<size_t>(at % kBlockSize);
    // One call stays within one block and may return less than `max`; the caller gets the rest by
    // reading again.
    const size_t take = static_cast<size_t>(
        std::min<uint64_t>({max, kBlockSize - offset, s.base + s.kept - s.pos}));
    std::memcpy(into, s.blocks[block].get() + offset, take);
    s.pos += take;
    if (run_started_) {
      // The run reads them only this once: whole blocks behind it go.
      while (!s.blocks.empty() && (s.base - s.base % kBlockSize) + kBlockSize <= s.pos) {
        const uint64_t next_block = s.base - s.base % kBlockSize + kBlockSize;
        // With blocks of 100 bytes, 250 kept and the position at 200, two blocks go, leaving base
        // 200 and kept 50.
        s.kept -= next_block - s.base;
        s.base = next_block;
        s.blocks.pop_front();
      }
      // The last block may be only partly filled and so escapes the loop above; once its bytes are
      // read it is freed here.
      if (s.pos == s.base + s.kept) {
        s.blocks.clear();
        s.base = s.pos;
        s.kept = 0;
      }
    }
    return static_cast<ssize_t>(take);
  }

  if (s.ended) return 0;
  if (run_started_) {
    const ssize_t n = read_fd(s, into, max, stop);
    if (n > 0) {
      s.pos += static_cast<uint64_t>(n);
      // Nothing is stored during the run, so `base` moves along with the position and the kept
      // range stays empty.
      s.base = s.pos;
    }
    return n;
  }
  // The search keeps what it reads, up to its limit.
  if (s.kept >= search_limit_) return 0;
  // The read is capped at the room left, because bytes taken from the descriptor beyond it could
  // not be given to the run later.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(max, search_limit_ - s.kept));
  const ssize_t n = read_fd(s, into, room, stop);
  if (n > 0) {
    keep(s, into, static_cast<size_t>(n));
    s.pos += static_cast<uint64_t>(n);
  }
  return n;
}

}  // namespace zarvin
