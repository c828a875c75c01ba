// What the copies of a file held whole say about it. A repeat that agrees
// with the held file byte for byte (or, damaged, over the bytes before its
// first loss) confirms it that far. One that differs on a byte both
// received opens a dispute: each copy that disagreed stays open (its name is
// gone) until further copies settle every byte on which the copies differ,
// by bytes on which two copies agree. The held file is read under its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zarvin {

class FileOps;

class RepeatVotes {
 public:
  // A copy, open as `fd` (owned once handed in), covering its first
  // `covered` bytes with certainty.
  struct Copy {
    int fd = -1;
    uint64_t covered = 0;
  };
  // At most this many copies that disagreed are kept for one file, and this
  // many for all files together (each is an open descriptor); later ones
  // only vote. Fewer copies only leave more bytes unsettled.
  static constexpr size_t kMaxRivals = 8;
  static constexpr size_t kMaxOpenRivals = 64;

  explicit RepeatVotes(FileOps& ops);
  ~RepeatVotes();
  RepeatVotes(const RepeatVotes&) = delete;
  RepeatVotes& operator=(const RepeatVotes&) = delete;

  // How far from its start a repeat agreed with the file `name`, which is
  // at `row` of the run's list when this run wrote it (else a file the
  // folder held), and a repeat that agreed up to `to`.
  uint64_t confirmed(const std::string& name, std::optional<size_t> row) const;
  void confirm(const std::string& name, std::optional<size_t> row, uint64_t to);

  bool disputed(const std::string& name) const { return disputes_.contains(name); }
  void open_dispute(const std::string& name);
  // Keeps `rival` (a copy that disagreed) for the votes to come, or closes
  // it when the file has enough of them.
  void add_rival(const std::string& name, Copy rival);
  // The dispute is settled: its copies are closed.
  void close_dispute(const std::string& name);

  struct Tally {
    uint64_t unsettled = 0;      // bytes no two copies agree on
    bool held_stands = false;    // every byte settled as the held file has it
    bool fresh_differs = false;  // the new copy differs from the held file where it covers it
    int error = 0;               // errno of a failed read or write
  };
  // Votes on every byte of the disputed file `name` of `size` bytes: the
  // held file (`held`, whole, confirmed by a repeat over its first
  // `confirmed` bytes), the copies that disagreed and `fresh` (both
  // borrowed). With `out` (a new part file), the settled bytes are written
  // to it, in order.
  Tally vote(const std::string& name, uint64_t size, uint64_t confirmed, Copy held, Copy fresh,
             int out = -1) const;

 private:
  struct Dispute {
    std::vector<Copy> rivals;
  };

  FileOps& ops_;
  std::vector<uint64_t> confirmed_;  // by row of the run's list
  std::unordered_map<std::string, uint64_t> confirmed_in_folder_;
  std::unordered_map<std::string, Dispute> disputes_;
  size_t open_rivals_ = 0;
};

}  // namespace zarvin
