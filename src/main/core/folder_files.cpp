/*
 * Lists the output files now in a folder and marks those still cut. The walk collects names and
 * sizes from the disc; the marks are then looked up by name in the folder's index, or in the last
 * report when no index can be read. A mark counts only while the recorded size equals the size
 * found.
 */
#include "main/core/folder_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/path_text.h"
#include "extractor/folder_index.h"
#include "logging/diagnostic_report.h"

namespace zarvin {

namespace fs = std::filesystem;

namespace {

// The cut files the last report names, with the size each was left at.
std::map<std::string, uint64_t> cut_in_report(const fs::path& output_dir) {
  // Stays empty when the report is missing or is not valid JSON, so then no file is marked.
  std::map<std::string, uint64_t> cut;
  StatusOr<std::string> text = read_whole_file(output_dir / kReportFileName);
  if (!text) return cut;
  const nlohmann::json report = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!report.is_object() || !report.contains("files") || !report["files"].is_array()) return cut;
  for (const nlohmann::json& row : report["files"]) {
    if (!row.is_object() || !row.value("truncated", false)) continue;
    const auto name = row.find("name");
    const auto size = row.find("final_size");
    if (name == row.end() || !name->is_string() || size == row.end() || !size->is_number_unsigned())
      continue;
    cut.emplace(name->get<std::string>(), size->get<uint64_t>());
  }
  return cut;
}

}  // namespace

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
      // is_directory follows links, so the link check keeps this to real folders; a bookkeeping
      // folder is then skipped with all it holds.
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    // lstat looks at the link itself, so a link to a file fails S_ISREG.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back(
        {path_text(path.lexically_relative(output_dir)), static_cast<uint64_t>(st.st_size), false});
  }
  std::sort(files.begin(), files.end(),
            [](const ExtractedFile& a, const ExtractedFile& b) { return a.name < b.name; });

  if (const auto rows = read_folder_index(output_dir)) {
    // Keys and pointers refer into `rows`, which lives to the end of this if statement.
    std::map<std::string_view, const FolderEntry*> by_name;
    for (const FolderEntry& row : *rows) by_name.emplace(row.name, &row);
    for (ExtractedFile& f : files) {
      const auto row = by_name.find(f.name);
      // A row cut at 900 bytes marks a file of 900 bytes but not one that now has 1000.
      f.truncated = row != by_name.end() && !row->second->complete && row->second->size == f.size;
    }
  } else {
    const std::map<std::string, uint64_t> cut = cut_in_report(output_dir);
    for (ExtractedFile& f : files) {
      const auto left = cut.find(f.name);
      f.truncated = left != cut.end() && left->second == f.size;
    }
  }
  return files;
}

}  // namespace zarvin
