#include "main/core/folder_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>

#include "base/path_text.h"
#include "extractor/folder_index.h"
#include "extractor/incomplete_marks.h"
#include "extractor/reported_cut_files.h"
#include "logging/diagnostic_report.h"

namespace zarvin {

namespace fs = std::filesystem;

std::vector<ExtractedFile> folder_files(const fs::path& output_dir) {
  std::vector<ExtractedFile> files;
  std::error_code ec;
  // Symbolic links to folders are not followed (the iterator's default).
  fs::recursive_directory_iterator it(output_dir, fs::directory_options::skip_permission_denied,
                                      ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string leaf = path.filename().string();
    if (is_bookkeeping_name(leaf) || (it.depth() == 0 && leaf == kReportFileName)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(
        {path_text(path.lexically_relative(output_dir)), static_cast<uint64_t>(st.st_size), false});
  }
  std::sort(files.begin(), files.end(),
            [](const ExtractedFile& a, const ExtractedFile& b) { return a.name < b.name; });

  // Cut at the size it still has, by any of what knows: the index, the last
  // report (which carries the cut files earlier runs left), or the marks of
  // a run that was killed.
  std::map<std::string, uint64_t> cut;
  if (const auto rows = read_folder_index(output_dir)) {
    for (const FolderEntry& row : *rows) {
      if (!row.complete) cut.emplace(row.name, row.size);
    }
  }
  for (const ExtractedFile& f : reported_cut_files(output_dir)) cut.emplace(f.name, f.size);
  for (const ExtractedFile& f : incomplete_leftovers(output_dir)) cut.emplace(f.name, f.size);
  for (ExtractedFile& f : files) {
    const auto left = cut.find(f.name);
    f.truncated = left != cut.end() && left->second == f.size;
  }
  return files;
}

}  // namespace zarvin
