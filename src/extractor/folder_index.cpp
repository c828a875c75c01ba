#include "extractor/folder_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "base/file_ops.h"
#include "base/folder_layout.h"
#include "base/json_text.h"
#include "base/path_text.h"
#include "extractor/link_safe_folder_walk.h"
#include "extractor/output_naming.h"
#include "extractor/sha256.h"

namespace zarvin {

namespace fs = std::filesystem;

namespace {

// Tells this index from any other SQLite file ("ZRVN").
constexpr int kApplicationId = 0x5A52564E;
// How long the index's write transaction may stay open while a run goes on:
// what a killed run had not committed is found again from the folder.
constexpr std::chrono::seconds kCommitEvery{1};
// 3: a file's digest is its piece digest (sha256.h), no longer its plain SHA-256.
constexpr int kSchemaVersion = 3;
// Maps of cut files' holes, by the size and time of the file each was made
// for (cut_file_map.h).
constexpr const char* kCreateCutMaps =
    "CREATE TABLE IF NOT EXISTS cut_maps(name TEXT PRIMARY KEY NOT NULL, size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, map TEXT NOT NULL) WITHOUT ROWID";

// Seconds and nanoseconds joined in one number, so that two changes within a second still differ:
// 2 s and 5 ns give 2,000,000,005. offer_cut_copy in folder_versions.cpp computes the same value
// by itself, so both must change together.
int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Whether a row may name `name`: a path below the folder, and none of the
// folder's own bookkeeping or its report.
bool row_name_allowed(std::string_view name) {
  if (!is_path_below(name) || name == kReportFileName) return false;
  for (size_t at = 0; at <= name.size();) {
    const size_t slash = std::min(name.find('/', at), name.size());
    if (is_bookkeeping_name(name.substr(at, slash - at))) return false;
    at = slash + 1;
  }
  return true;
}

std::pair<std::string, std::string> parent_and_leaf(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(name)};
  return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

// SQLite gives a null pointer for NULL and when memory runs out; a std::string must not be built
// from that, so both become empty text.
std::string column_text(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

FolderEntry row_of(sqlite3_stmt* s) {
  FolderEntry e;
  e.name = column_text(s, 0);
  e.size = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
  e.mtime_ns = sqlite3_column_int64(s, 2);
  e.digest = column_text(s, 3);
  e.complete = sqlite3_column_int(s, 4) != 0;
  e.first_seen_ms = sqlite3_column_int64(s, 5);
  e.last_seen_ms = sqlite3_column_int64(s, 6);
  e.declared_size = static_cast<uint64_t>(sqlite3_column_int64(s, 7));
  e.known_from_start = static_cast<uint64_t>(sqlite3_column_int64(s, 8));
  return e;
}

// The reason may be SQLite's own text, with quotes in it, so it is appended as a JSON string
// rather than pasted in.
std::string rebuilt_line(std::string_view why) {
  std::string line = R"({"type":"folderIndexRebuilt","reason":)";
  append_json_string(line, why);
  line += "}";
  return line;
}

// Whether a failed look at a name says it is not there (or is no file that
// the index may reach), as opposed to a disk that could not answer.
bool is_absence(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EXDEV; }

// Whether an SQLite result says the file itself is bad, not the disk.
bool is_damage(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// A damaged or foreign index is kept aside, not deleted: renamed, with its
// log, to "index.damaged-<ms>.sqlite" beside it; the newest kDamagedKept of
// them stay. False when it cannot be moved out of the way.
constexpr size_t kDamagedKept = 3;
constexpr std::string_view kDamagedPrefix = "index.damaged-";
constexpr const char* kDatabaseSuffixes[] = {"-wal", "-journal"};

bool set_aside_damaged(FileOps& ops, int folder) {
  const std::string name(kFolderIndexName);
  // Named by the time, so that the names sort as the files came; never onto
  // one set aside before.
  std::string aside;
  struct stat st;
  for (int64_t ms = FolderIndex::now_ms();; ++ms) {
    aside = std::string(kDamagedPrefix) + std::to_string(ms) + ".sqlite";
    if (ops.stat_at(folder, aside.c_str(), &st, false) != 0) break;
  }
  if (ops.rename(folder, name.c_str(), aside.c_str()) != 0 && errno != ENOENT) return false;
  for (const char* suffix : kDatabaseSuffixes) {
    ops.rename(folder, (name + suffix).c_str(), (aside + suffix).c_str());
  }
  ops.unlink(folder, (name + "-shm").c_str());
  std::vector<DirectoryEntry> entries;
  ops.list_folder(folder, &entries);
  std::vector<std::string> kept;
  for (const DirectoryEntry& e : entries) {
    if (e.name.starts_with(kDamagedPrefix) && e.name.ends_with(".sqlite")) kept.push_back(e.name);
  }
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i + kDamagedKept < kept.size(); ++i) {
    ops.unlink(folder, kept[i].c_str());
    for (const char* suffix : kDatabaseSuffixes) ops.unlink(folder, (kept[i] + suffix).c_str());
  }
  return true;
}

// The folder's hidden entry, when it is a folder (made first when `create`).
int open_memory_folder(FileOps& ops, const fs::path& output_dir, bool create) {
  const int root = ops.open_root(output_dir);
  if (root < 0) return -1;
  const std::string name(kFolderMemoryName);
  int fd = -1;
  if (!create || ops.make_folder(root, name.c_str()) == 0 || errno == EEXIST)
    fd = ops.open_folder(root, name.c_str());
  const int err = errno;
  ops.close(root);
  errno = err;
  return fd;
}

bool nonempty_regular_file(FileOps& ops, int folder, const char* name) {
  struct stat st;
  return ops.stat_at(folder, name, &st, false) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

namespace {
// The rows of the index `file`, opened read-only through `vfs`.
std::optional<std::vector<FolderEntry>> read_index_rows(const std::string& file, const char* vfs);
}  // namespace

bool is_bookkeeping_name(std::string_view name) { return name.starts_with(kBookkeepingPrefix); }

std::optional<std::vector<FolderEntry>> read_folder_index(const fs::path& output_dir,
                                                          FileOps& ops) {
  const int memory = open_memory_folder(ops, output_dir, false);
  if (memory < 0) return std::nullopt;
  const std::string file(kFolderIndexName);
  std::optional<std::vector<FolderEntry>> rows;
  if (nonempty_regular_file(ops, memory, file.c_str())) {
    IndexFileVfs vfs(ops, memory);
    rows = read_index_rows(file, vfs.name());
  }
  ops.close(memory);
  return rows;
}

namespace {
std::optional<std::vector<FolderEntry>> read_index_rows(const std::string& file, const char* vfs) {
  sqlite3* db = nullptr;
  const auto fail = [&]() -> std::optional<std::vector<FolderEntry>> {
    sqlite3_close_v2(db);
    return std::nullopt;
  };
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, vfs) !=
      SQLITE_OK) {
    return fail();
  }
  sqlite3_busy_timeout(db, 2000);
  const auto single_int = [&](const char* sql) -> std::optional<int> {
    sqlite3_stmt* s = nullptr;
    std::optional<int> out;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      out = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
    return out;
  };
  if (single_int("PRAGMA application_id") != kApplicationId ||
      single_int("PRAGMA user_version") != kSchemaVersion) {
    return fail();
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT name,size,mtime_ns,digest,complete,first_seen_ms,last_seen_ms,"
                         "declared_size,known_from_start FROM files ORDER BY name",
                         -1, &s, nullptr) != SQLITE_OK) {
    return fail();
  }
  std::vector<FolderEntry> rows;
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    FolderEntry row = row_of(s);
    if (row_name_allowed(row.name)) rows.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  if (step != SQLITE_DONE) return fail();
  sqlite3_close_v2(db);
  return rows;
}
}  // namespace

FolderIndex::FolderIndex() : FolderIndex(FileOps::system()) {}

FolderIndex::FolderIndex(FileOps& ops) : ops_(&ops) {}

FolderIndex::~FolderIndex() {
  close();
  release_folder();
}

void FolderIndex::release_folder() {
  vfs_.reset();
  if (memory_fd_ >= 0) ops_->close(memory_fd_);
  memory_fd_ = -1;
  if (root_fd_ >= 0) ops_->close(root_fd_);
  root_fd_ = -1;
}

int64_t FolderIndex::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void FolderIndex::close() {
  if (db_) commit();
  for (sqlite3_stmt** s : {&find_, &put_, &remove_, &put_map_, &find_map_, &drop_map_}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

bool FolderIndex::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool FolderIndex::begin_if_needed() {
  // `reconcile` starts its own transaction without setting `in_transaction_`. The autocommit test
  // notices it, so a `put` or `remove` made from there joins that transaction instead of failing
  // on a nested BEGIN.
  if (in_transaction_ || !sqlite3_get_autocommit(db_)) return true;
  // IMMEDIATE takes the write lock now, so that another writer is met here and not at a later
  // statement of the batch.
  in_transaction_ = exec("BEGIN IMMEDIATE");
  transaction_began_ = std::chrono::steady_clock::now();
  return in_transaction_;
}

// There is no timer: the age is looked at only when this is called. With a transaction begun at
// 10.0 s, a call at 10.4 s leaves it open and one at 11.0 s commits it.
bool FolderIndex::commit_when_due() {
  if (!in_transaction_ || std::chrono::steady_clock::now() - transaction_began_ < kCommitEvery) {
    return true;
  }
  return commit();
}

bool FolderIndex::commit() {
  if (!db_ || !in_transaction_) return true;
  // Cleared before the outcome is known: after a failed COMMIT the rollback ends the transaction,
  // and the next `put` has to begin a new one. The rows rolled back are lost to the index until
  // `reconcile` or `current` meets their files again.
  in_transaction_ = false;
  if (exec("COMMIT")) return true;
  exec("ROLLBACK");
  return false;
}

// Opens the index's file and checks that it is this index, whole; `why` says
// what is wrong when it is not.
bool FolderIndex::open_database(std::string& why) {
  close();
  damaged_ = false;
  busy_ = false;
  // Says why, and whether the file is at fault: SQLite found it corrupt, or
  // it is not this index. Any other failure (no space, no permission, a
  // read error, another run's lock) is not the file's.
  const auto failed = [&](std::string text, bool damage = false) {
    why = std::move(text);
    const int code = db_ ? sqlite3_errcode(db_) : SQLITE_CANTOPEN;
    damaged_ = damage || is_damage(code);
    busy_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    close();
    return false;
  };
  if (sqlite3_open_v2(std::string(kFolderIndexName).c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      vfs_->name()) != SQLITE_OK) {
    return failed(db_ ? sqlite3_errmsg(db_) : "cannot open");
  }
  sqlite3_busy_timeout(db_, 2000);
  // The VFS has no temporary files.
  exec("PRAGMA temp_store=MEMORY");
  const auto single_int = [&](const char* sql, int& out) {
    sqlite3_stmt* s = nullptr;
    bool ok =
        sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
    if (ok) out = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return ok;
  };
  int app_id = 0;
  int version = 0;
  int tables = 0;
  if (!single_int("PRAGMA application_id", app_id) || !single_int("PRAGMA user_version", version) ||
      !single_int("SELECT count(*) FROM sqlite_schema", tables)) {
    return failed(sqlite3_errmsg(db_));
  }
  if (tables == 0 && app_id == 0 && version == 0) {
    // A new (or empty) file: make it this index, in one transaction of the
    // log's mode (so one write and no sync, where each statement on its own
    // would write and sync the file, a journal and the folder).
    const std::string create =
        "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;BEGIN"
        ";PRAGMA application_id=" +
        std::to_string(kApplicationId) + ";PRAGMA user_version=" + std::to_string(kSchemaVersion) +
        ";CREATE TABLE files(name TEXT PRIMARY KEY NOT NULL, size INTEGER NOT NULL,"
        " mtime_ns INTEGER NOT NULL, digest TEXT NOT NULL, complete INTEGER NOT NULL,"
        " first_seen_ms INTEGER NOT NULL, last_seen_ms INTEGER NOT NULL,"
        " declared_size INTEGER NOT NULL, known_from_start INTEGER NOT NULL) WITHOUT ROWID"
        ";" +
        std::string(kCreateCutMaps) + ";COMMIT";
    if (!exec(create.c_str())) return failed(sqlite3_errmsg(db_));
  } else if (app_id != kApplicationId || version != kSchemaVersion) {
    return failed("not this folder's index", true);
  } else {
    sqlite3_stmt* s = nullptr;
    std::string verdict;
    bool checked = false;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      verdict = column_text(s, 0);
      checked = true;
    } else {
      verdict = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(s);
    // A check that ran and found faults is damage; one that could not read
    // the file is not.
    if (verdict != "ok") return failed(verdict, checked);
  }
  // Committed rows survive a killed process; a power cut may lose the last
  // ones, which the check against the disk at the next start makes good.
  // The page cache is kept small (512 KiB, a quarter of SQLite's default): a
  // lookup reads a few pages, which the system's cache holds anyway, and a
  // run's memory stays within its bound with 100,000 rows.
  if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=NORMAL") ||
      !exec("PRAGMA cache_size=-512") ||
      sqlite3_prepare_v2(db_,
                         "SELECT name,size,mtime_ns,digest,complete,first_seen_ms,last_seen_ms,"
                         "declared_size,known_from_start"
                         " FROM files WHERE name=?1",
                         -1, &find_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(
          db_,
          "INSERT INTO files VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9) ON CONFLICT(name) DO UPDATE SET"
          " size=excluded.size, mtime_ns=excluded.mtime_ns, digest=excluded.digest,"
          " complete=excluded.complete, last_seen_ms=excluded.last_seen_ms,"
          " declared_size=excluded.declared_size,"
          " known_from_start=excluded.known_from_start",
          -1, &put_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM files WHERE name=?1", -1, &remove_, nullptr) !=
          SQLITE_OK ||
      // An index made before the maps were kept gets their table.
      !exec(kCreateCutMaps) ||
      sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO cut_maps VALUES(?1,?2,?3,?4)", -1, &put_map_,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "SELECT map FROM cut_maps WHERE name=?1 AND size=?2 AND mtime_ns=?3",
                         -1, &find_map_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_,
                         "DELETE FROM cut_maps WHERE name=?1 AND (?2 OR size<>?3 OR mtime_ns<>?4)",
                         -1, &drop_map_, nullptr) != SQLITE_OK) {
    return failed(sqlite3_errmsg(db_));
  }
  int maps = 0;
  has_cut_maps_ = !single_int("SELECT EXISTS(SELECT 1 FROM cut_maps)", maps) || maps != 0;
  // Maps whose file's row went (or is whole now) go with it.
  if (has_cut_maps_)
    exec("DELETE FROM cut_maps WHERE name NOT IN (SELECT name FROM files WHERE complete=0)");
  return true;
}

bool FolderIndex::open(const fs::path& output_dir, const Note& note, const MarkedCut& marked_cut) {
  MarkedCutOfSize of_size;
  if (marked_cut)
    of_size = [&marked_cut](std::string_view name, uint64_t) { return marked_cut(name); };
  return open(output_dir, note, of_size);
}

bool FolderIndex::open(const fs::path& output_dir, const Note& note,
                       const MarkedCutOfSize& marked_cut) {
  close();
  release_folder();
  unavailable_.clear();
  output_dir_ = output_dir;
  // The chosen folder may be reached through links; below it none is followed.
  root_fd_ = ops_->open_root(output_dir);
  if (root_fd_ < 0) {
    unavailable_ = std::string("the folder cannot be opened: ") + std::strerror(errno);
    return false;
  }
  const std::string memory(kFolderMemoryName);
  if (ops_->make_folder(root_fd_, memory.c_str()) == 0 || errno == EEXIST)
    memory_fd_ = ops_->open_folder(root_fd_, memory.c_str());
  if (memory_fd_ < 0) {
    unavailable_ =
        std::string("the folder's hidden entry cannot be opened: ") + std::strerror(errno);
    return false;
  }
  vfs_ = std::make_unique<IndexFileVfs>(*ops_, memory_fd_);

  std::string why;
  // SQLite would take an empty file for a new database; here it can only be
  // an index whose writing was cut.
  struct stat st;
  const bool emptied =
      ops_->stat_at(memory_fd_, std::string(kFolderIndexName).c_str(), &st, false) == 0 &&
      S_ISREG(st.st_mode) && st.st_size == 0;
  if (emptied) why = "the index file is empty";
  damaged_ = emptied;
  const uint64_t failures_before = vfs_->failures();
  if (emptied || !open_database(why) || !reconcile(marked_cut)) {
    if (db_) {
      // The check against the disk failed.
      const int code = sqlite3_errcode(db_);
      why = sqlite3_errmsg(db_);
      damaged_ = is_damage(code);
      busy_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    }
    close();
    // SQLite may call a page it could not read damaged: a disk that failed
    // on the way is never the file's fault.
    if (vfs_->failures() != failures_before) damaged_ = false;
    if (busy_) {
      // Another run writes to this folder's index now: it is not damaged,
      // and this run goes on without it.
      note(R"({"type":"folderIndexBusy"})");
      unavailable_ = "another run is using the folder's index";
      return false;
    }
    if (!damaged_) {
      // The disk failed, not the index: it stays as it is for a later run,
      // and this one goes on without it.
      unavailable_ = why;
      return false;
    }
    if (!set_aside_damaged(*ops_, memory_fd_)) {
      unavailable_ = why + "; it could not be set aside";
      return false;
    }
    std::string again;
    if (!open_database(again) || !reconcile(marked_cut)) {
      close();
      unavailable_ =
          why + "; the new index failed too: " + (again.empty() ? "cannot be written" : again);
      note(rebuilt_line(unavailable_));
      return false;
    }
    note(rebuilt_line(why));
  }
  return true;
}

bool FolderIndex::reconcile(const MarkedCutOfSize& marked_cut) {
  if (!exec("BEGIN IMMEDIATE")) return false;
  const int64_t now = now_ms();
  bool ok = true;
  std::unordered_set<std::string> known;
  {
    std::vector<FolderEntry> gone;
    std::vector<FolderEntry> changed;
    // Rows come in name order: the files of one folder follow each other,
    // and their folder is walked to once.
    std::optional<std::string> parent_open;
    int parent_fd = -1;
    int parent_errno = 0;
    for (FolderEntry& e : entries()) {
      if (!row_name_allowed(e.name)) {
        gone.push_back(std::move(e));
        continue;
      }
      const auto [parent, leaf] = parent_and_leaf(e.name);
      if (parent_open != parent) {
        if (parent_fd >= 0) ops_->close(parent_fd);
        parent_fd = open_existing_folder_below(*ops_, root_fd_, parent);
        parent_errno = parent_fd < 0 ? errno : 0;
        parent_open = parent;
      }
      struct stat st;
      const bool found = parent_fd >= 0 && ops_->stat_at(parent_fd, leaf.c_str(), &st, false) == 0;
      if (!found && !is_absence(parent_fd < 0 ? parent_errno : errno)) {
        // The disk could not say: no row is dropped on that.
        ok = false;
        break;
      }
      if (!found || !S_ISREG(st.st_mode)) {
        gone.push_back(std::move(e));
        continue;
      }
      if (static_cast<uint64_t>(st.st_size) != e.size || mtime_ns_of(st) != e.mtime_ns) {
        // Changed since it was seen: its hash is taken again when it is needed.
        e.size = static_cast<uint64_t>(st.st_size);
        e.mtime_ns = mtime_ns_of(st);
        e.digest.clear();
        e.known_from_start = 0;
        e.complete = !(marked_cut && marked_cut(e.name, e.size));
        e.last_seen_ms = now;
        changed.push_back(e);
      }
      known.insert(std::move(e.name));
    }
    if (parent_fd >= 0) ops_->close(parent_fd);
    if (!ok) {
      exec("ROLLBACK");
      return false;
    }
    for (const FolderEntry& e : gone) ok = remove(e.name) && ok;
    for (const FolderEntry& e : changed) ok = put(e) && ok;
  }
  // Files the index has never seen: put there by hand, or by a run killed
  // before it wrote their rows. Folders are kept as names, not descriptors,
  // so that a wide tree holds no more than one open at a time.
  std::vector<std::string> pending{std::string()};
  std::vector<DirectoryEntry> listed;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const int dir = open_existing_folder_below(*ops_, root_fd_, folder);
    if (dir < 0) {
      if (is_absence(errno)) continue;
      ok = false;
      break;
    }
    listed.clear();
    if (ops_->list_folder(dir, &listed) != 0) {
      ops_->close(dir);
      ok = false;
      break;
    }
    for (const DirectoryEntry& entry : listed) {
      if (is_bookkeeping_name(entry.name)) continue;
      if (folder.empty() && entry.name == kReportFileName) continue;
      std::string name = folder.empty() ? entry.name : folder + "/" + entry.name;
      if (entry.type == DirectoryEntry::Type::Regular && known.contains(name)) continue;
      struct stat st;
      if (ops_->stat_at(dir, entry.name.c_str(), &st, false) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        pending.push_back(std::move(name));
        continue;
      }
      if (!S_ISREG(st.st_mode) || known.contains(name)) continue;
      FolderEntry e;
      e.name = std::move(name);
      e.size = static_cast<uint64_t>(st.st_size);
      e.mtime_ns = mtime_ns_of(st);
      e.complete = !(marked_cut && marked_cut(e.name, e.size));
      e.first_seen_ms = now;
      e.last_seen_ms = now;
      ok = put(e) && ok;
    }
    ops_->close(dir);
  }
  if (!ok || !exec("COMMIT")) {
    exec("ROLLBACK");
    return false;
  }
  return true;
}

int FolderIndex::open_file(std::string_view name) const {
  if (root_fd_ < 0 || !row_name_allowed(name)) return -1;
  const auto [parent, leaf] = parent_and_leaf(name);
  const int dir = open_existing_folder_below(*ops_, root_fd_, parent);
  if (dir < 0) return -1;
  const int fd = ops_->open_existing(dir, leaf.c_str());
  ops_->close(dir);
  return fd;
}

std::optional<FolderEntry> FolderIndex::find(std::string_view name) const {
  if (!db_) return std::nullopt;
  // A statement that has been stepped must be reset before it takes new bindings. The second
  // reset, after the row is copied out, ends the read so that it does not linger until the next
  // lookup.
  sqlite3_reset(find_);
  sqlite3_bind_text(find_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  std::optional<FolderEntry> out;
  if (sqlite3_step(find_) == SQLITE_ROW) out = row_of(find_);
  sqlite3_reset(find_);
  return out;
}

std::optional<FolderEntry> FolderIndex::current(std::string_view name) {
  const int fd = open_file(name);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<FolderEntry> row = find(name);
  std::optional<FolderEntry> out;
  if (ops_->stat_fd(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (row && !row->digest.empty() && row->size == static_cast<uint64_t>(st.st_size) &&
        row->mtime_ns == mtime_ns_of(st)) {
      out = std::move(row);
    } else if (auto digest = piece_digest_of_file(fd)) {
      // What a hand or an earlier run changed is read once and remembered.
      FolderEntry e = row.value_or(FolderEntry{});
      const int64_t now = now_ms();
      if (!row) {
        e.first_seen_ms = now;
        e.complete = true;
      }
      if (row &&
          (row->size != static_cast<uint64_t>(st.st_size) || row->mtime_ns != mtime_ns_of(st))) {
        e.known_from_start = 0;  // not the bytes the row knew
      }
      e.name = std::string(name);
      e.size = static_cast<uint64_t>(st.st_size);
      e.mtime_ns = mtime_ns_of(st);
      e.digest = std::move(*digest);
      e.last_seen_ms = now;
      put(e);
      out = std::move(e);
    }
  }
  ops_->close(fd);
  return out;
}

bool FolderIndex::put(const FolderEntry& e) {
  if (!db_ || !begin_if_needed()) return false;
  sqlite3_reset(put_);
  sqlite3_bind_text(put_, 1, e.name.data(), static_cast<int>(e.name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(put_, 2, static_cast<sqlite3_int64>(e.size));
  sqlite3_bind_int64(put_, 3, e.mtime_ns);
  sqlite3_bind_text(put_, 4, e.digest.data(), static_cast<int>(e.digest.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(put_, 5, e.complete ? 1 : 0);
  sqlite3_bind_int64(put_, 6, e.first_seen_ms);
  sqlite3_bind_int64(put_, 7, e.last_seen_ms);
  sqlite3_bind_int64(put_, 8, static_cast<sqlite3_int64>(e.declared_size));
  sqlite3_bind_int64(put_, 9, static_cast<sqlite3_int64>(e.known_from_start));
  const bool ok = sqlite3_step(put_) == SQLITE_DONE;
  sqlite3_reset(put_);
  return drop_cut_map(e.name, e.complete, e.size, e.mtime_ns) && ok;
}

bool FolderIndex::remove(std::string_view name) {
  if (!db_ || !begin_if_needed()) return false;
  sqlite3_reset(remove_);
  sqlite3_bind_text(remove_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(remove_) == SQLITE_DONE;
  sqlite3_reset(remove_);
  return drop_cut_map(name, true, 0, 0) && ok;
}

bool FolderIndex::drop_cut_map(std::string_view name, bool always, uint64_t size,
                               int64_t mtime_ns) {
  if (!has_cut_maps_) return true;
  sqlite3_reset(drop_map_);
  sqlite3_bind_text(drop_map_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(drop_map_, 2, always ? 1 : 0);
  sqlite3_bind_int64(drop_map_, 3, static_cast<sqlite3_int64>(size));
  sqlite3_bind_int64(drop_map_, 4, mtime_ns);
  const bool ok = sqlite3_step(drop_map_) == SQLITE_DONE;
  sqlite3_reset(drop_map_);
  return ok;
}

bool FolderIndex::put_cut_map(std::string_view name, uint64_t size, int64_t mtime_ns,
                              std::string_view map) {
  if (!db_ || !begin_if_needed()) return false;
  has_cut_maps_ = true;
  sqlite3_reset(put_map_);
  sqlite3_bind_text(put_map_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(put_map_, 2, static_cast<sqlite3_int64>(size));
  sqlite3_bind_int64(put_map_, 3, mtime_ns);
  sqlite3_bind_text(put_map_, 4, map.data(), static_cast<int>(map.size()), SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(put_map_) == SQLITE_DONE;
  sqlite3_reset(put_map_);
  return ok;
}

std::optional<std::string> FolderIndex::cut_map(std::string_view name, uint64_t size,
                                                int64_t mtime_ns) const {
  if (!db_ || !has_cut_maps_) return std::nullopt;
  sqlite3_reset(find_map_);
  sqlite3_bind_text(find_map_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(find_map_, 2, static_cast<sqlite3_int64>(size));
  sqlite3_bind_int64(find_map_, 3, mtime_ns);
  std::optional<std::string> out;
  if (sqlite3_step(find_map_) == SQLITE_ROW) out = column_text(find_map_, 0);
  sqlite3_reset(find_map_);
  return out;
}

std::vector<FolderEntry> FolderIndex::entries() const {
  std::vector<FolderEntry> out;
  if (!db_) return out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_,
                         "SELECT name,size,mtime_ns,digest,complete,first_seen_ms,last_seen_ms,"
                         "declared_size,known_from_start"
                         " FROM files ORDER BY name",
                         -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(row_of(s));
  }
  sqlite3_finalize(s);
  return out;
}

// Like `entries`, this sees uncommitted rows; the order is whatever SQLite gives.
std::vector<std::string> FolderIndex::cut_names() const {
  std::vector<std::string> out;
  if (!db_) return out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT name FROM files WHERE complete=0", -1, &s, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                       static_cast<size_t>(sqlite3_column_bytes(s, 0)));
    }
  }
  sqlite3_finalize(s);
  return out;
}

uint64_t FolderIndex::name_key(std::string_view name) {
  return std::hash<std::string_view>{}(name);
}

std::vector<uint64_t> FolderIndex::whole_name_keys() const {
  std::vector<uint64_t> out;
  if (!db_) return out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, "SELECT name FROM files WHERE complete=1", -1, &s, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.push_back(name_key({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                              static_cast<size_t>(sqlite3_column_bytes(s, 0))}));
    }
  }
  sqlite3_finalize(s);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zarvin
