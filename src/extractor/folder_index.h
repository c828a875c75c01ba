// The output folder's memory across runs: one row per file the folder holds
// (its size, modification time, SHA-256, whether it is whole, and when it was
// first and last seen), in an SQLite database in the folder's hidden entry.
// The index is a cache of the folder, never its authority: rows are checked
// against the disk when it is opened, and a file whose size or time differs
// from its row is hashed again when a record of its name arrives. A damaged
// or foreign database file is set aside and replaced by one rebuilt from the
// folder; a disk that fails under a sound one leaves it as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_ops.h"
#include "base/folder_layout.h"
#include "extractor/index_file_vfs.h"
#include "logging/report_history.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zarvin {

// Whether `name`, one component of a path below the output folder, is the
// store's own (the folder's memory, part files, marks, unfinished reports):
// such names are never listed, shared or counted as files.
bool is_bookkeeping_name(std::string_view name);

struct FolderEntry {
  std::string name;  // relative to the output folder, with "/"
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  std::string digest;  // piece digest (sha256.h), 64 lowercase hex digits; empty while not known
  bool complete = true;
  int64_t first_seen_ms = 0;
  int64_t last_seen_ms = 0;
  // Of a cut file: the size its record declared, and how many bytes from its
  // start are known to sit where they belong (those before the first loss).
  // A later run's damaged copies can complete the file with them.
  uint64_t declared_size = 0;
  uint64_t known_from_start = 0;

  bool operator==(const FolderEntry&) const = default;
};

// The rows of the index of `output_dir`, read without writing anything: no
// `.zarvin` is made where there is none, and nothing is checked against the
// disk. Nothing when the folder has no index, or when it cannot be read or
// is not this index (a damaged one is made good by the next update run).
std::optional<std::vector<FolderEntry>> read_folder_index(const std::filesystem::path& output_dir,
                                                          FileOps& ops = FileOps::system());

class FolderIndex {
 public:
  // Lines for the session log alone (compact JSON objects).
  using Note = std::function<void(std::string_view)>;
  // Whether the file of that name (of that size now) is known as cut.
  using MarkedCut = std::function<bool(std::string_view)>;
  using MarkedCutOfSize = std::function<bool(std::string_view, uint64_t)>;

  FolderIndex();
  // `ops` (which must outlive the index) reaches the folder's files and the
  // index's own.
  explicit FolderIndex(FileOps& ops);
  ~FolderIndex();
  FolderIndex(const FolderIndex&) = delete;
  FolderIndex& operator=(const FolderIndex&) = delete;

  // Opens the index of `output_dir`, creating it when missing. A database
  // file SQLite finds corrupt, or that is not this index, is set aside (the
  // newest three such files are kept beside the index) and the index rebuilt
  // from the folder, with a note saying why. When the disk fails instead (no
  // space, no permission, a read error) the index is left as it is and
  // `unavailable` says why.
  // Then the rows are brought in line with the disk: rows of files that are
  // gone go, a file whose size or time changed loses its hash, and files the
  // index does not know get rows without one. `marked_cut` tells which of
  // those are cut. Rows of names that are no path below the folder, or
  // that reach their file through a link, are dropped: every look at the
  // disk walks from the folder one component at a time, never through a
  // link. False when no index could be had at all (the run goes on without
  // one).
  bool open(const std::filesystem::path& output_dir, const Note& note,
            const MarkedCutOfSize& marked_cut);
  bool open(const std::filesystem::path& output_dir, const Note& note,
            const MarkedCut& marked_cut = {});
  bool is_open() const { return db_ != nullptr; }
  // Why the last `open` found no index to use, when it did not: the disk
  // failed (no space, no permission, a read error) and the index was kept
  // as it was, another run holds it, or a damaged one could not be
  // replaced.
  const std::string& unavailable() const { return unavailable_; }

  // The row of `name`, as stored.
  std::optional<FolderEntry> find(std::string_view name) const;
  // The row of `name` as the disk has it now: a file whose size or time
  // differs from its row, or that has no row or no hash, is hashed (once:
  // the row keeps the result). Nothing when no regular file has the name.
  std::optional<FolderEntry> current(std::string_view name);
  // Stores the row of a file this run put under its name (first seen is
  // kept when the name had a row).
  bool put(const FolderEntry& entry);
  bool remove(std::string_view name);
  // Changes go into one transaction that stays open until `commit` (or the
  // index is closed): the store commits with each batch of renames, so a
  // run pays for one commit per batch, not one per file. What a killed run
  // had not committed is found again when the index is next opened.
  bool commit();
  // Commits when the open transaction has gone on for a while (a second),
  // else leaves it open: each commit writes every page its rows touched, and
  // rows arrive in name order only by chance.
  bool commit_when_due();
  std::vector<FolderEntry> entries() const;
  // The names of the rows of cut files.
  std::vector<std::string> cut_names() const;
  // The map of a cut file's holes (cut_file_map.h), kept while the file's
  // row describes the very file it was made for (of `size` and `mtime_ns`):
  // a row put for the file whole, or for another file of the name, or the
  // row's removal, drops it.
  bool put_cut_map(std::string_view name, uint64_t size, int64_t mtime_ns, std::string_view map);
  std::optional<std::string> cut_map(std::string_view name, uint64_t size, int64_t mtime_ns) const;
  // The keys (`name_key`) of the names of whole files, sorted: a few bytes
  // a row, where the names would take tens.
  std::vector<uint64_t> whole_name_keys() const;
  static uint64_t name_key(std::string_view name);

  static int64_t now_ms();

 private:
  bool open_database(std::string& why);
  void close();
  void release_folder();
  bool reconcile(const MarkedCutOfSize& marked_cut);
  bool exec(const char* sql);
  bool begin_if_needed();
  // Drops the map of `name` unless the row now put describes its file.
  bool drop_cut_map(std::string_view name, bool always, uint64_t size, int64_t mtime_ns);
  // Opens the file `name` (a path below the folder) for reading, never
  // through a link: -1 when there is none.
  int open_file(std::string_view name) const;

  FileOps* ops_;
  std::filesystem::path output_dir_;
  std::string unavailable_;
  bool damaged_ = false;  // the last failure was the file's
  bool busy_ = false;     // the last failure was another run's lock
  int root_fd_ = -1;
  int memory_fd_ = -1;  // the folder's hidden entry, which holds the index's files
  std::unique_ptr<IndexFileVfs> vfs_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* find_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* put_map_ = nullptr;
  sqlite3_stmt* find_map_ = nullptr;
  sqlite3_stmt* drop_map_ = nullptr;
  bool has_cut_maps_ = false;  // whether any map may be kept: only then are maps dropped
  bool in_transaction_ = false;
  std::chrono::steady_clock::time_point transaction_began_;
};

}  // namespace zarvin
