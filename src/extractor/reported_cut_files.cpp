#include "extractor/reported_cut_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file_ops.h"
#include "extractor/link_safe_folder_walk.h"
#include "extractor/output_naming.h"
#include "logging/report_history.h"

namespace zarvin {

namespace {

// Far above any report a run writes: a file this big is no report.
constexpr off_t kLargestReport = off_t{256} * 1024 * 1024;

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
    if (file == row.end() || !file->is_string() || size == row.end() || !size->is_number_unsigned())
      continue;
    cut.emplace(file->get<std::string>(), size->get<uint64_t>());
  }
}

}  // namespace

std::unordered_multimap<std::string, uint64_t> cut_files_in_reports(FileOps& ops, int root) {
  std::unordered_multimap<std::string, uint64_t> cut;
  add_cut_files(ops, root, std::string(kReportFileName).c_str(), cut);
  const std::string history =
      std::string(kFolderMemoryName) + "/" + std::string(kReportHistoryName);
  const int dir = open_existing_folder_below(ops, root, history);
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

}  // namespace zarvin
