#include "extractor/folder_versions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_ops.h"
#include "base/json_text.h"
#include "extractor/copy_rebuilder.h"
#include "extractor/cut_file_map.h"
#include "extractor/output_naming.h"
#include "extractor/reported_cut_files.h"

namespace zarvin {

namespace fs = std::filesystem;

namespace {

// Whether the files `a` and `b` in `dir` hold the same `size` bytes, read
// and compared; false when either cannot be read.
bool same_bytes(FileOps& ops, int dir, const char* a, const char* b, uint64_t size) {
  const int fa = ops.open_existing(dir, a);
  const int fb = fa >= 0 ? ops.open_existing(dir, b) : -1;
  constexpr size_t kChunk = 256 * 1024;
  std::vector<uint8_t> ba(kChunk);
  std::vector<uint8_t> bb(kChunk);
  const auto read_fully = [&](int fd, uint8_t* out, size_t n, uint64_t at) {
    for (size_t done = 0; done < n;) {
      const ssize_t got = ops.read_at(fd, out + done, n - done, at + done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  };
  bool same = fa >= 0 && fb >= 0;
  for (uint64_t at = 0; same && at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - at));
    same = read_fully(fa, ba.data(), n, at) && read_fully(fb, bb.data(), n, at) &&
           std::memcmp(ba.data(), bb.data(), n) == 0;
    at += n;
  }
  // Neither may hold more than the size compared.
  uint8_t extra = 0;
  if (same) same = ops.read_at(fa, &extra, 1, size) == 0 && ops.read_at(fb, &extra, 1, size) == 0;
  if (fa >= 0) ops.close(fa);
  if (fb >= 0) ops.close(fb);
  return same;
}

}  // namespace

FolderVersions::FolderVersions(FileOps& ops, FolderIndex::Note note)
    : ops_(ops), note_(std::move(note)), index_(ops) {}

bool FolderVersions::open(const fs::path& output_dir, bool root_open,
                          const std::vector<ExtractedFile>& cut_leftovers, OutputNaming& naming) {
  output_dir_ = output_dir;
  for (const ExtractedFile& f : cut_leftovers) cut_in_folder_.insert(f.name);
  // A file no row knows, or changed since its row, is cut when the marks
  // say so, or a report names it cut at the size it still has. The reports
  // are read only when such a file turns up.
  std::optional<std::unordered_multimap<std::string, uint64_t>> reported;
  const FolderIndex::MarkedCutOfSize marked_cut = [this, &reported](std::string_view name,
                                                                    uint64_t size) {
    const std::string key(name);
    if (cut_in_folder_.contains(key)) return true;
    if (!reported) {
      const int root = ops_.open_root(output_dir_);
      reported = root >= 0 ? cut_files_in_reports(ops_, root)
                           : std::unordered_multimap<std::string, uint64_t>{};
      if (root >= 0) ops_.close(root);
    }
    const auto [from, to] = reported->equal_range(key);
    for (auto it = from; it != to; ++it) {
      if (it->second == size) return true;
    }
    return false;
  };
  if (!root_open || !index_.open(output_dir_, note_, marked_cut)) {
    // Without the folder's memory nothing can be judged the same.
    if (root_open) {
      std::string line = R"({"type":"folderIndexUnavailable","reason":)";
      append_json_string(line, index_.unavailable());
      note_(line + "}");
    }
    return false;
  }
  for (std::string& name : index_.cut_names()) cut_rows_.insert(std::move(name));
  whole_keys_ = index_.whole_name_keys();
  naming.reuse_existing(
      [this](const fs::path& relative) { return regular_file(output_dir_ / relative); });
  return true;
}

bool FolderVersions::regular_file(const fs::path& path, uint64_t* size) const {
  struct stat st;
  if (ops_.stat_at(AT_FDCWD, path.c_str(), &st, false) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = 0;  // an answer: something else than a file
    return false;
  }
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

// The leftovers come first as they need no query. A name with no row counts as not cut.
bool FolderVersions::known_cut(const std::string& display) const {
  if (cut_in_folder_.contains(display)) return true;
  const auto row = index_.find(display);
  return row && !row->complete;
}

std::optional<uint64_t> FolderVersions::already(const std::string& display) const {
  const auto same = already_.find(display);
  if (same == already_.end()) return std::nullopt;
  return same->second;
}

// Asks only the two sets and never the database, so it is cheaper than `known_cut` but may be out
// of date: a name in `cut_rows_` still answers yes after its row was stored as complete.
bool FolderVersions::may_be_cut(const std::string& display) const {
  return cut_in_folder_.contains(display) || cut_rows_.contains(display);
}

FolderVersions::Held FolderVersions::held(const std::string& display,
                                          const fs::path& final_path) const {
  if (!regular_file(final_path)) {
    // A disk that cannot say what the name holds may hold a file there: one
    // that is never replaced, as a whole one.
    const bool unknown = errno != 0 && errno != ENOENT && errno != ENOTDIR && errno != ELOOP;
    if (!unknown) return Held::Nothing;
    return Held::Whole;
  }
  return known_cut(display) ? Held::Cut : Held::Whole;
}

std::optional<FolderEntry> FolderVersions::whole_of_size(const std::string& display,
                                                         const fs::path& relative, uint64_t size,
                                                         const OutputNaming& naming) const {
  if (!std::binary_search(whole_keys_.begin(), whole_keys_.end(), FolderIndex::name_key(display)))
    return std::nullopt;
  if (cut_in_folder_.contains(display) || naming.is_taken_in_run(relative)) return std::nullopt;
  auto row = index_.find(display);
  if (!row || !row->complete || row->size != size) return std::nullopt;
  return row;
}

std::pair<fs::path, bool> FolderVersions::settle(OutputNaming& naming, int folder_fd,
                                                 const std::string& part_name, uint64_t size,
                                                 const std::string& digest, bool first_differs) {
  for (uint64_t n = 1;; ++n) {
    const fs::path relative = naming.version_name(n);
    if (naming.is_taken_in_run(relative)) continue;
    const std::string display = zarvin::display_name(relative);
    const std::string leaf = relative.filename().string();
    struct stat st;
    if (ops_.stat_at(folder_fd, leaf.c_str(), &st, false) != 0) {
      // A name the disk cannot tell about may hold a file: not this one.
      if (errno != ENOENT && errno != ENOTDIR) continue;
      // The first free name: another version.
      naming.settle_version(relative);
      return {relative, false};
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) continue;
    // A cut version is another file, whatever its start holds.
    if (known_cut(display)) continue;
    const auto now = index_.current(display);
    if (!now || now->size != size || now->digest != digest) continue;
    // What the index remembers only points at a version; the bytes decide.
    if (!(n == 1 && first_differs) &&
        same_bytes(ops_, folder_fd, part_name.c_str(), leaf.c_str(), size)) {
      naming.settle_version(relative);
      return {relative, true};
    }
    forget_digest(display);
  }
}

void FolderVersions::forget_digest(const std::string& display) {
  auto row = index_.find(display);
  if (!row || row->digest.empty()) return;
  row->digest.clear();
  index_.put(*row);
}

// A repeated name keeps the size first given, as `emplace` does not overwrite. A file without a
// row gets none here.
void FolderVersions::found(const std::string& display, uint64_t size) {
  already_.emplace(display, size);
  if (auto row = index_.find(display)) {
    row->last_seen_ms = FolderIndex::now_ms();
    index_.put(*row);
  }
}

void FolderVersions::offer_cut_copy(CopyRebuilder& rebuilder, const std::string& display,
                                    int folder_fd, const char* final_name, uint64_t declared_size) {
  const auto row = index_.find(display);
  if (!row || row->complete || row->declared_size != declared_size) return;
  // With the map of its holes the whole file is a copy; without it, the
  // bytes before its first loss are.
  const std::optional<std::string> text = index_.cut_map(display, row->size, row->mtime_ns);
  std::optional<CutFileMap> map = text ? decode_cut_file_map(*text) : std::nullopt;
  if (!map && row->known_from_start == 0) return;
  // Only cut files are remembered here, so the set stays as small as they are few.
  if (!offered_cut_.insert(display).second) return;
  // Only the very file the row describes: not one changed since.
  struct stat st;
  if (ops_.stat_at(folder_fd, final_name, &st, false) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != row->size ||
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec !=
          row->mtime_ns) {
    return;
  }
  const int fd = ops_.open_existing(folder_fd, final_name);
  if (fd < 0) return;
  if (map) {
    rebuilder.add_copy(display, declared_size, fd, row->size, std::move(map->losses), map->end);
  } else {
    rebuilder.add_copy(display, declared_size, fd, std::min(row->known_from_start, row->size), {});
  }
}

}  // namespace zarvin
