#include "extractor/folder_versions.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/file_ops.h"
#include "extractor/copy_rebuilder.h"
#include "extractor/output_naming.h"

namespace zarvin {

namespace fs = std::filesystem;

FolderVersions::FolderVersions(FileOps& ops, FolderIndex::Note note)
    : ops_(ops), note_(std::move(note)), index_(ops) {}

bool FolderVersions::open(const fs::path& output_dir, bool root_open,
                          const std::vector<ExtractedFile>& cut_leftovers, OutputNaming& naming) {
  output_dir_ = output_dir;
  for (const ExtractedFile& f : cut_leftovers) cut_in_folder_.insert(f.name);
  const auto marked_cut = [this](std::string_view name) {
    return cut_in_folder_.contains(std::string(name));
  };
  if (!root_open || !index_.open(output_dir_, note_, marked_cut)) {
    // Without the folder's memory nothing can be judged the same.
    if (root_open) note_(R"({"type":"folderIndexUnavailable"})");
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
  if (ops_.stat_at(AT_FDCWD, path.c_str(), &st, false) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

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

bool FolderVersions::may_be_cut(const std::string& display) const {
  return cut_in_folder_.contains(display) || cut_rows_.contains(display);
}

FolderVersions::Held FolderVersions::held(const std::string& display,
                                          const fs::path& final_path) const {
  if (!regular_file(final_path)) return Held::Nothing;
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

std::pair<fs::path, bool> FolderVersions::settle(OutputNaming& naming, uint64_t size,
                                                 const std::string& digest) {
  for (uint64_t n = 1;; ++n) {
    const fs::path relative = naming.version_name(n);
    if (naming.is_taken_in_run(relative)) continue;
    const std::string display = zarvin::display_name(relative);
    struct stat st;
    if (ops_.stat_at(AT_FDCWD, (output_dir_ / relative).c_str(), &st, false) != 0) {
      // The first free name: another version.
      naming.settle_version(relative);
      return {relative, false};
    }
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size) continue;
    // A cut version is another file, whatever its start holds.
    if (known_cut(display)) continue;
    const auto now = index_.current(display);
    if (now && now->size == size && now->digest == digest) {
      naming.settle_version(relative);
      return {relative, true};
    }
  }
}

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
  if (!row || row->complete || row->known_from_start == 0 || row->declared_size != declared_size) {
    return;
  }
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
  if (fd >= 0)
    rebuilder.add_copy(display, declared_size, fd, std::min(row->known_from_start, row->size), {});
}

}  // namespace zarvin
