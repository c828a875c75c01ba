/*
 * Gathers the names and sizes of cut files from JSON reports, in two ways. cut_files_in_reports()
 * works from an open folder descriptor, merges the top report with those in the history folder and
 * does not compare the rows with the files on disk. reported_cut_files() works from a path, reads
 * the top report alone and keeps a row only if the disk still has a regular file of that size.
 * add_reported_cut_files() merges that second list into one the caller already has.
 */
#include "extractor/reported_cut_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "base/file_ops.h"
#include "extractor/link_safe_folder_walk.h"
#include "extractor/output_naming.h"
#include "logging/diagnostic_report.h"
#include "logging/report_history.h"

namespace zarvin {

namespace {

// Far above any report a run writes: a file this big is no report.
constexpr off_t kLargestReport = off_t{256} * 1024 * 1024;

// Adds one report's rows to `cut`. A file that cannot be opened, is not a regular file or is too
// large adds nothing: in the last two cases the text stays empty, which parses to a discarded
// value and fails the is_object() test.
void add_cut_files(FileOps& ops, int dir, const char* name,
                   std::unordered_multimap<std::string, uint64_t>& cut) {
  const int fd = ops.open_existing(dir, name);
  if (fd < 0) return;
  struct stat st;
  std::string text;
  if (ops.stat_fd(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kLargestReport) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t got = ops.read_at(fd, text.data() + done, text.size() - done, done);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    // Cut back to what was really read, since the file may have shrunk after the stat or a read
    // may have failed; a report that ends early then fails to parse.
    text.resize(done);
  }
  ops.close(fd);
  const nlohmann::json report = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!report.is_object()) return;
  const auto files = report.find("files");
  if (files == report.end() || !files->is_array()) return;
  for (const nlohmann::json& row : *files) {
    if (!row.is_object() || !row.value("truncated", false)) continue;
    const auto file = row.find("name");
    const auto size = row.find("final_size");
    // The parser stores non-negative integers as unsigned, so a negative or fractional size skips
    // the row.
    if (file == row.end() || !file->is_string() || size == row.end() || !size->is_number_unsigned())
      continue;
    // A multimap keeps every pair: a file reported at 300 bytes in one run and 500 in another
    // stays listed with both sizes.
    cut.emplace(file->get<std::string>(), size->get<uint64_t>());
  }
  // The cut files earlier runs left, which the report carried.
  const auto carried = report.find("incomplete_leftovers");
  if (carried == report.end() || !carried->is_array()) return;
  for (const nlohmann::json& row : *carried) {
    if (!row.is_object()) continue;
    const auto file = row.find("name");
    const auto size = row.find("size");
    if (file == row.end() || !file->is_string() || size == row.end() || !size->is_number_unsigned())
      continue;
    cut.emplace(file->get<std::string>(), size->get<uint64_t>());
  }
}

}  // namespace

std::unordered_multimap<std::string, uint64_t> cut_files_in_reports(FileOps& ops, int root) {
  std::unordered_multimap<std::string, uint64_t> cut;
  // The string copy supplies the terminating NUL that a string_view does not promise, and it lives
  // until the call returns.
  add_cut_files(ops, root, std::string(kReportFileName).c_str(), cut);
  const std::string history =
      std::string(kFolderMemoryName) + "/" + std::string(kReportHistoryName);
  const int dir = open_existing_folder_below(ops, root, history);
  // Without a history folder the top report's rows are still the answer.
  if (dir < 0) return cut;
  std::vector<DirectoryEntry> entries;
  ops.list_folder(dir, &entries);
  for (const DirectoryEntry& entry : entries) {
    if (entry.name.ends_with(".json") && !entry.name.starts_with("."))
      add_cut_files(ops, dir, entry.name.c_str(), cut);
  }
  ops.close(dir);
  return cut;
}

namespace {

namespace fs = std::filesystem;

// Only names below the folder: a report edited by hand must not make the
// folder's files point elsewhere.
bool below_folder(const std::string& name) {
  // An absolute name has to go, because joining it to the output folder with `/` would discard the
  // folder and leave the name alone.
  if (name.empty() || name.front() == '/') return false;
  const fs::path p(name);
  for (const fs::path& part : p) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

// Collects the rows of one array under the size key that array uses. The first entry for a name
// wins, so the order of the calls decides between conflicting sizes.
void take_rows(const nlohmann::json& rows, const char* size_key, bool only_truncated,
               std::map<std::string, uint64_t>& cut) {
  if (!rows.is_array()) return;
  for (const nlohmann::json& row : rows) {
    if (!row.is_object()) continue;
    if (only_truncated && !row.value("truncated", false)) continue;
    const auto name = row.find("name");
    const auto size = row.find(size_key);
    if (name == row.end() || !name->is_string() || size == row.end() || !size->is_number_unsigned())
      continue;
    cut.emplace(name->get<std::string>(), size->get<uint64_t>());
  }
}

}  // namespace

std::vector<ExtractedFile> reported_cut_files(const fs::path& output_dir) {
  std::vector<ExtractedFile> files;
  StatusOr<std::string> text = read_whole_file(output_dir / kReportFileName);
  if (!text) return files;
  const nlohmann::json report = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!report.is_object()) return files;
  std::map<std::string, uint64_t> cut;
  // The run's own rows go in before the carried ones: a name at 500 here and 300 in the leftovers
  // is kept at 500.
  if (const auto rows = report.find("files"); rows != report.end())
    take_rows(*rows, "final_size", true, cut);
  if (const auto rows = report.find("incomplete_leftovers"); rows != report.end())
    take_rows(*rows, "size", false, cut);
  for (const auto& [name, size] : cut) {
    struct stat st;
    // The size must match exactly, so a file reported cut at 1000 bytes that now has 4000 is no
    // longer listed. lstat shows a link in the last part of the name as a link, which the
    // regular-file test turns down.
    if (!below_folder(name) || ::lstat((output_dir / name).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size)
      continue;
    files.push_back({name, size, true});
  }
  return files;
}

void add_reported_cut_files(const fs::path& output_dir, std::vector<ExtractedFile>& known) {
  for (ExtractedFile& f : reported_cut_files(output_dir)) {
    // An entry already in `known` keeps its own size, even where the report gives another.
    const bool named = std::any_of(known.begin(), known.end(),
                                   [&](const ExtractedFile& k) { return k.name == f.name; });
    if (!named) known.push_back(std::move(f));
  }
}

}  // namespace zarvin
