// A disk that fails on demand, for tests: the real calls over a real folder,
// numbered one by one, where the Nth call can fail with a chosen error, every
// allocation from the Nth on can find the disk full, and the power can be
// cut after the Nth call.
//
// What a cut does. From the cut on, every call fails with EIO and changes
// nothing (a close still releases the descriptor). `restore_after_cut` then
// puts the folders the run touched back to what their disk may hold after a
// power cut, by what was synced before it:
//   - a file's data counts as on the disk once the file had a data sync or a
//     full sync, or the file system a flush (`sync_file_system`), after the
//     write; its names (creations, renames, removals in a folder) once the
//     folder itself had a sync, or the file system a flush.
//   - `Cut::LoseUnsynced`: every change not on the disk is lost: names come
//     back as they were at the folder's last sync (removed files return with
//     their synced data), new names go, and every file holds its synced data.
//   - `Cut::KeepNamesTearData`: a disk that wrote the folders' changes first
//     (as journaling file systems do): every name stays as the run left it,
//     but a file with unsynced data holds its synced data and then only the
//     first half of what was written since.
// The disk's state when the object is made counts as synced.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "base/mutex.h"

namespace zarvin::testing {

class FaultFileOps : public FileOps {
 public:
  enum class Cut { LoseUnsynced, KeepNamesTearData };

  // `stash` is an empty folder on the same file system as the folders the
  // run writes, outside them: it keeps the files a cut may bring back.
  explicit FaultFileOps(std::filesystem::path stash);
  ~FaultFileOps() override;

  // The calls made so far (each call counts, whatever it is).
  uint64_t calls() const;
  // The number of the last call of that kind ("reserve", "sync_file_system",
  // ...), or 0.
  uint64_t last_call(const std::string& what) const;
  // The `call`th call (from 1) fails with `error`, doing nothing.
  void fail_call(uint64_t call, int error);
  // From the `call`th call on, every call that needs a new block on the
  // disk fails with `error`: a write past the blocks a file holds, a new
  // folder, a reservation of space. Creating an empty file, renaming,
  // removing and writing within a file's blocks still work, as on a full
  // disk.
  void fail_allocations_from(uint64_t call, int error = ENOSPC);
  // The power goes after the `call`th call completes.
  void cut_power_after(uint64_t call, Cut cut);
  bool power_cut() const;
  // Puts the disk in the state the cut leaves (see above). Only once the run
  // is over: no descriptor of the run may still be in use.
  void restore_after_cut();
  // The folders and files the run changed (created, wrote, renamed or
  // removed) whose path is not below `root`.
  std::vector<std::string> changed_outside(const std::filesystem::path& root) const;

  // Runs of this process before now count as gone (their marks and part
  // files as those of a killed process): the fresh run after a cut.
  void earlier_runs_are_gone();

  bool allows_threads() const override { return false; }

  int make_folder_path(const std::filesystem::path& path) override;
  int open_root(const std::filesystem::path& path) override;
  std::optional<std::filesystem::path> canonical(const std::filesystem::path& path) override;
  int open_folder_beneath(int dir, const char* relative) override;
  int open_folder(int dir, const char* name) override;
  int make_folder(int dir, const char* name) override;
  int stat_fd(int fd, struct stat* st) override;
  int stat_at(int dir, const char* name, struct stat* st, bool follow) override;
  int create_exclusive(int dir, const char* name) override;
  int open_existing(int dir, const char* name) override;
  int open_append(int dir, const char* name) override;
  int open_read_write(int dir, const char* name, bool create) override;
  ssize_t read(int fd, void* data, size_t size) override;
  ssize_t read_at(int fd, void* data, size_t size, uint64_t offset) override;
  ssize_t write(int fd, const void* data, size_t size) override;
  ssize_t write_at(int fd, const void* data, size_t size, uint64_t offset) override;
  int truncate(int fd, uint64_t size) override;
  int reserve(int fd, uint64_t size) override;
  int lock_range(int fd, short type, uint64_t start, uint64_t length) override;
  int lock_conflicts(int fd, short type, uint64_t start, uint64_t length) override;
  void* map_shared(int fd, uint64_t offset, size_t size) override;
  int unmap(void* address, size_t size) override;
  void start_writeback(int fd) override;
  int data_sync(int fd) override;
  int full_sync(int fd) override;
  int sync_file_system(int fd) override;
  int close(int fd) override;
  int duplicate(int fd) override;
  int list_folder(int dir, std::vector<DirectoryEntry>* entries) override;
  bool process_is_gone(pid_t pid) override;
  int rename(int dir, const char* from, const char* to) override;
  int unlink(int dir, const char* name) override;

 private:
  using Key = std::pair<dev_t, ino_t>;
  struct Open {
    std::string path;  // as opened, absolute
    Key key;
    bool folder = false;
  };
  struct Entry {
    Key key;
    bool folder = false;
  };
  struct Synced {
    std::string data;
    struct timespec mtime {};
  };
  struct Names {
    std::string path;
    std::map<std::string, Entry> entries;  // as at the folder's last sync
  };

  // Counts the call; false (errno set) when it must fail: after a cut, at
  // the chosen call, or when it allocates on a full disk.
  bool begin(const char* what, bool allocates = false) REQUIRES(mutex_);
  // After the call: the power goes when this was the chosen one.
  void end() REQUIRES(mutex_);
  bool allocates_at(int fd, uint64_t offset, uint64_t size) const REQUIRES(mutex_);
  uint64_t position(int fd) const;
  void track(int fd, const std::string& path, bool folder) REQUIRES(mutex_);
  std::string path_in(int dir, const char* name) const REQUIRES(mutex_);
  // Before the first change to the folder `dir` since its last sync: what
  // it holds, which the disk has.
  void names_change(int dir) REQUIRES(mutex_);
  // Before the first change to the data of the file `fd` since its last
  // sync: the data, which the disk has.
  void data_change(int fd) REQUIRES(mutex_);
  // Keeps the file `key` (open as `fd`, or as `name` in `dir`) reachable in
  // the stash; its stash name.
  std::string stash(Key key, int fd, int dir, const char* name) REQUIRES(mutex_);
  void changed(const std::string& path) REQUIRES(mutex_);
  int open_for_writing(int dir, const char* name, bool creates, const std::function<int()>& call);

  FileOps& real_ = FileOps::system();
  std::filesystem::path stash_dir_;
  // ZARVIN_FAULT_TRACE set: each call is printed with its number.
  bool trace_ = false;
  int stash_fd_ = -1;

  mutable Mutex mutex_;
  uint64_t calls_ GUARDED_BY(mutex_) = 0;
  uint64_t fail_call_ GUARDED_BY(mutex_) = 0;
  int fail_error_ GUARDED_BY(mutex_) = 0;
  uint64_t full_from_ GUARDED_BY(mutex_) = 0;
  int full_error_ GUARDED_BY(mutex_) = 0;
  uint64_t cut_after_ GUARDED_BY(mutex_) = 0;
  Cut cut_ GUARDED_BY(mutex_) = Cut::LoseUnsynced;
  bool dead_ GUARDED_BY(mutex_) = false;
  bool earlier_runs_gone_ GUARDED_BY(mutex_) = false;
  std::map<int, Open> open_ GUARDED_BY(mutex_);
  std::map<Key, Names> unsynced_names_ GUARDED_BY(mutex_);
  std::map<Key, Synced> unsynced_data_ GUARDED_BY(mutex_);
  std::set<Key> stashed_ GUARDED_BY(mutex_);
  std::set<std::string> changed_ GUARDED_BY(mutex_);
  std::map<std::string, uint64_t> last_calls_ GUARDED_BY(mutex_);
};

}  // namespace zarvin::testing
