#include "extractor/reported_cut_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/file_io.h"
#include "logging/diagnostic_report.h"

namespace zarvin {

namespace fs = std::filesystem;

namespace {

// Only names below the folder: a report edited by hand must not make the
// folder's files point elsewhere.
bool below_folder(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  const fs::path p(name);
  for (const fs::path& part : p) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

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
  if (const auto rows = report.find("files"); rows != report.end())
    take_rows(*rows, "final_size", true, cut);
  if (const auto rows = report.find("incomplete_leftovers"); rows != report.end())
    take_rows(*rows, "size", false, cut);
  for (const auto& [name, size] : cut) {
    struct stat st;
    if (!below_folder(name) || ::lstat((output_dir / name).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size)
      continue;
    files.push_back({name, size, true});
  }
  return files;
}

void add_reported_cut_files(const fs::path& output_dir, std::vector<ExtractedFile>& known) {
  for (ExtractedFile& f : reported_cut_files(output_dir)) {
    const bool named = std::any_of(known.begin(), known.end(),
                                   [&](const ExtractedFile& k) { return k.name == f.name; });
    if (!named) known.push_back(std::move(f));
  }
}

}  // namespace zarvin
