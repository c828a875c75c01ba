// Rebuilds a file that no single copy carried whole from its damaged copies.
//
// A damaged copy is the bytes it got, in order, with losses between them.
// The bytes before its first loss sit where they belong. After a loss the
// packets tell how many bytes likely went missing and bound how many can
// have, so the piece that follows is placed only where the bytes other
// copies placed confirm it:
// - its first bytes must not repeat within the bound in the piece itself
//   (zeros, or any short period, could sit anywhere);
// - they must match placed bytes at exactly one offset within the bound;
//   where placed bytes do not cover the whole bound, that offset must also
//   be the one the packets gave as likely;
// - every byte it shares with placed bytes must agree.
// Copies that disagree on a byte stop the rebuild of that file for the run;
// a side is never picked.
//
// The copies stay on disk: each is an open file (the part file the store
// wrote, which may already be renamed or removed). Only the map of which
// copy holds which placed bytes is kept in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/file_ops.h"

namespace zarvin {

class CopyRebuilder {
 public:
  // Bytes a copy lost after its first `at` stored bytes: likely `likely`
  // (0 when the packets do not tell), at most `at_most`.
  struct Loss {
    uint64_t at = 0;
    uint64_t likely = 0;
    uint64_t at_most = 0;
  };

  // The first bytes of a piece after a loss that must match, and the fewest
  // that can place it.
  static constexpr size_t kProbeBytes = 64;
  static constexpr size_t kMinProbeBytes = 16;

  // Reads and closes the copies through `ops` (which must outlive it). Keeps
  // at most `max_open_copies` copies open; the files used longest ago are
  // given up beyond that.
  explicit CopyRebuilder(FileOps& ops = FileOps::system(), size_t max_open_copies = 256);
  ~CopyRebuilder();
  CopyRebuilder(const CopyRebuilder&) = delete;
  CopyRebuilder& operator=(const CopyRebuilder&) = delete;

  // Takes a damaged copy of the file `name` of `size` bytes: `fd` (owned from
  // now on; only read, at offsets) holds the `stored` bytes it got, with
  // `losses` in order of `at`. Copies of another size start the file anew.
  // Returns whether every byte of the file is now placed.
  bool add_copy(const std::string& name, uint64_t size, int fd, uint64_t stored,
                std::vector<Loss> losses);
  // How many copies gave bytes to the file so far.
  uint32_t copies_used(const std::string& name) const;
  // Whether two copies of the file disagreed on a byte.
  bool disagreed(const std::string& name) const;
  // Writes the file, every byte of which is placed, from its start to `out`
  // through `ops`: 0, or the error number of the failed call.
  int write_file(const std::string& name, int out, FileOps& ops) const;
  // Gives up the file: its copies are closed.
  void forget(const std::string& name);
  size_t open_copies() const { return open_copies_; }

 private:
  struct Piece {
    uint64_t stored_at = 0;
    uint64_t length = 0;
    uint64_t likely = 0;   // bytes lost just before it, likely (0: not told)
    uint64_t at_most = 0;  // and at most
  };
  struct Copy {
    int fd = -1;
    std::vector<Piece> pieces;
    size_t next = 0;        // the first piece not yet placed
    uint64_t earliest = 0;  // where that piece may start, at the earliest
    bool stuck = false;     // it can never be placed
  };
  // Placed bytes: `length` bytes of copy `copy` from `stored_at` on.
  struct Span {
    uint32_t copy = 0;
    uint64_t stored_at = 0;
    uint64_t length = 0;
  };
  struct File {
    uint64_t size = 0;
    std::vector<Copy> copies;
    std::map<uint64_t, Span> placed;  // by file offset, never overlapping
    uint64_t placed_bytes = 0;
    bool disagreed = false;
    uint64_t last_used = 0;
  };
  enum class Placement { Placed, Wait, Stuck, Disagreed };

  void settle(File& f);
  Placement place_next(File& f, uint32_t copy);
  // Adds the bytes of `piece` as placed at `at`, checking those already
  // placed; false when they disagree.
  bool merge(File& f, uint32_t copy, const Piece& piece, uint64_t at);
  // The end of the placed bytes that run without a break from `from` (or
  // `from` itself when it is not placed).
  uint64_t placed_reach(const File& f, uint64_t from) const;
  // The first placed offset at or after `from` (or the end of the file).
  uint64_t next_placed(const File& f, uint64_t from) const;
  // Reads the placed bytes [from, to) into `out`; false on a read error.
  bool read_placed(const File& f, uint64_t from, uint64_t to, uint8_t* out) const;
  void close_copies(File& f);
  void close_unneeded(File& f);
  void keep_within_limit(const std::string& keep);

  FileOps& ops_;
  size_t max_open_copies_;
  size_t open_copies_ = 0;
  uint64_t uses_ = 0;
  std::unordered_map<std::string, File> files_;
};

}  // namespace zarvin
