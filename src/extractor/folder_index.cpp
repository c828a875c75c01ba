#include "extractor/folder_index.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <system_error>
#include <unordered_set>

#include "base/folder_layout.h"
#include "base/json_text.h"
#include "base/path_text.h"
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

int64_t mtime_ns_of(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::optional<struct stat> regular_file_at(const fs::path& path) {
  struct stat st;
  if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return st;
}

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

std::string rebuilt_line(std::string_view why) {
  std::string line = R"({"type":"folderIndexRebuilt","reason":)";
  append_json_string(line, why);
  line += "}";
  return line;
}

void remove_database_files(FileOps& ops, int folder) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    ops.unlink(folder, (std::string(kFolderIndexName) + suffix).c_str());
  }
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
  while ((step = sqlite3_step(s)) == SQLITE_ROW) rows.push_back(row_of(s));
  sqlite3_finalize(s);
  if (step != SQLITE_DONE) return fail();
  sqlite3_close_v2(db);
  return rows;
}
}  // namespace

FolderIndex::FolderIndex(FileOps& ops) : ops_(&ops) {}

FolderIndex::~FolderIndex() {
  close();
  release_folder();
}

void FolderIndex::release_folder() {
  vfs_.reset();
  if (memory_fd_ >= 0) ops_->close(memory_fd_);
  memory_fd_ = -1;
}

int64_t FolderIndex::now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void FolderIndex::close() {
  if (db_) commit();
  for (sqlite3_stmt** s : {&find_, &put_, &remove_}) {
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
  if (in_transaction_ || !sqlite3_get_autocommit(db_)) return true;
  in_transaction_ = exec("BEGIN IMMEDIATE");
  transaction_began_ = std::chrono::steady_clock::now();
  return in_transaction_;
}

bool FolderIndex::commit_when_due() {
  if (!in_transaction_ || std::chrono::steady_clock::now() - transaction_began_ < kCommitEvery) {
    return true;
  }
  return commit();
}

bool FolderIndex::commit() {
  if (!db_ || !in_transaction_) return true;
  in_transaction_ = false;
  if (exec("COMMIT")) return true;
  exec("ROLLBACK");
  return false;
}

// Opens `file` and checks that it is this index, whole; `why` says what is
// wrong when it is not.
bool FolderIndex::open_database(std::string& why) {
  close();
  if (sqlite3_open_v2(std::string(kFolderIndexName).c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      vfs_->name()) != SQLITE_OK) {
    why = db_ ? sqlite3_errmsg(db_) : "cannot open";
    close();
    return false;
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
    why = sqlite3_errmsg(db_);
    close();
    return false;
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
        ";COMMIT";
    if (!exec(create.c_str())) {
      why = sqlite3_errmsg(db_);
      close();
      return false;
    }
  } else if (app_id != kApplicationId || version != kSchemaVersion) {
    why = "not this folder's index";
    close();
    return false;
  } else {
    sqlite3_stmt* s = nullptr;
    std::string verdict;
    if (sqlite3_prepare_v2(db_, "PRAGMA quick_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      verdict = column_text(s, 0);
    } else {
      verdict = sqlite3_errmsg(db_);
    }
    sqlite3_finalize(s);
    if (verdict != "ok") {
      why = verdict;
      close();
      return false;
    }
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
          SQLITE_OK) {
    why = sqlite3_errmsg(db_);
    close();
    return false;
  }
  return true;
}

bool FolderIndex::open(const fs::path& output_dir, const Note& note, const MarkedCut& marked_cut) {
  close();
  release_folder();
  output_dir_ = output_dir;
  memory_fd_ = open_memory_folder(*ops_, output_dir, true);
  if (memory_fd_ < 0) return false;
  vfs_ = std::make_unique<IndexFileVfs>(*ops_, memory_fd_);

  std::string why;
  // SQLite would take an empty file for a new database; here it can only be
  // an index whose writing was cut.
  struct stat st;
  const bool emptied =
      ops_->stat_at(memory_fd_, std::string(kFolderIndexName).c_str(), &st, false) == 0 &&
      S_ISREG(st.st_mode) && st.st_size == 0;
  if (emptied) why = "the index file is empty";
  if (emptied || !open_database(why) || !reconcile(marked_cut)) {
    if (db_ && sqlite3_errcode(db_) == SQLITE_BUSY) {
      // Another run writes to this folder's index now: it is not damaged,
      // and this run goes on without it.
      close();
      note(R"({"type":"folderIndexBusy"})");
      return false;
    }
    if (why.empty()) why = db_ ? sqlite3_errmsg(db_) : "cannot be read";
    close();
    remove_database_files(*ops_, memory_fd_);
    std::string again;
    if (!open_database(again) || !reconcile(marked_cut)) {
      close();
      note(rebuilt_line(
          why + "; the new index failed too: " + (again.empty() ? "cannot be written" : again)));
      return false;
    }
    note(rebuilt_line(why));
  }
  return true;
}

bool FolderIndex::reconcile(const MarkedCut& marked_cut) {
  if (!exec("BEGIN IMMEDIATE")) return false;
  const int64_t now = now_ms();
  bool ok = true;
  std::unordered_set<std::string> known;
  {
    std::vector<FolderEntry> gone;
    std::vector<FolderEntry> changed;
    for (FolderEntry& e : entries()) {
      const auto st = regular_file_at(output_dir_ / e.name);
      if (!st) {
        gone.push_back(std::move(e));
        continue;
      }
      if (static_cast<uint64_t>(st->st_size) != e.size || mtime_ns_of(*st) != e.mtime_ns) {
        // Changed since it was seen: its hash is taken again when it is needed.
        e.size = static_cast<uint64_t>(st->st_size);
        e.mtime_ns = mtime_ns_of(*st);
        e.digest.clear();
        e.known_from_start = 0;
        e.complete = !(marked_cut && marked_cut(e.name));
        e.last_seen_ms = now;
        changed.push_back(e);
      }
      known.insert(std::move(e.name));
    }
    for (const FolderEntry& e : gone) ok = remove(e.name) && ok;
    for (const FolderEntry& e : changed) ok = put(e) && ok;
  }
  // Files the index has never seen: put there by hand, or by a run killed
  // before it wrote their rows.
  std::error_code ec;
  fs::recursive_directory_iterator it(output_dir_, fs::directory_options::skip_permission_denied,
                                      ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string leaf = path.filename().string();
    if (is_bookkeeping_name(leaf)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    const auto st = regular_file_at(path);
    if (!st) continue;
    std::string name = path_text(path.lexically_relative(output_dir_));
    if (it.depth() == 0 && leaf == kReportFileName) continue;
    if (known.contains(name)) continue;
    FolderEntry e;
    e.name = std::move(name);
    e.size = static_cast<uint64_t>(st->st_size);
    e.mtime_ns = mtime_ns_of(*st);
    e.complete = !(marked_cut && marked_cut(e.name));
    e.first_seen_ms = now;
    e.last_seen_ms = now;
    ok = put(e) && ok;
  }
  if (!ok || !exec("COMMIT")) {
    exec("ROLLBACK");
    return false;
  }
  return true;
}

std::optional<FolderEntry> FolderIndex::find(std::string_view name) const {
  if (!db_) return std::nullopt;
  sqlite3_reset(find_);
  sqlite3_bind_text(find_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  std::optional<FolderEntry> out;
  if (sqlite3_step(find_) == SQLITE_ROW) out = row_of(find_);
  sqlite3_reset(find_);
  return out;
}

std::optional<FolderEntry> FolderIndex::current(std::string_view name) {
  const fs::path path = output_dir_ / fs::path(std::string(name));
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<FolderEntry> row = find(name);
  std::optional<FolderEntry> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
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
  ::close(fd);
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
  return ok;
}

bool FolderIndex::remove(std::string_view name) {
  if (!db_ || !begin_if_needed()) return false;
  sqlite3_reset(remove_);
  sqlite3_bind_text(remove_, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(remove_) == SQLITE_DONE;
  sqlite3_reset(remove_);
  return ok;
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
