// Rebuilds a file that no single copy carried whole from its damaged copies.
//
// A damaged copy is the bytes it got, in order, with losses between them.
// The bytes before its first loss sit where they belong. A piece after a
// loss is placed only where nothing else could hold it:
// - its first bytes must match placed bytes at exactly one offset of
//   those it can take, and must not repeat within them in the piece itself
//   (zeros, or any short period, could sit anywhere); where placed bytes do
//   not cover every such offset, the one found must also be the one the
//   packets gave as likely, or the one the copy's end gives;
// - a copy cut short by the next record likely ends where the file ends,
//   and its bytes cannot lie beyond that end (unless they are another
//   record's: a burst can swallow a whole record, and then they are that
//   record's tail; or the file holds bytes that look like a record). So the
//   end bounds where the last piece starts, and puts it there where its
//   bytes match, or where the loss the packets counted puts it too;
// - a piece between two placed pieces of its copy can only lie between
//   them; where that leaves one offset, it is there.
// Every byte a piece shares with placed bytes must agree. Copies that
// disagree on a byte stop the rebuild of that file for the run; a side is
// never picked.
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

  // How a copy ended: unknown (the stream ended, or the body ran to its
  // declared size, past a loss, into what came next), or cut short by the
  // next record, right after the body's last byte.
  enum class CopyEnd { Unknown, AtFileEnd };

  // The first bytes of a piece after a loss that must match, and the fewest
  // that can place it (or confirm where a copy's end puts it).
  static constexpr size_t kProbeBytes = 64;
  static constexpr size_t kMinProbeBytes = 16;
  // The probe where no stretch of `kProbeBytes` occurs once only.
  static constexpr size_t kLongProbeBytes = 512;
  // The most offsets one piece is looked for at.
  static constexpr uint64_t kMaxSearch = 32 * 1024;
  // How far into a piece, and in which steps, bytes that do not repeat are
  // looked for to probe with.
  static constexpr uint64_t kProbeReach = 64 * 1024;
  static constexpr uint64_t kProbeStep = 256;
  static constexpr int kMaxProbes = 8;

  // Reads and closes the copies through `ops` (which must outlive it). Keeps
  // at most `max_open_copies` copies open; the files used longest ago are
  // given up beyond that.
  explicit CopyRebuilder(FileOps& ops = FileOps::system(), size_t max_open_copies = 256);
  ~CopyRebuilder();
  CopyRebuilder(const CopyRebuilder&) = delete;
  CopyRebuilder& operator=(const CopyRebuilder&) = delete;

  // Takes a damaged copy of the file `name` of `size` bytes: `fd` (owned from
  // now on; only read, at offsets) holds the `stored` bytes it got, with
  // `losses` in order of `at`, and ended as `end` says. Copies of another
  // size start the file anew. Returns whether every byte of the file is now
  // placed.
  bool add_copy(const std::string& name, uint64_t size, int fd, uint64_t stored,
                std::vector<Loss> losses, CopyEnd end = CopyEnd::Unknown);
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
  static constexpr uint64_t kNotWaiting = UINT64_MAX;
  struct Piece {
    uint64_t stored_at = 0;
    uint64_t length = 0;
    bool after_loss = false;
    uint64_t likely = 0;   // bytes lost just before it, likely (0: not told)
    uint64_t at_most = 0;  // and at most
    bool placed = false;
    bool never = false;  // it can never be placed
    uint64_t at = 0;     // where it is placed
    // It waited when the file had this many placements: nothing changed
    // for it until more are made.
    uint64_t waited_at = kNotWaiting;
  };
  struct Copy {
    int fd = -1;
    std::vector<Piece> pieces;
    bool ends_at_file_end = false;  // its last byte is the file's last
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
    // A copy that lost nothing was cut short by a record: the file holds
    // bytes that look like one, so no copy's end tells where the file ends.
    bool ends_untrusted = false;
    uint64_t placements = 0;  // pieces placed so far, or placed anew
    uint64_t last_used = 0;
  };
  enum class Placement { Placed, Wait, Stuck, Disagreed };
  enum class Merge { Merged, Disagreed, TooLittleShared };
  // Where a piece can start, from the placed pieces of its copy around it.
  struct Range {
    uint64_t first = 0;
    uint64_t last = 0;
    bool exact_first = false;  // `first` is the end of the piece before it
    bool bounded = false;      // a placed piece after it bounds `last`
    bool end_known = false;    // `last` puts its end at the file's end
  };

  void settle(File& f);
  // Places every piece anew, for when what placed some of them fell away.
  void replace_all(File& f);
  Placement place(File& f, uint32_t copy, size_t piece);
  static Range range_of(const Copy& copy, size_t piece);
  Placement place_by_content(File& f, uint32_t copy, size_t piece, const Range& range);
  // Adds the bytes of `piece` as placed at `at`, checking those already
  // placed. With `shared_at_least`, nothing is added unless that many
  // bytes were placed already, by other copies.
  Merge merge(File& f, uint32_t copy, const Piece& piece, uint64_t at,
              uint64_t shared_at_least = 0);
  void set_placed(File& f, uint32_t copy, size_t piece, uint64_t at);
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
