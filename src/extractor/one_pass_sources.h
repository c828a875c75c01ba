// Recordings that can be read only once: a FIFO, standard input given as "-",
// a character device. Each is opened once per run. What the PID search reads
// of it is kept (up to a limit, where the search sees it end), and the run then
// reads those bytes again and goes on with the rest of the same open file.
// Every wait for data, a FIFO's wait for its writer included, ends as soon as
// the run's cancel flag is set.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/status.h"

namespace zarvin {

class OnePassSources {
 public:
  // The most kept of each such recording for the PID search.
  static constexpr size_t kSearchLimit = 16 * 1024 * 1024;
  // How often a wait for data looks at the cancel flag.
  static constexpr int kCancelPollMs = 20;

  // "-" (standard input), or a path that names a FIFO, character device or
  // socket (links followed).
  static bool is_one_pass(const std::filesystem::path& path);

  OnePassSources(const std::vector<std::filesystem::path>& sources, const std::atomic<bool>& cancel,
                 size_t search_limit = kSearchLimit);
  ~OnePassSources();
  OnePassSources(const OnePassSources&) = delete;
  OnePassSources& operator=(const OnePassSources&) = delete;

  // Whether `path` is read through here; the index to use, or -1.
  int find(const std::filesystem::path& path) const;
  // From now on the reads are the run's: the kept bytes are handed out once
  // more, freed as they go, and reading goes on without a limit.
  void start_run() { run_started_ = true; }

  // Starts a pass over source `index` at its first byte; the system's error
  // (the same each time) when it could not be opened.
  Status open(int index);
  // Like read(2): the count, 0 at the end, or -1 with errno set. Also 0 once
  // the cancel flag or `stop` is set, and in the search at the limit.
  ssize_t read(int index, uint8_t* into, size_t max, const std::atomic<bool>& stop);

 private:
  static constexpr size_t kBlockSize = 1024 * 1024;

  struct Stream {
    std::filesystem::path path;
    int fd = -1;
    bool own_fd = true;
    bool open_tried = false;
    int open_error = 0;
    bool ended = false;  // the end of the data has been read
    // Kept bytes: stream offsets [base, base + kept), in blocks of kBlockSize
    // starting at `base`.
    std::deque<std::unique_ptr<uint8_t[]>> blocks;
    uint64_t base = 0;
    uint64_t kept = 0;
    uint64_t pos = 0;  // the current pass's stream offset
  };

  // Waits until `fd` has data or its end; false when cancelled or stopped.
  bool wait_readable(int fd, const std::atomic<bool>& stop) const;
  ssize_t read_fd(Stream& s, uint8_t* into, size_t max, const std::atomic<bool>& stop);
  void keep(Stream& s, const uint8_t* data, size_t size);

  std::deque<Stream> streams_;  // a deque: a Stream does not move cheaply
  const std::atomic<bool>& cancel_;
  const size_t search_limit_;
  bool run_started_ = false;
};

}  // namespace zarvin
